/*
 * Checks how a log record turns into a line of text, from single write calls on an output up to
 * lines that arrive in a stream or a Boost.Log sink. The first tests drive a bare output by hand:
 * write collects positional and named arguments, and createFormattedString expands the line format
 * with them. The later fixtures send records through a Logger to outputs registered in the
 * fixture's config. An output is handed over either as a unique_ptr, or as a weak_ptr while the
 * test keeps the owning shared_ptr. The recurring concern is that nothing of one record, whether
 * written, dropped or failed, shows up in the next.
 */
#include "alm/utils/TextOutputs.hpp"

#include <gtest/gtest.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "LoggingSupport.hpp"
#include "support/CollectingSink.hpp"

namespace {

using alm::test::LoggingTest;
using alm::utils::FormattedStringOutput;
using alm::utils::FoundationLogOutput;
using alm::utils::LoggerConfig;
using alm::utils::LogLevel;
using alm::utils::LogParameters;
using alm::utils::StreamOutput;

// A formatted output that only collects: begin and end do nothing.
class PlainOutput : public FormattedStringOutput {
  public:
    void begin(LogParameters const& /*params*/) override {}
    void end(LogParameters const& /*params*/) override {}
};

// Writes five header fields as named arguments. The function goes in before the domain although
// the default line shows the domain first: a field is placed by its name, not by the order of the
// writes.
void writeHeader(FormattedStringOutput& output, char const* time, char const* level,
                 char const* line, char const* domain, char const* function) {
    output.write(time, false, LoggerConfig::TIME_ARG_NAME);
    output.write(level, false, LoggerConfig::LEVEL_ARG_NAME);
    output.write(line, false, LoggerConfig::LINE_ARG_NAME);
    output.write(function, false, LoggerConfig::FUNCTION_ARG_NAME);
    output.write(domain, false, LoggerConfig::DOMAIN_ARG_NAME);
}

TEST(FormattedStringOutput, DefaultsAndTheRecordExample) {
    PlainOutput output;
    EXPECT_EQ(output.getLogFormat(), "{Time}|{Level}|{Line}:{Domain}|{Function}|{Message}");
    EXPECT_EQ(output.fieldSeparator, "|");
    EXPECT_EQ(output.nameValueSeparator, ":");
    EXPECT_TRUE(output.writeArgName);

    writeHeader(output, "T", "L", "N", "D", "F");
    output.write("Opened {0}", false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
    output.write("a.txt", true, nullptr);
    // The argument tells whether the record is reset after formatting. With false the arguments
    // stay, so the second call gives the same text and then clears them.
    EXPECT_EQ(output.createFormattedString(false), "T|L|N:D|F|Opened a.txt");
    EXPECT_EQ(output.createFormattedString(true), "T|L|N:D|F|Opened a.txt");

    // After the reset nothing of the record is left.
    output.write("msg", false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
    // With just a message given, the other placeholders expand to nothing while the literal
    // separators of the format stay, which leaves ||:|| in front of msg.
    EXPECT_EQ(output.createFormattedString(true), "||:||msg");
}

TEST(FormattedStringOutput, MessageTemplateIsRecognisedByPointerOnly) {
    PlainOutput output;
    output.setMessageFormat({"{Message}", "{FmtMessage}"});
    // The string has its own storage, so c_str() differs from the address of the constant even
    // where the characters are equal. The value is therefore filed as a plain argument, and
    // {FmtMessage} prints it with its {0} unexpanded.
    std::string const sameText = "FmtMessage";
    output.write("{0} here", false, sameText.c_str());  // an ordinary named argument
    output.write("x", true, nullptr);
    EXPECT_EQ(output.createFormattedString(true), "|{0} here");

    output.write("{0} here", false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
    output.write("x", true, nullptr);
    // The template is held apart from the named arguments until the line is formatted.
    EXPECT_EQ(output.messageTemplate, "{0} here");
    // Now {Message} is the expanded template, "x here", and {FmtMessage} is empty because the
    // template was not stored under that name. That is why the bar has moved to the end.
    EXPECT_EQ(output.createFormattedString(true), "x here|");
    EXPECT_TRUE(output.messageTemplate.empty());
}

TEST(FormattedStringOutput, NamedAndPositionalArguments) {
    struct ArgCase {
        char const* description;
        bool indexed;
        bool writeName;
        char const* separator;
        char const* expected;  // "{0}/{count}"
    };
    // The name is prefixed when the argument is positional as well as named, and then in both
    // places. An argument that is named only leaves {0} empty and shows its bare value, so
    // writeName makes no difference there.
    ArgCase const cases[] = {
        {"both, with name", true, true, ":", "count:42/count:42"},
        {"both, other separator", true, true, "=", "count=42/count=42"},
        {"both, without name", true, false, ":", "42/42"},
        {"named only", false, true, ":", "/42"},
        {"named only, without name", false, false, ":", "/42"},
    };
    for (ArgCase const& c : cases) {
        PlainOutput output;
        output.setMessageFormat({"{Message}"});
        output.setWriteArgName(c.writeName);
        output.setNameValueSeparator(c.separator);
        output.write("{0}/{count}", false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
        // With indexed true this one write serves both {0} and {count}; with false it serves
        // {count} alone.
        output.write("42", c.indexed, "count");
        EXPECT_EQ(output.createFormattedString(true), c.expected) << c.description;
    }
}

TEST(FormattedStringOutput, LineFormatFromFieldsAndSeparator) {
    struct FormatCase {
        std::vector<std::string> fields;
        char const* separator;
        char const* expected;
    };
    // An empty field at the front adds no separator, but one in the middle does: {"", "{Level}"}
    // gives "{Level}", while {"a", "", "b"} gives "a||b". An empty list gives an empty format.
    FormatCase const cases[] = {
        {{"", "{Level}"}, "|", "{Level}"},
        {{"a", "", "b"}, "|", "a||b"},
        {{}, "|", ""},
        {{"{Time}", "{Level}", "{Line}:{Domain}", "{Function}", "{Message}"},
         " ",
         "{Time} {Level} {Line}:{Domain} {Function} {Message}"},
    };
    for (FormatCase const& c : cases) {
        PlainOutput output;
        output.setMessageFormat(c.fields);
        // Set after the fields and still used for joining them, so the two setters may be called
        // in this order.
        output.setFieldSeparator(c.separator);
        EXPECT_EQ(output.getLogFormat(), c.expected);
    }
    // The name-value separator is not part of the line format.
    PlainOutput output;
    // Building the format once leaves it clean, so the check below sees just the effect of
    // setNameValueSeparator.
    output.getLogFormat();
    output.setNameValueSeparator("=");
    EXPECT_FALSE(output.formatDirty);
}

// --- StreamOutput ---------------------------------------------------------------------------

using StreamOutputTest = LoggingTest;

TEST_F(StreamOutputTest, WritesOneLinePerRecordWithoutLeftovers) {
    std::ostringstream stream;
    auto output = std::make_unique<StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    config().addOutput(std::move(output));
    alm::utils::Logger logger("svc");
    // The info record has to stay on the very next line and the error record on the one after it,
    // because both expected line numbers are derived from this value.
    int const firstLine = __LINE__ + 1;
    ALM_LOG_INFO(logger, "net", "Opened {0} for {user}", "a.txt", alm::utils::arg("user", "ann"));
    ALM_LOG_ERROR(logger, "net", "[{0}{user}]");

    std::istringstream lines(stream.str());
    std::string first;
    std::string second;
    std::getline(lines, first);
    std::getline(lines, second);
    // The time differs from run to run, so the comparison starts at the level.
    EXPECT_EQ(alm::test::afterTime(first),
              "INFO|" + std::to_string(firstLine) + ":net|TestBody|Opened a.txt for ann");
    // This record brings no arguments, so both placeholders become empty. A leftover from the
    // first record would show as "[a.txtann]".
    EXPECT_EQ(alm::test::afterTime(second),
              "ERROR|" + std::to_string(firstLine + 1) + ":net|TestBody|[]");
    EXPECT_EQ(stream.str().back(), '\n');
}

TEST_F(StreamOutputTest, MatchesOnlyItsLevels) {
    std::ostringstream stream;
    StreamOutput someLevels(stream, {LogLevel::Debug, LogLevel::Info});
    StreamOutput noLevels(stream, {});
    // The known levels run from 1 to 5, so the loop also tries one value below and one above them.
    // Debug is 1 and Info is 2.
    for (int level = 0; level <= 6; ++level) {
        LogParameters const params{static_cast<LogLevel>(level), "d", "f", 1, "m", nullptr};
        EXPECT_EQ(someLevels.matches(params), level == 1 || level == 2) << level;
        EXPECT_FALSE(noLevels.matches(params)) << level;
    }
}

TEST_F(StreamOutputTest, ReleasesTheLockWhenWritingThrows) {
    // A stream that throws on writing: the lock is released, the next record goes through.
    std::ostringstream stream;
    // A formatted stream write catches what the buffer throws and just sets badbit. With badbit in
    // the exception mask it rethrows, so the output really sees an exception.
    stream.exceptions(std::ios::badbit);
    // The buffer has no put area, so the first character written already ends up in overflow and
    // throws.
    struct Failing : std::streambuf {
        int overflow(int /*c*/) override { throw std::runtime_error("disk full"); }
    } failing;
    // The cast is needed because ostringstream has its own rdbuf() without parameters, which hides
    // the one in the base class that swaps the buffer.
    std::streambuf* original = static_cast<std::ostream&>(stream).rdbuf(&failing);
    auto output = std::make_shared<StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    // The config gets a weak_ptr, so the local shared_ptr must live as long as records are logged.
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(output));
    alm::utils::Logger logger("svc");
    // The exception travels through the logger to the code that logs.
    EXPECT_ANY_THROW(ALM_LOG_INFO(logger, "d", "first {0}", 1));
    static_cast<std::ostream&>(stream).rdbuf(original);
    stream.clear();
    // The second record must stay on the line right after this one.
    int const line = __LINE__ + 1;
    ALM_LOG_INFO(logger, "d", "second {0}", 2);
    // The whole content is compared, so neither a part of the first record nor its argument 1 may
    // appear in front of or inside this line.
    EXPECT_EQ(alm::test::afterTime(stream.str()),
              "INFO|" + std::to_string(line) + ":d|TestBody|second 2\n");
}

// StreamOutput takes records from the record path whole; an output that replaces write gets
// them one write at a time. Both must write the same lines, whatever the record.
class FieldByFieldStream : public StreamOutput {
  public:
    using StreamOutput::StreamOutput;
    // Counts the call and passes the arguments on unchanged, so just the route of the record
    // differs from that of the base class, not its content.
    void write(std::string value, bool indexed, char const* argName) override {
        ++writes;
        StreamOutput::write(std::move(value), indexed, argName);
    }
    int writes = 0;
};

// Sends the same records to a plain StreamOutput and to the derived one and compares the two
// streams. The expected text is not spelled out, so a new record or configuration needs no more
// than an entry in the lists below.
TEST_F(StreamOutputTest, WholeRecordsWriteWhatFieldByFieldWritesGive) {
    struct Configuration {
        char const* description;
        std::vector<std::string> fields;  // empty: the default format
        char const* nameValueSeparator;
        bool writeName;
    };
    Configuration const configurations[] = {
        {"defaults", {}, ":", true},
        {"no names, other separator", {}, "=", false},
        {"fields of every kind",
         {"{Message}", "{FmtMessage}", "{0}{1}", "{Time}", "{user}", "{}", "{{Level}}", "x}"},
         ":",
         true},
        {"the message twice, doubled braces around it, a padded position",
         {"{Message}{Message}", "{{Message}}", "{ 1}", "{user}{Message}"},
         ":",
         true},
        // More texts than the whole-record path gathers on the stack: its general expansion.
        {"many fields", std::vector<std::string>(40, "{Level}{0}{Message}"), ":", true},
    };
    // One logger serves all configurations although the outputs are replaced under it, so it has
    // to follow changes made to the config after its construction.
    alm::utils::Logger logger("svc");
    char const* const templatePointer = LoggerConfig::MESSAGE_FMT_ARG_NAME;
    std::string const sameText = "FmtMessage";
    // Each record aims at a case where the two routes could part: null names, repeated names, an
    // unknown level, empty values, odd braces. The line number given to log is simply a running
    // number that helps to find a differing record.
    auto logAll = [&] {
        using alm::utils::arg;
        using alm::utils::indexedArg;
        logger.log(LogLevel::Info, "d", "f", 1, "plain");
        logger.log(LogLevel::Error, "d", "f", 2, "{0} {1} {2}", 1, "two", 3.5);
        // The null domain and function still have placeholders in the line format, and {Domain}
        // and {Function} also stand in the message itself.
        logger.log(LogLevel::Debug, nullptr, nullptr, 3, "{user} {0} {Domain}|{Function}", "p",
                   arg("user", "ann"));
        // One value that answers to its position and to its name, as in the test of named and
        // positional arguments.
        logger.log(LogLevel::Warning, "d", "f", 4, "{0}/{count}", indexedArg("count", 42));
        // These arguments carry the names of built-in fields. The last one has the text of the
        // template's name but another address, so it must not be taken for the template.
        logger.log(LogLevel::Info, "d", "f", 5, "{Time} {Message} {FmtMessage}",
                   arg("Time", "mine"), arg("Message", "own message"),
                   arg(sameText.c_str(), "same text"));
        // Here the argument name is the constant's own pointer, the case in which write takes the
        // value as the message template. It arrives after the record's real template.
        logger.log(LogLevel::Info, "d", "f", 6, "replaced", arg(templatePointer, "new {0}"), "x");
        // Positions that do not exist, an empty placeholder, doubled and nested braces, and the
        // name a given twice.
        logger.log(LogLevel::Fatal, "d", "f", 7, "{Level}{Line}{99}{-1}{}{{user}}{a}{a{b}c}",
                   arg("a", "1"), arg("a", "2"));
        // Level 9 is not a named level, and two of the three arguments are empty strings.
        logger.log(static_cast<LogLevel>(9), "d", "f", 8, "{0}{1}{2}", indexedArg("n", ""), "",
                   indexedArg("m", "v"));
        logger.log(LogLevel::Info, "d", "f", 9, "{0", "unterminated");
    };
    for (Configuration const& configuration : configurations) {
        std::ostringstream whole;
        std::ostringstream fieldByField;
        auto wholeOutput = std::make_shared<StreamOutput>(whole, alm::utils::ALL_LOG_LEVELS);
        auto generic =
            std::make_shared<FieldByFieldStream>(fieldByField, alm::utils::ALL_LOG_LEVELS);
        // The casts give both pointers one type, which the braced list needs for its element type
        // to be deduced.
        for (FormattedStringOutput* output :
             {static_cast<FormattedStringOutput*>(wholeOutput.get()),
              static_cast<FormattedStringOutput*>(generic.get())}) {
            // An empty list passed on would set an empty line format, so the default is kept by
            // not calling the setter.
            if (!configuration.fields.empty()) {
                output->setMessageFormat(configuration.fields);
            }
            output->setNameValueSeparator(configuration.nameValueSeparator);
            output->setWriteArgName(configuration.writeName);
        }
        // The outputs of the previous pass were destroyed with its scope; this removes the
        // registrations they left behind.
        config().clearOutputs();
        config().addOutput(std::weak_ptr<LoggerConfig::Output>(wholeOutput));
        config().addOutput(std::weak_ptr<LoggerConfig::Output>(generic));

        logAll();
        // Leftovers written outside any record take part in the next record on both.
        for (FormattedStringOutput* output :
             {static_cast<FormattedStringOutput*>(wholeOutput.get()),
              static_cast<FormattedStringOutput*>(generic.get())}) {
            output->write("stale", true, nullptr);
            output->write("old", false, "user");
        }
        // The record has no arguments of its own, so {0} and {user} can be filled just by the
        // leftovers: the message becomes "stale|old".
        logger.log(LogLevel::Info, "d", "f", 10, "{0}|{user}");
        // Logged again to compare the two outputs once more after the leftovers have been used.
        logAll();

        EXPECT_EQ(whole.str(), fieldByField.str()) << configuration.description;
        EXPECT_GT(generic->writes, 0) << configuration.description;
        // Without this check the streams would also agree if both outputs threw the leftovers
        // away.
        EXPECT_NE(whole.str().find("stale"), std::string::npos) << configuration.description;
    }
}

TEST_F(StreamOutputTest, AFieldWidthPadsTheLineAsOperatorShiftDoes) {
    std::ostringstream stream;
    auto output = std::make_shared<StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    output->setMessageFormat({"{Message}"});
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(output));
    alm::utils::Logger logger("svc");
    // Width 6 over the two characters of "ab" gives four spaces. The line break is not counted, or
    // there would be three.
    stream.width(6);
    ALM_LOG_INFO(logger, "d", "ab");
    ALM_LOG_INFO(logger, "d", "cd");  // the width applied to one line only
    EXPECT_EQ(stream.str(), "    ab\ncd\n");
}

// --- FoundationLogOutput over a real Boost.Log sink -----------------------------------------

class FoundationLogOutputTest : public LoggingTest {
  protected:
    // These settings belong to the whole process. They are put back here and not just in the
    // tests, because a failed ASSERT leaves a test before its own clean-up runs.
    void TearDown() override {
        boost::log::core::get()->set_logging_enabled(true);
        boost::log::core::get()->reset_filter();
        platform::DiagnosticLogChannel::setDefaultEnabledSeverities(
            platform::DiagnosticLogChannel::ALL_SEVERITIES);
        LoggingTest::TearDown();
    }
    // Collects the records that pass the Boost.Log core; the tests read them back with seen().
    alm::test::CollectingSink sink;
};

TEST_F(FoundationLogOutputTest, MapsLevelsToSeverityCodesPerLoggerChannel) {
    config().addOutput(std::make_unique<FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS));
    alm::utils::Logger logger("alm.svc");
    // The logger keeps one entry per output, and the second element of that entry is the state
    // owned for this logger, which here holds the channel.
    ASSERT_EQ(logger.outputStates.size(), 1U);
    auto* state = dynamic_cast<alm::utils::FoundationLoggerOutputLoggerState*>(
        std::get<1>(logger.outputStates[0]).get());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->channel.name(), "alm.svc");

    for (LogLevel level : alm::utils::ALL_LOG_LEVELS) {
        logger.log(level, "net", "fn", 7, "level {0}", static_cast<int>(level));
    }
    // Listed in the order of the levels, from Debug to Fatal. The codes are not evenly spaced, 0x8
    // being followed by 0x100, so they cannot be computed from the level number.
    std::uint32_t const codes[] = {0x4, 0x8, 0x100, 0x200, 0x800};
    char const* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    std::vector<alm::test::SeenRecord> const seen = sink.seen();
    // Stops the test here on a wrong count, since the loop below indexes five records.
    ASSERT_EQ(seen.size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].severity, codes[i]);
        EXPECT_EQ(seen[i].channel, "alm.svc");
        // Levels count from 1 and the index from 0, so seen[0] must end in "level 1".
        EXPECT_EQ(alm::test::afterTime(seen[i].message),
                  std::string(names[i]) + "|7:net|fn|level " + std::to_string(i + 1));
    }
}

