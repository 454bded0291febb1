/*
 * Drives the logging configuration and the record path through outputs that note the calls they
 * receive, then compares those notes with exact texts and counts. A log call walks the outputs
 * registered in the one shared configuration; an output whose matches() and filters both accept
 * the record gets begin, six header writes, one write per argument, and end. A record without
 * arguments is therefore 8 calls, with its first argument, if there is one, at index 7, and many
 * checks rest on these numbers. Weak registrations leave an output's lifetime to the test, while
 * unique ones hand it to the configuration.
 */
#include "alm/utils/LoggerConfig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "LoggingSupport.hpp"
#include "alm/utils/Logger.hpp"

namespace {

using alm::test::CountedValue;
using alm::test::LoggingTest;
using alm::test::RecordingOutput;
using alm::utils::LoggerConfig;
using alm::utils::LoggerOutputState;
using alm::utils::LoggerOutputStates;
using alm::utils::LogLevel;
using alm::utils::LogParameters;
using Output = LoggerConfig::Output;

// --- filters --------------------------------------------------------------------------------

struct FilterCase {
    char const* description;
    // Name and value pairs in the order they are added. An empty list lets a record through, while
    // a list whose entries all fail refuses it.
    std::vector<std::pair<std::string, std::string>> filters;
    // May be null, which is not the same as empty: a filter with an empty value accepts "" but
    // refuses a null domain.
    char const* domain;
    char const* function;
    // The message template before its arguments are put in, so a filter on "Opened {0}" compares
    // with the braces still there.
    char const* message;
    bool passes;
};

// One matching filter is enough, so adding a filter to a non-empty list can only widen what
// passes. With domain=a and function=f, the record (a, g) passes by the first and (b, f) by the
// second, but (b, g) by neither. A filter with an unknown name such as "level" matches nothing;
// alone it blocks the record, yet it does not spoil a match beside it.
TEST(LoggerFilters, AreAlternativesWithCaseInsensitiveNamesAndExactValues) {
    FilterCase const cases[] = {
        {"no filters", {}, "d", "f", "m", true},
        {"name lower-cased", {{"Domain", "net"}}, "net", "f", "m", true},
        {"value case-sensitive", {{"Domain", "net"}}, "NET", "f", "m", false},
        {"whole text only", {{"domain", "net"}}, "network", "f", "m", false},
        {"first alternative", {{"domain", "a"}, {"function", "f"}}, "a", "g", "m", true},
        {"second alternative", {{"domain", "a"}, {"function", "f"}}, "b", "f", "m", true},
        {"no alternative", {{"domain", "a"}, {"function", "f"}}, "b", "g", "m", false},
        {"message", {{"MESSAGE", "Opened {0}"}}, "d", "f", "Opened {0}", true},
        {"message not trimmed", {{"message", "Opened {0}"}}, "d", "f", "Opened {0} ", false},
        {"unknown name alone", {{"level", "3"}}, "d", "f", "m", false},
        {"unknown name beside a match", {{"level", "3"}, {"domain", "d"}}, "d", "f", "m", true},
        {"null field", {{"domain", ""}}, nullptr, "f", "m", false},
        {"empty value", {{"domain", ""}}, "", "f", "m", true},
    };
    for (FilterCase const& c : cases) {
        // A fresh output for each case, since filters add up and one left from an earlier case
        // could let a later record through.
        RecordingOutput output;
        for (auto const& [name, value] : c.filters) {
            output.addFilter(name, value);
        }
        // No logger is involved here, so the state list is null; filters look only at the texts of
        // the record.
        LogParameters const params{LogLevel::Info, c.domain, c.function, 1, c.message, nullptr};
        EXPECT_EQ(output.hasPassedFilters(params), c.passes) << c.description;
    }
}

// Only the name is lower-cased on storing; the value keeps its capitals because it is compared
// exactly. A repeated pair is stored again, so the list length counts the calls to addFilter and
// not the distinct filters.
TEST(LoggerFilters, StoreLowerCaseNamesKeepDuplicatesAndClear) {
    RecordingOutput output;
    output.addFilter("DoMain", "Net");
    output.addFilter("domain", "Net");
    ASSERT_EQ(output.filters.size(), 2U);
    EXPECT_EQ(output.filters[0], (std::pair<std::string, std::string>("domain", "Net")));
    EXPECT_EQ(output.filters[1], output.filters[0]);

    LogParameters const other{LogLevel::Info, "x", "f", 1, "m", nullptr};
    // Refused while the filters are in place, which shows that the acceptance after clearFilters()
    // comes from the emptied list.
    EXPECT_FALSE(output.hasPassedFilters(other));
    output.clearFilters();
    EXPECT_TRUE(output.filters.empty());
    EXPECT_TRUE(output.hasPassedFilters(other));
}

// --- outputs, states and the configuration --------------------------------------------------

struct TestState : LoggerOutputState {
    explicit TestState(std::string logger) : loggerName(std::move(logger)) {}
    std::string loggerName;
};

// An output that keeps a state in each logger and tells when it is destroyed.
class StatefulOutput : public RecordingOutput {
  public:
    // The flag belongs to the caller and is written from the destructor, so it must outlive the
    // output. With null, destruction goes unreported.
    explicit StatefulOutput(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~StatefulOutput() override {
        if (m_destroyed != nullptr) {
            *m_destroyed = true;
        }
    }
    // Adds one entry under this output's stateId() and gives back a plain pointer to it. The list
    // owns the state, so the pointer is good only as long as that entry exists.
    LoggerOutputState* createLoggerState(LoggerOutputStates& states,
                                         std::string const& loggerName) override {
        auto state = std::make_unique<TestState>(loggerName);
        // Must be read before the move below, which leaves the unique_ptr null. The state object
        // itself does not move, so the address stays right.
        LoggerOutputState* raw = state.get();
        states.emplace_back(stateId(), std::move(state));
        return raw;
    }

  private:
    bool* m_destroyed;
};

using LoggerConfigTest = LoggingTest;

TEST_F(LoggerConfigTest, OwnedOutputsLiveUntilClearOutputs) {
    bool destroyed = false;
    auto owned = std::make_unique<StatefulOutput>(&destroyed);
    // Ownership leaves this function on the next line; the address is kept only to recognise the
    // output in both lists.
    Output* const raw = owned.get();
    config().addOutput(std::unique_ptr<Output>(std::move(owned)));
    ASSERT_EQ(config().outputs.size(), 1U);
    ASSERT_EQ(config().ownedOutputs.size(), 1U);
    // An owned output is listed twice: a weak entry in outputs, used like that of any other
    // registration, and the owning entry in ownedOutputs that keeps it alive.
    EXPECT_EQ(config().outputs[0].lock().get(), raw);
    EXPECT_EQ(config().ownedOutputs[0].get(), raw);

    config().clearOutputs();
    // The configuration held the last owner, so clearing destroys the output at once and the flag
    // is already set when the call returns.
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(config().outputs.empty());
    EXPECT_TRUE(config().ownedOutputs.empty());
}

TEST_F(LoggerConfigTest, ExpiredWeakOutputsAreSkippedButStayRegistered) {
    auto first = std::make_shared<StatefulOutput>();
    auto dropped = std::make_shared<StatefulOutput>();
    auto last = std::make_shared<StatefulOutput>();
    config().addOutput(std::weak_ptr<Output>(first));
    config().addOutput(std::weak_ptr<Output>(dropped));
    config().addOutput(std::weak_ptr<Output>(last));
    // Frees the output immediately, as the configuration has only a weak reference. Its entry
    // remains in the list and can no longer be locked.
    dropped.reset();

    LoggerOutputStates states = config().createLoggerStates("svc");
    ASSERT_EQ(states.size(), 2U);  // in registration order, the dropped one skipped
    EXPECT_EQ(std::get<0>(states[0]), first->stateId());
    EXPECT_EQ(std::get<0>(states[1]), last->stateId());
    EXPECT_EQ(dynamic_cast<TestState&>(*std::get<1>(states[0])).loggerName, "svc");
    // Expired entries are not pruned: three stay registered although only two gave a state.
    EXPECT_EQ(config().outputs.size(), 3U);
    EXPECT_TRUE(config().ownedOutputs.empty());

    // Built with deferred states, so this also shows that a record reaches outputs for which the
    // logger holds no state.
    alm::utils::Logger logger("svc", true);
    ALM_LOG_INFO(logger, "d", "m");  // the expired entry is passed over
    EXPECT_EQ(first->calls.size(), 8U);
    EXPECT_EQ(last->calls.size(), 8U);

    config().clearOutputs();
    EXPECT_TRUE(config().outputs.empty());
    // Back to a single owner: neither writing the record nor clearing the list left a strong
    // reference behind.
    EXPECT_EQ(first.use_count(), 1);
}

// Null registrations of either kind count as entries but are passed over when states are made and
// when records are handed out. The final sizes are 1 + 4 = 5 entries, of which 1 + 2 = 3 came in
// as unique pointers.
TEST_F(LoggerConfigTest, EmptyRegistrationsStayListedAndTakeNothing) {
    // Only owned entries first: a statement below every level, and a Fatal one, which is
    // offered to each of them.
    config().addOutput(std::unique_ptr<Output>());
    ASSERT_EQ(config().outputs.size(), 1U);
    ASSERT_EQ(config().ownedOutputs.size(), 1U);
    alm::utils::Logger logger("svc");
    EXPECT_TRUE(logger.outputStates.empty());
    ALM_LOG_INFO(logger, "d", "m");
    ALM_LOG_FATAL(logger, "d", "m");

    // An empty weak registration too, before and after live outputs of both kinds.
    auto owned = std::make_unique<StatefulOutput>();
    // Refers to an object the configuration is about to own, so it may be used only until
    // clearOutputs() at the end.
    StatefulOutput const& ownedOutput = *owned;
    auto held = std::make_shared<StatefulOutput>();
    config().addOutput(std::weak_ptr<Output>());
    config().addOutput(std::unique_ptr<Output>(std::move(owned)));
    config().addOutput(std::unique_ptr<Output>());
    config().addOutput(std::weak_ptr<Output>(held));
    // The logger is older than these outputs and still reaches both, because outputs are looked up
    // when a record is written and not when the logger is built.
    ALM_LOG_INFO(logger, "d", "m");
    EXPECT_EQ(ownedOutput.calls.size(), 8U);
    EXPECT_EQ(held->calls.size(), 8U);
    EXPECT_EQ(config().outputs.size(), 5U);
    EXPECT_EQ(config().ownedOutputs.size(), 3U);
    config().clearOutputs();
}

// States are made once, for the outputs registered when the logger is constructed. Passing true
// skips that step but leaves the logger enabled and named.
TEST_F(LoggerConfigTest, LoggersGetStatesAtConstructionUnlessDeferred) {
    auto output = std::make_shared<StatefulOutput>();
    config().addOutput(std::weak_ptr<Output>(output));

    alm::utils::Logger const deferred("deferred", true);
    EXPECT_TRUE(deferred.outputStates.empty());
    EXPECT_TRUE(deferred.isEnabled());
    EXPECT_EQ(deferred.name, "deferred");

    alm::utils::Logger now("now", false);
    ASSERT_EQ(now.outputStates.size(), 1U);
    LoggerOutputState* state = Output::findLoggerSpecificState(now.outputStates, output->stateId());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(dynamic_cast<TestState*>(state)->loggerName, "now");

    // An output registered later has no state in older loggers.
    auto later = std::make_shared<StatefulOutput>();
    config().addOutput(std::weak_ptr<Output>(later));
    // Null is a normal answer here, so an output that keeps states must cope with loggers that
    // were built before it was registered.
    EXPECT_EQ(Output::findLoggerSpecificState(now.outputStates, later->stateId()), nullptr);

    // The record path hands the logger's own state list to the outputs.
    ALM_LOG_INFO(now, "d", "m");
    // Compares addresses: the output sees the logger's own list and not a copy, so a state it
    // changes there is still changed for the next record.
    EXPECT_EQ(output->lastParams.loggerStates, &now.outputStates);
}

// Ids need not be unique in the list. Looking up 2 among the ids 1, 2, 2 gives "b", the earlier
// entry, and "c" cannot be reached this way.
TEST(LoggerStates, FindReturnsTheFirstMatchOrNull) {
    LoggerOutputStates states;
    EXPECT_EQ(Output::findLoggerSpecificState(states, 1), nullptr);
    states.emplace_back(1UL, std::make_unique<TestState>("a"));
    states.emplace_back(2UL, std::make_unique<TestState>("b"));
    states.emplace_back(2UL, std::make_unique<TestState>("c"));
    EXPECT_EQ(Output::findLoggerSpecificState(states, 3), nullptr);
    auto* found = dynamic_cast<TestState*>(Output::findLoggerSpecificState(states, 2));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->loggerName, "b");
}

TEST(LoggerConfigStatics, ConstantsLevelsAndSingleton) {
    EXPECT_STREQ(LoggerConfig::MESSAGE_FMT_ARG_NAME, "FmtMessage");
    EXPECT_STREQ(LoggerConfig::MESSAGE_ARG_NAME, "Message");
    EXPECT_STREQ(LoggerConfig::TIME_ARG_NAME, "Time");
    EXPECT_STREQ(LoggerConfig::LINE_ARG_NAME, "Line");
    EXPECT_STREQ(LoggerConfig::FUNCTION_ARG_NAME, "Function");
    EXPECT_STREQ(LoggerConfig::DOMAIN_ARG_NAME, "Domain");
    EXPECT_STREQ(LoggerConfig::LEVEL_ARG_NAME, "Level");
    std::vector<int> levels;
    for (LogLevel level : alm::utils::ALL_LOG_LEVELS) {
        levels.push_back(static_cast<int>(level));
    }
    // Pins both the numbers of the levels and their order in the list, so reordering either one
    // fails here.
    EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4, 5}));
    // Compares pointers: two calls must give the same object, not merely equal ones.
    EXPECT_EQ(LoggerConfig::get(), LoggerConfig::get());
    EXPECT_TRUE(LoggerConfig::InitializedFlag);
}

