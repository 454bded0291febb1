#include "alm/IServiceConnector.hpp"

#include <utility>

#include "service/Forwarding.hpp"
#include "service/Scheduling.hpp"

namespace alm {

IServiceConnector::IServiceConnector() {
    // The provider's signal dies with the connector, so a plain pointer is safe here.
    onAnyUserNotification(
        [this](UserMessage const& message) { detail::forwardUserNotification(*this, message); });
}

IServiceConnector::~IServiceConnector() {
    // The connections of the listener hook lead from the connector's own event sources into this
    // object; left connected, a source that outlives the connector would call into freed memory.
    for (auto& connection : listenerConnections) {
        try {
            connection.disconnect();
        } catch (...) {
            // A failing disconnect must not escape a destructor; the others are still tried.
        }
    }
}

json IServiceConnector::serviceCallImpl(std::string const&, json const&,
                                        std::shared_ptr<OperationStatus>) {
    return nullptr;
}

std::vector<boost::signals2::connection> IServiceConnector::addGenericEventListenerImpl() {
    return {};
}

json IServiceConnector::serviceCall(std::string const& name, json const& args,
                                    std::shared_ptr<OperationStatus> op) {
    if (op) {
        op->start();
    }
    json result = serviceCallImpl(name, args, op);
    if (op) {
        op->end();
    }
    return result;
}

void IServiceConnector::serviceCall(std::shared_ptr<IServiceConnector> self,
                                    std::string const& name, json const& args,
                                    ServiceCallback callback,
                                    std::shared_ptr<OperationStatus> op) noexcept {
    if (self.get() != this) {
        return;
    }
    try {
        scheduleServiceCall(self, name, args, callback, op);
    } catch (...) {
        // Only copying the arguments can throw here (scheduleServiceCall cannot): the call is
        // reported to the callback rather than lost.
        detail::reportSchedulingFailure(callback, std::current_exception());
    }
}

void IServiceConnector::emitGenericEvent(std::u16string const& name, json& payload) const {
    std::u16string const channel = eventChannel();
    emitGenericEvent(name, channel, payload);
}

void IServiceConnector::emitGenericEvent(std::u16string const& name, std::u16string const& channel,
                                         json& payload) const {
    genericEventSignal(name, channel, payload);
}

boost::signals2::connection IServiceConnector::onAny(GenericEventListener listener) {
    {
        // Guarded so that concurrent first calls run the hook once and connect their listeners
        // only after it has run; the lock is uncontended once the hook has run. A hook that
        // calls onAny() here itself runs the hook again (the flag is not yet set: the hook
        // guards itself against that), and its own result then replaces the inner one's.
        std::lock_guard lock(listenerHookMutex);
        if (!listenerImplAdded) {
            listenerConnections = addGenericEventListenerImpl();
            listenerImplAdded = true;
        }
    }
    return genericEventSignal.connect(std::move(listener));
}

}  // namespace alm
