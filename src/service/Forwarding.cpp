// The connector's forwarders: notifications, and progress events, optionally thinned out
// (alm/ForwardingOptions.hpp); the bindings that install them.
#include "service/Forwarding.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "alm/OperationManager.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/utils/TelvoLogger.hpp"

namespace alm::detail {
namespace {

// UTF-8 form of payload text. A lone surrogate (text that is not valid UTF-16) becomes U+FFFD:
// the plain conversion would keep it as an ill-formed byte sequence, and every listener that
// serializes the payload would then fail with the JSON library's type error.
std::string toPayloadText(std::u16string const& text) {
    return platform::utf16ToValidUtf8(text);
}

using Clock = std::chrono::steady_clock;

// Decides, for one binding, which progress events are forwarded. Bookings that come too soon are
// dropped without a lock: the time of the last forwarded event is also kept in an atomic, and a
// booking that is too soon by that (possibly older) time is too soon by the newest one as well,
// since the times are taken under the lock from a steady clock. Everything else decides under
// the lock, which guards the last text and orders the updates of that time.
class ProgressThrottle {
  public:
    explicit ProgressThrottle(std::chrono::milliseconds interval) : m_interval(clamped(interval)) {}

    /// Whether `event` is forwarded; if so it counts as the last forwarded event from now on.
    bool admit(OperationProgress const& event) {
        bool const isProgress = event.type == OperationUpdateEventType::PROGRESS;
        if (isProgress && event.message.empty() && tooSoon(Clock::now(), m_last.load())) {
            return false;
        }
        std::lock_guard<std::mutex> const lock(m_mutex);
        Clock::time_point const now = Clock::now();
        if (isProgress) {
            bool const newText = !event.message.empty() && event.message != m_lastText;
            if (!newText && tooSoon(now, m_last.load())) {
                return false;
            }
            if (newText) {
                m_lastText = event.message;
            }
        }
        m_last.store(now);
        return true;
    }

  private:
    // An interval too long for the clock's ticks is as good as forever; halving the largest one
    // leaves room to add it to any time the clock gives.
    static Clock::duration clamped(std::chrono::milliseconds interval) {
        constexpr auto longest = Clock::duration::max() / 2;
        return interval >= std::chrono::duration_cast<std::chrono::milliseconds>(longest)
                   ? longest
                   : std::chrono::duration_cast<Clock::duration>(interval);
    }

    [[nodiscard]] bool tooSoon(Clock::time_point now, Clock::time_point last) const {
        return now < last + m_interval;
    }

    Clock::duration const m_interval;
    // Nothing forwarded yet: any booking may go.
    std::atomic<Clock::time_point> m_last{Clock::time_point::min()};
    std::mutex m_mutex;
    std::u16string m_lastText;  // the last non-empty message forwarded
};

}  // namespace

json userMessagePayload(UserMessage const& message) {
    json payload;
    payload["type"] = static_cast<std::int64_t>(message.type);
    payload["title"] = toPayloadText(message.title);
    payload["message"] = toPayloadText(message.message);
    payload["timestamp"] = message.timestamp != 0 ? message.timestamp : UserMessage::getTimestamp();
    return payload;
}

json operationProgressPayload(OperationProgress const& progress) {
    json payload;
    // Boost writes the 16 bytes in storage order as lower-case hexadecimal, grouped 8-4-4-4-12.
    payload["id"] = boost::uuids::to_string(progress.id);
    payload["type"] = toString(progress.type);
    payload["progress"] = progress.progress;
    payload["message"] = toPayloadText(progress.message);
    return payload;
}

void forwardUserNotification(IServiceConnector const& connector, UserMessage const& message) {
    json payload = userMessagePayload(message);
    if (message.type == UserMessage::WARN || message.type == UserMessage::ERROR) {
        utils::TelvoLogger::logArgs args;
        args.operationId = u"notifyUser";
        args.errorId = message.title;
        args.licenseState = 3;
        utils::TelvoLogger::logDashboardDiagnostics(args);
    }
    connector.emitGenericEvent(u"notifyUser", payload);
}

void bindOperation(std::weak_ptr<IServiceConnector> const& connector,
                   std::shared_ptr<OperationStatus> const& op, ForwardingOptions const& options) {
    if (!op) {
        throw std::invalid_argument("bindOperationStatusEventsToService: no operation");
    }
    // Without a least interval every event is forwarded.
    std::shared_ptr<ProgressThrottle> throttle;
    if (options.minProgressInterval > std::chrono::milliseconds::zero()) {
        throttle = std::make_shared<ProgressThrottle>(options.minProgressInterval);
    }
    op->onAnyUpdate([connector, throttle](OperationProgress const& progress) {
        // Decided first, so that a dropped booking costs neither a payload nor a reference to
        // the connector.
        if (throttle && !throttle->admit(progress)) {
            return;
        }
        if (auto const strong = connector.lock()) {
            json payload = operationProgressPayload(progress);
            strong->emitGenericEvent(u"OperationUpdate", payload);
        }
    });
    bindNotifications(connector, op);
}

void bindNotifications(std::weak_ptr<IServiceConnector> const& connector,
                       std::shared_ptr<OperationStatus> const& op) {
    op->onAnyNotification([connector](UserMessage const& message) {
        if (auto const strong = connector.lock()) {
            strong->notifyUser(message);
        }
    });
}

}  // namespace alm::detail

namespace alm {

void IServiceConnector::bindOperationStatusEventsToService(
    std::shared_ptr<IServiceConnector> self, std::shared_ptr<OperationStatus> const& op) {
    detail::bindOperation(self, op, ForwardingOptions{});
}

void IServiceConnector::bindOperationStatusEventsToService(
    std::shared_ptr<IServiceConnector> self, std::shared_ptr<OperationStatus> const& op,
    ForwardingOptions const& options) {
    detail::bindOperation(self, op, options);
}

std::shared_ptr<OperationStatus> createOperationForService(
    std::shared_ptr<IServiceConnector> connector, unsigned long const& weight,
    bool isBackgroundMainThreadOperation) {
    return createOperationForService(std::move(connector), weight, isBackgroundMainThreadOperation,
                                     ForwardingOptions{});
}

std::shared_ptr<OperationStatus> createOperationForService(
    std::shared_ptr<IServiceConnector> connector, unsigned long const& weight,
    bool isBackgroundMainThreadOperation, ForwardingOptions const& options) {
    std::shared_ptr<OperationStatus> op;
    {
        std::shared_ptr<OperationManager> const manager = OperationManager::get();
        op = manager->createOperation(weight, isBackgroundMainThreadOperation);
    }
    // The binding goes through the weak reference alone, so an empty connector is bound too:
    // its forwarders find the reference expired and forward nothing.
    detail::bindOperation(connector, op, options);
    return op;
}

}  // namespace alm
