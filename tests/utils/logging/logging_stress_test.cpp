// Several threads log through a stream output and a diagnostic-log output at once while filters
// are added; every record must come out as one whole line. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "LoggingSupport.hpp"
#include "alm/utils/TextOutputs.hpp"
#include "support/CollectingSink.hpp"

namespace {

using alm::utils::LoggerConfig;
using alm::utils::LogLevel;

using LoggingStressTest = alm::test::LoggingTest;

// Outputs of derived classes get their records one write at a time, under the record path's lock
// for the output (the library's own classes themselves take them whole), so the stress covers
// both ways.
class DerivedStream : public alm::utils::StreamOutput {
  public:
    using StreamOutput::StreamOutput;
};
class DerivedDiagnostic : public alm::utils::FoundationLogOutput {
  public:
    using FoundationLogOutput::FoundationLogOutput;
};

TEST_F(LoggingStressTest, ConcurrentRecordsStayWholeWhileFiltersAreAdded) {
    constexpr int THREADS = 8;
    constexpr int RECORDS = 400;

    std::ostringstream stream;
    std::ostringstream derivedStream;
    auto streamOutput =
        std::make_shared<alm::utils::StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    auto derivedStreamOutput =
        std::make_shared<DerivedStream>(derivedStream, alm::utils::ALL_LOG_LEVELS);
    std::vector<LogLevel> const diagnosticLevels{LogLevel::Info, LogLevel::Error};
    auto diagnostic = std::make_shared<alm::utils::FoundationLogOutput>(diagnosticLevels);
    auto derivedDiagnostic = std::make_shared<DerivedDiagnostic>(diagnosticLevels);
    diagnostic->setMessageFormat({"{Level}", "{Domain}", "{Message}"});
    derivedDiagnostic->setMessageFormat({"{Level}", "{Domain}", "{Message}"});
    std::vector<std::shared_ptr<LoggerConfig::Output>> const outputs = {
        streamOutput, derivedStreamOutput, diagnostic, derivedDiagnostic};
    for (auto const& output : outputs) {
        config().addOutput(std::weak_ptr<LoggerConfig::Output>(output));
    }

    alm::test::CollectingSink sink;

    // One logger shared by every thread (its states made up front), and one per thread.
    alm::utils::Logger shared("stress.shared");
    std::atomic<bool> done{false};
    std::thread filters([&] {
        // The first filter lets every record through; those after it never match alone.
        for (auto const& output : outputs) {
            output->addFilter("Domain", "stress");
        }
        for (int i = 0; !done.load(); ++i) {
            for (auto const& output : outputs) {
                output->addFilter(i % 2 == 0 ? "function" : "message", "x" + std::to_string(i));
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            alm::utils::Logger own("stress." + std::to_string(t));
            for (int i = 0; i < RECORDS; ++i) {
                alm::utils::Logger& logger = i % 2 == 0 ? own : shared;
                LogLevel const level = i % 3 == 0 ? LogLevel::Error : LogLevel::Info;
                logger.log(level, "stress", "writer", i, "t{0} r{1} {tag}", t, i,
                           alm::utils::arg("tag", std::string(40, 'x')));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    done = true;
    filters.join();

    // Every record exactly once on each output, each line whole.
    std::string const tag(40, 'x');
    std::vector<std::string> expectedStream;
    std::vector<std::string> expectedDiagnostic;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < RECORDS; ++i) {
            bool const error = i % 3 == 0;
            std::string const message =
                "t" + std::to_string(t) + " r" + std::to_string(i) + " " + tag;
            expectedStream.push_back((error ? "ERROR|" : "INFO|") + std::to_string(i) +
                                     ":stress|writer|" + message);
            // Both diagnostic outputs feed the one sink.
            for (int copy = 0; copy < 2; ++copy) {
                expectedDiagnostic.push_back((error ? "512 ERROR|stress|" : "8 INFO|stress|") +
                                             message);
            }
        }
    }
    std::sort(expectedStream.begin(), expectedStream.end());
    for (std::ostringstream const* written : {&stream, &derivedStream}) {
        std::vector<std::string> streamLines;
        std::istringstream lines(written->str());
        for (std::string line; std::getline(lines, line);) {
            streamLines.push_back(alm::test::afterTime(line));
        }
        std::sort(streamLines.begin(), streamLines.end());
        EXPECT_EQ(streamLines, expectedStream);
    }

    std::vector<std::string> diagnosticLines;
    for (alm::test::SeenRecord const& seen : sink.seen()) {
        diagnosticLines.push_back(std::to_string(seen.severity) + " " + seen.message);
    }
    std::sort(expectedDiagnostic.begin(), expectedDiagnostic.end());
    std::sort(diagnosticLines.begin(), diagnosticLines.end());
    EXPECT_EQ(diagnosticLines, expectedDiagnostic);
}

// An output of the host's own, without a lock, gets its records one at a time from any number of
// threads, also one that logs from inside its end.
TEST_F(LoggingStressTest, RecordsReachAnOutputWithoutALockOneAtATime) {
    struct Unlocked : alm::test::RecordingOutput {
        void begin(alm::utils::LogParameters const& params) override {
            overlapped = overlapped || inside;
            inside = true;
            RecordingOutput::begin(params);
        }
        void end(alm::utils::LogParameters const& params) override {
            RecordingOutput::end(params);
            inside = false;
            if (std::string_view(params.domain) == "outer") {
                ALM_LOG_INFO(*logger, "inner", "from end");  // reaches the other output only
            }
        }
        bool inside = false;
        bool overlapped = false;
        alm::utils::Logger* logger = nullptr;
    };
    constexpr int THREADS = 8;
    constexpr int RECORDS = 300;
    auto first = std::make_shared<Unlocked>();
    auto second = std::make_shared<Unlocked>();
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(first));
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(second));
    alm::utils::Logger shared("stress.unlocked");
    first->logger = &shared;
    second->logger = &shared;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < RECORDS; ++i) {
                shared.log(LogLevel::Info, "outer", "writer", i, "t{0} r{1}", t, i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_FALSE(first->overlapped);
    EXPECT_FALSE(second->overlapped);
    auto records = [](alm::test::RecordingOutput const& output, std::string const& domain) {
        return std::count(output.calls.begin(), output.calls.end(), "write Domain 0 " + domain);
    };
    // Each outer record once on both. The inner record from one output's end goes to the other,
    // unless that one stayed busy with another thread's record (that thread may be waiting for
    // the output this one is inside): then it is dropped, so there is no more than one each.
    for (Unlocked const* output : {first.get(), second.get()}) {
        EXPECT_EQ(records(*output, "outer"), THREADS * RECORDS);
        EXPECT_LE(records(*output, "inner"), THREADS * RECORDS);
        EXPECT_EQ(std::count(output->calls.begin(), output->calls.end(), "end"),
                  records(*output, "outer") + records(*output, "inner"));
    }
}

}  // namespace