TEST_F(FoundationLogOutputTest, TheLineReplacesAMessageTheRecordAlreadyCarries) {
    // A global attribute named "Message" is in every record the core opens: the line takes its
    // place, as a message stream attached to the record would.
    auto core = boost::log::core::get();
    auto const added =
        core->add_global_attribute("Message", boost::log::attributes::constant<std::string>("old"));
    // The insertion fails if the core already has an attribute of that name, and then the test
    // would not be checking its own value "old".
    ASSERT_TRUE(added.second);
    config().addOutput(std::make_unique<FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS));
    alm::utils::Logger logger("alm.svc");
    ALM_LOG_INFO(logger, "net", "new {0}", 1);
    // Removed before the checks, since a failed ASSERT would otherwise leave the attribute in the
    // core for later tests.
    core->remove_global_attribute(added.first);
    std::vector<alm::test::SeenRecord> const seen = sink.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_NE(seen[0].message.find("|INFO|"), std::string::npos);
    EXPECT_NE(seen[0].message.find("new 1"), std::string::npos);
}

// Calls begin directly on an output that is not registered. Level 9 leaves the initial 0 in place,
// Error sets 0x200, and level 0 then leaves that 0x200 as it is.
TEST_F(FoundationLogOutputTest, UnknownLevelsKeepThePreviousCode) {
    FoundationLogOutput output(alm::utils::ALL_LOG_LEVELS);
    EXPECT_EQ(output.severity, 0U);
    LogParameters params{static_cast<LogLevel>(9), "d", "f", 1, "m", nullptr};
    output.begin(params);
    EXPECT_EQ(output.severity, 0U);
    params.level = LogLevel::Error;
    output.begin(params);
    params.level = static_cast<LogLevel>(0);
    output.begin(params);
    EXPECT_EQ(output.severity, 0x200U);
    EXPECT_FALSE(output.matches(params));
}

