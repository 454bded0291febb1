// The record path against the configuration's public data: changes made directly to outputs and
// filters, loggers built under configMutex, records written from inside an output, outputs of
// derived classes, and levelsFrom.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <future>
#include <sstream>
#include <streambuf>

#include "LoggingSupport.hpp"
#include "alm/utils/TextOutputs.hpp"
#include "support/CollectingSink.hpp"

namespace {

using alm::test::LoggingTest;
using alm::test::RecordingOutput;
using alm::utils::FormattedStringOutput;
using alm::utils::FoundationLogOutput;
using alm::utils::LoggerConfig;
using alm::utils::LogLevel;
using alm::utils::LogParameters;
using alm::utils::StreamOutput;
using Output = LoggerConfig::Output;

using RecordPathDataTest = LoggingTest;

// Lines of `text` without their time field.
std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(alm::test::afterTime(line));
    }
    return lines;
}

TEST_F(RecordPathDataTest, OutputsChangedDirectlyApplyToTheNextRecord) {
    std::ostringstream stream;
    auto recording = std::make_shared<RecordingOutput>();
    auto streamOutput = std::make_shared<StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    streamOutput->setMessageFormat({"{Message}"});
    alm::utils::Logger logger("svc");

    ALM_LOG_INFO(logger, "d", "none yet");
    {
        std::lock_guard<std::mutex> const lock(config().configMutex);
        config().outputs.emplace_back(recording);
        config().outputs.emplace_back(streamOutput);
    }
    ALM_LOG_INFO(logger, "d", "both");
    {
        std::lock_guard<std::mutex> const lock(config().configMutex);
        config().outputs.erase(config().outputs.begin());  // the recording output
    }
    ALM_LOG_INFO(logger, "d", "stream only");
    {
        std::lock_guard<std::mutex> const lock(config().configMutex);
        config().outputs.clear();
    }
    ALM_LOG_INFO(logger, "d", "none again");

    EXPECT_EQ(recording->calls.size(), 8U);  // one record: begin, 6 header writes, end
    EXPECT_EQ(stream.str(), "both\nstream only\n");
}

TEST_F(RecordPathDataTest, FiltersChangedDirectlyApplyToTheNextRecord) {
    std::ostringstream stream;
    auto streamOutput = std::make_shared<StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    streamOutput->setMessageFormat({"{Message}"});
    auto recording = std::make_shared<RecordingOutput>();
    config().addOutput(std::weak_ptr<Output>(streamOutput));
    config().addOutput(std::weak_ptr<Output>(recording));
    alm::utils::Logger logger("svc");

    ALM_LOG_INFO(logger, "d", "unfiltered");
    for (Output* output :
         {static_cast<Output*>(streamOutput.get()), static_cast<Output*>(recording.get())}) {
        std::lock_guard<std::mutex> const lock(output->filterMutex);
        output->filters.emplace_back("domain", "other");  // onto an empty list
    }
    ALM_LOG_INFO(logger, "d", "filtered out");
    ALM_LOG_INFO(logger, "other", "passes");
    for (Output* output :
         {static_cast<Output*>(streamOutput.get()), static_cast<Output*>(recording.get())}) {
        std::lock_guard<std::mutex> const lock(output->filterMutex);
        output->filters.clear();
    }
    ALM_LOG_INFO(logger, "d", "unfiltered again");

    EXPECT_EQ(stream.str(), "unfiltered\npasses\nunfiltered again\n");
    EXPECT_EQ(std::count(recording->calls.begin(), recording->calls.end(), "end"), 3);
}

