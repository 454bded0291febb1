// Cancellation of operations, for the code that does the work and the code that waits for it.
//
// Cancelling an operation tree (OperationStatus::cancel(), OperationManager::cancelOperation())
// only raises the tree's flag and sends CANCELED; the work stops by itself. This header gives
// that stop a standard outcome and a way to be woken:
// - OperationCanceled, the library's message-id exception for a cancelled call, and
//   throwIfCanceled(op), which throws it when the tree has been cancelled. A service call whose
//   work throws it ends, like any failed call, with an error response holding it, so the caller
//   tells a cancelled call from a failed one by the exception's type.
// - stopTokenOf(op), a std::stop_token whose stop is requested when the tree is cancelled, for
//   work that waits (std::condition_variable_any::wait with a token, std::stop_callback that
//   kills a child process or closes a socket).
//
//     alm::json serviceCallImpl(std::string const&, alm::json const& args,
//                               std::shared_ptr<alm::OperationStatus> op) override {
//         std::stop_token const stop = alm::stopTokenOf(op);
//         std::unique_lock lock(m_mutex);
//         m_arrived.wait(lock, stop, [&] { return !m_queue.empty(); });  // condition_variable_any
//         alm::throwIfCanceled(*op);                  // woken by a cancel: the call ends here
//         ...
//     }
//
//     // The caller: a cancelled call is an error response holding OperationCanceled.
//     try {
//         std::rethrow_exception(response.error);
//     } catch (alm::OperationCanceled const&) {
//         showCancelled();
//     } catch (std::exception const& e) {
//         showFailure(e.what());
//     }
//
// Threading: all functions may be called from any thread, also while another thread cancels the
// tree. A stop requested by a cancel runs the token's stop callbacks on the thread that cancels,
// inside the CANCELED event, before the tree's own listeners hear it (or, when a token for the
// tree is being made at that very moment, possibly on the thread that makes it). So a stop
// callback must be quick and must not throw (std::stop_callback then ends the process); a cancel
// through OperationManager::cancelOperation holds the registry's lock meanwhile, so a stop
// callback must not call into the OperationManager either (it may release a registered
// operation: that operation's removal does not take the lock again on this thread).
#pragma once

#include <memory>
#include <stop_token>

#include "alm/Export.hpp"
#include "alm/operations/Messages.hpp"
#include "alm/platform/Exceptions.hpp"

namespace alm {

class OperationStatus;  // alm/OperationStatus.hpp

/// Ends work whose operation tree was cancelled: the message-id exception over
/// alm::operations::Canceled ("alm:operations:Canceled"). A handler for
/// platform::UserFacingException or std::exception catches it too, and clone()/rethrow() keep
/// its type.
using OperationCanceled = platform::MessageIdException<operations::Canceled>;

/// Throws OperationCanceled when `op`'s tree has been cancelled (op.getCanceled()); otherwise
/// does nothing.
ALM_API void throwIfCanceled(OperationStatus const& op);

/// A token whose stop is requested when `op`'s tree is cancelled, at once if it already is.
///
/// All calls for one tree share one stop source, so their tokens compare equal and the tree
/// carries at most one listener for them, which it drops once it has requested the stop. The
/// token does not keep the tree alive, and the tree holds nothing of the caller's: when the tree
/// goes without having been cancelled, the token simply never stops. A null `op` gives a token
/// that can never stop (stop_possible() is false). Throws std::bad_alloc when memory runs out.
ALM_API std::stop_token stopTokenOf(std::shared_ptr<OperationStatus> const& op);

}  // namespace alm
