// Trees far deeper than a thread's stack: every walk of a tree (the started test, both divisions,
// the destruction of owned children) must work without recursing, and the destruction notices
// must still come in the order that nested destructors give them.
#include "alm/OperationStatus.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/thread.hpp>

#include "EventLog.hpp"

namespace {

using alm::OperationStatus;
using namespace alm::test;

// Runs `work` on a thread with a stack of `stackBytes` and hands back what it threw.
void runWithStack(std::size_t stackBytes, std::function<void()> const& work) {
    std::exception_ptr failure;
    boost::thread::attributes attributes;
    attributes.set_stack_size(stackBytes);
    boost::thread worker(attributes, [&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

struct DeepChainResults {
    bool startedBeforeBooking = true;
    double bottomShareAfterStaticDivision = 0.0;
    double booked = 0.0;
    bool startedAfterBooking = false;
    double totalAfterBooking = 0.0;
    double lateChildShare = 0.0;
    double finalTotal = 0.0;
    std::vector<std::size_t> notices;  // the node numbers, in the order of their notices
    Types events;
};

TEST(DeepTree, ChainOf200000LevelsOnA256KiBStack) {
    constexpr std::size_t LEVELS = 200000;
    DeepChainResults r;
    runWithStack(256 * 1024, [&] {
        // Transient levels pass their whole share down, so the bottom's share stays exact.
        auto main = OperationStatus::create(0, false);
        EventLog log(*main);
        std::size_t numbered = 0;
        auto number = [&](OperationStatus& node) {
            node.onAboutToDestroy(
                [&r, n = numbered++](boost::uuids::uuid const&) { r.notices.push_back(n); });
        };
        number(*main);
        std::shared_ptr<OperationStatus> bottom = main;
        for (std::size_t level = 0; level < LEVELS; ++level) {
            bottom = bottom->createTransientSubOperation(1);
            number(*bottom);
        }
        r.startedBeforeBooking = main->hasStarted();

        // Nothing has booked: a new child divides the whole chain again from scratch.
        auto side = main->createSubOperation(1, 1);
        number(*side);
        r.bottomShareAfterStaticDivision = bottom->totalShare;

        r.booked = bottom->progress();
        r.startedAfterBooking = main->hasStarted();
        r.totalAfterBooking = main->getProgress();

        // Something has booked: only what is open is divided (side's 0.5 over side and late).
        auto late = main->createSubOperation(1, 1);
        number(*late);
        r.lateChildShare = late->totalShare;
        side->progress();
        late->progress();
        r.finalTotal = main->getProgress();

        bottom.reset();
        side.reset();
        late.reset();
        main.reset();
        r.events = log.types();
    });

    EXPECT_FALSE(r.startedBeforeBooking);
    EXPECT_EQ(r.bottomShareAfterStaticDivision, 0.5);
    EXPECT_EQ(r.booked, 0.5);
    EXPECT_TRUE(r.startedAfterBooking);
    EXPECT_EQ(r.totalAfterBooking, 0.5);
    EXPECT_EQ(r.lateChildShare, 0.25);
    EXPECT_EQ(r.finalTotal, 1.0);
    // The main operation, the chain from the top down, then the two later children.
    ASSERT_EQ(r.notices.size(), LEVELS + 3);
    for (std::size_t i = 0; i < r.notices.size(); ++i) {
        ASSERT_EQ(r.notices[i], i) << "notice " << i;
    }
    EXPECT_EQ(r.events, (Types{START, PROGRESS, PROGRESS, PROGRESS, END}));
}

// A tree that branches, with a node held elsewhere and a destruction listener that drops another
// tree: the notices come depth first in creation order, a node held elsewhere goes when its last
// owner lets go, and a tree dropped inside a notice is destroyed whole before that notice ends.
TEST(DeepTree, DestructionNoticesComeInNestedOrder) {
    std::vector<std::string> notices;
    auto named = [&](OperationStatus& node, std::string name) {
        node.onAboutToDestroy([&notices, name = std::move(name)](boost::uuids::uuid const&) {
            notices.push_back(name);
        });
    };
    auto other = OperationStatus::create(1, false);
    named(*other, "Q");
    named(*other->createSubOperation(1, 1), "Q1");

    auto main = OperationStatus::create(1, false);
    named(*main, "M");
    auto a = main->createSubOperation(1, 1);
    named(*a, "A");
    a->onAboutToDestroy([&](boost::uuids::uuid const&) {
        other.reset();
        notices.push_back("A after Q");
    });
    named(*a->createSubOperation(1, 1), "A1");
    std::shared_ptr<OperationStatus> heldElsewhere = a->createSubOperation(1, 1);
    named(*heldElsewhere, "A2");
    named(*heldElsewhere->createSubOperation(1, 1), "A2a");
    named(*a->createSubOperation(1, 1), "A3");
    auto b = main->createSubOperation(1, 1);
    named(*b, "B");
    named(*b->createSubOperation(1, 1), "B1");
    a.reset();
    b.reset();

    main.reset();
    EXPECT_EQ(notices,
              (std::vector<std::string>{"M", "A", "Q", "Q1", "A after Q", "A1", "A3", "B", "B1"}));
    notices.clear();
    heldElsewhere.reset();
    EXPECT_EQ(notices, (std::vector<std::string>{"A2", "A2a"}));
}

// A node's own destruction listeners are released before its children are destroyed, as its
// members used to release them.
TEST(DeepTree, ANodesListenersAreReleasedBeforeItsChildren) {
    std::vector<std::string> order;
    struct Witness {
        explicit Witness(std::vector<std::string>& order_) : order(order_) {}
        Witness(Witness const&) = delete;
        Witness& operator=(Witness const&) = delete;
        ~Witness() { order.push_back("released M's listener"); }
        std::vector<std::string>& order;
    };
    auto main = OperationStatus::create(1, false);
    main->onAboutToDestroy(
        [witness = std::make_shared<Witness>(order)](boost::uuids::uuid const&) { (void)witness; });
    main->createSubOperation(1, 1)->onAboutToDestroy(
        [&order](boost::uuids::uuid const&) { order.push_back("child's notice"); });
    main.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"released M's listener", "child's notice"}));
}

}  // namespace
