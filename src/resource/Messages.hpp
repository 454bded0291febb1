// Raising the resource model's errors, whose identifiers alm/resourcemgmt/Messages.hpp declares.
#pragma once

#include <string>

namespace alm::detail {

/// Throws platform::MessageIdException<resourcemgmt::NotAvailable>.
[[noreturn]] void throwNotAvailable();

/// Throws platform::MessageIdException<resourcemgmt::CannotShare> whose argument is
/// `resourceType` converted to UTF-16.
[[noreturn]] void throwCannotShare(std::string const& resourceType);

}  // namespace alm::detail