TEST_F(FoundationLogOutputTest, DeferredLoggersGetAChannelNamedAfterTheDomain) {
    config().addOutput(std::make_unique<FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS));
    // The second argument defers the choice of the channel: it is named by the first record's
    // domain and not by "alm.svc".
    alm::utils::Logger logger("alm.svc", true);
    ALM_LOG_INFO(logger, "first-domain", "one");
    ALM_LOG_INFO(logger, "second-domain", "two");
    ASSERT_EQ(logger.outputStates.size(), 1U);
    std::vector<alm::test::SeenRecord> const seen = sink.seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].channel, "first-domain");
    // The channel is fixed once it exists, so the second record arrives under the first domain
    // although it names another.
    EXPECT_EQ(seen[1].channel, "first-domain");
}

TEST_F(FoundationLogOutputTest, DroppedRecordsDoNotLeakIntoTheNext) {
    auto owned = std::make_unique<FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS);
    // The config owns the object after the move, so this plain pointer is kept for driving the
    // output by hand at the end of the test.
    FoundationLogOutput* const output = owned.get();
    output->setMessageFormat({"{Message}"});
    config().addOutput(std::move(owned));
    alm::utils::Logger logger("alm.drop");

    // Each way of dropping a record, followed by a record that must see only its own arguments.
    struct Drop {
        char const* description;
        // Plain function pointers suffice because the lambdas below capture nothing. The function
        // before makes the next record drop, and after must undo it completely, or the following
        // record would be lost too.
        void (*before)();
        void (*after)();
    };
    // The drops happen at different places: the channel's own mask, which has 0x800 but not the
    // 0x8 of Info, the core's main switch, and a filter on the record's attributes.
    Drop const drops[] = {
        {"mask without the code",
         [] { platform::DiagnosticLogChannel::setEnabledSeverities("alm.drop", 0x800); },
         [] { platform::DiagnosticLogChannel::resetEnabledSeverities("alm.drop"); }},
        {"logging off", [] { boost::log::core::get()->set_logging_enabled(false); },
         [] { boost::log::core::get()->set_logging_enabled(true); }},
        {"core filter",
         [] {
             boost::log::core::get()->set_filter(
                 boost::log::expressions::attr<std::uint32_t>("Severity") != 0x8U);
         },
         [] { boost::log::core::get()->reset_filter(); }},
    };
    for (Drop const& drop : drops) {
        // Starts each pass empty, so the count below covers the two records of this pass alone.
        sink.clear();
        drop.before();
        ALM_LOG_INFO(logger, "d", "dropped {0} {secret}", "first", alm::utils::arg("secret", "s"));
        drop.after();
        // Uses the placeholders of the dropped record without giving arguments; values left behind
        // would fill the brackets, as in "kept [first] [s]".
        ALM_LOG_INFO(logger, "d", "kept [{0}] [{secret}]");
        std::vector<alm::test::SeenRecord> const seen = sink.seen();
        // One record shows both that the first was dropped and that the second came through.
        ASSERT_EQ(seen.size(), 1U) << drop.description;
        EXPECT_EQ(seen[0].message, "kept [] []") << drop.description;
    }

    // No logger states at all: dropped, and cleared as well.
    LogParameters const params{LogLevel::Info, "d", "f", 1, "m", nullptr};
    output->begin(params);
    output->write("{0}", false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
    output->write("leak", true, nullptr);
    output->end(params);
    // If end had kept the record, the template {0} and its argument would give "leak" here.
    EXPECT_EQ(output->createFormattedString(true), "");
}

