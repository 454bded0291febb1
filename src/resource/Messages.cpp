/*
 * Keeps the exception types and the text conversion behind two plain functions, which leave only
 * by throwing.
 */
#include "resource/Messages.hpp"

#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/resourcemgmt/Messages.hpp"

namespace alm::detail {

void throwNotAvailable() {
    throw platform::MessageIdException<resourcemgmt::NotAvailable>(resourcemgmt::NotAvailable{});
}

void throwCannotShare(std::string const& resourceType) {
    // If the conversion itself throws, that exception reaches the caller instead of CannotShare.
    throw platform::MessageIdException<resourcemgmt::CannotShare>(
        resourcemgmt::CannotShare(platform::utf8ToUtf16(resourceType)));
}

}  // namespace alm::detail
