#include "resource/Messages.hpp"

#include "alm/resourcemgmt/Messages.hpp"
#include "platform/Exceptions.hpp"
#include "platform/Unicode.hpp"

namespace alm::detail {

void throwNotAvailable() {
    throw platform::MessageIdException<resourcemgmt::NotAvailable>(resourcemgmt::NotAvailable{});
}

void throwCannotShare(std::string const& resourceType) {
    throw platform::MessageIdException<resourcemgmt::CannotShare>(
        resourcemgmt::CannotShare(platform::utf8ToUtf16(resourceType)));
}

}  // namespace alm::detail
