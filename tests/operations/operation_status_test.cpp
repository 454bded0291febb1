/*
 * Tests a tree of operation nodes that share one state: the started, ended and canceled flags, the
 * total progress and the signals. A typical test creates a main node, attaches listeners, drives
 * the nodes and compares the recorded events in order. The recurring rules are that START comes
 * once and before the first PROGRESS or END, that a node books its share once, and that a flag or
 * share changes before its event is sent. Progress events reach listeners on every node, while a
 * destruction notice belongs to one node and follows END.
 */
#include "alm/OperationStatus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/uuid/uuid.hpp>

#include "EventLog.hpp"
#include "alm/platform/Messages.hpp"

namespace {

using alm::OperationProgress;
using alm::OperationStatus;
using alm::UserMessage;
using namespace alm::test;

TEST(OperationStatus, NewMainOperation) {
    auto const op = OperationStatus::create(1, true);
    EXPECT_EQ(op->getProgress(), 0.0);
    EXPECT_FALSE(op->state->started);
    EXPECT_FALSE(op->state->ended);
    EXPECT_FALSE(op->getCanceled());
    EXPECT_FALSE(op->hasStarted());
    EXPECT_TRUE(op->getIsBackgroundMainThreadOperation());
    EXPECT_FALSE(OperationStatus::create(1, false)->getIsBackgroundMainThreadOperation());
    EXPECT_EQ(op->totalShare, 1.0);
    EXPECT_EQ(op->ownShare, 1.0);
    EXPECT_TRUE(op->isMainOperation());
    EXPECT_EQ(op->id, op->getMainId());

    boost::uuids::uuid const id = op->getMainId();
    EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122);
    EXPECT_NE(OperationStatus::create(1, false)->getMainId(), id);
}

TEST(OperationStatus, OwnShareOfANewMainOperationIsWeightTimesUnit) {
    for (unsigned long const weight : {0UL, 1UL, 3UL, 10UL, 49UL}) {
        OperationStatus const op(weight, false);
        // The product is not always exactly 1.0: 49 * (1.0 / 49) rounds to just below it. The
        // expected value repeats the same arithmetic so that an exact comparison holds. Weight 0
        // gets an own share of 0.0, yet totalShare stays 1.0.
        double const expected =
            weight == 0 ? 0.0 : static_cast<double>(weight) * (1.0 / static_cast<double>(weight));
        EXPECT_EQ(op.ownShare, expected) << weight;
        EXPECT_EQ(op.totalShare, 1.0) << weight;
    }
}

TEST(OperationStatus, StartEndCancelReturnValuesAndEvents) {
    auto const op = OperationStatus::create(1, false);
    EventLog log(*op);

    // start() returns whether the tree had already started, so the first call gives false.
    // cancel() and end() work the other way round: they return true to the one call that set the
    // flag.
    EXPECT_FALSE(op->start());
    EXPECT_TRUE(op->start());
    EXPECT_EQ(log.types(), (Types{START}));

    EXPECT_TRUE(op->cancel());
    EXPECT_FALSE(op->cancel());
    EXPECT_TRUE(op->getCanceled());
    EXPECT_EQ(log.types(), (Types{START, CANCELED}));

    EXPECT_TRUE(op->end());
    EXPECT_FALSE(op->end());
    EXPECT_EQ(log.types(), (Types{START, CANCELED, END}));

    // Work may still report after END and CANCELED.
    EXPECT_EQ(op->progress(), 1.0);
    op->updateMessage(std::u16string(u"late"));
    EXPECT_EQ(log.types(), (Types{START, CANCELED, END, PROGRESS, PROGRESS}));
    for (auto const& e : log.events) {
        EXPECT_EQ(e.id, op->getMainId());
    }
}

TEST(OperationStatus, EndOfATreeThatNeverStartedSendsStartFirst) {
    auto const op = OperationStatus::create(1, false);
    EventLog log(*op);
    // end() sends the START still owed, then END. The later start() finds the flag set, returns
    // true and sends nothing. Ending books no share, so progress stays 0.0.
    EXPECT_TRUE(op->end());
    EXPECT_TRUE(op->start());
    EXPECT_EQ(log.types(), (Types{START, END}));
    EXPECT_EQ(op->getProgress(), 0.0);
}