// Fractions are rounded down, not towards zero or to the nearest second: 999 ms past 01:46:40
// still prints 01:46:40. One second before the epoch falls on the previous day, at 23:59:59. The
// February 29 case covers the leap day of a century year.
TEST(LoggerTime, FormatsUtcSecondsAsDateBarTime) {
    using namespace std::chrono;
    struct TimeCase {
        system_clock::time_point time;
        char const* expected;
    };
    TimeCase const cases[] = {
        {system_clock::time_point(seconds(1000000000)), "2001-09-09|01:46:40"},
        {system_clock::time_point(seconds(1000000000) + milliseconds(999)), "2001-09-09|01:46:40"},
        {system_clock::time_point(), "1970-01-01|00:00:00"},
        {system_clock::time_point(seconds(-1)), "1969-12-31|23:59:59"},
        {system_clock::time_point(seconds(951782400)), "2000-02-29|00:00:00"},
    };
    for (TimeCase const& c : cases) {
        EXPECT_EQ(LoggerConfig::formatTime(c.time), c.expected);
    }

    // The clock may tick over between the two readings, so the generated text is accepted if it
    // equals the second before or the second after.
    auto const before = floor<seconds>(system_clock::now());
    std::string const now = LoggerConfig::generateTime();
    auto const after = floor<seconds>(system_clock::now());
    EXPECT_TRUE(alm::test::isLogTime(now)) << now;
    EXPECT_TRUE(now == LoggerConfig::formatTime(before) || now == LoggerConfig::formatTime(after));
}

