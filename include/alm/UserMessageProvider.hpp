// The notification hub of a component: publish UserMessage values, listeners receive them.
//
// Listeners run synchronously on the publishing thread, in connection order, before notifyUser()
// returns. onUserNotification() hands back the connection; onAnyUserNotification() keeps it in
// the provider, so such a listener stays connected for the provider's whole life. The class is
// meant as a base (service connectors derive from it) and is never deleted through a pointer to
// itself.
//
//     alm::UserMessageProvider hub;
//     auto conn = hub.onUserNotification([](alm::UserMessage const& m) { show(m.message); });
//     hub.notifyUser(alm::UserMessage::info(id, alm::UserMessage::getTimestamp()));
//     conn.disconnect();
//
// Threading: connecting, disconnecting and publishing may happen on any thread; the signal
// serializes its bookkeeping and does not hold its lock while listeners run, so a listener may
// connect or disconnect listeners, itself included. Calls of onAnyUserNotification() on one
// provider must not overlap (the kept connections have no lock).
//
// A copy is a new, empty hub: it takes over neither the listeners nor the kept connections, and
// copy assignment leaves the target as it was.
#pragma once

#include <functional>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "alm/Export.hpp"
#include "alm/UserMessage.hpp"

namespace alm {

/// A hub that passes each published UserMessage to its listeners; a base for components that
/// talk to the user.
class ALM_API UserMessageProvider {
  public:
    /// The signal that carries published messages to the listeners.
    using NotificationSignal = boost::signals2::signal<void(UserMessage const&)>;
    /// Hears every published message.
    using Listener = std::function<void(UserMessage const&)>;

    /// A provider without listeners.
    UserMessageProvider();

    /// A fresh provider: an empty signal and no kept connections, whatever `other` holds.
    UserMessageProvider(UserMessageProvider const& other);

    /// Changes nothing: the target keeps its own signal and listeners.
    UserMessageProvider& operator=(UserMessageProvider const& other);

    /// Releases the signal: its listeners are no longer called and the connections handed out
    /// report that they are not connected.
    ~UserMessageProvider();

    /// Connects `listener` at the back and returns its connection; the provider keeps no record
    /// of it. An empty `listener` is accepted; publishing then throws
    /// boost::bad_function_call when the signal reaches it.
    boost::signals2::connection onUserNotification(Listener listener);

    /// Connects `listener` at the back and keeps the connection; the listener stays connected
    /// for the rest of the provider's life. Calls on one provider must not overlap.
    void onAnyUserNotification(Listener listener);

    /// Calls every connected listener once with `message`, in connection order. An exception
    /// from a listener leaves at once; the listeners after it are not called for this message.
    void notifyUser(UserMessage const& message);
    /// As above, for a const provider; the listeners are called the same way.
    void notifyUser(UserMessage const& message) const;

    /// Carries every published message; onUserNotification() connects to it.
    NotificationSignal notificationSignal;
    /// Connections made by onAnyUserNotification(), in registration order. They are plain
    /// connections: holding them neither keeps a listener connected nor disconnects it.
    std::vector<boost::signals2::connection> connections;
};

}  // namespace alm
