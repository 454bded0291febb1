/*
 * Checks how a service call with a callback is run by two schedulers: one queues the work for the
 * main thread, the other runs it on another thread and returns when it is done. A test gives a
 * TestConnector its work through impl, makes the call, then reads the callback's log and the
 * operation's recorded events. Scheduling tests run once per scheduler and hold the behaviour both
 * share; MainThreadCalls tests cover the queue, including one that is missing, closed or
 * destroyed. Queued work runs when the test thread serves the dispatcher, so expectations on its
 * outcome must come after that.
 */
#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "ServiceTestSupport.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/service/Messages.hpp"

namespace {

using namespace std::chrono_literals;
using alm::json;
using alm::test::CallbackLog;
using alm::test::errorText;
using alm::test::Response;
using alm::test::TestConnector;

enum class Where { MainThread, WorkerThread };

// Test listings and failure messages name the scheduler rather than show its bytes.
void PrintTo(Where where, std::ostream* out) {
    *out << (where == Where::MainThread ? "main thread" : "worker thread");
}

// Not parameterised: these tests depend on the dispatcher's state, so running them once per
// scheduler would add nothing.
class MainThreadCalls : public alm::test::MainThreadTest {};

// The test thread is the main thread. Main-thread calls are made from another thread and then
// served; worker-thread calls are made from the test thread and have finished when they return.
class Scheduling : public alm::test::MainThreadTest, public ::testing::WithParamInterface<Where> {
  protected:
    std::shared_ptr<TestConnector> makeConnector() {
        auto connector = std::make_shared<TestConnector>();
        // This flag alone steers the call to a scheduler, so a connector made without this helper
        // would ignore the test parameter.
        connector->onAnyThread = GetParam() == Where::WorkerThread;
        return connector;
    }

    // Makes the asynchronous call and waits until it has run.
    void callAndRun(std::shared_ptr<TestConnector> const& connector, std::string const& name,
                    json const& args, alm::test::Callback callback,
                    std::shared_ptr<alm::OperationStatus> op) {
        if (GetParam() == Where::MainThread) {
            // The join comes before runPending so that the task is already in the queue when it is
            // served; otherwise runPending could find nothing to do and the call would be left
            // over. It also keeps the by-reference captures valid, as the thread ends before this
            // function returns.
            std::thread([&] {
                connector->serviceCall(connector, name, args, callback, op);
            }).join();
            dispatcher->runPending();
        } else {
            connector->serviceCall(connector, name, args, callback, op);
        }
    }

    // The thread a callback must have run on: the main thread, or any but the test thread.
    void expectCallbackThread(std::thread::id thread) const {
        // The worker-thread branch can only rule out the calling thread, because the test has no
        // way to know beforehand which thread the scheduler will use.
        if (GetParam() == Where::MainThread) {
            EXPECT_EQ(thread, std::this_thread::get_id());
        } else {
            EXPECT_NE(thread, std::this_thread::get_id());
        }
    }
};

INSTANTIATE_TEST_SUITE_P(BothSchedulers, Scheduling,
                         ::testing::Values(Where::MainThread, Where::WorkerThread),
                         [](auto const& param) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the PrintTo texts, which contain a space, can't be reused
                             // here.
                             return param.param == Where::MainThread ? "MainThread"
                                                                     : "WorkerThread";
                         });

TEST_P(Scheduling, SuccessfulCallsGiveCompactResultText) {
    struct Case {
        char const* label;
        std::optional<json> result;  // nullopt: the base work
        std::string expected;
    };
    std::vector<Case> const cases{
        {"base work", std::nullopt, "null"},
        {"object", json{{"b", 1}, {"a", "gr\u00FC\u00DF \u65E5"}, {"c", {1, 2.5, true}}},
         "{\"a\":\"gr\u00FC\u00DF \u65E5\",\"b\":1,\"c\":[1,2.5,true]}"},
        {"string", json("say \"hi\""), R"("say \"hi\"")"},
        {"integer", json(42), "42"},
        {"empty object", json::object(), "{}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const connector = makeConnector();
        // With no result given, impl stays unset and the connector's own work answers, which must
        // arrive as the text "null" and not as an empty string.
        if (c.result) {
            connector->impl = [&c](auto const&, auto const&, auto const&) { return *c.result; };
        }
        CallbackLog log;
        auto const op = alm::OperationStatus::create(1, false);
        auto const events = alm::test::recordOperation(*op);
        callAndRun(connector, "call", json::object(), log.callback(), op);

        // An ASSERT and not an EXPECT, since the lines below index calls[0] and must not run on an
        // empty log.
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].result, c.expected);
        EXPECT_EQ(log.calls[0].error, nullptr);
        expectCallbackThread(log.calls[0].thread);
        // The test never ends the operation itself, so END shows that a successful call completes
        // the operation it was given.
        EXPECT_EQ(*events, (std::vector<std::string>{"START", "END"}));
    }
}

