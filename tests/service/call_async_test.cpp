/*
 * Checks the calls that answer through a future: callAsync hands one back, and it later yields a
 * response with either a result text or an error. The parameterized tests run each scenario with
 * the work on the main thread and on a worker. The test thread plays the main thread, so work
 * queued for it runs only while the test serves the dispatcher; waits that depend on such work
 * therefore serve instead of blocking. The other tests cover dropped calls, a null connector, a
 * connector that answers twice and a stress run with cancels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ServiceTestSupport.hpp"
#include "alm/CallAsync.hpp"
#include "alm/Cancellation.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/service/Messages.hpp"

namespace {

using namespace std::chrono_literals;
using alm::json;
using alm::test::Response;
using alm::test::TestConnector;

enum class Where { MainThread, WorkerThread };

// A zero wait only polls, so it leaves the value in place for a later get(). The future must still
// be valid: once get() has taken the response it may not be polled again.
bool isReady(std::future<Response> const& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

// The test thread is the main thread and serves the dispatcher while it waits.
class CallAsync : public alm::test::MainThreadTest, public ::testing::WithParamInterface<Where> {
  protected:
    std::shared_ptr<TestConnector> makeConnector() const {
        auto connector = std::make_shared<TestConnector>();
        connector->onAnyThread = GetParam() == Where::WorkerThread;
        return connector;
    }

    // Waits for the response, serving the main thread meanwhile.
    Response await(std::future<Response>& future) {
        EXPECT_TRUE(serveUntil([&] { return isReady(future); })) << "no response";
        // When the wait gave up, an empty response is returned instead of calling get(), which
        // would block the very thread that has to run main-thread work.
        return isReady(future) ? future.get() : Response{};
    }
};

INSTANTIATE_TEST_SUITE_P(BothSchedulers, CallAsync,
                         ::testing::Values(Where::MainThread, Where::WorkerThread),
                         [](auto const& param) {
                             return param.param == Where::MainThread ? "MainThread"
                                                                     : "WorkerThread";
                         });

TEST_P(CallAsync, ReturnsBeforeTheWorkEndsFromAnyThread) {
    bool const onMain = GetParam() == Where::MainThread;
    struct Caller {
        char const* label;
        bool fromMainThread;
    };
    // Both kinds of caller are tried with each scheduler, which makes four combinations; each
    // round gets its own connector, gate and operation.
    for (Caller const caller : {Caller{"main thread", true}, Caller{"other thread", false}}) {
        SCOPED_TRACE(caller.label);
        auto connector = makeConnector();
        // A worker-thread call waits for the gate, which opens only once callAsync has returned;
        // a main-thread call cannot run before the main thread serves.
        std::promise<void> gate;
        std::shared_future<void> const opened = gate.get_future().share();
        std::atomic<std::thread::id> workThread;
        connector->impl = [&](auto const&, json const& args, auto const&) {
            workThread = std::this_thread::get_id();
            if (!onMain) {
                // The time limit matters if callAsync ever waits for the work: the gate could then
                // never open, and the test fails here after 10 s rather than hanging.
                EXPECT_EQ(opened.wait_for(10s), std::future_status::ready);
            }
            return json{{"echo", args}};
        };
        auto const op = alm::OperationStatus::create(1, !onMain);
        auto const events = alm::test::recordOperation(*op);

        std::future<Response> answer;
        if (caller.fromMainThread) {
            answer = alm::callAsync(connector, "call", {{"n", 1}}, op);
        } else {
            // Joining at once means the other thread has finished writing `answer` before the test
            // reads it.
            std::thread([&] { answer = alm::callAsync(connector, "call", {{"n", 1}}, op); }).join();
        }
        EXPECT_FALSE(isReady(answer)) << "callAsync waited for the work";
        // Opens the gate only after the check above, so a worker cannot have finished by then.
        gate.set_value();

        Response const response = await(answer);
        EXPECT_EQ(response.result, R"({"echo":{"n":1}})");
        EXPECT_EQ(response.error, nullptr);
        if (onMain) {
            EXPECT_EQ(workThread.load(), std::this_thread::get_id());
        } else {
            EXPECT_NE(workThread.load(), std::this_thread::get_id());
        }
        EXPECT_EQ(*events, (std::vector<std::string>{"START", "END"}));
        // create() was given the opposite value, !onMain, so the expected value cannot be that
        // argument merely passed through.
        EXPECT_EQ(op->getIsBackgroundMainThreadOperation(), onMain);
        EXPECT_EQ(connector.use_count(), 1) << "a ready future holds nothing of the call";
    }
}

TEST_P(CallAsync, ACancelledCallEndsWithOperationCanceled) {
    auto const connector = makeConnector();
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::atomic<bool> waiting{false};
    connector->impl = [&](auto const&, auto const&, auto const& op) -> json {
        std::stop_token const stop = alm::stopTokenOf(op);
        std::unique_lock lock(mutex);
        // Set while holding the lock, but atomic because the cancelling thread reads it without
        // the lock.
        waiting = true;
        arrived.wait(lock, stop, [] { return false; });  // only a cancel ends this wait
        // Turns the ended wait into the exception that the response must carry; if it did not
        // throw, the text below would become the result and fail the checks.
        alm::throwIfCanceled(*op);
        return "not cancelled";
    };
    auto const op = alm::OperationStatus::create(1, false);
    std::future<Response> answer = alm::callAsync(connector, "wait", json(), op);
    // The cancel must come from another thread, because in the main-thread case the test thread is
    // itself inside the work. Spinning on `waiting` makes sure that the work has begun, so this
    // covers a running call and not a queued one.
    std::thread canceller([&] {
        while (!waiting) {
            std::this_thread::yield();
        }
        op->cancel();
    });
    Response const response = await(answer);
    canceller.join();

    EXPECT_EQ(response.result, "");
    // A fatal check, because rethrowing a null exception pointer is undefined.
    ASSERT_NE(response.error, nullptr);
    EXPECT_THROW(std::rethrow_exception(response.error), alm::OperationCanceled);
}

TEST_P(CallAsync, AnOperationCancelledBeforeTheCallAnswersAtOnceWithoutRunningIt) {
    auto const connector = makeConnector();
    std::atomic<bool> ran{false};
    connector->impl = [&](auto const&, auto const&, auto const&) -> json {
        ran = true;
        return "ran";
    };
    auto const op = alm::OperationStatus::create(1, GetParam() == Where::MainThread);
    op->cancel();
    // The log is attached after the cancel, so an entry in it could only come from the call
    // itself.
    auto const events = alm::test::recordOperation(*op);
    std::future<Response> answer = alm::callAsync(connector, "call", json(), op);
    // The main thread has not served anything yet, so the answer must have been given inside
    // callAsync.
    ASSERT_TRUE(isReady(answer));
    Response const response = answer.get();
    EXPECT_EQ(response.result, "");
    ASSERT_NE(response.error, nullptr);
    EXPECT_THROW(std::rethrow_exception(response.error), alm::OperationCanceled);

    // Nothing was queued or run, and callAsync keeps nothing of the call.
    EXPECT_EQ(dispatcher->pendingCount(), 0u);
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(op->state->started.load());
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(connector.use_count(), 1);
    EXPECT_EQ(op.use_count(), 1);
}

// For the tests that do not depend on the scheduler parameter, or that pick the route themselves.
class CallAsyncMainThread : public alm::test::MainThreadTest {};

// The identifier text of the message-id exception in `error`, or "" for any other error.
std::string identifierOf(std::exception_ptr const& error) {
    // `error` must not be null: unlike errorText(), this does not check before rethrowing.
    try {
        std::rethrow_exception(error);
    } catch (platform::UserFacingException const& e) {
        return e.identifier();
    } catch (...) {
        return "";
    }
}

TEST_F(CallAsyncMainThread, ACallThatNeverRunsStillGetsAnErrorResponse) {
    struct Case {
        char const* label;
        std::function<void()> before;  // before the call
        std::function<void()> after;   // once the call is queued (or dropped)
        std::string identifier;
    };
    // In the first case there is no dispatcher when the call is made; in the second the call is
    // already queued when its dispatcher goes. The two identifiers keep these endings apart.
    std::vector<Case> const cases{
        {"no dispatcher installed",
         [this] { platform::MainThreadDispatcher::uninstall(*interpreter); }, [] {},
         "alm:service:CallDropped"},
        {"the dispatcher goes before serving the call", [] {},
         [this] {
             // Does not assume that the call is queued by the time callAsync returns: it yields
             // until an entry is pending, for at most 10 s.
             for (auto deadline = std::chrono::steady_clock::now() + 10s;
                  dispatcher->pendingCount() == 0 && std::chrono::steady_clock::now() < deadline;) {
                 std::this_thread::yield();
             }
             // A failure here leaves only this lambda, not the test, which goes on to wait for the
             // answer.
             ASSERT_EQ(dispatcher->pendingCount(), 1u);
             platform::MainThreadDispatcher::uninstall(*interpreter);
             // Gives up the fixture's own pointer as well, since uninstalling does not clear it.
             dispatcher.reset();
         },
         "alm:service:MainThreadQueueClosed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Both cases take the dispatcher away, so each round has to install a new one.
        dispatcher = platform::MainThreadDispatcher::install(*interpreter);
        auto const connector = std::make_shared<TestConnector>();
        auto const op = alm::OperationStatus::create(1, false);
        c.before();
        std::future<Response> answer = alm::callAsync(connector, "call", json(), op);
        c.after();
        // A plain wait is enough, as no work has to be served: the error must arrive without the
        // main thread's help.
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        Response const response = answer.get();
        EXPECT_EQ(response.result, "");
        EXPECT_EQ(identifierOf(response.error), c.identifier);
        EXPECT_FALSE(op->state->started.load());
        EXPECT_EQ(connector.use_count(), 1);
    }
}

TEST_F(CallAsyncMainThread, WithoutAConnectorTheFutureIsReadyWithAnError) {
    std::future<Response> answer = alm::callAsync(nullptr, "call", json(), nullptr);
    ASSERT_TRUE(isReady(answer));
    EXPECT_THROW(std::rethrow_exception(answer.get().error), std::invalid_argument);
}

// A connector that answers every call twice, at once, on the calling thread.
class AnswersTwice : public TestConnector {
  public:
    void scheduleServiceCall(std::shared_ptr<alm::IServiceConnector>, std::string const&,
                             json const&, alm::test::Callback callback,
                             std::shared_ptr<alm::OperationStatus>) noexcept override {
        callback(Response{"1", nullptr});
        // The override is noexcept, so an exception from this second callback, such as the one a
        // promise throws when it is set twice, would end the whole process.
        callback(Response{"2", nullptr});
    }
};

TEST_F(CallAsyncMainThread, OnlyTheFirstResponseCounts) {
    std::future<Response> answer =
        alm::callAsync(std::make_shared<AnswersTwice>(), "call", json(), nullptr);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().result, "1");
}

// Under ThreadSanitizer: several threads make many calls at once, on both schedulers, while
// another thread cancels some of them; the main thread serves meanwhile. Every future becomes
// ready once, with the result or with OperationCanceled.
TEST_F(CallAsyncMainThread, StressManyCallsFromManyThreadsWithCancels) {
    constexpr int THREADS = 4;
    constexpr int CALLS_PER_THREAD = 25;
    class Picking : public TestConnector {
      public:
        void scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self,
                                 std::string const& name, json const& args,
                                 alm::test::Callback callback,
                                 std::shared_ptr<alm::OperationStatus> op) noexcept override {
            // The route depends on the call's name, so a single connector has calls on both
            // schedulers at the same time.
            if (name == "worker") {
                scheduleOnAnyThread(self, name, args, callback, op);
            } else {
                scheduleOnMainThread(self, name, args, callback, op);
            }
        }
    };
    auto const connector = std::make_shared<Picking>();
    // Returning the arguments unchanged lets the final loop match each answer with its own call.
    connector->impl = [](auto const&, json const& args, auto const& op) {
        alm::throwIfCanceled(*op);
        op->progress();
        return args;
    };
    struct Call {
        std::shared_ptr<alm::OperationStatus> op;
        std::future<Response> answer;
        int n;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> callersDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < CALLS_PER_THREAD; ++i) {
                // Gives each call its own number from 0 to 99. Thread 2 at i = 4 gets 2 * 25 + 4 =
                // 54, which is even and goes to a worker; as a multiple of 3 it may also be
                // cancelled. Number 57 may be cancelled too but is odd, so cancels can hit both
                // routes.
                int const n = t * CALLS_PER_THREAD + i;
                auto op = alm::OperationStatus::create(1, false);
                auto answer =
                    alm::callAsync(connector, n % 2 == 0 ? "worker" : "main", {{"n", n}}, op);
                // Taken only after callAsync has returned, so the threads make their calls in
                // parallel and take turns just for the append.
                std::lock_guard lock(mutex);
                calls.push_back({std::move(op), std::move(answer), n});
            }
            // Counted after the thread's last append, so once the count reaches THREADS the list
            // is complete.
            ++callersDone;
        });
    }
    threads.emplace_back([&] {
        // Cancels every third call it finds, while the calls are being made and run.
        while (callersDone.load() < THREADS) {
            // The operations are collected under the lock and cancelled after it is released, so
            // the callers can go on appending. The copied pointers stay good even if the vector
            // reallocates. Later passes cancel the same operations again, so repeated cancels are
            // covered too.
            std::vector<std::shared_ptr<alm::OperationStatus>> ops;
            {
                std::lock_guard lock(mutex);
                for (auto const& call : calls) {
                    if (call.n % 3 == 0) {
                        ops.push_back(call.op);
                    }
                }
            }
            for (auto const& op : ops) {
                op->cancel();
                (void)alm::stopTokenOf(op);
            }
            std::this_thread::yield();
        }
    });
    auto const allReady = [&] {
        std::lock_guard lock(mutex);
        // Without this test the predicate could succeed too early, when the calls made so far are
        // all answered but more are still to come.
        if (callersDone.load() < THREADS) {
            return false;
        }
        for (auto const& call : calls) {
            if (!isReady(call.answer)) {
                return false;
            }
        }
        return true;
    };
    // Serves the main-thread calls on this thread until the predicate holds, for at most 60 s.
    EXPECT_TRUE(dispatcher->runFor(allReady, 60s));
    for (auto& thread : threads) {
        thread.join();
    }
    // All threads are joined, so the list is read without the lock from here on.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(THREADS * CALLS_PER_THREAD));
    for (auto& call : calls) {
        Response const response = call.answer.get();
        // A cancel may come too late to stop its call, so a cancelled operation with a normal
        // result is accepted. An error without a cancel is not. Call 54 must give either {"n":54}
        // or OperationCanceled.
        if (response.error) {
            EXPECT_TRUE(call.op->getCanceled()) << call.n;
            EXPECT_THROW(std::rethrow_exception(response.error), alm::OperationCanceled);
        } else {
            EXPECT_EQ(response.result, json({{"n", call.n}}).dump()) << call.n;
        }
    }
}

}  // namespace
