// Message identifiers of the resource model's errors ("alm:resourcemgmt").
//
// They are raised as platform::MessageIdException<Id>, which is both a
// platform::UserFacingException and a std::exception:
//
//     throw platform::MessageIdException<alm::resourcemgmt::NotAvailable>(
//         alm::resourcemgmt::NotAvailable{});
//     throw platform::MessageIdException<alm::resourcemgmt::CannotShare>(
//         alm::resourcemgmt::CannotShare(u"printer"));
//
// The model utilities' identifier ("alm:model") is in alm/model/Messages.hpp; the README lists
// every identifier of the library.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include "alm/Export.hpp"
#include "alm/platform/Messages.hpp"

namespace alm::resourcemgmt {

/// "alm:resourcemgmt:NotAvailable": the request holds no resource. No arguments.
class ALM_API NotAvailable : public platform::MessageId {
  public:
    /// The identifier; it has no arguments.
    NotAvailable() : MessageId("alm:resourcemgmt", "NotAvailable") {}
};

/// "alm:resourcemgmt:CannotShare": a shared resource cannot be handed out as a unique one.
/// One argument, the resource type as UTF-16 text.
class ALM_API CannotShare : public platform::MessageId {
  public:
    /// `resourceType`: the type of the resource, as anything a std::u16string can be built from.
    template <typename Text>
    requires std::constructible_from<std::u16string, Text> &&
        (!std::same_as<std::remove_cvref_t<Text>, CannotShare>)explicit CannotShare(
            Text&& resourceType)
        : MessageId("alm:resourcemgmt", "CannotShare",
                    {platform::MessageArgument(std::u16string(std::forward<Text>(resourceType)))}) {
    }
};

}  // namespace alm::resourcemgmt