// --- the record path ------------------------------------------------------------------------

enum class Colour { Red = 7 };
// Has no conversion of its own besides operator<<, so its text in a record must come from
// streaming it.
struct Streamable {
    friend std::ostream& operator<<(std::ostream& out, Streamable const&) { return out << "<s>"; }
};

using RecordPathTest = LoggingTest;

// The template is written unfilled as a header field, and the arguments follow as separate writes;
// putting them together is left to the output. In the noted text, "-" stands for an argument
// without a name, and the digit tells whether it takes a numbered place.
TEST_F(RecordPathTest, WritesHeaderFieldsTemplateAndArgumentsInOrder) {
    auto output = std::make_shared<RecordingOutput>();
    config().addOutput(std::weak_ptr<Output>(output));
    alm::utils::Logger logger("svc");
    std::string const path = "a.txt";
    int const attempt = 2;
    // Relies on the log statement starting on the very next line; anything inserted between them
    // breaks the expected number.
    int const line = __LINE__ + 1;
    ALM_LOG_WARNING(logger, "net", "Opened {0}", path, alm::utils::arg("user", "ann"),
                    ALM_LOG_VAR(attempt));

    auto const& calls = output->calls;
    // One begin, six header fields, three arguments and one end.
    ASSERT_EQ(calls.size(), 11U);
    EXPECT_EQ(calls[0], "begin 3");
    // The prefix "write Time 0 " is 13 characters long; the rest is the time itself, which varies
    // and is checked only for its form.
    EXPECT_EQ(calls[1].substr(0, 13), "write Time 0 ");
    EXPECT_TRUE(alm::test::isLogTime(calls[1].substr(13))) << calls[1];
    EXPECT_EQ(calls[2], "write Level 0 WARNING");
    EXPECT_EQ(calls[3], "write Line 0 " + std::to_string(line));
    // GoogleTest compiles the body of a test into a method named TestBody, and that is the
    // function name the macro picks up.
    EXPECT_EQ(calls[4], "write Function 0 TestBody");
    EXPECT_EQ(calls[5], "write Domain 0 net");
    EXPECT_EQ(calls[6], "write FmtMessage 0 Opened {0}");
    EXPECT_EQ(calls[7], "write - 1 a.txt");
    // An argument made with arg() has a name and takes no numbered place, whereas ALM_LOG_VAR
    // below gives both: the variable's name and a place.
    EXPECT_EQ(calls[8], "write user 0 ann");
    EXPECT_EQ(calls[9], "write attempt 1 2");
    EXPECT_EQ(calls[10], "end");

    // The header names are the configuration's own pointers.
    std::vector<char const*> const expectedNames(
        {LoggerConfig::TIME_ARG_NAME, LoggerConfig::LEVEL_ARG_NAME, LoggerConfig::LINE_ARG_NAME,
         LoggerConfig::FUNCTION_ARG_NAME, LoggerConfig::DOMAIN_ARG_NAME,
         LoggerConfig::MESSAGE_FMT_ARG_NAME});
    // Vectors of char const* compare addresses and not text, so this fails for a copy of a name
    // even when it is spelled the same. An output may thus recognise header fields by pointer.
    EXPECT_EQ(std::vector<char const*>(output->names.begin(), output->names.begin() + 6),
              expectedNames);

    LogParameters const& params = output->lastParams;
    EXPECT_EQ(params.level, LogLevel::Warning);
    EXPECT_STREQ(params.domain, "net");
    EXPECT_STREQ(params.function, "TestBody");
    EXPECT_STREQ(params.message, "Opened {0}");
    EXPECT_EQ(params.line, line);
}

