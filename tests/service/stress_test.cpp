// Concurrency of the connector: bounded in threads, rounds and time, so that it also runs
// quickly under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "ServiceTestSupport.hpp"

namespace {

using namespace std::chrono_literals;
using alm::json;
using alm::test::CallbackLog;
using alm::test::TestConnector;

// Mixes the connector's operations on one shared object: adding and removing listeners, emitting,
// calling, notifying and reporting progress. Interleaving differs from run to run, so the checks
// rest on exact totals where the count is fixed and on a lower bound where it is not.
TEST(ServiceConnectorStress, ThreadsEmitCallListenAndNotifyAtOnce) {
    constexpr int threads = 4;
    constexpr int rounds = 200;
    auto const connector = std::make_shared<TestConnector>();
    std::atomic<int> hookRan{0};
    // Counts its runs and returns no connections, so the number of hook runs is the only thing
    // this hook adds to the test.
    connector->hook = [&] {
        ++hookRan;
        return std::vector<boost::signals2::connection>{};
    };
    std::atomic<int> calls{0};
    connector->impl = [&](auto const&, json const& args, auto const& op) {
        ++calls;
        if (op) {
            op->progress();
        }
        return args;
    };
    std::atomic<long> heard{0};
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            // A simple start gate: no thread goes on until all four have arrived, which makes the
            // race for the first listener likely instead of leaving it to thread start-up times.
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            // Every thread's first act is onAny, so the first calls race for the hook.
            boost::signals2::scoped_connection const listener =
                connector->onAny([&](auto const&, auto const&, json&) { ++heard; });
            auto const op = alm::createOperationForService(connector, 1, false);
            for (int i = 0; i < rounds; ++i) {
                json payload = {{"thread", t}, {"i", i}};
                connector->emitGenericEvent(u"tick", payload);
                // This form of the call returns the result directly. Each payload holds its thread
                // and round, so a result mixed up with another thread's call would not compare
                // equal.
                EXPECT_EQ(connector->serviceCall("echo", payload, nullptr), payload);
                connector->notifyUser(alm::UserMessage(alm::UserMessage::INFO, u"t", u"m", 1));
            }
            connector->serviceCall("progress", json(), op);
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(hookRan.load(), 1) << "concurrent first listeners run the hook once";
    // Each thread makes 200 echo calls and one progress call, so 4 * 200 + 4 = 804.
    EXPECT_EQ(calls.load(), threads * rounds + threads);
    // Each emission reached at least the emitting thread's own listener.
    EXPECT_GE(heard.load(), static_cast<long>(threads) * rounds * 2);
}

TEST(ServiceConnectorStress, WorkerThreadCallsFromSeveralThreadsOverlap) {
    constexpr int callers = 4;
    auto const connector = std::make_shared<TestConnector>();
    connector->onAnyThread = true;

    // Each call waits until all calls are running at once (or gives up after a few seconds), so
    // the calls finish only if they overlap in time.
    std::mutex mutex;
    std::condition_variable allRunning;
    int running = 0;
    std::set<std::thread::id> workThreads;
    // Waiting releases the mutex, so later calls can enter and raise the count. It is never
    // lowered, so a call that wakes late still finds the condition true. If the calls ran one
    // after another, the first would time out and return false.
    connector->impl = [&](auto const&, auto const&, auto const&) {
        std::unique_lock lock(mutex);
        workThreads.insert(std::this_thread::get_id());
        ++running;
        allRunning.notify_all();
        bool const overlapped = allRunning.wait_for(lock, 5s, [&] { return running >= callers; });
        return json(overlapped);
    };

    // Both vectors get their full size before the threads start, so each thread writes only its
    // own element and nothing is moved meanwhile.
    std::vector<CallbackLog> logs(callers);
    std::vector<std::thread::id> callerThreads(callers);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            callerThreads[c] = std::this_thread::get_id();
            // Created with the flag set, so that the EXPECT_FALSE below proves the worker-thread
            // scheduler cleared it.
            auto const op = alm::OperationStatus::create(1, true);
            connector->serviceCall(connector, "wait", json(), logs[c].callback(), op);
            // The worker-thread call has finished when serviceCall returns.
            EXPECT_EQ(logs[c].size(), 1u);
            EXPECT_TRUE(op->state->ended.load());
            EXPECT_FALSE(op->getIsBackgroundMainThreadOperation());
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Calls that all run at the same moment can't share a thread, so four calls must show four
    // different ids.
    EXPECT_EQ(workThreads.size(), static_cast<std::size_t>(callers));
    for (int c = 0; c < callers; ++c) {
        ASSERT_EQ(logs[c].calls.size(), 1u);
        EXPECT_EQ(logs[c].calls[0].result, "true") << "call " << c << " overlapped the others";
        EXPECT_NE(logs[c].calls[0].thread, callerThreads[c]);
        EXPECT_EQ(workThreads.count(logs[c].calls[0].thread), 1u);
    }
}

class MainThreadStress : public alm::test::MainThreadTest {};

TEST_F(MainThreadStress, CallsQueuedFromManyThreadsAllRunOnTheMainThread) {
    constexpr int callers = 4;
    constexpr int perCaller = 50;
    auto const connector = std::make_shared<TestConnector>();
    connector->impl = [](auto const&, json const& args, auto const&) { return args; };
    std::atomic<int> done{0};
    std::atomic<int> offMain{0};
    auto const main = std::this_thread::get_id();
    // Counts a wrong thread and an error response alike. offMain is raised before done, so once
    // done reaches its total, offMain is final as well.
    auto const callback = [&](alm::test::Response&& response) {
        if (std::this_thread::get_id() != main || response.error) {
            ++offMain;
        }
        ++done;
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < perCaller; ++i) {
                connector->serviceCall(connector, "echo", {{"c", c}, {"i", i}}, callback,
                                       alm::OperationStatus::create(1, false));
            }
        });
    }
    // The test thread has to serve while the callers are still queueing, so the joins come
    // afterwards. It stops at 4 * 50 = 200 answers, which also shows that no queued call was lost.
    EXPECT_TRUE(serveUntil([&] { return done.load() == callers * perCaller; }));
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(offMain.load(), 0);
}

}  // namespace
