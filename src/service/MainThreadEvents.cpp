#include "alm/MainThreadEvents.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/function.hpp>
#include <nlohmann/json.hpp>

#include "alm/platform/Environment.hpp"
#include "alm/platform/MainThreadDispatcher.hpp"

namespace alm {

namespace {

using json = nlohmann::json;
using Listener = std::function<void(std::u16string const&, std::u16string const&, json&)>;

// One event waiting for its delivery, with the number it was queued under. `hasTask`: a task
// queued on a dispatcher is to deliver it (and may still run); otherwise whoever delivers the
// events before it delivers it too.
struct QueuedEvent {
    std::uint64_t sequence = 0;
    std::u16string name;
    std::u16string channel;
    json payload;
    bool hasTask = false;
};

// The event of an emission that this thread delivers itself, with the emitter's own objects.
struct OwnEvent {
    std::uint64_t sequence;
    std::u16string const& name;
    std::u16string const& channel;
    json& payload;
};

class TaskToken;

// The listener and its queue, shared by the wrapper and the tasks queued for it. The tasks hold
// it weakly: once the wrapper is gone nothing keeps the listener alive but a delivery that is
// running at that moment.
//
// One thread at a time delivers (`deliverer`): the main thread running a queued task, or an
// emitting thread that delivers at once. While one does, every other event waits in the queue
// and the deliverer hands it over before it stops, unless a queued task is to deliver it.
struct Delivery : std::enable_shared_from_this<Delivery> {
    explicit Delivery(Listener wrapped) : listener(std::move(wrapped)) {}

    // Under `mutex`: whether an event of `self` may be delivered at once, inside its emission:
    // nothing waits and nobody else is delivering (a listener that emits again on its own
    // thread gets its event at once, as a plain listener would).
    [[nodiscard]] bool idleFor(std::thread::id self) const {
        return queue.empty() && (deliverer == std::thread::id() || deliverer == self);
    }

    // Under `mutex`: whether the events that wait have nobody to deliver them, so that the
    // thread that asks must: no task for them and no delivery running.
    [[nodiscard]] bool stalled() const { return liveTasks == 0 && deliverer == std::thread::id(); }

    // Under `mutex`: the queued event numbered `sequence`, or null. The queue is sorted by
    // number, so a long queue costs a binary search.
    QueuedEvent* find(std::uint64_t sequence) {
        auto const found = std::lower_bound(
            queue.begin(), queue.end(), sequence,
            [](QueuedEvent const& event, std::uint64_t number) { return event.sequence < number; });
        return found != queue.end() && found->sequence == sequence ? &*found : nullptr;
    }

    // Under `mutex`: the event `sequence` gets no task after all (it was refused, ran or was
    // destroyed). Gone already when an earlier delivery took it.
    void forgetTask(std::uint64_t sequence) {
        if (QueuedEvent* const event = find(sequence); event != nullptr && event->hasTask) {
            event->hasTask = false;
            --liveTasks;
        }
    }

    // Under `mutex` (held by `lock`), with this thread as `deliverer`: delivers, in order,
    // every queued event numbered up to `through` and after them every event without a task,
    // then stops being the deliverer. `own` is delivered with the emitter's objects. Events of
    // tasks that were destroyed without running come first; an event whose task still waits
    // ends the run, its task delivers it. A listener's exception ends the run and propagates;
    // what waits then goes with the next delivery.
    void deliverQueued(std::unique_lock<std::mutex>& lock, std::uint64_t through,
                       OwnEvent const* own) {
        try {
            while (!dropped && !queue.empty() &&
                   (queue.front().sequence <= through || !queue.front().hasTask)) {
                QueuedEvent event = std::move(queue.front());
                queue.pop_front();
                if (event.hasTask) {
                    --liveTasks;  // its task finds nothing to do
                }
                lock.unlock();
                if (own != nullptr && own->sequence == event.sequence) {
                    listener(own->name, own->channel, own->payload);
                } else {
                    listener(event.name, event.channel, event.payload);
                }
                lock.lock();
            }
        } catch (...) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            deliverer = std::thread::id();
            throw;
        }
        deliverer = std::thread::id();
    }

