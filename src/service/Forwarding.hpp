// The connector's forwarders and the JSON forms of the records they forward.
#pragma once

#include <memory>

#include "alm/ForwardingOptions.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/OperationProgress.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/UserMessage.hpp"

namespace alm::detail {

/// The "notifyUser" payload of `message`; a timestamp of 0 becomes the current time.
json userMessagePayload(UserMessage const& message);

/// The "OperationUpdate" payload of `progress`.
json operationProgressPayload(OperationProgress const& progress);

/// The connector's own notification forwarder: a diagnostics record for warnings and errors,
/// then the "notifyUser" event.
void forwardUserNotification(IServiceConnector const& connector, UserMessage const& message);

/// Subscribes the progress and notification forwarders of `connector` to `op`'s tree, the
/// progress forwarder thinned out by `options` (an interval of 0 or less forwards every event).
/// Throws std::invalid_argument when `op` is null.
void bindOperation(std::weak_ptr<IServiceConnector> const& connector,
                   std::shared_ptr<OperationStatus> const& op, ForwardingOptions const& options);

/// Subscribes the operation-notification forwarder of `connector` to `op`'s tree.
void bindNotifications(std::weak_ptr<IServiceConnector> const& connector,
                       std::shared_ptr<OperationStatus> const& op);

}  // namespace alm::detail
