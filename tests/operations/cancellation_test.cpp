/*
 * Checks the two ways code can notice that an operation tree was cancelled: polling with
 * throwIfCanceled, which throws, and holding a std::stop_token from stopTokenOf, which can also
 * run callbacks and wake waits. A cancel on the main operation has to reach both, also when they
 * are asked through a child. Tokens taken from one tree compare equal, and a single listener on
 * the tree's progressSignal links them to the cancel. The later tests cover that listener's
 * lifetime, a listener that throws, a null operation and cancels racing with token creation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "alm/Cancellation.hpp"
#include "alm/OperationStatus.hpp"

namespace {

using namespace std::chrono_literals;
using alm::OperationStatus;

TEST(ThrowIfCanceled, ThrowsTheLibrarysCanceledExceptionOnceTheTreeIsCancelled) {
    auto const op = OperationStatus::create(1, false);
    auto const child = op->createSubOperation(1, 1);
    EXPECT_NO_THROW(alm::throwIfCanceled(*child));

    op->cancel();
    try {
        // Only the main operation was cancelled; the child is polled to show that the state is
        // seen from below.
        alm::throwIfCanceled(*child);
        ADD_FAILURE() << "nothing thrown";
    } catch (alm::OperationCanceled const& e) {
        EXPECT_STREQ(e.what(), "alm:operations:Canceled");
        EXPECT_EQ(e.messageId().component, "alm:operations");
        EXPECT_EQ(e.messageId().key, "Canceled");
        EXPECT_EQ(e.messageText(), u"The operation was cancelled.");
        // Copies keep the type, so a handler further up still recognises the cancellation.
        EXPECT_THROW(e.rethrow(), alm::OperationCanceled);
    }
    // It is a library error like the others.
    EXPECT_THROW(alm::throwIfCanceled(*op), platform::UserFacingException);
    EXPECT_THROW(alm::throwIfCanceled(*op), std::exception);
}

TEST(StopTokenOf, IsStoppedByTheTreesCancel) {
    auto const op = OperationStatus::create(1, false);
    auto const child = op->createSubOperation(1, 1);
    std::stop_token const token = alm::stopTokenOf(child);
    EXPECT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    EXPECT_EQ(alm::stopTokenOf(op), token) << "one stop source per tree";

    int callbacks = 0;
    std::stop_callback const onStop(token, [&] { ++callbacks; });
    op->cancel();
    EXPECT_TRUE(token.stop_requested());
    EXPECT_EQ(callbacks, 1);
    // A stop source can be stopped only once, so a second cancel must leave the count at 1.
    op->cancel();
    EXPECT_EQ(callbacks, 1);
}

TEST(StopTokenOf, IsStoppedAtOnceForATreeCancelledBefore) {
    auto const op = OperationStatus::create(1, false);
    op->cancel();
    // The cancel is already over, so a token that relied on a later cancel event alone would never
    // stop.
    std::stop_token const token = alm::stopTokenOf(op);
    EXPECT_TRUE(token.stop_requested());
    bool ran = false;
    std::stop_callback const onStop(token, [&] { ran = true; });
    EXPECT_TRUE(ran) << "a callback registered on a stopped token runs at once";
}

TEST(StopTokenOf, WakesAWaitOnAnotherThread) {
    auto const op = OperationStatus::create(1, false);
    std::mutex mutex;
    std::condition_variable_any arrived;
    bool dataReady = false;
    std::promise<bool> woke;
    std::atomic<bool> waiting{false};
    // The token is made in the capture, on the main thread, so it exists before the cancel below
    // can run.
    std::thread worker([&, token = alm::stopTokenOf(op)] {
        std::unique_lock lock(mutex);
        // Set under the mutex but before the wait. A cancel that lands in between is not lost,
        // because the wait checks the token before it blocks.
        waiting = true;
        // Returns the predicate's value: false when the wait ended by the stop.
        woke.set_value(arrived.wait(lock, token, [&] { return dataReady; }));
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    std::future<bool> result = woke.get_future();
    std::thread([&] { op->cancel(); }).join();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the wait was not woken";
    EXPECT_FALSE(result.get());
    worker.join();
}

TEST(StopTokenOf, NeitherKeepsTheTreeAliveNorLeavesListenersBehind) {
    auto op = OperationStatus::create(1, false);
    std::weak_ptr<OperationStatus> const watch = op;
    std::size_t const slotsBefore = op->state->progressSignal.num_slots();
    std::stop_token const token = alm::stopTokenOf(op);
    // The second request must reuse the first one's listener: the count rises by 1, not by 2.
    std::stop_token const again = alm::stopTokenOf(op);
    EXPECT_EQ(op->state->progressSignal.num_slots(), slotsBefore + 1) << "one listener per tree";

    op->cancel();
    EXPECT_EQ(op->state->progressSignal.num_slots(), slotsBefore)
        << "the listener goes once it has stopped the token";
    // With the listener gone, a new request still has to report the earlier cancel.
    EXPECT_TRUE(alm::stopTokenOf(op).stop_requested());

    // A tree that goes uncancelled leaves a token that never stops.
    auto other = OperationStatus::create(1, false);
    std::weak_ptr<OperationStatus> const otherWatch = other;
    std::stop_token const otherToken = alm::stopTokenOf(other);
    // These were the last owners, while the tokens are still held; the weak pointers expire only
    // if no token owns its tree.
    op.reset();
    other.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(otherWatch.expired());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_FALSE(otherToken.stop_requested());

    // A later tree gets a source of its own, even if it is built where an old one lived.
    auto const next = OperationStatus::create(1, false);
    EXPECT_FALSE(alm::stopTokenOf(next).stop_requested());
    // otherToken still holds its stop state, so the new state cannot share its address and compare
    // equal by accident.
    EXPECT_NE(alm::stopTokenOf(next), otherToken);
}

TEST(StopTokenOf, AListenerThatThrowsOnCancelDoesNotKeepTheStopFromBeingRequested) {
    auto const op = OperationStatus::create(1, false);
    // Registered before the token is requested, so the throwing listener is older than the one
    // that stops the token.
    op->onUpdate([](alm::OperationProgress const& event) {
        if (event.type == alm::OperationUpdateEventType::CANCELED) {
            throw std::runtime_error("listener failed");
        }
    });
    std::stop_token const token = alm::stopTokenOf(op);
    // The listener's exception reaches the caller of cancel, yet the stop must have been requested
    // by then.
    EXPECT_THROW(op->cancel(), std::runtime_error);
    EXPECT_TRUE(token.stop_requested());
}

TEST(StopTokenOf, WithoutAnOperationNeverStops) {
    // No stop state stands behind this token, so waits and callbacks that use it can never be
    // triggered.
    std::stop_token const token = alm::stopTokenOf(nullptr);
    EXPECT_FALSE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
}

// Under ThreadSanitizer: cancels racing with the making of tokens, on many trees. Once both
// sides are done, every token of a cancelled tree must have been stopped.
TEST(StopTokenStress, CancelsRaceWithTokenCreation) {
    constexpr int ROUNDS = 200;
    constexpr int MAKERS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        auto const op = OperationStatus::create(1, false);
        auto const child = op->createSubOperation(1, 1);
        std::atomic<int> ready{0};
        // Sized up front: each maker writes only its own element, and the elements are read after
        // the joins, so no lock is needed.
        std::vector<std::stop_token> tokens(MAKERS);
        std::atomic<int> stopCallbacks{0};
        std::vector<std::thread> threads;
        for (int m = 0; m < MAKERS; ++m) {
            threads.emplace_back([&, m] {
                ++ready;
                // Start gate: three makers and one canceller bring ready to 4, and the loop spins
                // while it is 3 or less, so all are released together.
                while (ready.load() <= MAKERS) {
                    std::this_thread::yield();
                }
                // Makers 0 and 2 ask through the main operation and maker 1 through the child; all
                // three must get the same source.
                tokens[m] = alm::stopTokenOf(m % 2 == 0 ? op : child);
            });
        }
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() <= MAKERS) {
                std::this_thread::yield();
            }
            op->cancel();
        });
        for (auto& thread : threads) {
            thread.join();
        }
        for (auto const& token : tokens) {
            ASSERT_TRUE(token.stop_requested()) << "round " << round;
            EXPECT_EQ(token, tokens[0]);
            // The token is already stopped, so the callback runs inside this constructor, on this
            // thread, giving one count per token.
            std::stop_callback const late(token, [&] { ++stopCallbacks; });
        }
        EXPECT_EQ(stopCallbacks.load(), MAKERS);
    }
}

}  // namespace
