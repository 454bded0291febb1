// A connector's events delivered on the host's main thread.
//
// A connector's listeners run on whichever thread emits (progress comes from the thread that
// books it). A host whose user interface lives on its main thread wraps its listener with
// onMainThread() and attaches the result with onAny(): every event is then copied and handed to
// the main-thread dispatcher of the current interpreter, and the listener runs there, one event
// at a time, in the order the events were emitted.
//
//     alm::ForwardingOptions options;                       // a few bookings a second at most
//     options.minProgressInterval = std::chrono::milliseconds(100);
//     auto op = alm::createOperationForService(connector, 1, false, options);
//     boost::signals2::scoped_connection events = connector->onAny(alm::onMainThread(
//         [&bar](std::u16string const& name, std::u16string const&, alm::json& payload) {
//             bar.show(name, payload);                      // on the main thread, no lock needed
//         }));
//
// - An event emitted on the main thread while none of this listener's events wait in the queue
//   runs at once, inside the emission, with the emitter's payload (as a plain listener would);
//   otherwise it waits behind them, so the listener sees every event in emission order.
// - Queued events carry copies of the name, the channel and the payload: what the listener
//   changes in a queued payload is seen by nobody else.
// - Once the wrapper is gone, queued events are dropped without calling the listener. For the
//   wrapper attached with onAny() that is when its connection is disconnected (Boost.Signals2
//   releases a slot at once, or, while another thread is delivering an event to it, right after
//   that delivery) or when the connector is destroyed. The listener itself is released with the
//   wrapper, or after the delivery that is running on the main thread at that moment.
// - With no dispatcher for the current interpreter, the event is delivered at once, on the
//   emitting thread, with the emitter's payload; so is an event whose dispatcher refuses it
//   (closed). That holds while none of this listener's events wait and none is being delivered
//   on another thread; otherwise the event waits behind them (a copy, as for a queued event)
//   and whoever delivers them, the main thread as a rule, delivers it right after them, so the
//   listener still runs one event at a time and in emission order.
// - Events whose task is destroyed without running (their dispatcher is uninstalled and
//   destroyed before it serves them) stay queued: a dispatcher installed in its place when that
//   happens gets a task for them; otherwise the next event of the same listener is delivered
//   after them, by the same delivery. They are never delivered by the thread that destroys the
//   dispatcher, and they are dropped with the wrapper.
// - An exception thrown by the listener on the main thread goes to the dispatcher (its error
//   output names the task); when the listener runs inside an emission it propagates to the
//   emitter, as for any listener.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "alm/Export.hpp"

namespace alm {

/// `listener` (IServiceConnector::GenericEventListener, the signature onAny() takes), wrapped so
/// that it runs on the main thread of the current interpreter; pass the result to onAny(). See
/// the opening of this header. An empty `listener` gives a wrapper whose events throw
/// std::bad_function_call where they are delivered.
ALM_API std::function<void(std::u16string const&, std::u16string const&, nlohmann::json&)>
onMainThread(
    std::function<void(std::u16string const&, std::u16string const&, nlohmann::json&)> listener);

}  // namespace alm
