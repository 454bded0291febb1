/*
 * Checks how usage records are built, written to a file and handed to subscribers. A record starts
 * as ordered key-value data; logUsageData joins it with an identity and options, appends one JSON
 * line to the configured file and calls the connected subscribers. The file setting is shared by
 * the whole process, so the tests that set it use a fixture that clears it again. Subscribers
 * capture test locals by reference, so the tests disconnect them before those locals go out of
 * scope.
 */
#include "alm/platform/UsageData.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.hpp"

namespace {

// A file that does not exist gives a stream that fails at once, so the result is an empty vector,
// the same as for an empty file.
std::vector<std::string> readLines(std::filesystem::path const& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Four entries covering text, a list of texts and an integer. Tests rely on the order as well as
// the values: "errorId" is at index 1, and the expected JSON lists the keys in this sequence.
platform::UsageData sampleData() {
    platform::UsageData data;
    data.setKeyValue("operationId", u"notifyUser");
    data.setKeyValue("errorId", u"Disk f\u00FCll");
    data.setKeyValue("parameters", std::vector<std::u16string>{u"a", u"b"});
    data.setKeyValue("licenseState", std::int64_t{3});
    return data;
}

platform::UsageRecordIdentity const identity{"VV", "VV_DASHBOARD", "VV_DASHBOARD_DIAGNOSTICS"};

class UsageDataFile : public ::testing::Test {
  protected:
    // Runs before the member dir is destroyed, so the setting does not go on pointing into a
    // removed folder. The subscriber test also counts on no file being set.
    void TearDown() override { platform::setUsageDataFile(std::nullopt); }
    alm::test::TempDir dir;
};

TEST(UsageData, SettingAKeyAgainReplacesItsValueInPlace) {
    platform::UsageData data = sampleData();
    data.setKeyValue("errorId", std::int64_t{7});
    // Appending instead of replacing would give 5 entries. The new value also has another type,
    // integer instead of text.
    ASSERT_EQ(data.entries().size(), 4u);
    EXPECT_EQ(data.entries()[1].first, "errorId");
    EXPECT_EQ(std::get<std::int64_t>(data.entries()[1].second), 7);
    ASSERT_NE(data.find("parameters"), nullptr);
    EXPECT_EQ(std::get<std::vector<std::u16string>>(*data.find("parameters")),
              (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(data.find("missing"), nullptr);
}

TEST_F(UsageDataFile, AppendsEachRecordAsOneJsonLineInKeyOrder) {
    auto const file = dir.path() / "usage.jsonl";
    platform::setUsageDataFile(file);
    EXPECT_EQ(platform::logUsageData(identity, sampleData(), {}), platform::USAGE_DATA_OK);
    platform::UsageData second;
    // 0xD800 is the first half of a surrogate pair with no second half, so it has no valid UTF-8
    // form.
    second.setKeyValue("broken", std::u16string(1, char16_t(0xD800)));
    EXPECT_EQ(platform::logUsageData(identity, second, {}), platform::USAGE_DATA_OK);

    auto const lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    auto const first = nlohmann::ordered_json::parse(lines[0]);
    // ordered_json keeps the keys as they stand in the line, so comparing the dump also checks
    // their order; plain json would sort them.
    EXPECT_EQ(first["identity"].dump(),
              R"({"product":"VV","feature":"VV_DASHBOARD","event":"VV_DASHBOARD_DIAGNOSTICS",)"
              R"("schemaVersion":1})");
    EXPECT_TRUE(first["time"].is_number_integer());
    EXPECT_EQ(first["data"].dump(-1, ' ', false),
              R"({"operationId":"notifyUser","errorId":"Disk füll","parameters":["a","b"],)"
              R"("licenseState":3})");
    // A lone surrogate is written as U+FFFD rather than losing the record.
    EXPECT_EQ(nlohmann::json::parse(lines[1])["data"]["broken"], "\xEF\xBF\xBD");
}

TEST_F(UsageDataFile, UnwritableFileGivesAFailureStatusAndSubscribersStillHear) {
    // The parent folder is not created, so the file cannot be opened. Setting the path succeeds
    // and the failure shows only when a record is logged.
    platform::setUsageDataFile(dir.path() / "missing-folder" / "usage.jsonl");
    int heard = 0;
    auto const connection =
        platform::subscribeUsageData([&](auto const&, auto const&) { ++heard; });
    EXPECT_EQ(platform::logUsageData(identity, sampleData(), {}),
              platform::USAGE_DATA_WRITE_FAILED);
    EXPECT_EQ(heard, 1);
    connection.disconnect();
}

TEST_F(UsageDataFile, OptionsChooseWhereTheRecordGoes) {
    auto const file = dir.path() / "usage.jsonl";
    platform::setUsageDataFile(file);
    int heard = 0;
    auto const connection =
        platform::subscribeUsageData([&](auto const&, auto const&) { ++heard; });
    platform::UsageDataOptions noFile;
    noFile.appendToFile = false;
    platform::UsageDataOptions noSubscribers;
    noSubscribers.deliverToSubscribers = false;
    // This record goes first, while the file is still untouched, so an empty read proves that
    // nothing was written. The next record then has to add one line and leave heard at 1.
    platform::logUsageData(identity, sampleData(), noFile);
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(readLines(file).empty());
    platform::logUsageData(identity, sampleData(), noSubscribers);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(readLines(file).size(), 1u);
    connection.disconnect();
}

TEST(UsageDataSubscriber, ReceivesEveryRecordUntilDisconnected) {
    std::vector<std::string> events;
    std::vector<std::u16string> operationIds;
    auto const connection = platform::subscribeUsageData(
        [&](platform::UsageRecordIdentity const& id, platform::UsageData const& data) {
            events.push_back(id.product + "/" + id.feature + "/" + id.event);
            operationIds.push_back(std::get<std::u16string>(*data.find("operationId")));
        });
    EXPECT_EQ(platform::logUsageData(identity, sampleData(), {}), platform::USAGE_DATA_OK)
        << "no file set is no failure";
    connection.disconnect();
    platform::logUsageData(identity, sampleData(), {});
    EXPECT_EQ(events, std::vector<std::string>{"VV/VV_DASHBOARD/VV_DASHBOARD_DIAGNOSTICS"});
    EXPECT_EQ(operationIds, std::vector<std::u16string>{u"notifyUser"});
}

TEST_F(UsageDataFile, ConcurrentRecordsNeverInterleave) {
    auto const file = dir.path() / "usage.jsonl";
    platform::setUsageDataFile(file);
    constexpr int threads = 4;
    constexpr int perThread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            for (int i = 0; i < perThread; ++i) {
                platform::logUsageData(identity, sampleData(), {});
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    auto const lines = readLines(file);
    // 4 threads with 50 records each must give 200 lines. A lost record lowers the count, and text
    // mixed from two records makes the parse below throw.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    for (auto const& line : lines) {
        EXPECT_EQ(nlohmann::json::parse(line)["data"]["licenseState"], 3);
    }
}

}  // namespace
