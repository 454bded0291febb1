// Progress forwarding with a least interval between bookings: which events go at once, which
// are dropped, when the interval lets a booking through, and threads booking in one tree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.hpp"
#include "alm/OperationManager.hpp"

namespace {

using namespace std::chrono_literals;
using alm::ForwardingOptions;
using alm::json;
using alm::OperationStatus;
using alm::test::EventRecorder;
using alm::test::TestConnector;

ForwardingOptions every(std::chrono::milliseconds interval) {
    ForwardingOptions options;
    options.minProgressInterval = interval;
    return options;
}

// "TYPE" or "TYPE message" of every event as the service side saw it.
std::vector<std::string> seen(EventRecorder const& recorder) {
    std::vector<std::string> out;
    for (auto const& event : recorder.events()) {
        if (event.name == "OperationUpdate") {
            std::string const message = event.payload.at("message");
            out.push_back(event.payload.at("type").get<std::string>() +
                          (message.empty() ? "" : " " + message));
        } else {
            out.push_back(event.name + " " + event.payload.at("message").get<std::string>());
        }
    }
    return out;
}

TEST(ThrottledForwarding, TextsAndLifeEventsGoAtOnceBookingsAndRepeatsAreDropped) {
    auto const connector = std::make_shared<TestConnector>();
    EventRecorder recorder(*connector);
    // An hour: nothing that is only allowed after the interval gets through in this test.
    auto const op = alm::createOperationForService(connector, 1, false, every(1h));
    auto const leaves = op->createSubOperations(4, 1, 1);

    op->start();                    // START
    leaves[0]->progress();          // dropped
    op->updateMessage(u"reading");  // a new text
    op->updateMessage(u"reading");  // the same text: dropped
    leaves[1]->progress();          // dropped
    op->updateMessage(u"writing");  // a new text
    op->updateMessage(u"reading");  // differs from the last text forwarded
    op->updateMessage(u"");         // the empty text is no status text: dropped
    op->notifyUser(alm::UserMessage(alm::UserMessage::INFO, u"t", u"note", 1));  // never dropped
    leaves[2]->progress();                                                       // dropped
    op->cancel();                                                                // CANCELED
    leaves[3]->progress();                                                       // dropped
    op->end();  // END, with the final total

    EXPECT_EQ(seen(recorder),
              (std::vector<std::string>{"START", "PROGRESS reading", "PROGRESS writing",
                                        "PROGRESS reading", "notifyUser note", "CANCELED", "END"}));
    auto const updates = recorder.named("OperationUpdate");
    EXPECT_EQ(updates.back().payload.at("progress"), 0.8);
    EXPECT_EQ(updates[1].payload.at("progress"), 0.2);
}

TEST(ThrottledForwarding, ABookingGoesOnceTheIntervalHasPassedSinceAnyForwardedEvent) {
    auto const connector = std::make_shared<TestConnector>();
    EventRecorder recorder(*connector);
    auto const op = alm::createOperationForService(connector, 1, false, every(200ms));
    auto const leaves = op->createSubOperations(5, 1, 1);
    op->start();
    std::this_thread::sleep_for(250ms);
    leaves[0]->progress();  // 250 ms after START
    leaves[1]->progress();  // just after the booking before: dropped
    std::this_thread::sleep_for(250ms);
    op->updateMessage(u"step");  // a new text, forwarded anyway
    std::this_thread::sleep_for(250ms);
    op->updateMessage(u"step");  // a repeated text goes once the interval has passed
    std::this_thread::sleep_for(250ms);
    leaves[2]->progress();
    EXPECT_EQ(seen(recorder), (std::vector<std::string>{"START", "PROGRESS", "PROGRESS step",
                                                        "PROGRESS step", "PROGRESS"}));
    auto const updates = recorder.named("OperationUpdate");
    EXPECT_EQ(updates[1].payload.at("progress"), 1.0 / 6.0);
    EXPECT_EQ(updates[4].payload.at("progress"), 1.0 / 6.0 * 3.0);
}

TEST(ThrottledForwarding, EveryForwardedEventRestartsTheInterval) {
    // A new text half-way through the interval after START holds back the booking that would
    // otherwise have been due. The sleeps leave 400 ms for a slow machine on either side.
    auto const connector = std::make_shared<TestConnector>();
    EventRecorder recorder(*connector);
    auto const op = alm::createOperationForService(connector, 1, false, every(1000ms));
    auto const leaf = op->createSubOperation(1, 1);
    op->start();
    std::this_thread::sleep_for(600ms);
    op->updateMessage(u"half-way");
    std::this_thread::sleep_for(600ms);
    leaf->progress();  // 1.2 s after START, 0.6 s after the text
    EXPECT_EQ(seen(recorder), (std::vector<std::string>{"START", "PROGRESS half-way"}));
}

TEST(ThrottledForwarding, NoIntervalForwardsEverythingAsThePlainBindingDoes) {
    for (auto const interval : {0ms, -5ms}) {
        SCOPED_TRACE(interval.count());
        auto const connector = std::make_shared<TestConnector>();
        EventRecorder recorder(*connector);
        // One binding without options and one with: every event arrives twice, the same.
        auto const op = alm::createOperationForService(connector, 1, false, every(interval));
        connector->bindOperationStatusEventsToService(connector, op);
        auto const leaves = op->createSubOperations(3, 1, 1);
        for (auto const& leaf : leaves) {
            leaf->progress();
            op->updateMessage(u"same");
        }
        op->notifyUser(alm::UserMessage(alm::UserMessage::INFO, u"t", u"note", 1));
        op->end();
        auto const events = recorder.events();
        ASSERT_EQ(events.size(), 2U * (1 + 3 + 3 + 1) + 2U);
        std::size_t pairs = 0;
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            if (events[i].name == "OperationUpdate") {
                EXPECT_EQ(events[i].payload, events[i + 1].payload) << i;
                ++pairs;
                ++i;
            }
        }
        EXPECT_EQ(pairs, 8U);
    }
}

