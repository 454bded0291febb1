// The progress forwarder that thins out bookings (alm/ForwardingOptions.hpp), and the binding
// overloads that install it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "alm/OperationManager.hpp"
#include "service/Forwarding.hpp"

namespace alm::detail {
namespace {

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

void bindOperation(std::weak_ptr<IServiceConnector> const& connector,
                   std::shared_ptr<OperationStatus> const& op, ForwardingOptions const& options) {
    if (options.minProgressInterval <= std::chrono::milliseconds::zero()) {
        bindOperation(connector, op);
        return;
    }
    if (!op) {
        throw std::invalid_argument("bindOperationStatusEventsToService: no operation");
    }
    auto const throttle = std::make_shared<ProgressThrottle>(options.minProgressInterval);
    op->onAnyUpdate([connector, throttle](OperationProgress const& progress) {
        // Decided first, so that a dropped booking costs neither a payload nor a reference to
        // the connector.
        if (!throttle->admit(progress)) {
            return;
        }
        if (auto const strong = connector.lock()) {
            json payload = operationProgressPayload(progress);
            strong->emitGenericEvent(u"OperationUpdate", payload);
        }
    });
    bindNotifications(connector, op);
}

}  // namespace alm::detail

namespace alm {

void IServiceConnector::bindOperationStatusEventsToService(
    std::shared_ptr<IServiceConnector> self, std::shared_ptr<OperationStatus> const& op,
    ForwardingOptions const& options) {
    detail::bindOperation(self, op, options);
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
