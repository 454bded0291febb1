// Service connectors: the bridge between the suite's components and a service side that talks
// JSON.
//
// The service side asks for named calls with JSON arguments (serviceCall) and hears what happens
// through generic events (a name, a channel and a JSON payload) delivered to every listener
// attached with onAny(). A concrete connector derives from IServiceConnector and supplies
// eventChannel() and serviceCallImpl(); it may override scheduleServiceCall() to choose the
// thread of each call and addGenericEventListenerImpl() to subscribe its own event sources the
// first time anybody listens. A connector is also a UserMessageProvider: every notification
// published through it becomes a "notifyUser" event, and operations bound to it report their
// progress as "OperationUpdate" events. docs/events.md lists every event a connector emits, each
// payload key by key, the order of events of a call, and what a host does with each.
//
//     class Demo : public alm::IServiceConnector {
//         std::u16string eventChannel() const override { return u"demo"; }
//         alm::json serviceCallImpl(std::string const& name, alm::json const& args,
//                                   std::shared_ptr<alm::OperationStatus> op) override {
//             return {{"echo", args}};
//         }
//     };
//     auto demo = std::make_shared<Demo>();
//     demo->onAny([](auto const& name, auto const& channel, alm::json& payload) { ... });
//     auto op = alm::createOperationForService(demo, 1, false);
//     demo->serviceCall(demo, "echo", {{"x", 1}},
//                       [](alm::IServiceConnector::ServiceResponse&& r) { use(r.result); }, op);
//
// Threading:
// - The synchronous serviceCall, emitGenericEvent and onAny may be called from any thread.
//   Listeners run synchronously on the emitting thread, in connection order, and must accept
//   events from any thread (progress is forwarded from whichever thread advances an operation).
//   alm::onMainThread (alm/MainThreadEvents.hpp) wraps a listener so that it runs on the host's
//   main thread instead.
// - The asynchronous serviceCall runs the call on the host's main thread (the default) or on a
//   worker thread (scheduleOnAnyThread); its callback runs on that thread. A main-thread call is
//   queued and returns at once; a worker-thread call returns when the worker has finished.
//   alm::callAsync (alm/CallAsync.hpp) makes the same call and returns a std::future at once,
//   whichever thread the connector picks.
// - Queued calls hold a strong reference to the connector; operation forwarders hold weak ones.
//
// Connectors live in std::shared_ptr and are neither copied nor moved.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json.hpp>

#include "alm/Export.hpp"
#include "alm/ForwardingOptions.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/UserMessageProvider.hpp"

namespace alm {

/// The JSON value type of service calls and event payloads.
using json = nlohmann::json;

/// The base of every service connector: synchronous and asynchronous named calls, generic events
/// to listeners, and forwarding of operation progress and user notifications as events.
class ALM_API IServiceConnector : public UserMessageProvider {
  public:
    /// What the callback of an asynchronous call receives. Success is a null `error`.
    struct ServiceResponse {
        /// On success the result as compact JSON text (no spaces, keys sorted, non-ASCII text as
        /// UTF-8; "null" for a null result); empty on failure.
        std::string result;
        /// Null on success; on failure the exception that ended the call.
        std::exception_ptr error;
    };

    /// Receives the response of an asynchronous call, on the thread that ran the call.
    using ServiceCallback = std::function<void(ServiceResponse&&)>;
    /// Hears every generic event: its name, its channel and its payload (shared with the other
    /// listeners, so a change is seen by the next one).
    using GenericEventListener =
        std::function<void(std::u16string const&, std::u16string const&, json&)>;
    /// The signal that carries generic events to the listeners attached with onAny().
    using GenericEventSignal =
        boost::signals2::signal<void(std::u16string const&, std::u16string const&, json&)>;

    /// Subscribes the connector's notification forwarder to its own notifications: each one
    /// becomes a "notifyUser" event, warnings and errors also a dashboard diagnostics record.
    IServiceConnector();

    IServiceConnector(IServiceConnector const&) = delete;
    IServiceConnector& operator=(IServiceConnector const&) = delete;

    /// Disconnects the connections that addGenericEventListenerImpl() returned, so that the
    /// connector's own event sources stop calling into it. A derived connector whose sources may
    /// fire on other threads while it is being destroyed should disconnect them in its own
    /// destructor: by the time this one runs, the derived part is already gone.
    virtual ~IServiceConnector();

    /// The channel that emitGenericEvent(name, payload) passes to listeners; asked at every
    /// emission.
    [[nodiscard]] virtual std::u16string eventChannel() const = 0;

    /// Does the work of the call `name`. The base returns JSON null. Exceptions reach the caller
    /// of the synchronous serviceCall, or the callback of an asynchronous one.
    virtual json serviceCallImpl(std::string const& name, json const& args,
                                 std::shared_ptr<OperationStatus> op);

    /// Chooses the thread of an asynchronous call and hands it over. The base calls
    /// scheduleOnMainThread(). Overrides must not throw either; they may call either scheduler
    /// directly, since neither throws.
    virtual void scheduleServiceCall(std::shared_ptr<IServiceConnector> self,
                                     std::string const& name, json const& args,
                                     ServiceCallback callback,
                                     std::shared_ptr<OperationStatus> op) noexcept;

    /// Run once, by the first successful onAny(), before that first listener is connected; the
    /// connections it returns are kept in listenerConnections and disconnected by the
    /// destructor. The base returns none. It runs under the connector's hook lock, which the
    /// same thread may take again: an onAny() on the same connector from inside the hook runs
    /// the hook again (it has not yet succeeded), so such a hook guards itself against that;
    /// the outer call's connections then replace the inner one's. Another thread's first
    /// onAny() waits until the hook has returned.
    virtual std::vector<boost::signals2::connection> addGenericEventListenerImpl();

