// Progress booked by amounts: the tree's total against the same tree built and booked by hand,
// from one thread and from four at once, clamping, finish(), destruction before the end, and
// listeners that throw or advance the counter they hear.
#include "alm/ProgressCounter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.hpp"
#include "alm/OperationStatus.hpp"

namespace {

using alm::OperationStatus;
using alm::ProgressCounter;
using namespace alm::test;

std::uint64_t bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

std::ptrdiff_t progressEventsIn(EventLog const& log) {
    Types const types = log.types();
    return std::count(types.begin(), types.end(), PROGRESS);
}

// The tree a host would build by hand for a counter: a main operation with one child that has
// booked already (so the counter's node is added by a dynamic division), then a transient child
// of weight `weightInParent` with `steps` children of weight 1.
struct HandBuilt {
    std::shared_ptr<OperationStatus> root = OperationStatus::create(1, false);
    std::shared_ptr<OperationStatus> sibling = root->createSubOperation(2, 1);
    std::vector<std::shared_ptr<OperationStatus>> children;
    std::size_t booked = 0;

    HandBuilt() { sibling->progress(); }

    void build(unsigned long weightInParent, unsigned steps) {
        auto const node = root->createTransientSubOperation(weightInParent);
        children = node->createSubOperations(steps, 1, 1);
    }
    void bookUpTo(std::size_t count) {
        for (; booked < count; ++booked) {
            children[booked]->progress();
        }
    }
};

// Steps due at `count`: those i with floor((i + 1) * total / steps) <= count.
std::size_t stepsDue(std::uint64_t count, std::uint64_t total, unsigned steps) {
    std::size_t due = 0;
    while (due < steps && (due + 1) * total / steps <= count) {
        ++due;
    }
    return due;
}

struct Case {
    std::uint64_t total;
    unsigned steps;
};

// Printed by its fields: gtest's default would print the bytes, padding included.
void PrintTo(Case const& c, std::ostream* out) {
    *out << "total " << c.total << ", steps " << c.steps;
}

class ProgressCounterShares : public ::testing::TestWithParam<Case> {};

// After every count the counter's tree holds exactly the total of the hand-built tree with the
// children due booked; every PROGRESS event it sends carries that total.
TEST_P(ProgressCounterShares, MatchTheHandBuiltTreeAfterEveryCount) {
    auto const [total, steps] = GetParam();
    unsigned const clamped = static_cast<unsigned>(std::min<std::uint64_t>(steps, total));

    HandBuilt counted;
    HandBuilt hand;
    ProgressCounter counter(counted.root, total, 3, steps);
    hand.build(3, clamped);
    ASSERT_EQ(counter.steps(), clamped);
    ASSERT_EQ(counter.total(), total);
    ASSERT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()));

    EventLog log(*counted.root);
    std::vector<std::uint64_t> expectedEvents;
    // Uneven amounts, so that some calls cross several steps at once and others none.
    std::uint64_t const amounts[] = {1, 2, 1, 5, 1, 1, 13};
    std::uint64_t count = 0;
    for (std::size_t call = 0; count < total; ++call) {
        std::uint64_t const amount =
            std::min(amounts[call % 7] * (total > 1000 ? 37 : 1), total - count);
        counter.advance(amount);
        count += amount;
        std::size_t const before = hand.booked;
        hand.bookUpTo(stepsDue(count, total, clamped));
        if (hand.booked != before) {
            // One event per step; only the last of a batch is checked against the final total.
            for (std::size_t i = before; i + 1 < hand.booked; ++i) {
                expectedEvents.push_back(0);
            }
            expectedEvents.push_back(bits(hand.root->getProgress()));
        }
        ASSERT_EQ(counter.done(), count);
        ASSERT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()))
            << "after a count of " << count;
    }
    EXPECT_EQ(hand.booked, clamped);
    std::size_t progressEvents = 0;
    for (auto const& event : log.events) {
        if (event.type == PROGRESS) {
            if (expectedEvents[progressEvents] != 0) {
                EXPECT_EQ(bits(event.progress), expectedEvents[progressEvents]);
            }
            ++progressEvents;
        }
    }
    EXPECT_EQ(progressEvents, clamped);
}