// Pairs each argument with its text. UTF-16 becomes UTF-8, so U+00E9 gives the two bytes C3 A9; a
// null C string gives "(null)"; a scoped enum gives its number. A signed char prints as the number
// -3, while the plain char 'x' stays a letter.
TEST_F(RecordPathTest, ConvertsTheUsualTypes) {
    auto output = std::make_shared<RecordingOutput>();
    config().addOutput(std::weak_ptr<Output>(output));
    alm::utils::Logger logger("svc");
    char const* const none = nullptr;
    std::u16string const utf16 = u"caf\u00e9";
    ALM_LOG_INFO(logger, "d", "m", true, 'x', -42, 42U, 0.1, 1e300, utf16, u"\u00e9", none,
                 Colour::Red, std::filesystem::path("/a/b"), Streamable{}, std::string_view("sv"),
                 static_cast<signed char>(-3), 18446744073709551615ULL);
    std::vector<std::string> const expected = {
        "true",   "x", "-42",  "42",  "0.1", "1e+300", "caf\xC3\xA9",         "\xC3\xA9",
        "(null)", "7", "/a/b", "<s>", "sv",  "-3",     "18446744073709551615"};
    // 15 arguments make 23 calls. It is an ASSERT because the loop below indexes into the list and
    // would run past a shorter one.
    ASSERT_EQ(output->calls.size(), 8 + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(output->calls[7 + i], "write - 1 " + expected[i]);
    }
}

