// Children created in bulk: the same shares as one call per child while nothing has booked, one
// dynamic division once something has, the list's growth, misuse and concurrent use.
#include "alm/OperationStatus.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "EventLog.hpp"

namespace {

using alm::OperationStatus;
using namespace alm::test;

// Every node of a tree in depth-first order, with its two shares as bit patterns.
struct NodeShares {
    std::uint64_t total;
    std::uint64_t own;
    bool operator==(NodeShares const&) const = default;
};

void collect(OperationStatus const& node, std::vector<NodeShares>& out) {
    out.push_back({std::bit_cast<std::uint64_t>(node.totalShare),
                   std::bit_cast<std::uint64_t>(node.ownShare)});
    for (auto const& [child, weightInParent] : node.subOperations) {
        collect(*child, out);
    }
}

std::vector<NodeShares> sharesOf(OperationStatus const& node) {
    std::vector<NodeShares> out;
    collect(node, out);
    return out;
}

// A tree whose node `target` gets the children: the main operation itself, or one of its
// children that already has children of its own (so that the division reaches grandchildren).
struct Fixture {
    unsigned long mainWeight;
    bool nested;

    std::pair<std::shared_ptr<OperationStatus>, std::shared_ptr<OperationStatus>> build() const {
        auto main = OperationStatus::create(mainWeight, false);
        std::shared_ptr<OperationStatus> target = main;
        if (nested) {
            main->createSubOperation(3, 1);
            target = main->createSubOperation(5, 2);
            target->createSubOperation(1, 1)->createSubOperation(2, 7);
            main->createTransientSubOperation(1);
        }
        return {main, target};
    }
};

TEST(BulkSubOperations, UnstartedTreeGetsTheSharesOfOneCallPerChild) {
    struct Case {
        Fixture fixture;
        std::size_t count;
        unsigned long weightInParent;
        unsigned long weight;
    };
    std::vector<Case> const cases = {
        {{1, false}, 1, 1, 1},  {{1, false}, 3, 1, 1},  {{1, false}, 1000, 1, 1},
        {{7, false}, 10, 3, 5}, {{0, false}, 5, 1, 1},  {{1, false}, 4, 0, 1},
        {{1, false}, 4, 2, 0},  {{0, false}, 3, 0, 0},  {{1, true}, 1, 1, 1},
        {{3, true}, 37, 11, 2}, {{1, true}, 500, 1, 0}, {{1, false}, 2, ULONG_MAX, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "main weight " << c.fixture.mainWeight << ", nested " << c.fixture.nested
                     << ", " << c.count << " x (" << c.weightInParent << ", " << c.weight << ")");
        auto const [oneByOneMain, oneByOne] = c.fixture.build();
        std::vector<std::shared_ptr<OperationStatus>> expectedChildren;
        for (std::size_t i = 0; i < c.count; ++i) {
            expectedChildren.push_back(oneByOne->createSubOperation(c.weightInParent, c.weight));
        }

        auto const [bulkMain, bulk] = c.fixture.build();
        std::size_t const before = bulk->subOperations.size();
        auto const children = bulk->createSubOperations(c.count, c.weightInParent, c.weight);

        EXPECT_EQ(sharesOf(*bulkMain), sharesOf(*oneByOneMain));
        ASSERT_EQ(children.size(), c.count);
        ASSERT_EQ(bulk->subOperations.size(), before + c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(children[i], bulk->subOperations[before + i].first) << i;
            EXPECT_EQ(bulk->subOperations[before + i].second, c.weightInParent);
            EXPECT_EQ(children[i]->weight, c.weight);
            EXPECT_EQ(children[i]->id, bulkMain->id);
            EXPECT_FALSE(children[i]->completed);
        }
    }
}

TEST(BulkSubOperations, StartedTreeDividesWhatIsOpenOnceWithAllNewChildrenPending) {
    // A books half; M's own 0.5 is the pool, spread over M (w 1) and three new children (c 1).
    auto const main = OperationStatus::create(1, false);
    auto const a = main->createSubOperation(1, 1);
    EXPECT_EQ(a->progress(), 0.5);
    auto const children = main->createSubOperations(3, 1, 1);
    double const unit = 0.5 / 4.0;
    EXPECT_EQ(main->ownShare, 1.0 * unit);
    EXPECT_EQ(a->totalShare, 0.5);
    for (auto const& child : children) {
        EXPECT_EQ(child->totalShare, 1.0 * unit);
        EXPECT_EQ(child->ownShare, 1.0 * unit);
    }
    for (auto const& child : children) {
        child->progress();
    }
    EXPECT_EQ(main->progress(), 1.0);

    // A node that has booked and whose other children have all started has nothing left: the
    // new children get nothing, as a single late child does.
    auto const late = main->createSubOperations(2, 4, 4);
    for (auto const& child : late) {
        EXPECT_EQ(child->totalShare, 0.0);
        EXPECT_EQ(child->progress(), 1.0);
    }
}

TEST(BulkSubOperations, NoChildrenChangesNothing) {
    auto const main = OperationStatus::create(1, false);
    auto const a = main->createSubOperation(1, 1);
    EventLog log(*main);
    std::vector<NodeShares> const before = sharesOf(*main);
    EXPECT_TRUE(main->createSubOperations(0, 1, 1).empty());
    EXPECT_EQ(main->subOperations.size(), 1U);
    EXPECT_EQ(sharesOf(*main), before);
    EXPECT_TRUE(log.events.empty());
}

TEST(BulkSubOperations, UnownedNodeThatNeedsItselfFailsBeforeAddingAnything) {
    OperationStatus main(1, false);  // not owned by a shared_ptr
    auto const a = main.createSubOperation(1, 1);
    a->progress();
    EXPECT_THROW(main.createSubOperations(2, 1, 1), std::bad_weak_ptr);
    EXPECT_EQ(main.subOperations.size(), 1U);
    EXPECT_EQ(main.ownShare, 0.5);

    // Once it has booked it no longer needs itself for the division.
    main.progress();
    auto const late = main.createSubOperations(2, 1, 1);
    EXPECT_EQ(late.size(), 2U);
    EXPECT_EQ(main.getProgress(), 1.0);
}

TEST(BulkSubOperations, TooManyChildrenFailsBeforeAddingAnything) {
    auto const main = OperationStatus::create(1, false);
    EXPECT_THROW(main->createSubOperations(SIZE_MAX, 1, 1), std::length_error);
    EXPECT_TRUE(main->subOperations.empty());
    EXPECT_EQ(main->ownShare, 1.0);
}

TEST(BulkSubOperations, ListOfChildrenGrowsByDoublingNotOneSlotAtATime) {
    // One slot more per child would move the whole list at every creation.
    auto const main = OperationStatus::create(1, false);
    int moves = 0;
    void const* storage = nullptr;
    for (int i = 0; i < 1000; ++i) {
        main->createSubOperation(1, 1);
        if (main->subOperations.data() != storage) {
            ++moves;
            storage = main->subOperations.data();
        }
    }
    EXPECT_LE(moves, 11);
    main->createSubOperations(3000, 1, 1);
    EXPECT_GE(main->subOperations.capacity(), 4000U);
}

TEST(BulkSubOperations, ThreadsGrowAndBookOneTreeAtOnce) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 50;
    auto const main = OperationStatus::create(1, false);
    std::vector<std::shared_ptr<OperationStatus>> parents;
    for (int t = 0; t < THREADS; ++t) {
        parents.push_back(main->createSubOperation(1, 1));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&parents, t] {
            // Each thread grows and books its own node; the tree lock keeps every booking away
            // from every division, whichever node they are in.
            for (int r = 0; r < ROUNDS; ++r) {
                for (auto const& child : parents[t]->createSubOperations(3, 1, 1)) {
                    child->progress();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto const& parent : parents) {
        EXPECT_EQ(parent->subOperations.size(), static_cast<std::size_t>(3 * ROUNDS));
        parent->progress();
    }
    main->progress();
    // Shares taken by later divisions only ever come out of what was still open.
    EXPECT_LE(main->getProgress(), 1.0 + 1e-12);
    EXPECT_GT(main->getProgress(), 0.0);
}

}  // namespace