    // On the main thread, the task of event `sequence`.
    void runTask(std::uint64_t sequence) {
        std::unique_lock lock(mutex);
        if (dropped) {
            return;
        }
        forgetTask(sequence);
        // Another thread delivering (or this one, the task run from inside the listener):
        // that delivery takes this event too, now that it has no task.
        if (deliverer != std::thread::id()) {
            return;
        }
        deliverer = std::this_thread::get_id();
        deliverQueued(lock, sequence, nullptr);
    }

    // The task of event `sequence` was destroyed without running (its dispatcher went away).
    void taskDestroyed(std::uint64_t sequence);

    // Under `mutex` (held by `lock`): queues a task on `access` for the event numbered
    // `sequence`, already in the queue, and marks the event as having it. False when the
    // dispatcher refuses it (closed); other failures propagate, the event then has no task.
    // `keep` holds the task's token until the caller has released the lock: a refused task is
    // destroyed inside enqueueTask, and its token must not take the lock then.
    bool queueTask(platform::DispatcherAccess& access, std::uint64_t sequence,
                   std::shared_ptr<TaskToken>& keep);

    Listener const listener;
    std::mutex mutex;
    std::deque<QueuedEvent> queue;   // under `mutex`, oldest first
    std::uint64_t nextSequence = 0;  // under `mutex`
    std::size_t liveTasks = 0;       // under `mutex`: events in `queue` with a task
    std::thread::id deliverer;       // under `mutex`: the thread delivering, if any
    bool dropped = false;            // under `mutex`: the wrapper is gone
};

// Shared by the copies of one queued task's function object: runs the event's delivery, and
// when the task is destroyed without having run, tells the queue that the event has no task.
class TaskToken {
  public:
    TaskToken(std::weak_ptr<Delivery> delivery, std::uint64_t sequence)
        : m_delivery(std::move(delivery)), m_sequence(sequence) {}
    ~TaskToken() {
        if (m_settled.load()) {
            return;
        }
        try {
            if (std::shared_ptr<Delivery> const alive = m_delivery.lock()) {
                alive->taskDestroyed(m_sequence);
            }
        } catch (...) {
            // A destructor lets nothing escape; the event waits for the next delivery.
        }
    }
    TaskToken(TaskToken const&) = delete;
    TaskToken& operator=(TaskToken const&) = delete;

    void run() {
        m_settled = true;
        if (std::shared_ptr<Delivery> const alive = m_delivery.lock()) {
            alive->runTask(m_sequence);
        }
    }
    // The task will not run and its event is accounted for already.
    void settle() { m_settled = true; }

  private:
    std::weak_ptr<Delivery> const m_delivery;
    std::uint64_t const m_sequence;
    std::atomic<bool> m_settled{false};
};

// What the dispatcher runs for one queued event.
struct DeliverQueued {
    std::shared_ptr<TaskToken> token;