TEST_P(Scheduling, FailedCallsGiveAnErrorResponse) {
    struct Case {
        char const* label;
        TestConnector::Impl impl;
        std::string errorText;
        std::vector<std::string> operationEvents;
    };
    // The two failures happen at different stages, and the events tell them apart. Work that
    // throws leaves the operation started but not ended. The "\xFF" string is returned normally,
    // so the operation still reaches END, and the error arises only when the result is turned into
    // text.
    std::vector<Case> const cases{
        {"work throws",
         [](auto const&, auto const&, auto const&) -> json {
             throw std::runtime_error("work failed");
         },
         "work failed",
         {"START"}},
        {"result is not valid UTF-8",
         [](auto const&, auto const&, auto const&) { return json("\xFF"); },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF",
         {"START", "END"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const connector = makeConnector();
        connector->impl = c.impl;
        CallbackLog log;
        auto const op = alm::OperationStatus::create(1, false);
        auto const events = alm::test::recordOperation(*op);
        callAndRun(connector, "call", json::object(), log.callback(), op);

        ASSERT_EQ(log.calls.size(), 1u);
        // A failed call leaves the result text empty, which differs from the "null" of a
        // successful call without a value.
        EXPECT_EQ(log.calls[0].result, "");
        EXPECT_EQ(errorText(log.calls[0].error), c.errorText);
        expectCallbackThread(log.calls[0].thread);
        EXPECT_EQ(*events, c.operationEvents);
    }
    // The error is the exception itself, with its type.
    auto const connector = makeConnector();
    // Reuses the throwing work from the table, this time with no operation, so error delivery is
    // also shown not to depend on one.
    connector->impl = cases[0].impl;
    CallbackLog log;
    callAndRun(connector, "call", json(), log.callback(), nullptr);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(log.calls[0].error), std::runtime_error);
}

TEST_P(Scheduling, ACallbackThatThrowsOnSuccessIsCalledAgainWithTheError) {
    auto const connector = makeConnector();
    std::vector<Response> responses;
    // The response is stored before the throw, so the delivery that fails is recorded too. The
    // size is 1 after the first delivery, which throws, and 2 after the second, which returns
    // normally.
    auto const callback = [&](Response&& response) {
        responses.push_back(std::move(response));
        if (responses.size() == 1) {
            throw std::invalid_argument("callback failed");
        }
    };
    callAndRun(connector, "call", json(), callback, nullptr);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].result, "null");
    EXPECT_EQ(responses[0].error, nullptr);
    // The second response carries the callback's own exception and drops the result that had
    // already been delivered once.
    EXPECT_EQ(responses[1].result, "");
    EXPECT_THROW(std::rethrow_exception(responses[1].error), std::invalid_argument);

    // Throwing on the error response as well ends the task; the scheduler absorbs it.
    int calls = 0;
    auto const alwaysThrows = [&](Response&&) {
        ++calls;
        throw std::runtime_error("again");
    };
    callAndRun(connector, "call", json(), alwaysThrows, nullptr);
    // One delivery of the success and one of the error make 2. A third would mean that a failing
    // error delivery is itself reported, which could go on without end.
    EXPECT_EQ(calls, 2);
}

TEST_P(Scheduling, AnEmptyCallbackStillRunsTheCall) {
    auto const connector = makeConnector();
    auto const op = alm::OperationStatus::create(1, false);
    auto const events = alm::test::recordOperation(*op);
    // The nullptr becomes an empty callback. Nothing can be answered, so the operation's events
    // are the only sign that the work ran.
    callAndRun(connector, "call", json(), nullptr, op);
    EXPECT_EQ(*events, (std::vector<std::string>{"START", "END"}));

    // Later calls are unaffected.
    CallbackLog log;
    callAndRun(connector, "call", json(), log.callback(), nullptr);
    EXPECT_EQ(log.calls.size(), 1u);
}

