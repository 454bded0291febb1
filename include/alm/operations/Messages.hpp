// Message identifiers of the operations' outcomes ("alm:operations").
//
// alm::OperationCanceled (alm/Cancellation.hpp) is the message-id exception over Canceled; it is
// both a platform::UserFacingException and a std::exception. Its text is registered in the
// message catalogue beside the library's other identifiers; a host may replace it.
//
//     throw alm::OperationCanceled(alm::operations::Canceled{});
#pragma once

#include "alm/Export.hpp"
#include "alm/platform/Messages.hpp"

namespace alm::operations {

/// "alm:operations:Canceled": the work stopped because its operation tree was cancelled. No
/// arguments.
class ALM_API Canceled : public platform::MessageId {
  public:
    /// The identifier; it has no arguments.
    Canceled() : MessageId("alm:operations", "Canceled") {}
};

}  // namespace alm::operations