INSTANTIATE_TEST_SUITE_P(TotalsAndSteps, ProgressCounterShares,
                         ::testing::Values(Case{1, 1}, Case{1, 3}, Case{1, 100}, Case{7, 1},
                                           Case{7, 3}, Case{7, 100}, Case{100, 1}, Case{100, 3},
                                           Case{100, 100}, Case{1'000'003, 1}, Case{1'000'003, 3},
                                           Case{1'000'003, 100}),
                         [](::testing::TestParamInfo<Case> const& param) {
                             return "total" + std::to_string(param.param.total) + "_steps" +
                                    std::to_string(param.param.steps);
                         });

// Four threads advance at once (under ThreadSanitizer in CI): every unit counts, the steps book
// in order (the PROGRESS totals are those of the hand-built tree booked child by child) and the
// tree ends where the hand-built one does.
TEST(ProgressCounter, FourThreadsAtOnceBookEveryStepInOrder) {
    constexpr std::uint64_t PER_THREAD = 25'001;
    constexpr std::uint64_t TOTAL = 4 * PER_THREAD;
    HandBuilt counted;
    HandBuilt hand;
    ProgressCounter counter(counted.root, TOTAL);
    hand.build(1, 100);

    std::mutex mutex;
    std::vector<double> totals;
    counted.root->onUpdate([&](alm::OperationProgress const& event) {
        if (event.type == PROGRESS) {
            std::lock_guard const lock(mutex);
            totals.push_back(event.progress);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < PER_THREAD; ++i) {
                counter.advance();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(counter.done(), TOTAL);
    ASSERT_EQ(totals.size(), 100U);
    for (std::size_t i = 0; i < 100; ++i) {
        hand.bookUpTo(i + 1);
        EXPECT_EQ(bits(totals[i]), bits(hand.root->getProgress())) << "step " << i;
    }
    EXPECT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()));
}

// The first thread to advance adds without a read-modify-write until a second one joins; the
// handover must lose no unit and miss no step, also when it falls right on the last steps.
TEST(ProgressCounter, ThreadsJoiningTheFirstOneMissNoStep) {
    constexpr std::uint64_t TOTAL = 4000;
    for (int round = 0; round < 100; ++round) {
        auto const root = OperationStatus::create(1, false);
        EventLog log(*root);
        ProgressCounter counter(root, TOTAL, 1, 100);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < TOTAL / 2; ++i) {
                counter.advance();
                if (i == static_cast<std::uint64_t>(round) * 19) {
                    go = true;  // the others join at a different point each round
                }
            }
        });
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                while (!go) {
                    std::this_thread::yield();
                }
                for (std::uint64_t i = 0; i < TOTAL / 6; ++i) {
                    counter.advance();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        counter.advance(TOTAL - TOTAL / 2 - 3 * (TOTAL / 6));
        ASSERT_EQ(counter.done(), TOTAL);
        ASSERT_EQ(progressEventsIn(log), 100) << "round " << round;
        ASSERT_DOUBLE_EQ(root->getProgress(), 0.5);
    }
}

// Threads that together add far more than the total: the count stops at the total.
TEST(ProgressCounter, ConcurrentOvershootIsClamped) {
    auto const root = OperationStatus::create(1, false);
    ProgressCounter counter(root, 1000, 1, 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                counter.advance(3);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter.done(), 1000U);
    EXPECT_DOUBLE_EQ(root->getProgress(), 0.5);  // the counter's whole share
}

struct ClampCase {
    std::uint64_t total;
    std::vector<std::uint64_t> amounts;
};

// Amounts past the total, also ones that would wrap a 64-bit count, and totals beyond 2^40
// (counted with a compare-and-swap): done() stops at the total, each step books once.
TEST(ProgressCounter, CountsPastTheTotalAreClamped) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    std::vector<ClampCase> const cases = {
        {10, {25}},
        {10, {5, MAX}},
        {10, {10, MAX, MAX, 1}},
        {std::uint64_t{1} << 50, {std::uint64_t{1} << 49, MAX, MAX}},
        {MAX, {MAX - 1, 5, MAX}},
    };
    for (auto const& c : cases) {
        auto const root = OperationStatus::create(1, false);
        EventLog log(*root);
        ProgressCounter counter(root, c.total, 1, 4);
        for (auto const amount : c.amounts) {
            counter.advance(amount);
            EXPECT_LE(counter.done(), c.total);
        }
        EXPECT_EQ(counter.done(), c.total) << "total " << c.total;
        EXPECT_EQ(progressEventsIn(log), 4);
        EXPECT_DOUBLE_EQ(root->getProgress(), 0.5);
    }
}