TEST(OperationStatus, CancelNeitherStartsNorEndsNorMovesProgress) {
    auto const op = OperationStatus::create(1, false);
    auto const child = op->createSubOperation(1, 1);
    child->progress();
    EventLog log(*op);
    // The flag sits in the shared state: the child's cancel() wins and main's own call then
    // returns false. The event carries 0.5, the half booked by the child.
    EXPECT_TRUE(child->cancel());
    EXPECT_FALSE(op->cancel());
    ASSERT_EQ(log.types(), (Types{CANCELED}));
    EXPECT_EQ(log.events[0].progress, 0.5);
    EXPECT_TRUE(op->getCanceled());
    EXPECT_TRUE(child->getCanceled());
    EXPECT_FALSE(op->state->ended);
    EXPECT_EQ(op->getProgress(), 0.5);

    auto const fresh = OperationStatus::create(1, false);
    fresh->cancel();
    EXPECT_FALSE(fresh->state->started);
}

TEST(OperationStatus, ProgressBooksOnceAndSendsStartThenProgress) {
    auto const op = OperationStatus::create(1, false);
    EventLog log(*op);
    EXPECT_EQ(op->progress(), 1.0);
    ASSERT_EQ(log.types(), (Types{START, PROGRESS}));
    // START is sent before the booking and so carries 0.0; PROGRESS follows with the new total
    // 1.0.
    EXPECT_EQ(log.events[0].progress, 0.0);
    EXPECT_EQ(log.events[1].progress, 1.0);
    EXPECT_TRUE(log.events[1].message.empty());
    EXPECT_TRUE(op->completed);
    EXPECT_TRUE(op->hasStarted());

    EXPECT_EQ(op->progress(), 1.0);
    EXPECT_EQ(log.types(), (Types{START, PROGRESS}));
}

TEST(OperationStatus, MessageUpdatesStartTheTreeAndCarryTheText) {
    platform::MessageCatalogue::registerText("test:operation:Step", u"Step {0}");
    auto const op = OperationStatus::create(1, false);
    EventLog log(*op);
    // The two parts are joined with a colon to find the registered text, and {0} is replaced by
    // the argument 2. The first message also starts the tree, so a START without text precedes it.
    op->updateMessage(platform::MessageId("test:operation", "Step", {std::int64_t{2}}));
    op->updateMessage(std::u16string(u"plain"));
    ASSERT_EQ(log.types(), (Types{START, PROGRESS, PROGRESS}));
    EXPECT_TRUE(log.events[0].message.empty());
    EXPECT_EQ(log.events[1].message, u"Step 2");
    EXPECT_EQ(log.events[2].message, u"plain");
    EXPECT_EQ(log.events[2].progress, 0.0);
    EXPECT_FALSE(op->completed);
    platform::MessageCatalogue::unregisterText("test:operation:Step");
}

TEST(OperationStatus, ListenersOnAnyNodeHearTheWholeTree) {
    auto const op = OperationStatus::create(1, false);
    auto const a = op->createSubOperation(1, 1);
    auto const b = op->createSubOperation(1, 1);
    EXPECT_TRUE(a->isMainOperation());
    EXPECT_EQ(a->getMainId(), op->getMainId());

    // The listeners sit on two siblings, yet each hears all four events, whether main or b caused
    // them, because the signal belongs to the tree.
    EventLog onA(*a);
    std::vector<OperationProgress> anyOnB;
    b->onAnyUpdate([&](OperationProgress const& e) { anyOnB.push_back(e); });
    EXPECT_EQ(b->connections.size(), 1u);

    op->start();
    b->progress();
    op->cancel();
    op->end();
    EXPECT_EQ(onA.types(), (Types{START, PROGRESS, CANCELED, END}));
    EXPECT_EQ(anyOnB.size(), 4u);
    for (auto const& e : onA.events) {
        EXPECT_EQ(e.id, op->getMainId());
    }
}

