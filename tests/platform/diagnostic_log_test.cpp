/*
 * Drives log channels against the Boost.Log core of the process and reads back what reaches a
 * sink. A channel holds a name, and its severity mask is looked up by that name with a shared
 * default behind it. Whether a record opens is up to the core, through its on/off switch and its
 * filter. A record is opened, written to and then pushed.
 */
#include "alm/platform/DiagnosticLog.hpp"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include "support/CollectingSink.hpp"

namespace {

using platform::DiagnosticLogChannel;

class DiagnosticLogTest : public ::testing::Test {
  protected:
    // Masks, filter and logging switch are process-wide and would otherwise leak into the next
    // test.
    void TearDown() override {
        DiagnosticLogChannel::resetEnabledSeverities("diag.a");
        DiagnosticLogChannel::setDefaultEnabledSeverities(DiagnosticLogChannel::ALL_SEVERITIES);
        boost::log::core::get()->set_logging_enabled(true);
        boost::log::core::get()->reset_filter();
    }
    alm::test::CollectingSink sink;
};

TEST_F(DiagnosticLogTest, MasksPerChannelNameOverADefault) {
    DiagnosticLogChannel const a("diag.a");
    DiagnosticLogChannel const b("diag.b");
    EXPECT_EQ(DiagnosticLogChannel::defaultEnabledSeverities(), 0xffffffffU);
    EXPECT_EQ(a.enabledSeverities(), 0xffffffffU);

    DiagnosticLogChannel::setEnabledSeverities("diag.a", 0x800);  // channels made before too
    DiagnosticLogChannel const laterA("diag.a");
    EXPECT_EQ(a.enabledSeverities(), 0x800U);
    EXPECT_EQ(laterA.enabledSeverities(), 0x800U);
    EXPECT_EQ(b.enabledSeverities(), 0xffffffffU);

    // Only diag.b follows the new default, since diag.a has a mask of its own; the reset below
    // makes diag.a fall back to the default now in force, 0x4.
    DiagnosticLogChannel::setDefaultEnabledSeverities(0x4);
    EXPECT_EQ(a.enabledSeverities(), 0x800U);
    EXPECT_EQ(b.enabledSeverities(), 0x4U);
    DiagnosticLogChannel::resetEnabledSeverities("diag.a");
    EXPECT_EQ(a.enabledSeverities(), 0x4U);
}

TEST_F(DiagnosticLogTest, RecordsCarrySeverityAndChannelToTheHostsSink) {
    DiagnosticLogChannel channel("diag.a");
    EXPECT_EQ(channel.name(), "diag.a");
    boost::log::record record = channel.openRecord(0x200);
    // A refused record is empty and must not be written to, so the test stops here in that case.
    ASSERT_TRUE(record);
    boost::log::record_ostream(record) << "disk full";
    channel.pushRecord(std::move(record));
    channel.pushRecord(boost::log::record());  // an empty record is ignored

    std::vector<alm::test::SeenRecord> const seen = sink.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].severity, 0x200U);
    EXPECT_EQ(seen[0].channel, "diag.a");
    EXPECT_EQ(seen[0].message, "disk full");
}

TEST_F(DiagnosticLogTest, TheCoreDecidesWhatIsOpened) {
    DiagnosticLogChannel a("diag.a");
    DiagnosticLogChannel b("diag.b");
    EXPECT_TRUE(DiagnosticLogChannel::loggingEnabled());
    boost::log::core::get()->set_logging_enabled(false);
    EXPECT_FALSE(DiagnosticLogChannel::loggingEnabled());
    EXPECT_FALSE(a.openRecord(0x8));
    boost::log::core::get()->set_logging_enabled(true);

    namespace expr = boost::log::expressions;
    // Both conditions must hold: diag.a at 0x800 fails on the name, diag.b at 0x8 on the severity,
    // and diag.b at 0x800 passes.
    boost::log::core::get()->set_filter(expr::attr<std::string>("Channel") == "diag.b" &&
                                        expr::attr<std::uint32_t>("Severity") >= 0x100U);
    EXPECT_FALSE(a.openRecord(0x800));
    EXPECT_FALSE(b.openRecord(0x8));
    EXPECT_TRUE(b.openRecord(0x800));
}

}  // namespace