    void operator()() const { token->run(); }
};

// A null error sink: a listener's exception is reported on the dispatcher's own error output,
// where a host looks for it, rather than discarded.
platform::DispatchOptions dispatchOptions() {
    return platform::DispatchOptions{nullptr, platform::DequeueMode::Deferred,
                                     platform::makeRequestId()};
}

bool Delivery::queueTask(platform::DispatcherAccess& access, std::uint64_t sequence,
                         std::shared_ptr<TaskToken>& keep) {
    platform::DispatchOptions const options = dispatchOptions();
    keep = std::make_shared<TaskToken>(weak_from_this(), sequence);
    platform::DispatchRequest request{
        std::make_unique<boost::function<void()>>(DeliverQueued{keep}), "event",
        "alm::onMainThread", access.output, access.error};
    if (QueuedEvent* const event = find(sequence); event != nullptr && !event->hasTask) {
        event->hasTask = true;
        ++liveTasks;
    }
    try {
        // Queued under the lock, so that the tasks run in the order of the queue. Deferred: the
        // task never runs inside enqueueTask.
        access.dispatcher->enqueueTask(std::move(request), options, options.requestId);
        return true;
    } catch (platform::DispatcherClosedError const&) {
        keep->settle();
        forgetTask(sequence);
        return false;
    } catch (...) {
        keep->settle();
        forgetTask(sequence);
        throw;
    }
}

void Delivery::taskDestroyed(std::uint64_t sequence) {
    // A dispatcher that took over (one installed in place of the destroyed one) gets a task for
    // the events that now have none; without one they wait for the next event of this listener,
    // whose delivery takes them first. They are never delivered from here, on whatever thread
    // destroys the dispatcher.
    platform::DispatcherAccess access =
        platform::dispatcherFor(platform::currentInterpreter(), dispatchOptions());
    std::shared_ptr<TaskToken> keep;
    std::lock_guard const lock(mutex);
    forgetTask(sequence);
    if (dropped || queue.empty() || !stalled() || !access) {
        return;
    }
    queueTask(access, queue.back().sequence, keep);
}

// Owned by the wrapper's copies only: when the last one goes (the slot is released at
// disconnection), queued events are dropped so that the listener is not called afterwards.
struct WrapperLifetime {
    explicit WrapperLifetime(std::shared_ptr<Delivery> shared) : delivery(std::move(shared)) {}
    ~WrapperLifetime() {
        std::deque<QueuedEvent> discarded;
        std::lock_guard const lock(delivery->mutex);
        delivery->dropped = true;
        delivery->liveTasks = 0;
        discarded.swap(delivery->queue);
    }
    WrapperLifetime(WrapperLifetime const&) = delete;
    WrapperLifetime& operator=(WrapperLifetime const&) = delete;

    std::shared_ptr<Delivery> const delivery;
};

// The wrapper handed to onAny().
struct MainThreadListener {
    std::shared_ptr<WrapperLifetime> lifetime;

    void operator()(std::u16string const& name, std::u16string const& channel,
                    json& payload) const {
        Delivery& delivery = *lifetime->delivery;
        platform::DispatcherAccess access =
            platform::dispatcherFor(platform::currentInterpreter(), dispatchOptions());
        std::thread::id const self = std::this_thread::get_id();
        bool const onMainThread = access && access.dispatcher->mainThread() == self;
        std::shared_ptr<TaskToken> keep;  // released after the lock
        std::unique_lock lock(delivery.mutex);
        if (delivery.idleFor(self) && (!access || onMainThread)) {
            // At once, inside the emission, with the emitter's payload.
            if (delivery.deliverer == self) {
                // Emitted by the listener itself on its own thread, nothing waiting.
                lock.unlock();
                delivery.listener(name, channel, payload);
                return;
            }
            std::uint64_t const sequence = delivery.nextSequence++;
            delivery.queue.push_back({sequence, {}, {}, {}, false});
            delivery.deliverer = self;
            OwnEvent const own{sequence, name, channel, payload};
            delivery.deliverQueued(lock, sequence, &own);
            return;
        }
        std::uint64_t const sequence = delivery.nextSequence++;
        delivery.queue.push_back({sequence, name, channel, payload, false});
        try {
            if (access && delivery.queueTask(access, sequence, keep)) {
                return;
            }
        } catch (...) {
            delivery.queue.pop_back();  // the emitter hears of the failure: nothing is queued
            throw;
        }
        // No dispatcher takes it (none, or a closed one): it waits behind what waits already,
        // or, when nobody is to deliver those, this thread delivers them and then its own event,
        // at once.
        if (!delivery.stalled()) {
            return;
        }
        delivery.deliverer = self;
        OwnEvent const own{sequence, name, channel, payload};
        delivery.deliverQueued(lock, sequence, &own);
    }
};

}  // namespace

std::function<void(std::u16string const&, std::u16string const&, nlohmann::json&)> onMainThread(
    std::function<void(std::u16string const&, std::u16string const&, nlohmann::json&)> listener) {
    return MainThreadListener{
        std::make_shared<WrapperLifetime>(std::make_shared<Delivery>(std::move(listener)))};
}

}  // namespace alm