TEST_F(RecordPathTest, DisabledLoggersAndUntakenRecordsConvertNothing) {
    auto recording = std::make_shared<RecordingOutput>();
    config().addOutput(std::weak_ptr<Output>(recording));
    alm::utils::Logger logger("svc");
    int conversions = 0;
    int evaluations = 0;
    // Counts how often the argument expression runs, apart from how often its value is turned into
    // text.
    auto evaluated = [&] {
        ++evaluations;
        return CountedValue{&conversions};
    };

    logger.setEnabled(false);
    EXPECT_FALSE(logger.isEnabled());
    // The macro tests the logger first, so the argument expression is not even evaluated.
    ALM_LOG_ERROR(logger, "d", "m {0}", evaluated());
    // A direct call to log() has to evaluate its arguments as any function call does, but a
    // disabled logger still leaves them unconverted.
    logger.log(LogLevel::Error, "d", "f", 1, "m {0}", CountedValue{&conversions});
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(conversions, 0);
    EXPECT_TRUE(recording->calls.empty());

    logger.setEnabled(true);
    // The logger is enabled again, so from here it is the filter that refuses the record.
    // Conversion must wait until some output has accepted.
    recording->addFilter("domain", "other");
    ALM_LOG_ERROR(logger, "d", "m {0}", CountedValue{&conversions});
    EXPECT_EQ(conversions, 0);
    EXPECT_TRUE(recording->calls.empty());

    // Taken by two outputs, the argument is still converted once.
    recording->clearFilters();
    auto second = std::make_shared<RecordingOutput>();
    config().addOutput(std::weak_ptr<Output>(second));
    ALM_LOG_ERROR(logger, "d", "m {0}", CountedValue{&conversions});
    EXPECT_EQ(conversions, 1);
    // The lists include the time field, so both outputs were given the same time text as well as
    // the same converted argument.
    EXPECT_EQ(recording->calls, second->calls);
    EXPECT_EQ(recording->calls.at(7), "write - 1 counted");
}