TEST_F(RecordPathDataTest, LoggersCanBeBuiltWhileConfigMutexIsHeld) {
    struct Stateful : RecordingOutput {
        alm::utils::LoggerOutputState* createLoggerState(alm::utils::LoggerOutputStates& states,
                                                         std::string const& /*name*/) override {
            states.emplace_back(stateId(), std::make_unique<alm::utils::LoggerOutputState>());
            return std::get<1>(states.back()).get();
        }
    };
    auto output = std::make_shared<Stateful>();
    config().addOutput(std::weak_ptr<Output>(output));

    std::unique_lock<std::mutex> held(config().configMutex);
    // Built on another thread, so that a lock taken by mistake shows as a timeout, not a hang.
    auto built = std::async(std::launch::async, [] {
        alm::utils::Logger const logger("under the lock");
        return logger.outputStates.size();
    });
    bool const finished = built.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.unlock();
    ASSERT_TRUE(finished);
    EXPECT_EQ(built.get(), 1U);
    EXPECT_EQ(config().createLoggerStates("direct").size(), 1U);
}

TEST_F(RecordPathDataTest, SettingsChangedAfterRegisteringApplyToTheNextRecord) {
    std::ostringstream stream;
    auto output = std::make_shared<StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    output->setMessageFormat({"{Level}", "{Message}"});
    config().addOutput(std::weak_ptr<Output>(output));
    alm::utils::Logger logger("svc");
    auto record = [&] { ALM_LOG_INFO(logger, "d", "{0}", alm::utils::indexedArg("n", 1)); };

    record();
    output->setFieldSeparator(" ");
    record();
    output->setNameValueSeparator("=");
    record();
    output->setWriteArgName(false);
    record();
    output->logFormat = "[{Message}]";  // changed directly, the cached format is not rebuilt
    record();
    output->setMessageFormat({"{Message}"});
    record();
    EXPECT_EQ(stream.str(), "INFO|n:1\nINFO n:1\nINFO n=1\nINFO 1\n[1]\n1\n");
}

TEST_F(RecordPathDataTest, OwnedOutputsAreAskedAfreshForEveryRecord) {
    // Outputs the configuration owns, of the library's classes and of a class that replaces
    // matches: a statement that none of them takes returns early, so their levels changed in
    // place must still apply to the next record, and a replaced matches must still be asked.
    struct TakingAll : StreamOutput {
        using StreamOutput::StreamOutput;
        bool matches(LogParameters const& /*params*/) override { return true; }
    };
    alm::test::CollectingSink sink;
    std::ostringstream errorsText;
    std::ostringstream allText;
    auto errors =
        std::make_unique<StreamOutput>(errorsText, std::vector<LogLevel>{LogLevel::Error});
    auto all = std::make_unique<TakingAll>(allText, std::vector<LogLevel>{});
    auto diagnostic = std::make_unique<FoundationLogOutput>(std::vector<LogLevel>{});
    errors->setMessageFormat({"{Level}"});
    all->setMessageFormat({"{Level}"});
    StreamOutput& errorsOutput = *errors;
    FoundationLogOutput& diagnosticOutput = *diagnostic;
    config().addOutput(std::move(errors));
    config().addOutput(std::move(diagnostic));
    alm::utils::Logger logger("svc");

    ALM_LOG_INFO(logger, "d", "first");
    EXPECT_EQ(errorsText.str(), "");
    EXPECT_EQ(sink.seen().size(), 0U);

    errorsOutput.levels.push_back(LogLevel::Info);
    diagnosticOutput.levels.push_back(LogLevel::Info);
    ALM_LOG_INFO(logger, "d", "second");
    EXPECT_EQ(errorsText.str(), "INFO\n");
    EXPECT_EQ(sink.seen().size(), 1U);

    errorsOutput.levels[1] = LogLevel::Warning;  // in place: same storage, same size
    diagnosticOutput.levels.clear();
    config().addOutput(std::move(all));
    ALM_LOG_INFO(logger, "d", "third");
    ALM_LOG_WARNING(logger, "d", "fourth");
    EXPECT_EQ(errorsText.str(), "INFO\nWARNING\n");
    EXPECT_EQ(allText.str(), "INFO\nWARNING\n");
    EXPECT_EQ(sink.seen().size(), 1U);
}