    /// Runs the call on the calling thread: op->start() (if `op`), serviceCallImpl(), op->end()
    /// (if `op`), and returns the result. An exception from start() skips the call; one from
    /// serviceCallImpl() propagates and leaves `op` started but not ended.
    json serviceCall(std::string const& name, json const& args,
                     std::shared_ptr<OperationStatus> op);

    /// Asks for the call asynchronously through scheduleServiceCall(). `self` must hold this
    /// connector: when it is empty or holds another one, nothing happens and the callback is
    /// never invoked. The callback receives the response once, on the thread that runs the call;
    /// if it throws on a success response it is invoked once more with that exception as the
    /// error. Never throws.
    void serviceCall(std::shared_ptr<IServiceConnector> self, std::string const& name,
                     json const& args, ServiceCallback callback,
                     std::shared_ptr<OperationStatus> op) noexcept;

    /// Marks `op` as main-thread work (if `op`) and queues the call on the main-thread
    /// dispatcher of the current interpreter; returns without waiting. Without a dispatcher the
    /// call is dropped: the callback is never invoked and `op` is never started. Never throws:
    /// when the dispatcher refuses the call (it is closed, for example), the callback (when not
    /// empty) receives, on the calling thread, an error response holding the dispatcher's
    /// exception. A queued call that never runs because the dispatcher is destroyed first
    /// (after another one was installed in its place, say) ends with an error response holding
    /// platform::MessageIdException<alm::service::MainThreadQueueClosed>, on the thread that
    /// destroys the dispatcher. So a call that was accepted ends in exactly one callback.
    void scheduleOnMainThread(std::shared_ptr<IServiceConnector> self, std::string const& name,
                              json const& args, ServiceCallback callback,
                              std::shared_ptr<OperationStatus> op) noexcept;

    /// Marks `op` as worker-thread work (if `op`), runs the call on a new thread and returns when
    /// that thread has finished, callback included. The call must not need the calling thread to
    /// make progress. If no thread can be started, the callback (when not empty) receives, on the
    /// calling thread, an error response holding the exception. Never throws.
    void scheduleOnAnyThread(std::shared_ptr<IServiceConnector> self, std::string const& name,
                             json const& args, ServiceCallback callback,
                             std::shared_ptr<OperationStatus> op) noexcept;

    /// Emits the event `name` on eventChannel() to every listener. Listeners share `payload`, so
    /// a change made by one is seen by the next and by the caller. A listener's exception stops
    /// the emission and propagates.
    void emitGenericEvent(std::u16string const& name, json& payload) const;

    /// Emits the event `name` on `channel` to every listener, as above.
    void emitGenericEvent(std::u16string const& name, std::u16string const& channel,
                          json& payload) const;

    /// Connects `listener` at the back and returns its connection. The first call runs
    /// addGenericEventListenerImpl() first; if the hook throws, the exception propagates, the
    /// listener is not connected and the next call runs the hook again. May be called from any
    /// thread, also concurrently.
    boost::signals2::connection onAny(GenericEventListener listener);

    /// Forwards the progress events of `op`'s whole tree as "OperationUpdate" events and its
    /// notifications through the connector held by `self` (they then become "notifyUser"
    /// events). Uses `self` only; the forwarders hold weak references, so they neither keep the
    /// connector alive nor reach it once it is gone. Binding twice forwards everything twice;
    /// there is no unbinding. Throws std::invalid_argument when `op` is null.
    void bindOperationStatusEventsToService(std::shared_ptr<IServiceConnector> self,
                                            std::shared_ptr<OperationStatus> const& op);

    /// As above, with the bookings forwarded at most once per options.minProgressInterval
    /// (alm/ForwardingOptions.hpp says which events are forwarded at once and which may be
    /// dropped). An interval of 0 gives the binding above exactly.
    void bindOperationStatusEventsToService(std::shared_ptr<IServiceConnector> self,
                                            std::shared_ptr<OperationStatus> const& op,
                                            ForwardingOptions const& options);

    /// Carries every generic event.
    GenericEventSignal genericEventSignal;
    /// Whether addGenericEventListenerImpl() has run successfully. Read and written under
    /// listenerHookMutex.
    bool listenerImplAdded = false;
    /// What addGenericEventListenerImpl() returned.
    std::vector<boost::signals2::connection> listenerConnections;

  private:
    // Makes the one-time listener hook safe against concurrent first onAny() calls. Recursive,
    // so that a hook that itself calls onAny() on this connector (on its own thread) goes
    // through the same steps instead of waiting for itself.
    std::recursive_mutex listenerHookMutex;
};

/// Creates a main operation registered with alm::OperationManager (weight and flag passed on
/// unchanged) and binds it to `connector`. With an empty connector the operation is still created
/// and registered; its events go nowhere. Throws what OperationManager::createOperation throws;
/// nothing is bound then.
ALM_API std::shared_ptr<OperationStatus> createOperationForService(
    std::shared_ptr<IServiceConnector> connector, unsigned long const& weight,
    bool isBackgroundMainThreadOperation);

/// As above, bound with `options` (see bindOperationStatusEventsToService).
ALM_API std::shared_ptr<OperationStatus> createOperationForService(
    std::shared_ptr<IServiceConnector> connector, unsigned long const& weight,
    bool isBackgroundMainThreadOperation, ForwardingOptions const& options);

}  // namespace alm