TEST(OperationStatus, NotificationsReachListenersOfEveryNodeWithoutStarting) {
    auto const op = OperationStatus::create(1, false);
    auto const child = op->createSubOperation(1, 1);
    std::vector<std::u16string> received;
    // This connection is the caller's to cut, so after disconnect() only the listener added by
    // onAnyNotification() receives the second message.
    auto connection = child->onNotification(
        [&](UserMessage const& m) { received.push_back(u"plain " + m.title); });
    op->onAnyNotification([&](UserMessage const& m) { received.push_back(u"any " + m.title); });
    EXPECT_EQ(op->connections.size(), 1u);

    op->notifyUser(UserMessage(UserMessage::WARN, u"one", u"", 0));
    connection.disconnect();
    child->notifyUser(UserMessage(UserMessage::INFO, u"two", u"", 0));
    EXPECT_EQ(received, (std::vector<std::u16string>{u"plain one", u"any one", u"any two"}));
    EXPECT_FALSE(op->state->started);
}

TEST(OperationStatus, MainThreadFlagChangesOnlyForAnUnstartedWholeTree) {
    {
        auto const op = OperationStatus::create(1, false);
        op->setIsMainThreadOperation(true);
        EXPECT_TRUE(op->getIsBackgroundMainThreadOperation());
        op->setIsMainThreadOperation(false);
        EXPECT_FALSE(op->getIsBackgroundMainThreadOperation());
    }
    {
        auto const op = OperationStatus::create(1, false);
        auto const child = op->createSubOperation(1, 1);  // totalShare 0.5
        // With a share of 0.5 the child does not answer for the whole tree, so its call is
        // silently ignored.
        child->setIsMainThreadOperation(true);
        EXPECT_FALSE(op->getIsBackgroundMainThreadOperation());
    }
    {
        auto const op = OperationStatus::create(1, false);
        auto const child = op->createSubOperation(1, 1);
        // The child's booking counts as a start of main too, so main's own call is ignored as
        // well.
        child->progress();
        op->setIsMainThreadOperation(true);
        EXPECT_FALSE(op->getIsBackgroundMainThreadOperation());
    }
    {
        // A child that answers for the whole tree may set it.
        auto const op = OperationStatus::create(0, false);
        // Main's own weight is 0, so the child gets 1 / (0 + 1) of the share, the whole 1.0.
        auto const child = op->createSubOperation(1, 1);
        ASSERT_EQ(child->totalShare, 1.0);
        child->setIsMainThreadOperation(true);
        EXPECT_TRUE(op->getIsBackgroundMainThreadOperation());
    }
    {
        // Starting the tree without booking does not count.
        auto const op = OperationStatus::create(1, false);
        op->start();
        op->setIsMainThreadOperation(true);
        EXPECT_TRUE(op->getIsBackgroundMainThreadOperation());
    }
}

// One log for progress events and destruction notices, to see their relative order.
struct TeardownLog {
    std::vector<std::string> entries;
    void attach(OperationStatus& node, std::string const& name) {
        // The listener keeps a pointer to this log and a copy of the name, so the log must outlive
        // the nodes it is attached to. The tests declare it first, so it is destroyed last.
        node.onAboutToDestroy(
            [this, name](boost::uuids::uuid const&) { entries.push_back("destroy " + name); });
    }
};

TEST(OperationStatus, DestructionEndsTheTreeThenSendsTheNotice) {
    TeardownLog log;
    boost::uuids::uuid noticeId{};
    auto op = OperationStatus::create(1, false);
    boost::uuids::uuid const mainId = op->getMainId();
    op->onUpdate([&](OperationProgress const& e) { log.entries.push_back(alm::toString(e.type)); });
    op->onAboutToDestroy([&](boost::uuids::uuid const& id) { noticeId = id; });
    log.attach(*op, "main");
    std::shared_ptr<OperationStatus> kept = op->createSubOperation(1, 1);
    log.attach(*kept, "kept");
    op->start();
    // This drops the last owner of main: a child does not keep its parent alive.
    op.reset();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"START", "END", "destroy main"}));
    EXPECT_EQ(noticeId, mainId);

    // The surviving child still shares the state; its own end finds the tree ended.
    EXPECT_EQ(kept->progress(), 0.5);
    kept.reset();
    // The progress listener was connected through main but lives in the shared state, so it still
    // logs the PROGRESS. Notice listeners are per node: kept sends only its own.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"START", "END", "destroy main", "PROGRESS",
                                                     "destroy kept"}));
}