TEST_F(RecordPathDataTest, AnOwnedOutputThatClearsTheRegistrationsInMatchesStillGetsTheRecord) {
    // The configuration's reference goes while matches runs: the record path holds its own
    // from the question to the end of the delivery.
    struct Clearing : Output {
        explicit Clearing(std::vector<std::string>& seen) : calls(seen) {}
        ~Clearing() override { calls.push_back("destroyed"); }
        bool matches(LogParameters const& /*params*/) override {
            LoggerConfig::get()->clearOutputs();
            return true;
        }
        void begin(LogParameters const& /*params*/) override { calls.push_back("begin"); }
        void write(std::string /*value*/, bool /*indexed*/, char const* /*argName*/) override {}
        void end(LogParameters const& /*params*/) override { calls.push_back("end"); }
        std::vector<std::string>& calls;
    };
    std::vector<std::string> calls;
    config().addOutput(std::make_unique<Clearing>(calls));
    alm::utils::Logger logger("svc");
    ALM_LOG_INFO(logger, "d", "m");
    EXPECT_EQ(calls, (std::vector<std::string>{"begin", "end", "destroyed"}));
    EXPECT_TRUE(config().outputs.empty());
}

// --- records written from inside an output -----------------------------------------------

// A stream buffer that writes a record through `logger` the first time it is written to.
class LoggingBuffer : public alm::test::HookedBuffer {
  public:
    LoggingBuffer() {
        onWrite = [this] {
            if (logger != nullptr && records++ == 0) {
                ALM_LOG_INFO(*logger, "inner", "from the buffer");
            }
        };
    }
    alm::utils::Logger* logger = nullptr;
    int records = 0;
};

TEST_F(RecordPathDataTest, ARecordFromAStreamBufferSkipsItsOwnOutputOnly) {
    alm::utils::Logger logger("svc");
    LoggingBuffer buffer;
    std::ostream busy(&buffer);
    std::ostringstream other;
    auto busyOutput = std::make_shared<StreamOutput>(busy, alm::utils::ALL_LOG_LEVELS);
    auto otherOutput = std::make_shared<StreamOutput>(other, alm::utils::ALL_LOG_LEVELS);
    auto recording = std::make_shared<RecordingOutput>();
    for (auto* output : {static_cast<FormattedStringOutput*>(busyOutput.get()),
                         static_cast<FormattedStringOutput*>(otherOutput.get())}) {
        output->setMessageFormat({"{Domain}", "{Message}"});
    }
    config().addOutput(std::weak_ptr<Output>(busyOutput));
    config().addOutput(std::weak_ptr<Output>(otherOutput));
    config().addOutput(std::weak_ptr<Output>(recording));
    buffer.logger = &logger;

    ALM_LOG_INFO(logger, "outer", "outer {0}", 1);
    EXPECT_EQ(buffer.str(), "outer|outer 1\n");  // whole, without the inner record
    // The inner record was written while the outer one was with the first output.
    EXPECT_EQ(other.str(), "inner|from the buffer\nouter|outer 1\n");
    EXPECT_EQ(std::count(recording->calls.begin(), recording->calls.end(), "end"), 2);

    buffer.logger = nullptr;
    ALM_LOG_INFO(logger, "outer", "next {0}", 2);
    EXPECT_EQ(buffer.str(), "outer|outer 1\nouter|next 2\n");
}

TEST_F(RecordPathDataTest, ARecordFromAnOutputsEndSkipsThatOutputOnly) {
    alm::utils::Logger logger("svc");
    struct LoggingAtEnd : RecordingOutput {
        void end(LogParameters const& params) override {
            RecordingOutput::end(params);
            if (std::string_view(params.domain) == "outer") {
                ALM_LOG_INFO(*logger, "inner", "from end");
            }
        }
        alm::utils::Logger* logger = nullptr;
    };
    auto busy = std::make_shared<LoggingAtEnd>();
    busy->logger = &logger;
    auto other = std::make_shared<RecordingOutput>();
    config().addOutput(std::weak_ptr<Output>(busy));
    config().addOutput(std::weak_ptr<Output>(other));

    ALM_LOG_INFO(logger, "outer", "m");
    EXPECT_EQ(std::count(busy->calls.begin(), busy->calls.end(), "end"), 1);
    EXPECT_EQ(busy->calls.front(), "begin 2");
    EXPECT_EQ(std::count(other->calls.begin(), other->calls.end(), "end"), 2);
}

