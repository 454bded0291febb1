/*
 * Tests the queue that carries tasks from other threads to the interpreter's main thread. A
 * request goes through enqueueTask, which returns a handle with a task reference and a future; the
 * task runs when the main thread calls runPending, runFor or runUntil, or at once if it is
 * Immediate and queued on that thread. Lookup tests declare and withdraw the interpreter
 * themselves, while the others get interpreter and dispatcher from the fixture. Closing,
 * destruction, deadlines and concurrent producers are covered as well.
 */
#include "alm/platform/MainThreadDispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/MainThread.hpp"

namespace {

using namespace std::chrono_literals;

// The request owns its callable through a unique_ptr, so it has to be moved into enqueueTask. The
// two names show up in the report of a task that throws, as in "dispatcher_test: packaged_task
// failed: boom".
platform::DispatchRequest request(std::function<void()> task, platform::OutputSink error = {}) {
    return platform::DispatchRequest{std::make_unique<boost::function<void()>>(std::move(task)),
                                     "packaged_task", "dispatcher_test", nullptr, std::move(error)};
}

// Makes a new request id on each call, so a caller that needs the id twice must keep the returned
// object.
platform::DispatchOptions options(platform::DequeueMode mode = platform::DequeueMode::Deferred) {
    return platform::DispatchOptions{platform::makeDiscardingSink(), mode,
                                     platform::makeRequestId()};
}

// The test's own thread is the interpreter's main thread and serves the dispatcher; what a test
// leaves queued is destroyed without running.
class Dispatcher : public alm::test::MainThreadTest {
  protected:
    // Queued lambdas often capture locals of the test body by reference. Running them at
    // tear-down, after the body has returned, would touch variables that are gone.
    Dispatcher() { servePendingAtTearDown = false; }