TEST(ProgressCounter, FinishBooksWhatIsLeftOnce) {
    HandBuilt counted;
    HandBuilt hand;
    ProgressCounter counter(counted.root, 7, 1, 3);  // steps due at 2, 4 and 7
    hand.build(1, 3);
    counter.advance(3);
    hand.bookUpTo(1);
    ASSERT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()));

    EventLog log(*counted.root);
    counter.finish();
    hand.bookUpTo(3);
    EXPECT_EQ(counter.done(), 7U);
    EXPECT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()));
    EXPECT_EQ(log.types(), (Types{PROGRESS, PROGRESS}));

    counter.finish();
    counter.advance(5);
    EXPECT_EQ(log.events.size(), 2U);
    EXPECT_EQ(counter.done(), 7U);
}

// A total of 0 is one step that only finish() books.
TEST(ProgressCounter, ZeroTotalIsOneStepBookedByFinish) {
    HandBuilt counted;
    HandBuilt hand;
    ProgressCounter counter(counted.root, 0, 2, 50);
    hand.build(2, 1);
    EXPECT_EQ(counter.steps(), 1U);
    EventLog log(*counted.root);
    counter.advance(5);
    EXPECT_EQ(counter.done(), 0U);
    EXPECT_TRUE(log.events.empty());

    counter.finish();
    hand.bookUpTo(1);
    EXPECT_EQ(log.types(), (Types{PROGRESS}));
    EXPECT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()));
}

// Destroyed before the end: nothing more is booked or sent, the nodes stay in the parent, and
// the tree goes on (a later child divides what is still open, as with the hand-built tree).
TEST(ProgressCounter, DestroyedBeforeTheEndBooksNothingMore) {
    HandBuilt counted;
    HandBuilt hand;
    auto counter = std::make_unique<ProgressCounter>(counted.root, 100, 1, 10);
    hand.build(1, 10);
    counter->advance(35);
    hand.bookUpTo(3);

    EventLog log(*counted.root);
    counter.reset();
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()));
    EXPECT_EQ(counted.root->subOperations.size(), 2U);

    counted.root->createSubOperation(1, 1)->progress();
    hand.root->createSubOperation(1, 1)->progress();
    EXPECT_EQ(bits(counted.root->getProgress()), bits(hand.root->getProgress()));
}

TEST(ProgressCounter, NullParentIsRejected) {
    EXPECT_THROW(ProgressCounter(nullptr, 10), std::invalid_argument);
}

// A listener that throws: the exception reaches the caller, and the step is booked (a START
// listener's throw left it unbooked) or passed over (a PROGRESS listener's throw came after it
// had booked) by the next call, with one PROGRESS event per step in all.
TEST(ProgressCounter, ThrowingListenerLeavesTheStepToTheNextCall) {
    for (auto const throwOn : {START, PROGRESS}) {
        auto const root = OperationStatus::create(1, false);
        EventLog log(*root);  // first, so that it hears the event whose listener throws
        bool armed = true;
        root->onUpdate([&](alm::OperationProgress const& event) {
            if (event.type == throwOn && armed) {
                armed = false;
                throw std::runtime_error("listener");
            }
        });
        ProgressCounter counter(root, 4, 1, 4);
        EXPECT_THROW(counter.advance(2), std::runtime_error);
        counter.advance(0);
        EXPECT_EQ(counter.done(), 2U);
        EXPECT_DOUBLE_EQ(root->getProgress(), 0.25);
        counter.advance(2);
        EXPECT_DOUBLE_EQ(root->getProgress(), 0.5);
        EXPECT_EQ(progressEventsIn(log), 4);
    }
}

// A PROGRESS listener that advances the counter it hears (on the same thread) does not wait for
// itself: the booking under way books the steps it adds before returning.
TEST(ProgressCounter, ListenerAdvancingTheSameCounterIsBookedByTheOuterCall) {
    auto const root = OperationStatus::create(1, false);
    std::unique_ptr<ProgressCounter> counter;
    int heard = 0;
    root->onUpdate([&](alm::OperationProgress const& event) {
        if (event.type == PROGRESS && ++heard == 1) {
            counter->advance(2);
        }
    });
    counter = std::make_unique<ProgressCounter>(root, 10, 1, 10);
    counter->advance(1);
    EXPECT_EQ(counter->done(), 3U);
    EXPECT_EQ(heard, 3);
    EXPECT_DOUBLE_EQ(root->getProgress(), 0.5 * 3 / 10);
}

}  // namespace