// A Boost.Log sink that keeps each message and writes a record through a logger for each one it
// sees, as a host's sink that reports on itself might.
class LoggingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(boost::log::record_view const& record) {
        auto const message = boost::log::extract<std::string>("Message", record);
        seen.push_back(message ? *message : "<none>");
        if (logger != nullptr) {
            ALM_LOG_INFO(*logger, "inner", "seen {0}", seen.size());
        }
    }
    alm::utils::Logger* logger = nullptr;
    std::vector<std::string> seen;
};

TEST_F(RecordPathDataTest, ARecordFromABoostLogSinkReachesTheDiagnosticOutputOnce) {
    auto backend = boost::make_shared<LoggingBackend>();
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<LoggingBackend>>(backend);
    boost::log::core::get()->add_sink(sink);

    // Classes derived from it get their records write by write; each passes its calls on to the
    // library's class, whose end pushes the line and so takes the inner record as well.
    struct ReplacingBegin : FoundationLogOutput {
        using FoundationLogOutput::FoundationLogOutput;
        void begin(LogParameters const& params) override { FoundationLogOutput::begin(params); }
    };
    struct ReplacingWrite : FoundationLogOutput {
        using FoundationLogOutput::FoundationLogOutput;
        void write(std::string value, bool indexed, char const* argName) override {
            FoundationLogOutput::write(std::move(value), indexed, argName);
        }
    };
    struct ReplacingEnd : FoundationLogOutput {
        using FoundationLogOutput::FoundationLogOutput;
        void end(LogParameters const& params) override { FoundationLogOutput::end(params); }
    };
    using Make = std::shared_ptr<FoundationLogOutput> (*)();
    std::pair<char const*, Make> const kinds[] = {
        {"own class",
         [] { return std::make_shared<FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS); }},
        {"replacing begin",
         []() -> std::shared_ptr<FoundationLogOutput> {
             return std::make_shared<ReplacingBegin>(alm::utils::ALL_LOG_LEVELS);
         }},
        {"replacing write",
         []() -> std::shared_ptr<FoundationLogOutput> {
             return std::make_shared<ReplacingWrite>(alm::utils::ALL_LOG_LEVELS);
         }},
        {"replacing end",
         []() -> std::shared_ptr<FoundationLogOutput> {
             return std::make_shared<ReplacingEnd>(alm::utils::ALL_LOG_LEVELS);
         }},
    };
    for (auto const& [kind, make] : kinds) {
        config().clearOutputs();
        backend->seen.clear();
        std::shared_ptr<FoundationLogOutput> const output = make();
        output->setMessageFormat({"{Domain}", "{Message}"});
        config().addOutput(std::weak_ptr<Output>(output));
        alm::utils::Logger logger("alm.sink");
        backend->logger = &logger;
        ALM_LOG_INFO(logger, "outer", "outer {0}", "x");
        backend->logger = nullptr;
        ALM_LOG_INFO(logger, "after", "clean");

        // The output takes the inner record while it pushes the outer one (not a third, which
        // the sink's second record would make).
        std::vector<std::string> const expected{"outer|outer x", "inner|seen 1", "after|clean"};
        EXPECT_EQ(backend->seen, expected) << kind;
    }
    boost::log::core::get()->remove_sink(sink);
}

// --- outputs of derived classes ------------------------------------------------------------