    platform::DispatchHandle enqueue(std::function<void()> task,
                                     platform::DequeueMode mode = platform::DequeueMode::Deferred,
                                     platform::OutputSink error = {}) {
        // Kept in a variable because the options and the separate id argument must carry the same
        // request id.
        auto const opts = options(mode);
        return dispatcher->enqueueTask(request(std::move(task), std::move(error)), opts,
                                       opts.requestId);
    }
};

TEST(DispatcherLookup, ReportsNoneWithoutInterpreterOrDispatcher) {
    auto const opts = options();
    EXPECT_FALSE(platform::dispatcherFor(nullptr, opts));

    auto const interpreter = platform::declareInterpreter();
    // An interpreter alone is not enough: the lookup stays empty until a dispatcher is installed
    // for it, and is empty again after uninstall.
    EXPECT_FALSE(platform::dispatcherFor(platform::currentInterpreter(), opts));
    auto const installed = platform::MainThreadDispatcher::install(*interpreter);
    EXPECT_EQ(platform::dispatcherFor(platform::currentInterpreter(), opts).dispatcher, installed);
    platform::MainThreadDispatcher::uninstall(*interpreter);
    EXPECT_FALSE(platform::dispatcherFor(interpreter, opts));
    // The declared interpreter is global state, and later tests expect to start without one.
    platform::withdrawInterpreter();
}

TEST(DispatcherLookup, UnavailableHandleHoldsTheFailure) {
    platform::DispatchHandle handle = platform::unavailableDispatchHandle();
    EXPECT_TRUE(handle.task.empty());
    EXPECT_EQ(handle.task.dispatcher(), nullptr);
    // A zero wait only polls. The future must be ready from the start, so that a caller waiting on
    // it gets the exception instead of blocking for ever.
    ASSERT_EQ(handle.completion.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(handle.completion.get(), platform::NoDispatcherError);
}

TEST(DispatcherLookup, ErrorSinkOfTheOptionsWins) {
    auto const interpreter = platform::declareInterpreter();
    auto const ownError = std::make_shared<std::ostringstream>();
    auto const installed = platform::MainThreadDispatcher::install(*interpreter, nullptr, ownError);
    auto opts = options();
    // The sink in the options comes first; once it is cleared below, the lookup falls back to the
    // one given to install.
    EXPECT_EQ(platform::dispatcherFor(interpreter, opts).error, opts.errorSink);
    opts.errorSink = nullptr;
    auto const access = platform::dispatcherFor(interpreter, opts);
    EXPECT_EQ(access.error, ownError);
    EXPECT_EQ(access.output, installed->output());
    platform::withdrawInterpreter();
}

TEST_F(Dispatcher, RunsTasksOnceInOrderOnTheMainThread) {
    struct Run {
        int index;
        std::thread::id thread;
        bool mainContext;
    };
    std::vector<Run> runs;
    std::thread producer([&] {
        for (int i = 0; i < 5; ++i) {
            enqueue([&runs, i] {
                runs.push_back({i, std::this_thread::get_id(), platform::isMainContextActive()});
            });
        }
    });
    // Joining first means all five tasks are queued and no other thread is still at work when the
    // main thread reads the results.
    producer.join();
    EXPECT_TRUE(runs.empty()) << "nothing runs until the main thread serves the queue";
    EXPECT_EQ(dispatcher->pendingCount(), 5u);

    // The return value is the number of tasks run by this call, so a second call on the empty
    // queue gives 0.
    EXPECT_EQ(dispatcher->runPending(), 5u);
    EXPECT_EQ(dispatcher->runPending(), 0u);
    ASSERT_EQ(runs.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(runs[i].index, i);
        EXPECT_EQ(runs[i].thread, std::this_thread::get_id());
        EXPECT_TRUE(runs[i].mainContext);
    }
}

TEST_F(Dispatcher, AThrowingTaskDoesNotStopTheQueue) {
    auto const error = std::make_shared<std::ostringstream>();
    bool laterRan = false;
    auto failing =
        enqueue([] { throw std::runtime_error("boom"); }, platform::DequeueMode::Deferred, error);
    auto later = enqueue([&] { laterRan = true; });

    // The throwing task counts as run, so the total is 2. Its exception goes two ways: into the
    // future of its own handle, and as one line of text into the error sink of its request.
    EXPECT_EQ(dispatcher->runPending(), 2u);
    EXPECT_TRUE(laterRan);
    EXPECT_THROW(failing.completion.get(), std::runtime_error);
    EXPECT_NO_THROW(later.completion.get());
    EXPECT_EQ(error->str(), "dispatcher_test: packaged_task failed: boom\n");
}

TEST_F(Dispatcher, DequeueModeDecidesWhenAMainThreadTaskRuns) {
    bool ran = false;
    auto deferred = enqueue([&] { ran = true; }, platform::DequeueMode::Deferred);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(deferred.task.isPending());
    dispatcher->runPending();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(deferred.task.isPending());

    ran = false;
    // Queued on the main thread, this task runs inside enqueue, so its future is ready before the
    // handle is returned.
    auto immediate = enqueue([&] { ran = true; }, platform::DequeueMode::Immediate);
    EXPECT_TRUE(ran);
    EXPECT_EQ(immediate.completion.wait_for(0s), std::future_status::ready);

    // Queued from another thread, an Immediate task waits for the main thread too.
    ran = false;
    std::thread([&] { enqueue([&] { ran = true; }, platform::DequeueMode::Immediate); }).join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(dispatcher->runPending(), 1u);
    EXPECT_TRUE(ran);
}

TEST_F(Dispatcher, RunPendingLeavesTasksQueuedMeanwhileForTheNextCall) {
    int runs = 0;
    enqueue([&] {
        ++runs;
        enqueue([&] { ++runs; });
    });
    // A call serves only what was queued when it began. The inner task arrives while the outer one
    // runs and waits for the next call, so a task that queues itself again cannot keep runPending
    // from returning.
    EXPECT_EQ(dispatcher->runPending(), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(dispatcher->runPending(), 1u);
    EXPECT_EQ(runs, 2);
}

TEST_F(Dispatcher, ServingOffTheMainThreadIsRefused) {
    std::thread([&] {
        EXPECT_THROW(dispatcher->runPending(), std::logic_error);
        // The condition is already true, yet the call throws: being on the wrong thread matters
        // more than having nothing to wait for.
        EXPECT_THROW(dispatcher->runFor([] { return true; }, 1ms), std::logic_error);
    }).join();
}

// A request can lack a task in two ways, by a null pointer or by a pointer to an empty function.
// Both are refused before anything is queued, as the count of 0 at the end shows.
TEST_F(Dispatcher, RejectsARequestWithoutTask) {
    auto const opts = options();
    platform::DispatchRequest empty{nullptr, "packaged_task", "dispatcher_test", nullptr, nullptr};
    EXPECT_THROW(dispatcher->enqueueTask(std::move(empty), opts, opts.requestId),
                 std::invalid_argument);
    platform::DispatchRequest emptyTask{std::make_unique<boost::function<void()>>(),
                                        "packaged_task", "dispatcher_test", nullptr, nullptr};
    EXPECT_THROW(dispatcher->enqueueTask(std::move(emptyTask), opts, opts.requestId),
                 std::invalid_argument);
    EXPECT_EQ(dispatcher->pendingCount(), 0u);
}

TEST_F(Dispatcher, AClosedDispatcherRefusesNewTasksButRunsQueuedOnes) {
    bool ran = false;
    enqueue([&] { ran = true; });
    dispatcher->close();
    EXPECT_TRUE(dispatcher->isClosed());
    EXPECT_THROW(enqueue([] {}), platform::DispatcherClosedError);
    // Immediate is no way round the closed state, even though such a task would never have to wait
    // in the queue.
    EXPECT_THROW(enqueue([] {}, platform::DequeueMode::Immediate), platform::DispatcherClosedError);
    EXPECT_EQ(dispatcher->runPending(), 1u);
    EXPECT_TRUE(ran);
}

TEST_F(Dispatcher, RunUntilServesUntilTheConditionOrTheDeadline) {
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        enqueue([&] { done = true; });
    });
    // The producer sleeps first, so the main thread is normally already waiting on an empty queue
    // when the task arrives. The task sets the flag on the main thread, and the condition then
    // ends the call long before the 10 seconds are up.
    EXPECT_TRUE(dispatcher->runFor([&] { return done.load(); }, 10s));
    producer.join();

    // A condition made true by another thread, without a task, is seen too.
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag = true;
    });
    EXPECT_TRUE(dispatcher->runFor([&] { return flag.load(); }, 10s));
    setter.join();

    auto const start = std::chrono::steady_clock::now();
    // With a condition that stays false the call returns false, and not before the full 30 ms have
    // passed.
    EXPECT_FALSE(dispatcher->runFor([] { return false; }, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// A task that queues itself again keeps the queue busy for ever: the deadline still ends the
// call, and at least one task runs.
TEST_F(Dispatcher, RunUntilStopsAtTheDeadlineWhileTasksKeepComing) {
    std::atomic<int> runs{0};
    // The lambda reaches itself by reference, so the variable must outlive each queued copy that
    // runs. The last copy is still queued when the test ends and is destroyed without running.
    std::function<void()> again = [&] {
        ++runs;
        enqueue(again);
    };
    enqueue(again);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dispatcher->runFor([] { return false; }, 30ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GT(runs.load(), 0);

    int const before = runs.load();
    // The deadline has passed by the time the call looks at it, yet one task is served first. A
    // caller looping with very short deadlines therefore still makes progress. The task queues its
    // successor, but that one is left alone, hence exactly one more run.
    EXPECT_FALSE(dispatcher->runUntil([] { return false; }, std::chrono::steady_clock::now()));
    EXPECT_EQ(runs.load(), before + 1);
}

// Timeouts that do not fit the clock: the largest waits (here until another thread makes the
// condition true), the smallest has already passed. A setter thread ends a wrong wait.
TEST_F(Dispatcher, RunForClampsTimeoutsBeyondTheClock) {
    using std::chrono::milliseconds;
    // The largest millisecond count that still fits the clock's own duration. Added to a positive
    // current time it goes past the limit, whereas milliseconds::max() already overflows in the
    // conversion when the clock ticks in finer units. The two cases thus test different steps of
    // the sum.
    auto const nearLimit =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration::max());
    struct Case {
        milliseconds timeout;
        bool waits;
    };
    for (Case const c : {Case{milliseconds::max(), true}, Case{nearLimit, true},
                         Case{milliseconds::min(), false}, Case{-nearLimit, false}}) {
        SCOPED_TRACE(c.timeout.count());
        std::atomic<bool> flag{false};
        std::thread setter([&] {
            // In the waiting cases the flag turns true after 20 ms and the call returns true. In
            // the others it turns true only after 2 s, so a correct call has long returned false,
            // within the 1 s checked below.
            std::this_thread::sleep_for(c.waits ? 20ms : 2s);
            flag = true;
        });
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(dispatcher->runFor([&] { return flag.load(); }, c.timeout), c.waits);
        if (!c.waits) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        }
        // The setter writes to a flag local to this round, so it must finish before the round
        // ends.
        setter.join();
    }
}

TEST_F(Dispatcher, DroppedHandleNeitherWaitsNorCancels) {
    bool ran = false;
    // A future from std::async would block in its destructor. Here that would hang the test, since
    // nothing serves the queue until the next line.
    enqueue([&] { ran = true; });  // the handle is dropped at once
    EXPECT_EQ(dispatcher->runPending(), 1u);
    EXPECT_TRUE(ran);
}

TEST_F(Dispatcher, QueuedTasksOfADestroyedDispatcherNeverRun) {
    auto const held = std::make_shared<int>(0);
    bool ran = false;
    auto handle = enqueue([&ran, held] { ran = true; });
    // One owner is the local pointer, the other the copy captured by the queued task, so the count
    // shows whether the task still exists.
    EXPECT_EQ(held.use_count(), 2);

    platform::MainThreadDispatcher::uninstall(*interpreter);
    // Uninstalling gives up the interpreter's hold and this the fixture's; only with both gone is
    // the dispatcher destroyed, together with its queue.
    dispatcher.reset();
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1) << "the queued task was released";
    // The task was destroyed without delivering a result, so a waiting caller gets a broken
    // promise instead of blocking. The task reference does not keep the dispatcher alive either
    // and now reports none.
    EXPECT_THROW(handle.completion.get(), std::future_error);
    EXPECT_TRUE(handle.task.dispatcher() == nullptr);
}

TEST_F(Dispatcher, ManyProducersWhileTheMainThreadServes) {
    constexpr int producers = 4;
    constexpr int perProducer = 200;
    std::atomic<int> ran{0};
    std::mutex orderMutex;
    std::vector<std::vector<int>> seen(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                // The values p and i are copied into the task, because both loops have usually
                // moved on by the time it runs.
                enqueue([&, p, i] {
                    std::lock_guard lock(orderMutex);
                    seen[p].push_back(i);
                    ++ran;
                });
            }
        });
    }
    // Serving starts while the producers are still queueing, so adding and removing overlap. The
    // condition holds after 4 * 200 = 800 tasks.
    EXPECT_TRUE(dispatcher->runFor([&] { return ran.load() == producers * perProducer; }, 20s));
    for (auto& thread : threads) {
        thread.join();
    }
    // Each producer's tasks ran in the order it queued them.
    for (auto const& order : seen) {
        ASSERT_EQ(order.size(), static_cast<std::size_t>(perProducer));
        for (int i = 0; i < perProducer; ++i) {
            EXPECT_EQ(order[i], i);
        }
    }
}

}  // namespace