// Between records an output holds only the named argument "Message", empty, whichever way the
// record reached it and also when it was dropped.
TEST_F(FoundationLogOutputTest, BetweenRecordsOnlyAnEmptyMessageArgumentIsLeft) {
    std::ostringstream stream;
    std::pair<char const*, std::shared_ptr<FormattedStringOutput>> const outputs[] = {
        {"stream output", std::make_shared<StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS)},
        {"derived stream output",
         std::make_shared<FieldByFieldStream>(stream, alm::utils::ALL_LOG_LEVELS)},
        {"diagnostic-log output",
         std::make_shared<FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS)}};
    for (auto const& entry : outputs) {
        config().addOutput(std::weak_ptr<LoggerConfig::Output>(entry.second));
    }
    alm::utils::Logger logger("alm.between");
    // Checks all three outputs, since each gets the same record by its own route. The strings
    // passed in tell which output failed and at which stage.
    auto expectBetweenRecords = [&](char const* when) {
        for (auto const& [description, output] : outputs) {
            EXPECT_EQ(output->formatter.namedArguments,
                      (std::unordered_map<std::string, std::string>{{"Message", ""}}))
                << description << ", " << when;
            EXPECT_TRUE(output->formatter.indexedArguments.empty()) << description << ", " << when;
            EXPECT_TRUE(output->messageTemplate.empty()) << description << ", " << when;
        }
    };
    // The argument n is stored by position and by name, so a missed clean-up would show in either
    // container.
    ALM_LOG_INFO(logger, "d", "{0} {n}", "p", alm::utils::indexedArg("n", 1));
    expectBetweenRecords("after a record");

    // A mask of 0 lets no severity through. This affects the diagnostic-log channel alone; the two
    // stream outputs still write the record.
    platform::DiagnosticLogChannel::setEnabledSeverities("alm.between", 0);
    ALM_LOG_INFO(logger, "d", "{0} {n}", "q", alm::utils::indexedArg("n", 2));
    platform::DiagnosticLogChannel::resetEnabledSeverities("alm.between");
    expectBetweenRecords("after a dropped record");
    // Confirms that the second record was really dropped on its way to the sink.
    EXPECT_EQ(sink.seen().size(), 1U);
}

}  // namespace