TEST_F(RecordPathDataTest, DerivedStreamOutputsSeeTheRecordAsTheyExpect) {
    // Only StreamOutput itself takes the record whole; the derived classes (one that keeps begin,
    // write and end, one that reads the formatter in its own end) and a formatted output of its
    // own get it write by write, and all write the same lines as StreamOutput.
    struct Keeping : StreamOutput {
        using StreamOutput::StreamOutput;
        bool matches(LogParameters const& params) override {
            ++asked;
            return StreamOutput::matches(params);
        }
        int asked = 0;
    };
    struct ReadingEnd : StreamOutput {
        using StreamOutput::StreamOutput;
        void end(LogParameters const& params) override {
            domains.push_back(formatter.namedArguments["Domain"]);
            StreamOutput::end(params);
        }
        std::vector<std::string> domains;
    };
    struct OwnFormatted : FormattedStringOutput {
        void begin(LogParameters const& /*params*/) override {}
        void end(LogParameters const& /*params*/) override {
            lines += createFormattedString(true) + "\n";
        }
        std::string lines;
    };
    std::ostringstream plain;
    std::ostringstream keeping;
    std::ostringstream reading;
    auto plainOutput = std::make_shared<StreamOutput>(plain, alm::utils::ALL_LOG_LEVELS);
    auto keepingOutput = std::make_shared<Keeping>(keeping, alm::utils::ALL_LOG_LEVELS);
    auto readingOutput = std::make_shared<ReadingEnd>(reading, alm::utils::ALL_LOG_LEVELS);
    auto ownOutput = std::make_shared<OwnFormatted>();
    for (std::shared_ptr<Output> const& output : std::initializer_list<std::shared_ptr<Output>>{
             plainOutput, keepingOutput, readingOutput, ownOutput}) {
        config().addOutput(std::weak_ptr<Output>(output));
    }
    alm::utils::Logger logger("svc");
    ALM_LOG_INFO(logger, "net", "Opened {0} for {user}", "a.txt", alm::utils::arg("user", "ann"));
    ALM_LOG_ERROR(logger, "disk", "{0}", ALM_LOG_VAR(logger.name));

    EXPECT_EQ(linesOf(plain.str()).size(), 2U);
    EXPECT_EQ(keeping.str(), plain.str());
    EXPECT_EQ(reading.str(), plain.str());
    EXPECT_EQ(ownOutput->lines, plain.str());
    EXPECT_EQ(keepingOutput->asked, 2);
    EXPECT_EQ(readingOutput->domains, (std::vector<std::string>{"net", "disk"}));
}

// --- levelsFrom ------------------------------------------------------------------------------

TEST(LevelsFrom, GivesTheLevelsFromTheMinimumUp) {
    auto numbers = [](std::vector<LogLevel> const& levels) {
        std::vector<int> result;
        for (LogLevel level : levels) {
            result.push_back(static_cast<int>(level));
        }
        return result;
    };
    struct Case {
        int minimum;
        std::vector<int> expected;
    };
    Case const cases[] = {{1, {1, 2, 3, 4, 5}}, {2, {2, 3, 4, 5}},     {5, {5}},
                          {0, {1, 2, 3, 4, 5}}, {-7, {1, 2, 3, 4, 5}}, {6, {}}};
    for (Case const& c : cases) {
        EXPECT_EQ(numbers(alm::utils::levelsFrom(static_cast<LogLevel>(c.minimum))), c.expected)
            << c.minimum;
    }
}

TEST_F(RecordPathDataTest, AnOutputFromInfoUpTakesErrors) {
    std::ostringstream stream;
    auto output = std::make_shared<StreamOutput>(stream, alm::utils::levelsFrom(LogLevel::Info));
    output->setMessageFormat({"{Level}"});
    config().addOutput(std::weak_ptr<Output>(output));
    alm::utils::Logger logger("svc");
    for (LogLevel level : alm::utils::ALL_LOG_LEVELS) {
        logger.log(level, "d", "f", 1, "m");
    }
    EXPECT_EQ(stream.str(), "INFO\nWARNING\nERROR\nFATAL\n");
}

}  // namespace