// Calls serviceCall directly in both modes instead of through callAndRun. A wrongly queued task
// would show in pendingCount, and a wrongly started worker call would have filled the log by the
// time serviceCall returns.
TEST_P(Scheduling, ASelfThatIsNotThisConnectorSchedulesNothing) {
    auto const connector = makeConnector();
    auto const foreign = makeConnector();
    bool worked = false;
    connector->impl = [&](auto const&, auto const&, auto const&) {
        worked = true;
        return json();
    };
    for (std::shared_ptr<alm::IServiceConnector> const& self :
         {std::shared_ptr<alm::IServiceConnector>(),
          std::shared_ptr<alm::IServiceConnector>(foreign)}) {
        SCOPED_TRACE(self ? "foreign self" : "empty self");
        CallbackLog log;
        // The flag starts as the opposite of what the chosen scheduler would set: true for the
        // worker thread, false for the main thread. Any marking would therefore change it and fail
        // the comparison with flagBefore.
        auto const op = alm::OperationStatus::create(1, GetParam() == Where::WorkerThread);
        bool const flagBefore = op->getIsBackgroundMainThreadOperation();
        connector->serviceCall(self, "call", json(), log.callback(), op);
        EXPECT_EQ(dispatcher->pendingCount(), 0u);
        EXPECT_EQ(log.size(), 0u);
        EXPECT_FALSE(op->state->started.load());
        EXPECT_EQ(op->getIsBackgroundMainThreadOperation(), flagBefore) << "op is not touched";
    }
    EXPECT_FALSE(worked);
}

TEST_P(Scheduling, TheSchedulerMarksTheOperation) {
    bool const mainThread = GetParam() == Where::MainThread;
    auto const connector = makeConnector();
    // Starts with the value the test does not expect, so work that never runs, or runs without its
    // operation, fails the check instead of passing by chance. For the main thread it starts false
    // and must become true.
    bool flagDuringWork = !mainThread;
    connector->impl = [&](auto const&, auto const&, auto const& op) {
        // The second call below passes no operation, so this work must cope with a null op.
        if (op) {
            flagDuringWork = op->getIsBackgroundMainThreadOperation();
        }
        return json();
    };
    CallbackLog log;
    // Created with the opposite flag, so that the marking shows.
    auto const op = alm::OperationStatus::create(1, !mainThread);
    callAndRun(connector, "call", json(), log.callback(), op);
    // Read inside the work, this shows that the flag is set before the work begins; the next line
    // shows that it is still set afterwards.
    EXPECT_EQ(flagDuringWork, mainThread);
    EXPECT_EQ(op->getIsBackgroundMainThreadOperation(), mainThread);

    // Without an operation the call still runs.
    callAndRun(connector, "call", json(), log.callback(), nullptr);
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(MainThreadCalls, MainThreadCallReturnsAtOnceAndRunsWhenTheMainThreadServes) {
    auto const connector = std::make_shared<TestConnector>();
    // The caller fulfils this promise only after serviceCall has returned, and the work waits for
    // it. That turns "returns at once" into something the work can observe while it is still
    // running.
    std::promise<void> returned;
    std::shared_future<void> const hasReturned = returned.get_future().share();
    std::thread::id workThread;
    bool mainContext = false;
    connector->impl = [&](auto const&, auto const&, auto const&) {
        workThread = std::this_thread::get_id();
        mainContext = platform::isMainContextActive();
        // Had serviceCall waited for this task, the caller could never report its return.
        EXPECT_EQ(hasReturned.wait_for(5s), std::future_status::ready);
        return json{{"ok", true}};
    };
    CallbackLog log;
    auto const op = alm::OperationStatus::create(1, false);
    auto const events = alm::test::recordOperation(*op);

    std::thread caller([&] {
        connector->serviceCall(connector, "call", json(), log.callback(), op);
        returned.set_value();
    });
    // Serving comes before the join. If serviceCall ever waited for its task, joining first would
    // hang for good, whereas this order lets the wait in the work time out and report a failure.
    EXPECT_TRUE(serveUntil([&] { return log.size() == 1; }));
    caller.join();

    EXPECT_EQ(workThread, std::this_thread::get_id());
    EXPECT_TRUE(mainContext);
    EXPECT_EQ(log.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(log.calls[0].result, R"({"ok":true})");
    EXPECT_EQ(*events, (std::vector<std::string>{"START", "END"}));
    EXPECT_TRUE(op->getIsBackgroundMainThreadOperation());
}

// The call is made on the main thread itself and is queued all the same, not run in place: the log
// fills only after runPending has served one task.
TEST_F(MainThreadCalls, AQueuedCallKeepsItsConnectorAlive) {
    auto connector = std::make_shared<TestConnector>();
    std::weak_ptr<TestConnector> const watch = connector;
    CallbackLog log;
    connector->serviceCall(connector, "call", json(), log.callback(), nullptr);
    // Gives up the test's own reference, so from here on only the queued task can keep the
    // connector alive. The weak pointer watches without adding an owner.
    connector.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(dispatcher->runPending(), 1u);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(watch.expired()) << "the task let its connector go after running";
}

TEST_F(MainThreadCalls, WithoutADispatcherTheCallIsDropped) {
    platform::MainThreadDispatcher::uninstall(*interpreter);
    auto const connector = std::make_shared<TestConnector>();
    CallbackLog log;
    auto const op = alm::OperationStatus::create(1, false);
    std::thread([&] {
        connector->serviceCall(connector, "call", json(), log.callback(), op);
    }).join();
    // The fixture still holds the uninstalled dispatcher. Serving it shows that the call was not
    // quietly queued there either.
    dispatcher->runPending();
    // With no dispatcher the callback hears nothing at all, unlike with an installed but closed
    // one, where it gets an error response.
    EXPECT_EQ(log.size(), 0u);
    EXPECT_FALSE(op->hasStarted());
    EXPECT_FALSE(op->state->started.load());
    EXPECT_EQ(connector.use_count(), 1) << "the dropped task released the connector";

    // Without any interpreter it is the same.
    interpreter.reset();
    platform::withdrawInterpreter();
    connector->serviceCall(connector, "call", json(), log.callback(), op);
    EXPECT_EQ(log.size(), 0u);
    EXPECT_FALSE(op->state->started.load());
}

TEST_F(MainThreadCalls, ADispatcherThatRefusesTheTaskIsReportedToTheCallback) {
    // A closed dispatcher stays installed, so the scheduler finds it and fails only when it hands
    // the task over.
    dispatcher->close();
    auto const connector = std::make_shared<TestConnector>();
    CallbackLog log;
    auto const op = alm::OperationStatus::create(1, false);
    std::thread([&] {
        connector->serviceCall(connector, "call", json(), log.callback(), op);
    }).join();
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].result, "");
    EXPECT_THROW(std::rethrow_exception(log.calls[0].error), platform::DispatcherClosedError);
    EXPECT_NE(log.calls[0].thread, std::this_thread::get_id()) << "reported on the caller";
    // The callback is answered although the operation never starts, so a listener on the operation
    // alone would not learn of the refusal.
    EXPECT_FALSE(op->state->started.load());
    EXPECT_EQ(connector.use_count(), 1);

    // Called directly, the main-thread scheduler reports the failure the same way.
    connector->scheduleOnMainThread(connector, "call", json(), log.callback(), op);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_THROW(std::rethrow_exception(log.calls[1].error), platform::DispatcherClosedError);
}

