// Concurrency stress tests, bounded in threads and rounds; meant to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "alm/OperationManager.hpp"
#include "alm/OperationStatus.hpp"

namespace {

using alm::OperationManager;
using alm::OperationProgress;
using alm::OperationStatus;
using alm::OperationUpdateEventType;
using alm::UserMessage;

TEST(OperationStress, OneTreeBookedGrownCancelledAndObservedFromManyThreads) {
    constexpr int CREATORS = 2;
    constexpr int LEAVES_PER_CREATOR = 150;
    constexpr int BOOKERS = 4;
    constexpr int MESSAGES = 200;

    // Counters first: listeners that use them live as long as the tree.
    std::atomic<int> starts{0}, cancels{0}, ends{0}, progresses{0}, foreignIds{0};
    std::atomic<int> extraEvents{0}, notifications{0};
    std::atomic<int> cancelWins{0}, endWins{0}, creatorsDone{0};

    auto const main = OperationStatus::create(1, false);
    auto const mainId = main->getMainId();
    main->onUpdate([&](OperationProgress const& e) {
        if (e.id != mainId) {
            ++foreignIds;
        }
        switch (e.type) {
            case OperationUpdateEventType::START:
                ++starts;
                break;
            case OperationUpdateEventType::PROGRESS:
                ++progresses;
                break;
            case OperationUpdateEventType::CANCELED:
                ++cancels;
                break;
            case OperationUpdateEventType::END:
                ++ends;
                break;
            default:
                break;
        }
    });

    // Leaves that will never get children, handed from the creators to the bookers.
    std::mutex queueMutex;
    std::vector<std::shared_ptr<OperationStatus>> queue;
    std::mutex bookedMutex;
    std::vector<std::pair<std::shared_ptr<OperationStatus>, double>> booked;

    std::vector<std::thread> threads;
    for (int t = 0; t < CREATORS; ++t) {
        threads.emplace_back([&, t] {
            // A node of its own that is never booked; leaves go under it or under main.
            auto const group = main->createSubOperation(1, 1);
            for (int i = 0; i < LEAVES_PER_CREATOR; ++i) {
                std::shared_ptr<OperationStatus> leaf;
                if (i % 5 == 4) {
                    leaf = main->createTransientSubOperation(1);
                } else if ((i + t) % 2 == 0) {
                    leaf = main->createSubOperation(1 + i % 3, 1 + i % 2);
                } else {
                    leaf = group->createSubOperation(1 + i % 3, 1);
                }
                std::lock_guard<std::mutex> lock(queueMutex);
                queue.push_back(std::move(leaf));
            }
            ++creatorsDone;
        });
    }
    for (int t = 0; t < BOOKERS; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                std::shared_ptr<OperationStatus> leaf;
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    if (!queue.empty()) {
                        leaf = std::move(queue.back());
                        queue.pop_back();
                    }
                }
                if (!leaf) {
                    if (creatorsDone.load() == CREATORS) {
                        std::lock_guard<std::mutex> lock(queueMutex);
                        if (queue.empty()) {
                            return;
                        }
                    }
                    std::this_thread::yield();
                    continue;
                }
                double const total = leaf->progress();
                EXPECT_GE(leaf->progress(), total);  // booked once; no second PROGRESS
                std::lock_guard<std::mutex> lock(bookedMutex);
                booked.emplace_back(std::move(leaf), total);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < MESSAGES; ++i) {
            main->updateMessage(std::u16string(u"working"));
        }
    });
    threads.emplace_back([&] {
        auto const mine = main->createSubOperation(1, 1);
        for (int i = 0; i < 50; ++i) {
            if ((i % 2 == 0 ? main : mine)->cancel()) {
                ++cancelWins;
            }
            if (i > 25 && mine->end()) {
                ++endWins;
            }
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        auto const mine = main->createSubOperation(1, 1);
        for (int i = 0; i < 100; ++i) {
            auto connection = main->onUpdate([&](OperationProgress const&) { ++extraEvents; });
            mine->onAnyNotification([&](UserMessage const&) { ++notifications; });
            mine->notifyUser(UserMessage(UserMessage::INFO, u"t", u"m", 0));
            if (i % 2 == 0) {
                connection.disconnect();
            }
            if (i == 60 && main->end()) {
                ++endWins;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(cancelWins.load(), 1);
    EXPECT_EQ(endWins.load(), 1);
    EXPECT_EQ(foreignIds.load(), 0);
    int const leaves = CREATORS * LEAVES_PER_CREATOR;
    ASSERT_EQ(booked.size(), static_cast<std::size_t>(leaves));
    EXPECT_EQ(progresses.load(), leaves + MESSAGES);
    // Listener i hears the i-th notification and every later one: 100 + 99 + ... + 1.
    EXPECT_EQ(notifications.load(), 100 * 101 / 2);

    // Bookings were serialized, each adding its leaf's share to the total before it. Sorted by
    // the totals they returned, the bookings form groups of equal totals; late shares can be so
    // small that adding them leaves the total unchanged, so within a group the order of the
    // lock is unknown. Exactly: one booking of each group moved the previous total to the
    // group's, and every other one added nothing.
    std::stable_sort(booked.begin(), booked.end(),
                     [](auto const& a, auto const& b) { return a.second < b.second; });
    double previous = 0.0;
    for (std::size_t first = 0; first < booked.size();) {
        std::size_t last = first;
        while (last < booked.size() && booked[last].second == booked[first].second) {
            ++last;
        }
        double const total = booked[first].second;
        std::size_t movers = 0;
        std::size_t absorbed = 0;
        for (std::size_t i = first; i < last; ++i) {
            EXPECT_TRUE(booked[i].first->completed);
            double const share = booked[i].first->totalShare;
            movers += previous + share == total ? 1 : 0;
            absorbed += total + share == total ? 1 : 0;
        }
        std::size_t const size = last - first;
        EXPECT_TRUE(previous == total ? absorbed == size : movers >= 1 && absorbed >= size - 1)
            << "bookings " << first << " to " << last << " at " << total;
        previous = total;
        first = last;
    }
    EXPECT_EQ(main->getProgress(), previous);
    EXPECT_LE(previous, 1.0 + 1e-12);
}

TEST(OperationStress, RegistryUnderConcurrentCreateCancelAndDrop) {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 300;

    auto const registry = std::make_shared<OperationManager>();
    std::atomic<int> created{0}, destroyed{0}, mismatches{0}, cancelWins{0};

    std::mutex idsMutex;
    std::vector<boost::uuids::uuid> ids;
    // Operations handed to another thread to be released there.
    std::mutex dropMutex;
    std::vector<std::shared_ptr<OperationStatus>> dropBox;

    auto worker = [&](int t) {
        std::vector<std::shared_ptr<OperationStatus>> held;
        for (int i = 0; i < ROUNDS; ++i) {
            auto op = registry->createOperation(1, (i + t) % 3 == 0);
            ++created;
            auto canceledEvents = std::make_shared<std::atomic<int>>(0);
            auto endEvents = std::make_shared<std::atomic<int>>(0);
            op->onUpdate([canceledEvents, endEvents](OperationProgress const& e) {
                if (e.type == OperationUpdateEventType::CANCELED) {
                    ++*canceledEvents;
                } else if (e.type == OperationUpdateEventType::END) {
                    ++*endEvents;
                }
            });
            // At destruction nobody can cancel any more. CANCELED came at most once, and only
            // for a cancelled tree (the sweep may cancel it before this listener is connected);
            // END came exactly once, from the destructor.
            alm::SharedOperationState const* state = op->state.get();
            op->onAboutToDestroy([&, canceledEvents, endEvents, state](boost::uuids::uuid const&) {
                if (canceledEvents->load() > (state->canceled.load() ? 1 : 0) ||
                    endEvents->load() != 1) {
                    ++mismatches;
                }
                ++destroyed;
            });

            boost::uuids::uuid other;
            {
                std::lock_guard<std::mutex> lock(idsMutex);
                ids.push_back(op->getMainId());
                other = ids[(ids.size() * 7 + static_cast<std::size_t>(t)) % ids.size()];
            }
            if (registry->cancelOperation(other)) {
                ++cancelWins;
            }
            if (i % 4 == 0 && registry->cancelOperation(op->getMainId())) {
                ++cancelWins;
            }
            if (i % 25 == 0) {
                registry->cancelBackgroundMainThreadOperations();
            }
            (void)registry->getNumOperations();

            held.push_back(std::move(op));
            if (held.size() > 4) {
                if (i % 2 == 0) {
                    std::lock_guard<std::mutex> lock(dropMutex);
                    dropBox.push_back(std::move(held.front()));
                } else {
                    held.front().reset();
                }
                held.erase(held.begin());
            }
            std::shared_ptr<OperationStatus> toDrop;
            {
                std::lock_guard<std::mutex> lock(dropMutex);
                if (!dropBox.empty()) {
                    toDrop = std::move(dropBox.back());
                    dropBox.pop_back();
                }
            }
            toDrop.reset();  // outside the lock: this may destroy another thread's operation
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(worker, t);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    dropBox.clear();

    EXPECT_EQ(registry->getNumOperations(), 0u);
    EXPECT_EQ(destroyed.load(), created.load());
    EXPECT_EQ(created.load(), THREADS * ROUNDS);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(cancelWins.load(), 0);
}

}  // namespace
