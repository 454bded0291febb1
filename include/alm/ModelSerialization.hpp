// JSON serialization of model elements of the platform's model framework (zoq).
//
// customSerializeObject turns an element into an object holding its "Uuid" and one entry per
// attribute of its class; customSerializeProperty turns the value of one attribute into JSON.
// They call each other for class-typed attributes, so an element comes out with everything it
// refers to nested inside. The shapes, by attribute:
//
//     single primitive or enumeration          the value ("text", 42, true, "Literal", ...)
//     single, class type                       the nested element's object, or null
//     collection of primitives/enumerations    [value, ...]
//     collection of elements                   [{"Uuid": ...}, ...]
//     qualified, unique key                    {"key": {"Uuid": ...}, ...}
//     qualified, keys may repeat               {"key": [{"Uuid": ...}, ...], ...}
//
//     nlohmann::json const j = alm::customSerializeObject(task);
//     std::string const text = j.dump();   // {"Uuid":"5f0c...","count":3,"title":"Report"}
//
// Threads: the functions keep no shared state and may run on any number of threads at once; the
// caller must keep the elements from changing meanwhile (for example under the read side of the
// model owner's lock).
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "alm/Export.hpp"
#include "alm/model/Messages.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/zoq/Element.hpp"
#include "alm/zoq/Meta.hpp"

namespace alm {

/// Attributes that are never serialized, by the simple name of the element's class (compared
/// exactly): "Results" -> {"ArtifactReference"}. The serializer looks it up on every element, so
/// a component may add entries; it must do so before any thread serializes (no synchronization).
extern ALM_API std::unordered_map<std::u16string, std::unordered_set<std::u16string>>
    EXCLUDED_PROPERTIES;

/// How many elements may nest inside each other, through class-typed attributes, in one
/// serialization (the outermost element counts as 1). It bounds the stack the recursion uses:
/// about 1 KiB a level in an optimized build, several times that under the address sanitizer.
inline constexpr std::size_t MAX_SERIALIZATION_DEPTH = 256;

/// Raised when the elements to serialize refer back to an element that is being serialized
/// (a cycle through class-typed attributes), or nest deeper than MAX_SERIALIZATION_DEPTH.
/// An element reached twice along different paths is no cycle: it is serialized each time.
///
/// It is the library's message-id exception over alm::model::CannotSerialize
/// ("alm:model:CannotSerialize", alm/model/Messages.hpp), so a handler for
/// platform::UserFacingException or std::exception catches it. what() is the reason (which
/// element and why, in English), which is also the identifier's one argument; clone() and
/// rethrow() keep the type.
class ALM_API ModelSerializationError
    : public platform::MessageIdException<model::CannotSerialize> {
  public:
    /// An error whose what() is `reason`.
    explicit ModelSerializationError(std::string reason);
    /// An error whose what() is `reason`.
    explicit ModelSerializationError(char const* reason);
    ~ModelSerializationError() override;

    [[nodiscard]] std::unique_ptr<platform::UserFacingException> clone() const override;
    [[noreturn]] void rethrow() const override;
    /// The reason given at construction.
    [[nodiscard]] char const* what() const noexcept override;
};

/// The element as a JSON object: "Uuid" (36 lower-case hexadecimal characters in 8-4-4-4-12
/// groups), then, for each attribute the element's class itself owns (inherited ones are left
/// out), the attribute's name mapped to customSerializeProperty of its value. An attribute is
/// left out when its omit flag is set and its retain flag is not, and when EXCLUDED_PROPERTIES
/// names it for the class; an attribute named "Uuid" replaces the identifier entry. An empty or
/// no longer valid element gives null.
///
/// Throws the model framework's cast error
/// (platform::MessageIdException<zoq::messages::CannotCastIncompatibleTypes>) when a value does
/// not fit its attribute, and ModelSerializationError for a cycle or too deep a nesting; nothing
/// of the partial result survives.
ALM_API nlohmann::json customSerializeObject(zoq::ModelElement const& element);

/// The value of `property` as JSON: one value when the upper bound is 0 or 1, otherwise an
/// array, or an object keyed by the qualifier's text for a qualified collection of elements
/// (see the table above). In an array an element that is not valid gives null; a qualified
/// collection leaves out such elements, and all elements when the qualifier's type is not
/// String, UUID or StdString. An enumeration value whose integer names no literal gives that
/// integer as decimal text.
///
/// Throws like customSerializeObject; the cast error names the qualified type of the value that
/// does not fit (a collection attribute whose value holds no collection of the expected kind, or
/// a typed read of the wrong kind).
ALM_API nlohmann::json customSerializeProperty(zoq::meta::Property const& property,
                                               zoq::Value const& value);

}  // namespace alm