// An override of the non-throwing scheduleServiceCall that picks the scheduler itself: neither
// scheduler may throw out of it.
class PickingConnector : public TestConnector {
  public:
    // An exception leaving a noexcept function ends the process through std::terminate, so a
    // scheduler that let one out would stop the whole test run and not just fail one expectation.
    void scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self, std::string const& name,
                             json const& args, alm::test::Callback callback,
                             std::shared_ptr<alm::OperationStatus> op) noexcept override {
        // The call's name alone picks the scheduler here: "worker" goes to another thread and any
        // other name is queued. The onAnyThread flag plays no part.
        if (name == "worker") {
            scheduleOnAnyThread(self, name, args, callback, op);
        } else {
            scheduleOnMainThread(self, name, args, callback, op);
        }
    }
};

TEST_F(MainThreadCalls, AnOverrideThatQueuesOnAClosedDispatcherGetsAnErrorResponse) {
    dispatcher->close();
    auto const connector = std::make_shared<PickingConnector>();
    CallbackLog log;
    auto const op = alm::OperationStatus::create(1, false);
    connector->serviceCall(connector, "main", json(), log.callback(), op);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].result, "");
    EXPECT_THROW(std::rethrow_exception(log.calls[0].error), platform::DispatcherClosedError);
    EXPECT_FALSE(op->state->started.load());
    // The error response is the final answer: the refused task must not stay in the queue, where
    // it could answer a second time.
    EXPECT_EQ(dispatcher->runPending(), 0u) << "a refused call never runs";
    EXPECT_EQ(log.size(), 1u);

    // The worker-thread pick is unaffected by the dispatcher.
    connector->serviceCall(connector, "worker", json(), log.callback(), nullptr);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].result, "null");
}