TEST_F(RecordPathTest, EachOutputGetsTheWholeRecordBeforeTheNextIsAsked) {
    struct Sequenced : RecordingOutput {
        // Keeps a reference to a list shared by both outputs, which puts their calls in one
        // sequence; the list must outlive them.
        Sequenced(std::vector<std::string>& log, std::string name)
            : events(log), tag(std::move(name)) {}
        bool matches(LogParameters const& /*params*/) override {
            events.push_back(tag + " matches");
            return true;
        }
        void begin(LogParameters const& params) override {
            events.push_back(tag + " begin");
            RecordingOutput::begin(params);
        }
        void end(LogParameters const& params) override {
            events.push_back(tag + " end");
            RecordingOutput::end(params);
        }
        std::vector<std::string>& events;
        std::string tag;
    };
    std::vector<std::string> events;
    auto first = std::make_shared<Sequenced>(events, "A");
    auto second = std::make_shared<Sequenced>(events, "B");
    config().addOutput(std::weak_ptr<Output>(first));
    config().addOutput(std::weak_ptr<Output>(second));
    alm::utils::Logger logger("svc");
    ALM_LOG_INFO(logger, "d", "m {0}", 1);
    // Handing out is not split into a round of questions and a round of writes: B is asked only
    // after A has ended its record. What A does in begin or end can therefore come before B's
    // decision.
    EXPECT_EQ(events, (std::vector<std::string>{"A matches", "A begin", "A end", "B matches",
                                                "B begin", "B end"}));
    EXPECT_EQ(first->calls, second->calls);
}

