/*
 * Checks how a connector turns user messages and operation progress into JSON events, and which
 * messages also leave a usage-data record. A test sends a message to the connector, or drives an
 * operation bound to it, then compares what EventRecorder and DiagnosticsRecorder collected.
 * Operations reach the connector through bindOperationStatusEventsToService, called directly or
 * with createOperationForService doing the setup. The operation manager and the usage-data
 * subscription are reached without a connector and can outlast a test, so counts are taken
 * relative to a starting value and subscriptions are scoped.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "ServiceTestSupport.hpp"
#include "alm/OperationManager.hpp"
#include "alm/platform/UsageData.hpp"

namespace {

using alm::json;
using alm::UserMessage;
using alm::test::EventRecorder;
using alm::test::TestConnector;

// Collects the usage-data records sent while it lives.
class DiagnosticsRecorder {
  public:
    // The subscription captures this, so the recorder has to stay where it was built; its mutex
    // member already rules out copying and moving.
    DiagnosticsRecorder()
        : m_connection(
              platform::subscribeUsageData([this](platform::UsageRecordIdentity const& identity,
                                                  platform::UsageData const& data) {
                  std::lock_guard lock(m_mutex);
                  m_records.push_back({identity, data});
              })) {}

    struct Record {
        platform::UsageRecordIdentity identity;
        platform::UsageData data;
    };
    // Returns a copy made under the lock, so a caller can inspect it while further records arrive.
    std::vector<Record> records() const {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
    // Declared last on purpose of order: the subscription starts once the mutex and the vector
    // exist, and it is disconnected before they are destroyed.
    boost::signals2::scoped_connection m_connection;
};

// The identifier as the payload must write it: the 16 bytes in storage order as lower-case
// hexadecimal digits, grouped 8-4-4-4-12.
std::string expectedIdText(boost::uuids::uuid const& id) {
    std::string text;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Two digits and the terminating null; the %02x below keeps a leading zero, so byte 10
        // gives "0a".
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(id.data[i]));
        text += digits;
        // Dashes follow bytes 3, 5, 7 and 9, which splits the 16 bytes into 4, 2, 2, 2 and 6, that
        // is 8-4-4-4-12 digits.
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text += '-';
        }
    }
    return text;
}

TEST(NotificationForwarding, EveryTypeBecomesANotifyUserEventAndOnlyProblemsAreRecorded) {
    struct Case {
        UserMessage::MessageType type;
        char const* payload;
        bool recorded;
    };
    std::vector<Case> const cases{
        {UserMessage::INFO,
         R"({"message":"Text \u00fcber","timestamp":1234,"title":"Titel \u00e4","type":0})", false},
        {UserMessage::WARN,
         R"({"message":"Text \u00fcber","timestamp":1234,"title":"Titel \u00e4","type":1})", true},
        {UserMessage::ERROR,
         R"({"message":"Text \u00fcber","timestamp":1234,"title":"Titel \u00e4","type":2})", true},
        {UserMessage::STATUS,
         R"({"message":"Text \u00fcber","timestamp":1234,"title":"Titel \u00e4","type":3})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        // Connector and recorders are new for each case, so the counts below belong to a single
        // message.
        TestConnector connector;
        EventRecorder events(connector);
        DiagnosticsRecorder diagnostics;
        connector.notifyUser(UserMessage(c.type, u"Titel \u00E4", u"Text \u00FCber", 1234));

        auto const seen = events.events();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].name, "notifyUser");
        EXPECT_EQ(seen[0].channel, "test-channel");
        EXPECT_EQ(seen[0].payload, json::parse(c.payload));
        // The comparison above would accept 1.0 for 1, so the integer kind is checked separately.
        EXPECT_TRUE(seen[0].payload["type"].is_number_integer());
        EXPECT_TRUE(seen[0].payload["timestamp"].is_number_integer());

        auto const records = diagnostics.records();
        ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(records[0].identity.event, "VV_DASHBOARD_DIAGNOSTICS");
            using Value = platform::UsageData::Value;
            // Compared as a vector, so the order of the entries matters too. The title is recorded
            // as errorId, while the message text does not appear in the record.
            std::vector<platform::UsageData::Entry> const expected{
                {"operationId", Value(std::u16string(u"notifyUser"))},
                {"errorId", Value(std::u16string(u"Titel \u00E4"))},
                {"parameters", Value(std::vector<std::u16string>())},
                {"licenseState", Value(std::int64_t{3})},
            };
            EXPECT_EQ(records[0].data.entries(), expected);
        }
    }
}

TEST(NotificationForwarding, AnUnsetTimestampBecomesTheCurrentTime) {
    TestConnector connector;
    EventRecorder events(connector);
    // The clock is read on both sides of the call, so the stamped time can be bounded without
    // knowing it exactly.
    long const before = UserMessage::getTimestamp();
    connector.notifyUser(UserMessage(UserMessage::INFO, u"t", u"m", 0));
    long const after = UserMessage::getTimestamp();
    connector.notifyUser(UserMessage(UserMessage::INFO, u"t", u"m", -5));

    auto const seen = events.events();
    ASSERT_EQ(seen.size(), 2u);
    long const stamped = seen[0].payload["timestamp"].get<long>();
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_EQ(seen[1].payload["timestamp"], -5) << "only 0 means unset";
}

TEST(NotificationForwarding, AFailingDiagnosticsRecordPreventsTheEvent) {
    TestConnector connector;
    EventRecorder events(connector);
    // An exception from a signals2 slot passes through to the sender. The scoped connection
    // removes this throwing subscriber at the end of the test, so that later tests can send
    // records again.
    boost::signals2::scoped_connection const failing = platform::subscribeUsageData(
        [](auto const&, auto const&) { throw std::runtime_error("usage data down"); });
    EXPECT_THROW(connector.notifyUser(UserMessage(UserMessage::ERROR, u"t", u"m", 1)),
                 std::runtime_error);
    // No event was seen although the connector works, which shows that the record is sent before
    // the event is emitted.
    EXPECT_TRUE(events.events().empty());
    // Information is not recorded, so it still gets through.
    connector.notifyUser(UserMessage(UserMessage::INFO, u"t", u"m", 1));
    EXPECT_EQ(events.events().size(), 1u);
}

TEST(NotificationForwarding, TextThatIsNotValidUtf16GivesAPayloadThatSerializes) {
    TestConnector connector;
    EventRecorder events(connector);
    std::u16string const lone{u'a', char16_t(0xD800), u'b'};
    connector.notifyUser(UserMessage(UserMessage::INFO, std::u16string(lone), u"\U0001F600", 1));
    auto const seen = events.events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload["title"], "a\uFFFDb");
    EXPECT_EQ(seen[0].payload["message"], "\U0001F600") << "a valid pair is kept";
    // dump() throws on invalid UTF-8 by default, so the replacement must have happened before the
    // payload was built.
    EXPECT_NO_THROW((void)seen[0].payload.dump());
}

class OperationForwarding : public ::testing::Test {
  protected:
    // Shared ownership is needed because binding an operation takes a shared_ptr; one test also
    // drops this pointer to destroy the connector.
    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    EventRecorder events{*connector};
};

TEST_F(OperationForwarding, ProgressOfAServiceOperationBecomesOperationUpdateEvents) {
    auto const manager = alm::OperationManager::get();
    // The manager may hold operations from elsewhere, so only the difference to this number is
    // meaningful.
    unsigned long const registeredBefore = manager->getNumOperations();
    auto const op = alm::createOperationForService(connector, 1, true);
    EXPECT_EQ(manager->getNumOperations(), registeredBefore + 1);
    {
        // The map is read under the manager's own mutex, and the block releases it before the
        // operation is used further.
        std::lock_guard lock(manager->mutex);
        EXPECT_EQ(manager->operations.count(op->getMainId()), 1u);
    }
    EXPECT_TRUE(op->getIsBackgroundMainThreadOperation());

    auto const part = op->createSubOperation(1, 1);
    part->progress();
    op->updateMessage(u"Schritt \u00FC");
    op->end();

    std::string const id = expectedIdText(op->getMainId());
    auto const seen = events.named("OperationUpdate");
    std::vector<json> payloads;
    for (auto const& event : seen) {
        EXPECT_EQ(event.channel, "test-channel");
        payloads.push_back(event.payload);
    }
    // The first progress step emits START ahead of its own PROGRESS. The sub-operation's single
    // step brings the whole to 0.5, and end() leaves it there instead of raising it to 1. The
    // message text belongs to its one update: the END event is empty again.
    std::vector<json> const expected{
        {{"id", id}, {"type", "START"}, {"progress", 0.0}, {"message", ""}},
        {{"id", id}, {"type", "PROGRESS"}, {"progress", 0.5}, {"message", ""}},
        {{"id", id}, {"type", "PROGRESS"}, {"progress", 0.5}, {"message", "Schritt \u00FC"}},
        {{"id", id}, {"type", "END"}, {"progress", 0.5}, {"message", ""}},
    };
    EXPECT_EQ(payloads, expected);
    ASSERT_FALSE(payloads.empty());
    EXPECT_TRUE(payloads[0]["progress"].is_number_float());
    // json objects keep their keys sorted, so the exact text is predictable, and a floating-point
    // zero is written as 0.0.
    EXPECT_EQ(payloads[0].dump(),
              R"({"id":")" + id + R"(","message":"","progress":0.0,"type":"START"})");
}

TEST_F(OperationForwarding, AnUnknownEventTypeGivesAnEmptyTypeText) {
    auto const op = alm::OperationStatus::create(1, false);
    connector->bindOperationStatusEventsToService(connector, op);
    // Emits directly on the state with a value outside the named types. This bypasses progress(),
    // so no START comes first and exactly one event is expected.
    op->state->emitProgress(static_cast<alm::OperationUpdateEventType>(7), u"");
    auto const seen = events.named("OperationUpdate");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload["type"], "");
}

TEST_F(OperationForwarding, NotificationsOfTheOperationReachTheConnector) {
    auto const op = alm::createOperationForService(connector, 1, false);
    auto const sub = op->createSubOperation(1, 1);
    DiagnosticsRecorder diagnostics;
    int providerHeard = 0;
    boost::signals2::scoped_connection const provider =
        connector->onUserNotification([&](UserMessage const&) { ++providerHeard; });

    // Sent on the sub-operation while the connector is bound to its parent, so the message has to
    // travel up before it is forwarded.
    sub->notifyUser(UserMessage(UserMessage::WARN, u"Low disk", u"Only 1 MB left", 99));
    auto const seen = events.named("notifyUser");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload,
              json::parse(R"({"message":"Only 1 MB left","timestamp":99,"title":"Low disk",)"
                          R"("type":1})"));
    EXPECT_EQ(providerHeard, 1) << "published through the connector's own provider";
    ASSERT_EQ(diagnostics.records().size(), 1u);
    // records() returns a temporary that lives until the end of this statement, long enough for
    // the entry found in it to be compared.
    EXPECT_EQ(std::get<std::u16string>(*diagnostics.records()[0].data.find("errorId")),
              u"Low disk");
    EXPECT_TRUE(events.named("OperationUpdate").empty()) << "a notification does not start";
}

// Binding does not replace or detect an earlier binding. Both forward each event before the next
// one is emitted, so duplicates appear side by side.
TEST_F(OperationForwarding, BindingTwiceForwardsEverythingTwice) {
    auto const op = alm::OperationStatus::create(1, false);
    connector->bindOperationStatusEventsToService(connector, op);
    connector->bindOperationStatusEventsToService(connector, op);
    op->progress();
    op->notifyUser(UserMessage(UserMessage::INFO, u"t", u"m", 1));

    std::vector<std::string> names;
    for (auto const& event : events.events()) {
        // Notifications have a numeric type and updates a textual one; dump() renders both, with
        // quotes around the text.
        names.push_back(event.name + " " + event.payload.value("type", json()).dump());
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         R"(OperationUpdate "START")", R"(OperationUpdate "START")",
                         R"(OperationUpdate "PROGRESS")", R"(OperationUpdate "PROGRESS")",
                         "notifyUser 0", "notifyUser 0"}));
}

TEST_F(OperationForwarding, ADestroyedConnectorReceivesNothing) {
    auto const op = alm::createOperationForService(connector, 1, false);
    std::weak_ptr<TestConnector> const watch = connector;
    int heard = 0;
    // The counter lives in the test, not in the connector, so it can still be read after the
    // connector is gone.
    auto const listener = connector->onAny([&](auto const&, auto const&, json&) { ++heard; });
    op->start();
    EXPECT_EQ(heard, 1);

    // Must release the last owner, which the expired weak pointer confirms; otherwise the calls
    // below would not exercise a bound operation without its connector.
    connector.reset();
    ASSERT_TRUE(watch.expired()) << "the operation does not keep the connector alive";
    EXPECT_NO_THROW(op->progress());
    EXPECT_NO_THROW(op->notifyUser(UserMessage(UserMessage::ERROR, u"t", u"m", 1)));
    EXPECT_NO_THROW(op->end());
    EXPECT_EQ(heard, 1);
}

TEST(OperationForwardingWithoutConnector, TheOperationIsStillCreatedAndRegistered) {
    auto const manager = alm::OperationManager::get();
    unsigned long const registeredBefore = manager->getNumOperations();
    auto op = alm::createOperationForService(nullptr, 2, false);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(manager->getNumOperations(), registeredBefore + 1);
    EXPECT_NO_THROW(op->progress());
    EXPECT_NO_THROW(op->notifyUser(UserMessage(UserMessage::INFO, u"t", u"m", 1)));
    // Dropping this pointer brings the count back, so being registered does not keep an operation
    // alive.
    op.reset();
    EXPECT_EQ(manager->getNumOperations(), registeredBefore);
}

// A missing operation is rejected, unlike a missing connector, which createOperationForService
// accepts.
TEST(OperationForwardingWithoutConnector, BindingNoOperationIsAnError) {
    auto const connector = std::make_shared<TestConnector>();
    EXPECT_THROW(connector->bindOperationStatusEventsToService(connector, nullptr),
                 std::invalid_argument);
}

}  // namespace