TEST_F(MainThreadCalls, QueuedCallsOfADispatcherThatGoesEndWithAnErrorResponse) {
    struct Case {
        char const* label;
        std::function<void()> removeDispatcher;
    };
    std::vector<Case> const cases{
        {"replaced by a new dispatcher",
         [this] { platform::MainThreadDispatcher::install(*interpreter); }},
        {"uninstalled", [this] { platform::MainThreadDispatcher::uninstall(*interpreter); }}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const connector = std::make_shared<TestConnector>();
        bool worked = false;
        connector->impl = [&](auto const&, auto const&, auto const&) {
            worked = true;
            return json();
        };
        // Separate logs keep the two fates apart: ran belongs to a call served before the
        // dispatcher goes, queued to one still waiting at that moment.
        CallbackLog ran;
        CallbackLog queued;
        auto const op = alm::OperationStatus::create(1, false);
        connector->serviceCall(connector, "first", json(), ran.callback(), nullptr);
        EXPECT_EQ(dispatcher->runPending(), 1u);
        connector->serviceCall(connector, "second", json(), queued.callback(), op);
        ASSERT_EQ(dispatcher->pendingCount(), 1u);

        c.removeDispatcher();
        // The dispatcher is taken out of use first, so the fixture's pointer is the last thing
        // keeping it. Resetting that pointer on another thread makes the destruction happen there,
        // which lets the test tell the destroying thread from the main one.
        std::thread([&] { dispatcher.reset(); }).join();

        EXPECT_EQ(ran.size(), 1u) << "a call that ran is not answered again";
        ASSERT_EQ(queued.calls.size(), 1u);
        EXPECT_EQ(queued.calls[0].result, "");
        EXPECT_NE(queued.calls[0].thread, std::this_thread::get_id())
            << "answered on the thread that destroyed the dispatcher";
        // Rethrown by hand and not with EXPECT_THROW, because the identifier and the message text,
        // which names the call "second", are checked as well.
        try {
            std::rethrow_exception(queued.calls[0].error);
        } catch (platform::MessageIdException<alm::service::MainThreadQueueClosed> const& e) {
            EXPECT_STREQ(e.what(), "alm:service:MainThreadQueueClosed");
            EXPECT_EQ(e.messageText(),
                      u"The main thread's queue closed before the service call \"second\" ran.");
        } catch (...) {
            ADD_FAILURE() << "unexpected error: " << errorText(queued.calls[0].error);
        }
        EXPECT_FALSE(op->state->started.load()) << "the call never ran";
        EXPECT_EQ(connector.use_count(), 1) << "the dropped call released the connector";

        // Gives the fixture a working dispatcher again, both for the third call and for the next
        // case, which starts by queueing on it.
        dispatcher = platform::MainThreadDispatcher::install(*interpreter);
        // The first call has already set this to true, so it must be cleared for the third call to
        // prove anything.
        worked = false;
        connector->serviceCall(connector, "third", json(), queued.callback(), nullptr);
        EXPECT_EQ(dispatcher->runPending(), 1u);
        EXPECT_TRUE(worked);
        // The log now holds two answers: the error for the second call and the result of the
        // third.
        EXPECT_EQ(queued.size(), 2u);
    }
}

TEST_F(MainThreadCalls, AQueuedCallWithAnEmptyCallbackIsDroppedSilentlyWhenTheDispatcherGoes) {
    auto const connector = std::make_shared<TestConnector>();
    connector->serviceCall(connector, "call", json(), nullptr, nullptr);
    platform::MainThreadDispatcher::uninstall(*interpreter);
    // Destroys the dispatcher with the call still queued. There is no callback to receive the
    // error, so the test can only check that destruction goes through and that the connector is
    // released.
    dispatcher.reset();
    EXPECT_EQ(connector.use_count(), 1);
}

TEST_F(MainThreadCalls, SchedulersCalledDirectlyWithoutAConnectorReportAnError) {
    auto const connector = std::make_shared<TestConnector>();
    CallbackLog log;
    // The connector exists, but the self passed along is null. serviceCall ignores such a call
    // without a word, while the schedulers, called directly, must answer it with
    // std::invalid_argument.
    connector->scheduleOnAnyThread(nullptr, "call", json(), log.callback(), nullptr);
    connector->scheduleOnMainThread(nullptr, "call", json(), log.callback(), nullptr);
    dispatcher->runPending();
    ASSERT_EQ(log.calls.size(), 2u);
    for (auto const& call : log.calls) {
        EXPECT_THROW(std::rethrow_exception(call.error), std::invalid_argument);
    }
}

}  // namespace