TEST_F(RecordPathTest, MatchesIsAskedBeforeTheFilters) {
    struct Refusing : RecordingOutput {
        bool matches(LogParameters const& /*params*/) override { return false; }
    };
    auto refusing = std::make_shared<Refusing>();
    // This filter would accept the record below, whose domain is "d", so the empty call list is
    // due to matches() alone.
    refusing->addFilter("domain", "d");
    config().addOutput(std::weak_ptr<Output>(refusing));
    alm::utils::Logger logger("svc");
    ALM_LOG_INFO(logger, "d", "m");
    EXPECT_TRUE(refusing->calls.empty());
}

TEST_F(RecordPathTest, AFailingWriteStillEndsTheRecord) {
    struct Failing : RecordingOutput {
        // Throws before noting anything, so the failed write leaves no trace, and other values go
        // on to the base class.
        void write(std::string value, bool indexed, char const* argName) override {
            if (value == "boom") {
                throw std::runtime_error("write failed");
            }
            RecordingOutput::write(std::move(value), indexed, argName);
        }
    };
    auto failing = std::make_shared<Failing>();
    config().addOutput(std::weak_ptr<Output>(failing));
    alm::utils::Logger logger("svc");
    // The exception reaches the code that logged, but only after end has been called; an output
    // can rely on that to release what it took in begin.
    EXPECT_THROW(ALM_LOG_INFO(logger, "d", "m", "boom"), std::runtime_error);
    ASSERT_FALSE(failing->calls.empty());
    EXPECT_EQ(failing->calls.back(), "end");

    failing->calls.clear();
    ALM_LOG_INFO(logger, "d", "m", "fine");
    // 8 calls plus one argument: the earlier failure left the output able to take a full record
    // again.
    EXPECT_EQ(failing->calls.size(), 9U);
}

// A value whose conversion to text writes a record of its own.
struct LoggingValue {
    alm::utils::Logger* logger;
};
// Picked up through argument-dependent lookup, so it must stay in the namespace of LoggingValue.
// The inner record has no arguments, and so the nesting stops after one level.
void appendLogText(std::string& out, LoggingValue const& value) {
    ALM_LOG_INFO(*value.logger, "inner", "from a conversion");
    out.append("converted");
}

