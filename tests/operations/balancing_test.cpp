// Division of shares over operation trees, checked bit for bit: every expected value below is
// written as the computation that must produce it (unit first, then weight times unit).
#include "alm/OperationStatus.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "EventLog.hpp"

namespace {

using alm::OperationStatus;
using namespace alm::test;

// One action on the tree. A node is named by a single character, with 'M' for the main operation,
// which the test creates itself. A parent or a booked node must have been created by an earlier
// step, because the lookup with at() throws otherwise.
struct Step {
    enum Kind { Sub, Transient, Book } kind;
    char node;
    char parent = 0;
    unsigned long weightInParent = 0;
    unsigned long weight = 0;
    std::optional<double> returns = std::nullopt;  // for Book: the total progress() returns
};

// c is the node's weight in its parent's division, w the weight of its own work against its
// children. With c = 7 and w = 1 under a main weight of 3, the parent's sum is 10, and w plays no
// part in it.
Step sub(char node, char parent, unsigned long c, unsigned long w) {
    return {Step::Sub, node, parent, c, w};
}
// No own weight is given: the test expects such a node to report weight 0, so its share goes to
// its children, or is booked by the node itself if it has none.
Step transient(char node, char parent, unsigned long c) {
    return {Step::Transient, node, parent, c};
}
Step book(char node, std::optional<double> returns = std::nullopt) {
    return {Step::Book, node, 0, 0, 0, returns};
}

// The expected totalShare and ownShare of one node. The total need not equal the own share plus
// the children's totals: in the pool case M keeps 1.0 while those parts add up to 5/6.
struct Share {
    char node;
    double total;
    double own;
};

struct Scenario {
    char const* name;
    unsigned long mainWeight;
    std::vector<Step> steps;
    std::vector<Share> shares;  // checked after the steps
    double finalTotal;          // after every node that has not booked books, in creation order
};

// Test listings and failure messages show the scenario's name, not its bytes (which hold
// addresses and change from run to run).
void PrintTo(Scenario const& scenario, std::ostream* out) {
    *out << scenario.name;
}

double const third = 1.0 / 3.0;
// Pool without descendants: after E books, F's arrival pools M O + A O + F O over W = 3.
double const poolAO = 1.0 * ((1.0 * third) / 2.0);
// The pool gathers the own shares of the children that have not started, then M's: 1/6 + 0 + 1/3 =
// 1/2, so the unit is 1/6. G's own 1/6 is not counted, because G's share is divided anew from A's
// total. The additions follow the order of the children, with M last, since another order may
// round differently.
double const poolUnit = (((0.0 + poolAO) + 0.0) + 1.0 * third) / 3.0;
// Adds the bookings as they happen: E during the steps, then M, A, G and F. That is 1/3 + 1/6 +
// 1/12 + 1/12 + 1/6 = 5/6; the missing 1/6 is the share G held before F arrived.
double const poolFinal =
    (((1.0 * third + 1.0 * poolUnit) + 1.0 * (poolUnit / 2.0)) + 1.0 * (poolUnit / 2.0)) +
    1.0 * poolUnit;

// With a 64-bit unsigned long this rounds to 2^64, as does ULONG_MAX - 1, because a double cannot
// hold either exactly.
double const maxWeight = static_cast<double>(ULONG_MAX);

std::vector<Scenario> const scenarios = {
    {"static division",
     1,
     {sub('A', 'M', 1, 1), sub('B', 'M', 2, 1)},
     {{'M', 1.0, 0.25}, {'A', 0.25, 0.25}, {'B', 0.5, 0.5}},
     1.0},
    {"static division, booking A alone",
     1,
     {sub('A', 'M', 1, 1), sub('B', 'M', 2, 1), book('A', 0.25), book('B', 0.75)},
     {{'M', 1.0, 0.25}},
     1.0},
    {"dynamic division",
     1,
     {sub('A', 'M', 1, 1), book('A', 0.5), sub('B', 'M', 1, 1)},
     {{'M', 1.0, 0.25}, {'A', 0.5, 0.5}, {'B', 0.25, 0.25}},
     1.0},
    {"transient without children",
     1,
     {transient('X', 'M', 1)},
     {{'M', 1.0, 0.5}, {'X', 0.5, 0.0}},
     1.0},
    {"transient books its whole share", 1, {transient('X', 'M', 1), book('X', 0.5)}, {}, 1.0},
    {"transient passes its share to its child",
     1,
     {transient('X', 'M', 1), sub('G', 'X', 1, 1), book('X', 0.0)},
     {{'X', 0.5, 0.0}, {'G', 0.5, 0.5}},
     1.0},
    {"pool without descendants: before F",
     1,
     {sub('A', 'M', 1, 1), sub('G', 'A', 1, 1), sub('E', 'M', 1, 1)},
     {{'M', 1.0, 1.0 * third}, {'A', third, poolAO}, {'G', poolAO, poolAO}, {'E', third, third}},
     1.0 * third + poolAO + poolAO + third},
    {"pool without descendants ends short of 1.0",
     1,
     {sub('A', 'M', 1, 1), sub('G', 'A', 1, 1), sub('E', 'M', 1, 1), book('E', third),
      sub('F', 'M', 1, 1)},
     {{'M', 1.0, poolUnit},
      {'A', poolUnit, poolUnit / 2.0},
      {'G', poolUnit / 2.0, poolUnit / 2.0},
      {'E', third, third},
      {'F', poolUnit, poolUnit}},
     poolFinal},
    {"late child gets nothing",
     1,
     {sub('A', 'M', 1, 1), book('A', 0.5), book('M', 1.0), sub('B', 'M', 1, 1), book('B', 1.0)},
     {{'M', 1.0, 0.5}, {'B', 0.0, 0.0}},
     1.0},
    {"late child after every other child started",
     1,
     {sub('A', 'M', 1, 1), sub('B', 'M', 1, 1), book('A'), book('B'), book('M'),
      sub('C', 'M', 5, 5)},
     {{'C', 0.0, 0.0}},
     1.0},
    {"child of weight 0 in its parent",
     1,
     {sub('A', 'M', 0, 1)},
     {{'M', 1.0, 1.0}, {'A', 0.0, 0.0}},
     1.0},
    {"main operation of weight 0",
     0,
     {sub('A', 'M', 1, 1)},
     {{'M', 1.0, 0.0}, {'A', 1.0, 1.0}},
     1.0},
    {"all weights 0: the unit is the share itself",
     0,
     {sub('A', 'M', 0, 0)},
     {{'M', 1.0, 0.0}, {'A', 0.0, 0.0}},
     0.0},
    {"pending weights 0: nothing is divided",
     0,
     {sub('A', 'M', 1, 1), book('A', 1.0), sub('B', 'M', 0, 3)},
     {{'M', 1.0, 0.0}, {'B', 0.0, 0.0}},
     1.0},
    {"unit before weight",
     3,
     {sub('A', 'M', 7, 1)},
     {{'M', 1.0, 3.0 * (1.0 / 10.0)}, {'A', 7.0 * (1.0 / 10.0), 7.0 * (1.0 / 10.0)}},
     3.0 * (1.0 / 10.0) + 7.0 * (1.0 / 10.0)},
    {"sum wraps to 0: the unit is the share",
     ULONG_MAX,
     {sub('A', 'M', 1, 1)},
     {{'M', 1.0, maxWeight * 1.0}, {'A', 1.0, 1.0}},
     maxWeight + 1.0},
    {"sum wraps to 2",
     ULONG_MAX - 1,
     {sub('A', 'M', 4, 1)},
     {{'M', 1.0, static_cast<double>(ULONG_MAX - 1) * 0.5}, {'A', 2.0, 2.0}},
     static_cast<double>(ULONG_MAX - 1) * 0.5 + 2.0},
    {"pending sum wraps in the dynamic division",
     2,
     {sub('A', 'M', 1, 1), book('A', 1.0 / 3.0), sub('B', 'M', ULONG_MAX, 1)},
     // pending: B (c = 2^64 - 1, O = 0) and M (w = 2, O = 2/3): W wraps to 1.
     {{'M', 1.0, 2.0 * (0.0 + 2.0 * (1.0 / 3.0))},
      {'B', maxWeight*(0.0 + 2.0 * (1.0 / 3.0)), maxWeight*(0.0 + 2.0 * (1.0 / 3.0))}},
     1.0 / 3.0 + 2.0 * (0.0 + 2.0 * (1.0 / 3.0)) + maxWeight*(0.0 + 2.0 * (1.0 / 3.0))},
};

class Balancing : public ::testing::TestWithParam<Scenario> {};

TEST_P(Balancing, SharesAndTotals) {
    Scenario const& s = GetParam();
    // Holds a shared_ptr to each node, so none is destroyed before the totals have been checked.
    std::map<char, std::shared_ptr<OperationStatus>> nodes;
    // The map iterates by character, which would book G before M. The creation order is kept
    // separately because the final sum depends on the order of the additions.
    std::vector<char> order{'M'};
    nodes['M'] = OperationStatus::create(s.mainWeight, false);
    // The main operation owns the whole regardless of its weight, even when that is 0.
    EXPECT_EQ(nodes['M']->totalShare, 1.0);

    for (Step const& step : s.steps) {
        switch (step.kind) {
            case Step::Sub:
                nodes[step.node] =
                    nodes.at(step.parent)->createSubOperation(step.weightInParent, step.weight);
                order.push_back(step.node);
                break;
            case Step::Transient:
                nodes[step.node] =
                    nodes.at(step.parent)->createTransientSubOperation(step.weightInParent);
                EXPECT_EQ(nodes[step.node]->weight, 0u);
                order.push_back(step.node);
                break;
            case Step::Book: {
                double const total = nodes.at(step.node)->progress();
                if (step.returns) {
                    EXPECT_EQ(total, *step.returns) << "booking " << step.node;
                }
                // Booking any node returns the total of the whole tree, not that of the node's own
                // subtree.
                EXPECT_EQ(total, nodes['M']->getProgress());
                break;
            }
        }
    }
    for (Share const& share : s.shares) {
        EXPECT_EQ(nodes.at(share.node)->totalShare, share.total) << "T of " << share.node;
        EXPECT_EQ(nodes.at(share.node)->ownShare, share.own) << "O of " << share.node;
    }
    for (char const name : order) {
        // Nodes booked during the steps are already in the total, so only the rest are booked
        // here.
        if (!nodes[name]->completed) {
            nodes[name]->progress();
        }
    }
    EXPECT_EQ(nodes['M']->getProgress(), s.finalTotal);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "pool without
// descendants: before F" becomes "pool_without_descendants__before_F". Names must still differ
// after this replacement.
INSTANTIATE_TEST_SUITE_P(Examples, Balancing, ::testing::ValuesIn(scenarios),
                         [](::testing::TestParamInfo<Scenario> const& param) {
                             std::string name;
                             for (char const* c = param.param.name; *c != '\0'; ++c) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // char values other than EOF.
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

TEST(BalancingDetails, PoolCaseIsFiveSixths) {
    // A tolerance is used only here, because 5/6 written directly need not round to the same bits
    // as the step-by-step sum.
    EXPECT_NEAR(poolFinal, 5.0 / 6.0, 1e-15);
}

TEST(BalancingDetails, TransientBookingNothingStillSendsProgress) {
    auto const main = OperationStatus::create(1, false);
    auto const x = main->createTransientSubOperation(1);
    auto const g = x->createSubOperation(1, 1);
    EventLog log(*main);
    // The child g has taken x's whole share, so x books 0.0. Listeners still get START for the
    // first booking in the tree and PROGRESS for the booking itself, and x counts as completed.
    EXPECT_EQ(x->progress(), 0.0);
    EXPECT_EQ(log.types(), (Types{START, PROGRESS}));
    EXPECT_TRUE(x->completed);
}

TEST(BalancingDetails, HasStartedLooksThroughTheWholeSubtree) {
    auto const main = OperationStatus::create(1, false);
    auto const a = main->createSubOperation(1, 1);
    auto const b = main->createSubOperation(1, 1);
    // The node in between is kept in no variable of the test, yet main and b must still find deep
    // through it.
    auto const deep = b->createSubOperation(1, 1)->createSubOperation(1, 1);
    EXPECT_FALSE(main->hasStarted());
    deep->progress();
    EXPECT_TRUE(main->hasStarted());
    EXPECT_TRUE(b->hasStarted());
    EXPECT_FALSE(a->hasStarted());
}

// At first M, A and B get 1/3 each, and B splits its part into 1/9 for itself, b1 and b2. Booking
// b1 marks B as started, so C's arrival leaves B and b2 alone although neither has booked. The
// pool is A's 1/3 plus M's 1/3, and the new unit is 2/9.
TEST(BalancingDetails, StartedChildrenKeepTheirWholeSubtree) {
    // B has started (through its child), so adding C re-divides only M's own share and A's.
    auto const m = OperationStatus::create(1, false);
    auto const a = m->createSubOperation(1, 1);
    auto const b = m->createSubOperation(1, 1);
    auto const b1 = b->createSubOperation(1, 1);
    auto const b2 = b->createSubOperation(1, 1);
    b1->progress();
    double const bOwn = b->ownShare;
    double const b2Own = b2->ownShare;
    auto const c = m->createSubOperation(1, 1);
    EXPECT_EQ(b->ownShare, bOwn);
    EXPECT_EQ(b2->ownShare, b2Own);
    double const unit = ((0.0 + third) + 0.0 + third) / 3.0;  // pool A O + C O + M O over 3
    EXPECT_EQ(m->ownShare, unit);
    EXPECT_EQ(a->totalShare, unit);
    EXPECT_EQ(c->totalShare, unit);
}

}  // namespace
