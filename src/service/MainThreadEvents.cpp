#include "alm/MainThreadEvents.hpp"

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

// One event waiting for the main thread, with the number it was queued under.
struct QueuedEvent {
    std::uint64_t sequence = 0;
    std::u16string name;
    std::u16string channel;
    json payload;
};

// The listener and its queue, shared by the wrapper and the tasks queued for it. The tasks hold
// it weakly: once the wrapper is gone nothing keeps the listener alive but a delivery that is
// running at that moment.
struct Delivery {
    explicit Delivery(Listener wrapped) : listener(std::move(wrapped)) {}

    // On the main thread: delivers, in order, every queued event numbered up to `sequence`. A
    // task normally finds just its own event; events of tasks that were destroyed without
    // running (their dispatcher went away) come first. Events queued after `sequence` wait for
    // their own tasks, which the dispatcher runs after this one.
    void deliverUpTo(std::uint64_t sequence) {
        for (;;) {
            QueuedEvent event;
            {
                std::lock_guard const lock(mutex);
                if (dropped || queue.empty() || queue.front().sequence > sequence) {
                    return;
                }
                event = std::move(queue.front());
                queue.pop_front();
            }
            listener(event.name, event.channel, event.payload);
        }
    }

    Listener const listener;
    std::mutex mutex;
    std::deque<QueuedEvent> queue;   // under `mutex`, oldest first
    std::uint64_t nextSequence = 0;  // under `mutex`
    bool dropped = false;            // under `mutex`: the wrapper is gone
};

// Owned by the wrapper's copies only: when the last one goes (the slot is released at
// disconnection), queued events are dropped so that the listener is not called afterwards.
struct WrapperLifetime {
    explicit WrapperLifetime(std::shared_ptr<Delivery> shared) : delivery(std::move(shared)) {}
    ~WrapperLifetime() {
        std::deque<QueuedEvent> discarded;
        std::lock_guard const lock(delivery->mutex);
        delivery->dropped = true;
        discarded.swap(delivery->queue);
    }
    WrapperLifetime(WrapperLifetime const&) = delete;
    WrapperLifetime& operator=(WrapperLifetime const&) = delete;

    std::shared_ptr<Delivery> const delivery;
};

// What the dispatcher runs for one queued event.
struct DeliverQueued {
    std::weak_ptr<Delivery> delivery;
    std::uint64_t sequence;

    void operator()() const {
        if (std::shared_ptr<Delivery> const alive = delivery.lock()) {
            alive->deliverUpTo(sequence);
        }
    }
};

// The wrapper handed to onAny().
struct MainThreadListener {
    std::shared_ptr<WrapperLifetime> lifetime;

    void operator()(std::u16string const& name, std::u16string const& channel,
                    json& payload) const {
        Delivery& delivery = *lifetime->delivery;
        // A null error sink: a listener's exception is reported on the dispatcher's own error
        // output, where a host looks for it, rather than discarded.
        platform::DispatchOptions const options{nullptr, platform::DequeueMode::Deferred,
                                                platform::makeRequestId()};
        platform::DispatcherAccess access =
            platform::dispatcherFor(platform::currentInterpreter(), options);
        if (!access) {
            delivery.listener(name, channel, payload);
            return;
        }
        bool const onMainThread = access.dispatcher->mainThread() == std::this_thread::get_id();
        {
            std::unique_lock lock(delivery.mutex);
            if (!(onMainThread && delivery.queue.empty())) {
                std::uint64_t const sequence = delivery.nextSequence++;
                delivery.queue.push_back({sequence, name, channel, payload});
                platform::DispatchRequest request{std::make_unique<boost::function<void()>>(
                                                      DeliverQueued{lifetime->delivery, sequence}),
                                                  "event", "alm::onMainThread",
                                                  std::move(access.output),
                                                  std::move(access.error)};
                try {
                    // Queued under the lock, so that the tasks run in the order of the queue.
                    // Deferred: the task never runs inside enqueueTask.
                    access.dispatcher->enqueueTask(std::move(request), options, options.requestId);
                    return;
                } catch (platform::DispatcherClosedError const&) {
                    // A dispatcher that refuses work is treated as none: deliver here.
                    delivery.queue.pop_back();
                } catch (...) {
                    delivery.queue.pop_back();
                    throw;
                }
            }
        }
        delivery.listener(name, channel, payload);
    }
};

}  // namespace

std::function<void(std::u16string const&, std::u16string const&, nlohmann::json&)> onMainThread(
    std::function<void(std::u16string const&, std::u16string const&, nlohmann::json&)> listener) {
    return MainThreadListener{
        std::make_shared<WrapperLifetime>(std::make_shared<Delivery>(std::move(listener)))};
}

}  // namespace alm
