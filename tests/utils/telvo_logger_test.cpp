/*
 * Checks the usage record that logDashboardDiagnostics sends: its identity, its four entries in
 * their order, and the status or exception the caller gets. The fixture subscribes to the usage
 * data before each test and collects what arrives in records, which the tests then compare with
 * the expected entries.
 */
#include "alm/utils/TelvoLogger.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "alm/platform/UsageData.hpp"
#include "support/TempDir.hpp"

namespace {

// Holds copies, so a record can still be examined after the references given to the subscriber
// have ended.
struct Captured {
    platform::UsageRecordIdentity identity;
    platform::UsageData data;
};

class TelvoLogger : public ::testing::Test {
  protected:
    void SetUp() override {
        connection = platform::subscribeUsageData(
            [this](platform::UsageRecordIdentity const& identity, platform::UsageData const& data) {
                records.push_back({identity, data});
            });
    }
    // The subscriber captures this, so it has to be disconnected before the fixture is destroyed.
    // Resetting the file keeps a path set by one test away from the next.
    void TearDown() override {
        connection.disconnect();
        platform::setUsageDataFile(std::nullopt);
    }

    boost::signals2::connection connection;
    std::vector<Captured> records;
};

TEST_F(TelvoLogger, SendsTheDiagnosticsRecordWithItsKeysInOrder) {
    alm::utils::TelvoLogger::logArgs const args{u"notifyUser", u"Disk full", {u"a", u"\u00E9"}, 3};
    EXPECT_EQ(alm::utils::TelvoLogger::logDashboardDiagnostics(args), platform::USAGE_DATA_OK);

    ASSERT_EQ(records.size(), 1u);
    auto const& [identity, data] = records.front();
    EXPECT_EQ(identity.product, "VV");
    EXPECT_EQ(identity.feature, "VV_DASHBOARD");
    EXPECT_EQ(identity.event, "VV_DASHBOARD_DIAGNOSTICS");
    // Compared with a default-constructed identity, so the test need not change when that default
    // does.
    EXPECT_EQ(identity.schemaVersion, platform::UsageRecordIdentity().schemaVersion);

    using Value = platform::UsageData::Value;
    // Vectors compare element by element, so the order of the keys counts as well as their values.
    // The licence state must arrive as a 64-bit integer.
    std::vector<platform::UsageData::Entry> const expected{
        {"operationId", Value(std::u16string(u"notifyUser"))},
        {"errorId", Value(std::u16string(u"Disk full"))},
        {"parameters", Value(std::vector<std::u16string>{u"a", u"\u00E9"})},
        {"licenseState", Value(std::int64_t{3})},
    };
    EXPECT_EQ(data.entries(), expected);
}

TEST_F(TelvoLogger, EmptyInputStillGivesAllFourKeys) {
    // Empty braces give empty strings, an empty list and 0; none of these may make a key
    // disappear.
    alm::utils::TelvoLogger::logDashboardDiagnostics({});
    ASSERT_EQ(records.size(), 1u);
    using Value = platform::UsageData::Value;
    std::vector<platform::UsageData::Entry> const expected{
        {"operationId", Value(std::u16string())},
        {"errorId", Value(std::u16string())},
        {"parameters", Value(std::vector<std::u16string>())},
        {"licenseState", Value(std::int64_t{0})},
    };
    EXPECT_EQ(records.front().data.entries(), expected);
}

TEST_F(TelvoLogger, ReturnsTheServiceStatusAndLetsItsExceptionsThrough) {
    alm::test::TempDir dir;
    // The parent folder does not exist, so the file cannot be written, and the caller must see
    // that as a status.
    platform::setUsageDataFile(dir.path() / "no-such-folder" / "usage.jsonl");
    EXPECT_EQ(alm::utils::TelvoLogger::logDashboardDiagnostics({u"op", u"err", {}, 1}),
              platform::USAGE_DATA_WRITE_FAILED);
    platform::setUsageDataFile(std::nullopt);

    auto const throwing = platform::subscribeUsageData(
        [](auto const&, auto const&) { throw std::runtime_error("service down"); });
    EXPECT_THROW(alm::utils::TelvoLogger::logDashboardDiagnostics({}), std::runtime_error);
    // Disconnected by hand, as TearDown knows just the fixture's own connection.
    throwing.disconnect();
}

}  // namespace