// Follows one outer record. While it is tested, "from a test" is written; while its argument is
// converted, "from a conversion" is. The filters of inner and late accept only the domain "inner",
// so those two outputs get both nested records and not the outer one, which goes to testing alone.
TEST_F(RecordPathTest, RecordsMayBeWrittenWhileAnotherIsTestedOrConverted) {
    alm::utils::Logger logger("svc");
    auto inner = std::make_shared<RecordingOutput>();
    inner->addFilter("domain", "inner");
    auto late = std::make_shared<RecordingOutput>();
    late->addFilter("domain", "inner");
    // Its test writes a record, after registering another output.
    struct TestThatLogs : RecordingOutput {
        bool matches(LogParameters const& params) override {
            // The domain check ends the recursion: the nested record asks this same output again
            // and must get false, or each test would write another record.
            if (std::string_view(params.domain) == "outer") {
                // Lengthens the output list while the record path is walking it, so that walk must
                // not depend on references or iterators that growth invalidates. The new output
                // already receives the nested record on the next line.
                LoggerConfig::get()->addOutput(std::weak_ptr<Output>(late));
                ALM_LOG_INFO(*logger, "inner", "from a test");
                return true;
            }
            return false;
        }
        alm::utils::Logger* logger = nullptr;
        std::shared_ptr<Output> late;
    };
    auto testing = std::make_shared<TestThatLogs>();
    testing->logger = &logger;
    testing->late = late;
    config().addOutput(std::weak_ptr<Output>(inner));
    config().addOutput(std::weak_ptr<Output>(testing));

    ALM_LOG_INFO(logger, "outer", "outer {0}", LoggingValue{&logger});

    auto messages = [](RecordingOutput const& output) {
        std::vector<std::string> found;
        for (std::string const& call : output.calls) {
            // rfind with position 0 looks only at the start of the text, which makes it a prefix
            // test. The prefix is 19 characters long, hence the substr(19) that leaves just the
            // template.
            if (call.rfind("write FmtMessage 0 ", 0) == 0) {
                found.push_back(call.substr(19));
            }
        }
        return found;
    };
    EXPECT_EQ(messages(*inner), (std::vector<std::string>{"from a test", "from a conversion"}));
    EXPECT_EQ(messages(*late), (std::vector<std::string>{"from a test", "from a conversion"}));
    EXPECT_EQ(messages(*testing), std::vector<std::string>{"outer {0}"});
    // The nested record did not disturb the text being built for the outer argument.
    EXPECT_EQ(testing->calls.at(7), "write - 1 converted");
}

TEST_F(RecordPathTest, FatalHandlerRunsAfterFatalRecordsOfEnabledLoggers) {
    auto recording = std::make_shared<RecordingOutput>();
    config().addOutput(std::weak_ptr<Output>(recording));
    std::vector<std::size_t> callsSeenByHandler;
    // Notes how many calls the output had received when the handler ran, which shows the order and
    // not just the fact of the call. It refers to locals of this test, so it must not run after
    // they are gone; the test later replaces it with one that captures nothing.
    config().setFatalHandler([&] { callsSeenByHandler.push_back(recording->calls.size()); });
    alm::utils::Logger logger("svc");

    ALM_LOG_ERROR(logger, "d", "m");
    EXPECT_TRUE(callsSeenByHandler.empty());
    // Drops the calls of the error record so that the handler sees those of the fatal one alone.
    recording->calls.clear();
    ALM_LOG_FATAL(logger, "d", "m");
    EXPECT_EQ(callsSeenByHandler, std::vector<std::size_t>{8});  // after the output's end

    recording->addFilter("domain", "elsewhere");  // taken by no output: still called
    ALM_LOG_FATAL(logger, "d", "m");
    EXPECT_EQ(callsSeenByHandler.size(), 2U);

    // Disabling the logger silences the handler too, unlike a filter that refuses the record: the
    // count stays at 2.
    logger.setEnabled(false);
    ALM_LOG_FATAL(logger, "d", "m");
    EXPECT_EQ(callsSeenByHandler.size(), 2U);

    logger.setEnabled(true);
    config().setFatalHandler([] { throw std::runtime_error("fatal"); });
    // An exception from the handler passes through the log statement to the caller.
    EXPECT_THROW(ALM_LOG_FATAL(logger, "d", "m"), std::runtime_error);
}

}  // namespace
