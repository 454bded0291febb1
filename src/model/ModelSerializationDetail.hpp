// The serializer's building blocks, shared by its source only.
#pragma once

#include <nlohmann/json.hpp>

#include "alm/zoq/Element.hpp"
#include "alm/zoq/Meta.hpp"

namespace alm::detail {

/// One value of `type` (the value table of customSerializeProperty).
nlohmann::json serializeValue(zoq::meta::Type const& type, zoq::Value const& value);

/// A collection of elements without a qualifier: an array of element objects.
nlohmann::json serializeElementList(zoq::meta::Property const& property, zoq::Value const& value);

/// A qualified collection of elements: an object from qualifier text to an element object
/// (unique key) or to an array of element objects.
nlohmann::json serializeQualifiedElements(zoq::meta::Property const& property,
                                          zoq::Value const& value);

}  // namespace alm::detail