TEST(ThrottledForwarding, BindingWithOptionsNeedsAnOperationAndLivesWithoutTheConnector) {
    auto const connector = std::make_shared<TestConnector>();
    EXPECT_THROW(connector->bindOperationStatusEventsToService(connector, nullptr, every(1h)),
                 std::invalid_argument);
    EXPECT_THROW(connector->bindOperationStatusEventsToService(connector, nullptr, every(0ms)),
                 std::invalid_argument);

    auto const manager = alm::OperationManager::get();
    unsigned long const registeredBefore = manager->getNumOperations();
    auto const op = alm::createOperationForService(nullptr, 1, false, every(1h));
    EXPECT_EQ(manager->getNumOperations(), registeredBefore + 1);
    op->updateMessage(u"nobody hears this");
    EXPECT_EQ(op->progress(), 1.0);

    // An interval too long for the clock is as good as forever.
    auto const forever = alm::createOperationForService(connector, 1, false,
                                                        every(std::chrono::milliseconds::max()));
    EventRecorder recorder(*connector);
    auto const leaf = forever->createSubOperation(1, 1);
    forever->start();
    leaf->progress();
    EXPECT_EQ(seen(recorder), (std::vector<std::string>{"START"}));
}

TEST(ThrottledForwarding, ThreadsBookingInOneTreeLoseNoTextAndNoLifeEvent) {
    constexpr int THREADS = 4;
    constexpr int LEAVES = 500;
    auto const connector = std::make_shared<TestConnector>();
    std::atomic<int> starts{0}, ends{0}, texts{0}, bookings{0};
    boost::signals2::scoped_connection const listener =
        connector->onAny([&](auto const& name, auto const&, json& payload) {
            if (name != u"OperationUpdate") {
                return;
            }
            std::string const type = payload.at("type");
            if (type == "START") {
                ++starts;
            } else if (type == "END") {
                ++ends;
            } else if (payload.at("message") != "") {
                ++texts;
            } else {
                ++bookings;
            }
        });
    auto const op = alm::createOperationForService(connector, 1, false, every(1ms));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        auto const leaves = op->createSubOperations(LEAVES, 1, 1);
        threads.emplace_back([op, leaves, t] {
            for (int i = 0; i < LEAVES; ++i) {
                leaves[i]->progress();
                if (i % 50 == 0) {
                    // Texts of one thread differ from each other; the last text forwarded may
                    // be another thread's, which makes no difference for a new one.
                    op->updateMessage(u"thread " + std::u16string(1, u'a' + t) + u" at " +
                                      std::u16string(1, u'A' + i / 50));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    op->progress();
    op->end();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(texts, THREADS * (LEAVES / 50));
    EXPECT_LT(bookings, THREADS * LEAVES);
    EXPECT_NEAR(op->getProgress(), 1.0, 1e-9);
}

}  // namespace
