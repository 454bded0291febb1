// A connector's events handed to the main thread: events of worker threads delivered there in
// each thread's order, events of the main thread itself at once or behind queued ones, a
// connection dropped with events queued, and no dispatcher.
#include "alm/MainThreadEvents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.hpp"

namespace {

using namespace alm::test;
using alm::json;

// What the wrapped listener saw: each event's payload and the thread it ran on.
struct Seen {
    struct Delivery {
        std::string name;
        json payload;
        std::thread::id thread;
    };

    alm::IServiceConnector::GenericEventListener listener() {
        return [this](std::u16string const& name, std::u16string const&, json& payload) {
            std::lock_guard const lock(mutex);
            deliveries.push_back(
                {platform::utf16ToUtf8(name), payload, std::this_thread::get_id()});
        };
    }
    std::size_t size() const {
        std::lock_guard const lock(mutex);
        return deliveries.size();
    }

    mutable std::mutex mutex;
    std::vector<Delivery> deliveries;
};

class MainThreadEvents : public MainThreadTest {
  protected:
    void emit(std::u16string const& name, json payload) {
        connector->emitGenericEvent(name, payload);
    }

    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    Seen seen;
};

// Three worker threads emit at once: nothing runs on them; the main thread hears every event,
// each thread's events in the order that thread emitted them.
TEST_F(MainThreadEvents, WorkerEventsRunOnTheMainThreadInEachThreadsOrder) {
    constexpr int PER_THREAD = 200;
    boost::signals2::scoped_connection const connection =
        connector->onAny(alm::onMainThread(seen.listener()));
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                emit(u"OperationUpdate", {{"thread", t}, {"i", i}});
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(seen.size(), 0U);  // all queued, none run on a worker
    ASSERT_TRUE(serveUntil([&] { return seen.size() == 3 * PER_THREAD; }));

    int next[3] = {0, 0, 0};
    for (auto const& delivery : seen.deliveries) {
        EXPECT_EQ(delivery.thread, std::this_thread::get_id());
        EXPECT_EQ(delivery.name, "OperationUpdate");
        int const t = delivery.payload.at("thread");
        EXPECT_EQ(delivery.payload.at("i"), next[t]++);
    }
    EXPECT_EQ(dispatcher->pendingCount(), 0U);
}

// Three workers emit while the main thread serves and, part way, closes the dispatcher: every
// event is delivered once, never two at a time, each thread's events in the order emitted.
TEST_F(MainThreadEvents, WorkersEmitWhileTheDispatcherCloses) {
    constexpr int PER_THREAD = 300;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    auto const record = seen.listener();
    boost::signals2::scoped_connection const connection = connector->onAny(alm::onMainThread(
        [&](std::u16string const& name, std::u16string const& channel, json& payload) {
            if (++active > 1) {
                overlapped = true;
            }
            record(name, channel, payload);
            --active;
        }));
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([this, t, &finished] {
            for (int i = 0; i < PER_THREAD; ++i) {
                emit(u"OperationUpdate", {{"thread", t}, {"i", i}});
            }
            ++finished;
        });
    }
    ASSERT_TRUE(serveUntil([&] { return seen.size() >= PER_THREAD; }));
    dispatcher->close();
    ASSERT_TRUE(serveUntil([&] { return finished == 3 && dispatcher->pendingCount() == 0; }));
    for (auto& worker : workers) {
        worker.join();
    }
    dispatcher->runPending();

    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 3U * PER_THREAD);
    int next[3] = {0, 0, 0};
    for (auto const& delivery : seen.deliveries) {
        int const t = delivery.payload.at("thread");
        EXPECT_EQ(delivery.payload.at("i"), next[t]++);
    }
}

// On the main thread an event runs at once, with the emitter's payload, while nothing of this
// listener waits; once something waits, it queues behind it.
TEST_F(MainThreadEvents, MainThreadEventRunsAtOnceUnlessEventsWait) {
    boost::signals2::scoped_connection const connection = connector->onAny(
        alm::onMainThread([&](std::u16string const& name, std::u16string const&, json& payload) {
            payload["seen"] = true;
            seen.listener()(name, u"", payload);
        }));
    json payload = {{"n", 1}};
    connector->emitGenericEvent(u"first", payload);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(payload.value("seen", false), true);

    std::thread([this] { emit(u"second", {{"n", 2}}); }).join();
    json third = {{"n", 3}};
    connector->emitGenericEvent(u"third", third);
    EXPECT_EQ(seen.size(), 1U);
    EXPECT_FALSE(third.contains("seen"));  // the queued copy was changed, not this one

    dispatcher->runPending();
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen.deliveries[1].name, "second");
    EXPECT_EQ(seen.deliveries[2].name, "third");

    connector->emitGenericEvent(u"fourth", payload);  // nothing waits again
    EXPECT_EQ(seen.size(), 4U);
}

// Disconnected with events queued: they never reach the listener, which is released with the
// connection; the dispatcher's tasks find nothing to do.
TEST_F(MainThreadEvents, DroppedConnectionDeliversNothingMore) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> const watch = alive;
    std::atomic<int> calls{0};
    boost::signals2::connection connection = connector->onAny(alm::onMainThread(
        [&calls, alive](std::u16string const&, std::u16string const&, json&) { ++calls; }));
    alive.reset();  // the wrapped listener holds the only reference now
    std::thread([this] {
        for (int i = 0; i < 3; ++i) {
            emit(u"OperationUpdate", {{"i", i}});
        }
    }).join();
    ASSERT_EQ(dispatcher->pendingCount(), 3U);

    connection.disconnect();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(dispatcher->runPending(), 3U);
    EXPECT_EQ(calls, 0);
}

