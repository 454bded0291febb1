// Several threads log through a stream output and a diagnostic-log output at once while filters
// are added; every record must come out as one whole line. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "LoggingSupport.hpp"
#include "alm/utils/TextOutputs.hpp"

namespace {

using alm::utils::LoggerConfig;
using alm::utils::LogLevel;

// Keeps what the diagnostic output sends to Boost.Log as plain strings, "<severity> <message>", so
// that the test can compare them once the writers are done. With synchronized_feeding the sink
// frontend has to serialize the calls to consume().
class LinesBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(boost::log::record_view const& record) {
        // extract() gives an empty result when the attribute is missing or holds another type.
        // Such a record is still stored, as "0 " or with an empty message, so it shows up as a
        // mismatch instead of being lost.
        auto const message = boost::log::extract<std::string>("Message", record);
        auto const severity = boost::log::extract<std::uint32_t>("Severity", record);
        std::lock_guard<std::mutex> const lock(mutex);
        lines.push_back(std::to_string(severity ? *severity : 0U) + " " +
                        (message ? *message : std::string()));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

using LoggingStressTest = alm::test::LoggingTest;

TEST_F(LoggingStressTest, ConcurrentRecordsStayWholeWhileFiltersAreAdded) {
    constexpr int THREADS = 8;
    constexpr int RECORDS = 400;

    std::ostringstream stream;
    auto streamOutput =
        std::make_shared<alm::utils::StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    // Info and Error are the two levels the writers use, so the level selection of this output
    // drops none of their records.
    auto diagnostic = std::make_shared<alm::utils::FoundationLogOutput>(
        std::vector<LogLevel>{LogLevel::Info, LogLevel::Error});
    diagnostic->setMessageFormat({"{Level}", "{Domain}", "{Message}"});
    // The configuration gets weak pointers here; the shared pointers in this test keep both
    // outputs alive while the threads log.
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(streamOutput));
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(diagnostic));

    auto backend = boost::make_shared<LinesBackend>();
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<LinesBackend>>(backend);
    boost::log::core::get()->add_sink(sink);

    // One logger shared by every thread (its states made up front), and one per thread.
    alm::utils::Logger shared("stress.shared");
    std::atomic<bool> done{false};
    // Starts before the writers, so that filter lists grow while records are being checked against
    // them.
    std::thread filters([&] {
        // The first filter lets every record through; those after it never match alone.
        streamOutput->addFilter("Domain", "stress");
        diagnostic->addFilter("Domain", "stress");
        for (int i = 0; !done.load(); ++i) {
            streamOutput->addFilter("function", "f" + std::to_string(i));
            diagnostic->addFilter("message", "m" + std::to_string(i));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it; what is captured by reference
        // outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            alm::utils::Logger own("stress." + std::to_string(t));
            for (int i = 0; i < RECORDS; ++i) {
                // Even records use the thread's own logger and odd ones the shared logger, so both
                // ways of reaching the outputs are contended.
                alm::utils::Logger& logger = i % 2 == 0 ? own : shared;
                LogLevel const level = i % 3 == 0 ? LogLevel::Error : LogLevel::Info;
                // The record number is also passed as the source line, so it appears twice in a
                // stream line and the two must agree. The 40-character tag makes a line long
                // enough for interleaved writes to show.
                logger.log(level, "stress", "writer", i, "t{0} r{1} {tag}", t, i,
                           alm::utils::arg("tag", std::string(40, 'x')));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Set only after the writers have ended, so filters are added during the whole run. The filter
    // thread is joined before the outputs are read.
    done = true;
    filters.join();
    // The logging core is shared by the process, so the sink must not stay behind for later tests.
    // The backend pointer still gives access to the lines.
    boost::log::core::get()->remove_sink(sink);

    // Every record exactly once on each output, each line whole.
    std::string const tag(40, 'x');
    std::vector<std::string> expectedStream;
    std::vector<std::string> expectedDiagnostic;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < RECORDS; ++i) {
            bool const error = i % 3 == 0;
            std::string const message =
                "t" + std::to_string(t) + " r" + std::to_string(i) + " " + tag;
            // For t = 2 and i = 3 this is "ERROR|3:stress|writer|t2 r3 " and the tag; the
            // diagnostic line is "512 ERROR|stress|t2 r3 " and the tag, with the number coming
            // from LinesBackend.
            expectedStream.push_back((error ? "ERROR|" : "INFO|") + std::to_string(i) +
                                     ":stress|writer|" + message);
            expectedDiagnostic.push_back((error ? "512 ERROR|stress|" : "8 INFO|stress|") +
                                         message);
        }
    }
    std::vector<std::string> streamLines;
    std::istringstream lines(stream.str());
    for (std::string line; std::getline(lines, line);) {
        streamLines.push_back(alm::test::afterTime(line));
    }
    // The threads finish in no fixed order, so both sides are sorted. Equal sorted vectors still
    // rule out a lost, doubled or broken line among the 8 * 400 = 3200 records.
    std::sort(expectedStream.begin(), expectedStream.end());
    std::sort(streamLines.begin(), streamLines.end());
    EXPECT_EQ(streamLines, expectedStream);

    std::sort(expectedDiagnostic.begin(), expectedDiagnostic.end());
    std::sort(backend->lines.begin(), backend->lines.end());
    EXPECT_EQ(backend->lines, expectedDiagnostic);
}

}  // namespace
