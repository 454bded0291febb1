// Message identifiers of the model utilities' errors ("alm:model").
//
// alm::ModelSerializationError (alm/ModelSerialization.hpp) is the message-id exception over
// CannotSerialize, so a handler for the library's errors catches it with the others:
//
//     try {
//         json const j = alm::customSerializeObject(element);
//     } catch (platform::UserFacingException const& e) {
//         log(e.identifier());              // "alm:model:CannotSerialize"
//         show(e.messageText());            // the catalogue's text, with the reason filled in
//     }
#pragma once

#include <string>
#include <utility>

#include "alm/Export.hpp"
#include "alm/platform/Messages.hpp"

namespace alm::model {

/// "alm:model:CannotSerialize": model elements cannot be serialized, because they refer back to
/// an element that is being serialized or nest too deep. One argument, UTF-8 text that names the
/// element and says why.
class ALM_API CannotSerialize : public platform::MessageId {
  public:
    /// `reason`: which element cannot be serialized, and why.
    explicit CannotSerialize(std::string reason)
        : MessageId("alm:model", "CannotSerialize",
                    {platform::MessageArgument(std::move(reason))}) {}
};

}  // namespace alm::model