TEST(OperationStatus, DestructionOfAnEndedOrUnstartedTree) {
    TeardownLog log;
    auto ended = OperationStatus::create(1, false);
    ended->end();
    ended->onUpdate(
        [&](OperationProgress const& e) { log.entries.push_back(alm::toString(e.type)); });
    log.attach(*ended, "ended");
    ended.reset();

    auto unstarted = OperationStatus::create(1, false);
    unstarted->onUpdate(
        [&](OperationProgress const& e) { log.entries.push_back(alm::toString(e.type)); });
    log.attach(*unstarted, "unstarted");
    unstarted.reset();
    EXPECT_EQ(log.entries,
              (std::vector<std::string>{"destroy ended", "START", "END", "destroy unstarted"}));
}

TEST(OperationStatus, ListenerExceptionsLeaveTheStateChanged) {
    struct Boom : std::runtime_error {
        Boom() : std::runtime_error("listener failed") {}
    };
    // Makes a listener that throws for one event kind and ignores the rest. The kind is captured
    // by value because the listener outlives this call.
    auto throwOn = [](alm::OperationUpdateEventType type) {
        return [type](OperationProgress const& e) {
            if (e.type == type) {
                throw Boom();
            }
        };
    };

    {
        // START failing inside progress(): started, but the node has not booked.
        auto const op = OperationStatus::create(1, false);
        auto connection = op->onUpdate(throwOn(START));
        EventLog after(*op);
        // The started flag is set before START goes out and the share is booked after it, and the
        // exception leaves in between. It also stops the signal before the listeners connected
        // later, so after stays empty.
        EXPECT_THROW(op->progress(), Boom);
        EXPECT_TRUE(op->state->started);
        EXPECT_FALSE(op->completed);
        EXPECT_EQ(op->getProgress(), 0.0);
        EXPECT_TRUE(after.events.empty());
        // The lock was released: booking works now and START is not sent again.
        EXPECT_EQ(op->progress(), 1.0);
        EXPECT_EQ(after.types(), (Types{PROGRESS}));
    }
    {
        // PROGRESS failing: the share is booked all the same.
        auto const op = OperationStatus::create(1, false);
        op->onUpdate(throwOn(PROGRESS));
        // Here the booking comes before the event, so the retry below finds the node completed,
        // sends nothing and does not throw.
        EXPECT_THROW(op->progress(), Boom);
        EXPECT_TRUE(op->completed);
        EXPECT_EQ(op->getProgress(), 1.0);
        EXPECT_EQ(op->progress(), 1.0);
    }
    {
        auto const op = OperationStatus::create(1, false);
        op->onUpdate(throwOn(CANCELED));
        EventLog after(*op);
        // The flag is set before the event, so a failed call cannot be repeated: the next cancel()
        // returns false without an event. end() behaves alike.
        EXPECT_THROW(op->cancel(), Boom);
        EXPECT_TRUE(op->getCanceled());
        EXPECT_TRUE(after.events.empty());
        EXPECT_FALSE(op->cancel());

        op->onUpdate(throwOn(END));
        EXPECT_THROW(op->end(), Boom);
        EXPECT_TRUE(op->state->ended);
        EXPECT_FALSE(op->end());
    }
}

TEST(OperationStatus, DestructorSwallowsListenerExceptions) {
    bool noticed = false;
    {
        auto op = OperationStatus::create(1, false);
        op->onUpdate([](OperationProgress const& e) {
            if (e.type == END) {
                throw std::runtime_error("END listener failed");
            }
        });
        // Connected ahead of the listener that throws, since an exception stops the signal there.
        op->onAboutToDestroy([&](boost::uuids::uuid const&) { noticed = true; });
        op->onAboutToDestroy([](boost::uuids::uuid const&) { throw std::runtime_error("notice"); });
        // shared_ptr::reset() is noexcept, so an exception that escaped the destructor would
        // terminate the process instead of failing this line.
        EXPECT_NO_THROW(op.reset());
    }
    EXPECT_TRUE(noticed);  // the failing END listener did not suppress the notice
}

