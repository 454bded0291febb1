// Message identifiers of the model framework.
//
//     throw platform::MessageIdException<zoq::messages::CannotCastIncompatibleTypes>(
//         zoq::messages::CannotCastIncompatibleTypes(u"zoq::Integer"));
#pragma once

#include <string>
#include <utility>

#include "alm/platform/Export.hpp"
#include "alm/platform/Messages.hpp"

namespace zoq::messages {

/// "zoq:messages:CannotCastIncompatibleTypes" with one argument: the qualified name of the type
/// of the value that could not be read as the requested kind.
class ALM_PLATFORM_API CannotCastIncompatibleTypes : public platform::MessageId {
  public:
    /// `typeName`: the qualified name of the value's type, such as u"zoq::Integer".
    explicit CannotCastIncompatibleTypes(std::u16string typeName)
        : MessageId("zoq:messages", "CannotCastIncompatibleTypes", {std::move(typeName)}) {}
};

}  // namespace zoq::messages
