// Message identifiers of the service connector's errors ("alm:service").
//
// An asynchronous service call that was accepted but could not run ends with an error response
// whose exception is platform::MessageIdException<Id> over one of these identifiers (both a
// platform::UserFacingException and a std::exception). A host tells them apart by type:
//
//     try {
//         std::rethrow_exception(response.error);
//     } catch (platform::MessageIdException<alm::service::MainThreadQueueClosed> const& e) {
//         retryLater();                       // the main thread's queue went away first
//     } catch (platform::UserFacingException const& e) {
//         show(e.messageText());
//     }
//
// The texts are registered in the message catalogue beside the library's other identifiers; a
// host may replace them.
#pragma once

#include <string>
#include <utility>

#include "alm/Export.hpp"
#include "alm/platform/Messages.hpp"

namespace alm::service {

/// "alm:service:MainThreadQueueClosed": a call queued for the main thread was still waiting when
/// the main-thread dispatcher went away (it was destroyed, for example after another dispatcher
/// was installed in its place), so the call never ran. One argument, the call name (UTF-8).
class ALM_API MainThreadQueueClosed : public platform::MessageId {
  public:
    /// `callName`: the name of the call that did not run.
    explicit MainThreadQueueClosed(std::string callName)
        : MessageId("alm:service", "MainThreadQueueClosed", {std::move(callName)}) {}
};

/// "alm:service:CallDropped": the call ended without any response from the connector (for
/// example, no main-thread dispatcher was installed, so the call was dropped). Reported by
/// alm::callAsync (alm/CallAsync.hpp). One argument, the call name (UTF-8).
class ALM_API CallDropped : public platform::MessageId {
  public:
    /// `callName`: the name of the call that got no response.
    explicit CallDropped(std::string callName)
        : MessageId("alm:service", "CallDropped", {std::move(callName)}) {}
};

}  // namespace alm::service