TEST(OperationStatus, DestructionSendsEndAfterAStartListenerThrew) {
    // The tree never started, so destruction sends START, then END. A START listener that throws
    // stops START there (the listeners after it do not get it) but not END nor the notice.
    auto op = OperationStatus::create(1, false);
    // Keeps the shared state alive so that ended can be read after the node is gone.
    auto const state = op->state;
    EventLog before(*op);
    op->onUpdate([](OperationProgress const& e) {
        if (e.type == START) {
            throw std::runtime_error("START listener failed");
        }
    });
    EventLog after(*op);
    bool noticed = false;
    op->onAboutToDestroy([&](boost::uuids::uuid const&) { noticed = true; });

    EXPECT_NO_THROW(op.reset());
    EXPECT_EQ(before.types(), (Types{START, END}));
    EXPECT_EQ(after.types(), (Types{END}));
    EXPECT_TRUE(state->ended);
    EXPECT_TRUE(noticed);
}

TEST(OperationStatus, EmptyListenersFailWhenReached) {
    auto const op = OperationStatus::create(1, false);
    EXPECT_NO_THROW(op->onUpdate(OperationStatus::UpdateListener{}));
    // An empty function is accepted when it is connected and throws only when the signal calls it.
    // By then the started flag is set.
    EXPECT_THROW(op->start(), boost::bad_function_call);
    EXPECT_TRUE(op->state->started);

    EXPECT_NO_THROW(op->onAnyNotification(OperationStatus::NotificationListener{}));
    EXPECT_THROW(op->notifyUser(UserMessage(UserMessage::INFO, u"", u"", 0)),
                 boost::bad_function_call);
}

TEST(OperationStatus, DynamicDivisionNeedsASharedOwner) {
    // Declared outside the block because destroying the nodes still sends END to the listener that
    // fills it.
    std::vector<std::string> seen;
    {
        OperationStatus op(1, false);
        op.onUpdate([&](OperationProgress const& e) { seen.push_back(alm::toString(e.type)); });
        // Static division works without an owner.
        auto const first = op.createSubOperation(1, 1);
        first->progress();
        seen.clear();
        // Once first has booked, another division needs a shared_ptr to the node itself, which a
        // node on the stack cannot give. It throws before anything changes: one child remains and
        // ownShare keeps the 0.5 left by the first division.
        EXPECT_THROW(op.createSubOperation(1, 1), std::bad_weak_ptr);
        EXPECT_EQ(op.subOperations.size(), 1u);
        EXPECT_EQ(op.ownShare, 0.5);
        EXPECT_TRUE(seen.empty());  // in particular no END from a discarded child
        // Once the node itself has booked, the division no longer needs it.
        op.progress();
        EXPECT_NO_THROW(op.createSubOperation(1, 1));
    }
}

TEST(OperationStatus, NodeOfAStateBuiltByHand) {
    auto const state = std::make_shared<alm::SharedOperationState>();
    EXPECT_TRUE(state->mainId.is_nil());
    EXPECT_FALSE(state->started || state->ended || state->canceled ||
                 state->isBackgroundMainThreadOperation);
    EXPECT_EQ(state->progress, 0.0);

    state->mainId = OperationStatus::create(1, false)->getMainId();
    std::vector<OperationProgress> events;
    // Connected to the signal directly, before a node exists, so that events sent while one is
    // built would be seen.
    state->progressSignal.connect([&](OperationProgress const& e) { events.push_back(e); });
    {
        auto const node = std::make_shared<OperationStatus>(state, 3);
        EXPECT_EQ(node->id, state->mainId);
        EXPECT_EQ(node->weight, 3u);
        EXPECT_EQ(node->ownShare, 0.0);
        EXPECT_EQ(node->totalShare, 0.0);
        EXPECT_FALSE(node->completed);
        EXPECT_TRUE(node->subOperations.empty());
        EXPECT_TRUE(node->connections.empty());
        EXPECT_TRUE(events.empty());  // building a node divides and sends nothing
        // A node without a share books nothing, but the tree still starts.
        EXPECT_EQ(node->progress(), 0.0);
    }
    // progress() sent START and PROGRESS; END came from the node's destruction at the end of the
    // block, so the count is checked only here.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].type, END);
    EXPECT_EQ(events[2].id, state->mainId);
}

TEST(OperationStatus, SubOperationNeedsAState) {
    // A null state is refused while the node is being built, not at its first use.
    EXPECT_THROW(OperationStatus(nullptr, 1), std::invalid_argument);
}

}  // namespace