// The same when the connector, and with it the connection, goes away.
TEST_F(MainThreadEvents, DestroyedConnectorDeliversNothingMore) {
    std::atomic<int> calls{0};
    connector->onAny(alm::onMainThread(
        [&calls](std::u16string const&, std::u16string const&, json&) { ++calls; }));
    std::thread([this] { emit(u"notifyUser", {{"type", 0}}); }).join();
    connector.reset();
    dispatcher->runPending();
    EXPECT_EQ(calls, 0);
}

// A dispatcher that refuses work (closed) counts as none: the event is delivered at once on the
// emitting thread.
TEST_F(MainThreadEvents, ClosedDispatcherDeliversOnTheEmittingThread) {
    boost::signals2::scoped_connection const connection =
        connector->onAny(alm::onMainThread(seen.listener()));
    dispatcher->close();
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        emit(u"OperationUpdate", {{"i", 1}});
    }).join();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen.deliveries[0].thread, worker);
}

// While an event waits in the queue, a later one that no dispatcher takes (closed, or none
// installed any more) waits behind it: both run on the main thread, in emission order.
TEST_F(MainThreadEvents, UnqueuableEventWaitsBehindWaitingOnes) {
    for (bool const closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "uninstalled");
        dispatcher = platform::MainThreadDispatcher::install(*interpreter);
        Seen heard;
        boost::signals2::scoped_connection const connection =
            connector->onAny(alm::onMainThread(heard.listener()));
        std::thread([this] { emit(u"OperationUpdate", {{"i", 1}}); }).join();
        if (closed) {
            dispatcher->close();
        } else {
            platform::MainThreadDispatcher::uninstall(*interpreter);
        }
        std::thread([this] { emit(u"OperationUpdate", {{"i", 2}}); }).join();
        EXPECT_EQ(heard.size(), 0U);
        dispatcher->runPending();
        ASSERT_EQ(heard.size(), 2U);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(heard.deliveries[i].payload["i"], i + 1);
            EXPECT_EQ(heard.deliveries[i].thread, std::this_thread::get_id());
        }
    }
}

// A worker emits into a closed dispatcher while the main thread delivers the last queued event:
// the new event is not delivered beside it but after it, on the main thread.
TEST_F(MainThreadEvents, ClosedDispatcherNeverDeliversTwoEventsAtOnce) {
    std::atomic<int> active{0};
    std::atomic<int> mostActive{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> secondEmitted{false};
    auto const record = seen.listener();
    boost::signals2::scoped_connection const connection = connector->onAny(alm::onMainThread(
        [&](std::u16string const& name, std::u16string const& channel, json& payload) {
            int const now = ++active;
            mostActive = std::max(mostActive.load(), now);
            if (payload["i"] == 1) {
                inside = true;
                // Held open until the worker has emitted (two seconds at most).
                for (int wait = 0; wait < 400 && !secondEmitted; ++wait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            record(name, channel, payload);
            --active;
        }));
    std::thread([this] { emit(u"OperationUpdate", {{"i", 1}}); }).join();
    dispatcher->close();
    std::thread worker([&] {
        while (!inside) {
            std::this_thread::yield();
        }
        emit(u"OperationUpdate", {{"i", 2}});
        secondEmitted = true;
    });
    dispatcher->runPending();
    worker.join();
    EXPECT_EQ(mostActive.load(), 1);
    ASSERT_EQ(seen.size(), 2U);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen.deliveries[i].payload["i"], i + 1);
        EXPECT_EQ(seen.deliveries[i].thread, std::this_thread::get_id());
    }
}

// Events whose tasks are destroyed unrun (their dispatcher went away) are not lost: a dispatcher
// installed in its place delivers them without a later event; with none, the next event's
// delivery (here at once, on the emitting thread) takes them first.
TEST_F(MainThreadEvents, EventsOfADestroyedDispatcherAreDeliveredLater) {
    boost::signals2::scoped_connection const connection =
        connector->onAny(alm::onMainThread(seen.listener()));
    std::thread([this] {
        emit(u"OperationUpdate", {{"i", 1}});
        emit(u"OperationUpdate", {{"i", 2}});
    }).join();
    dispatcher = platform::MainThreadDispatcher::install(*interpreter);  // the old one is gone
    EXPECT_EQ(seen.size(), 0U);
    dispatcher->runPending();
    ASSERT_EQ(seen.size(), 2U);

    std::thread([this] { emit(u"OperationUpdate", {{"i", 3}}); }).join();
    platform::MainThreadDispatcher::uninstall(*interpreter);
    dispatcher.reset();
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        emit(u"OperationUpdate", {{"i", 4}});
    }).join();
    ASSERT_EQ(seen.size(), 4U);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seen.deliveries[i].payload["i"], i + 1);
    }
    EXPECT_EQ(seen.deliveries[2].thread, worker);
    EXPECT_EQ(seen.deliveries[3].thread, worker);
}

// Without any dispatcher the wrapper is a plain listener: it runs on the emitting thread, at
// once, with the emitter's payload.
TEST(MainThreadEventsWithoutDispatcher, DeliveredOnTheEmittingThread) {
    auto const connector = std::make_shared<TestConnector>();
    Seen seen;
    boost::signals2::scoped_connection const connection = connector->onAny(
        alm::onMainThread([&](std::u16string const& name, std::u16string const&, json& payload) {
            payload["seen"] = true;
            seen.listener()(name, u"", payload);
        }));
    std::thread::id worker;
    json payload = {{"i", 1}};
    std::thread([&] {
        worker = std::this_thread::get_id();
        connector->emitGenericEvent(u"OperationUpdate", payload);
    }).join();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen.deliveries[0].thread, worker);
    EXPECT_EQ(payload.value("seen", false), true);
}

}  // namespace
