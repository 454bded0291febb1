// A service call that hands back a future at once, whatever thread the connector picks.
//
// The asynchronous IServiceConnector::serviceCall reports to a callback, and a call that the
// connector runs on a worker thread keeps its caller until the work is done. callAsync makes the
// same call (through serviceCall, with the connector's own scheduling) from a short-lived thread
// of its own and returns a std::future at once; the future becomes ready with the call's
// response exactly once:
//
//     auto op = alm::createOperationForService(connector, 1, false);
//     std::future<alm::IServiceConnector::ServiceResponse> answer =
//         alm::callAsync(connector, "analyze", {{"files", 8}}, op);
//     // ... stay responsive; cancel with op->cancel() if the user asks ...
//     alm::IServiceConnector::ServiceResponse response = answer.get();
//     if (!response.error) use(response.result);
//
// An operation that is already cancelled when the call would be handed to the connector (the
// user pressed Cancel while the call was being set up) stops it there: the service is not called
// and `op` is not started, and the future holds an error response with alm::OperationCanceled
// (alm/Cancellation.hpp), at once when callAsync finds it cancelled. A cancel that comes after
// the hand-over is the service's to honour, as the work sees it (getCanceled(), stopTokenOf()).
//
// On the host's main thread, a call that the connector runs on the main thread needs the main
// thread to serve its dispatcher before the future can become ready: serve it while waiting
// (for example dispatcher->runUntil([&] { return answer.wait_for(0s) ==
// std::future_status::ready; }, deadline)) rather than blocking in get().
//
// Threading: callAsync may be called from any thread, the main thread included, and many calls
// may be under way at once; each has its own helper thread, which ends when serviceCall returns
// (for a worker-thread call, once the work is done). The future is made ready only after the
// helper has let go of the connector, the arguments and the operation. Wait for the futures of
// calls still under way before the process ends.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "alm/Export.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/service/Messages.hpp"

namespace alm {

/// Makes the asynchronous call `name` with `args` and `op` (which may be null) through
/// `connector->serviceCall(connector, ...)` and returns at once. The future becomes ready once,
/// with the response the callback receives (the first one, should the connector answer twice),
/// or with an error response (`result` empty) when the call got none:
/// - std::invalid_argument when `connector` is empty;
/// - alm::OperationCanceled when `op` was cancelled before the call was handed to the connector
///   (the service is not called; for an `op` cancelled already when callAsync is called, the
///   future is ready before callAsync returns);
/// - std::system_error when no helper thread can be started;
/// - platform::MessageIdException<alm::service::CallDropped> when the call ended without a
///   response, for example because no main-thread dispatcher is installed;
/// - platform::MessageIdException<alm::service::MainThreadQueueClosed> when the main-thread
///   dispatcher went away before serving the call.
/// A call that is still queued or running keeps its future waiting. Throws only std::bad_alloc,
/// when not even the call's state can be made.
ALM_API std::future<IServiceConnector::ServiceResponse> callAsync(
    std::shared_ptr<IServiceConnector> connector, std::string name, json args,
    std::shared_ptr<OperationStatus> op);

}  // namespace alm
