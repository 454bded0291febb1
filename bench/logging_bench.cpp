// Logging beside spdlog and fmt: one record through the record path to a StreamOutput with the
// default line format, statements that no output takes, and argument templates.
//
// The peer logger writes an equivalent line: "%Y-%m-%d|%H:%M:%S|%l|%#:%n|%!|%v" in UTC, that is
// date|time|level|line:name|function|message, through an ostream sink that flushes after each
// record as StreamOutput does. spdlog has no per-statement domain; the logger's name stands in
// for it. Both write to a stream whose buffer discards everything.
//
// Two more pairs: eight threads writing records at once through one StreamOutput against eight
// through one logger with an ostream_sink_mt (time per record); and one record through the
// diagnostic-log output into a Boost.Log core with one in-memory sink against a record of the
// same text written with BOOST_LOG_SEV (severity and channel attributes) into the same sink.
#include <benchmark/benchmark.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/make_shared.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "BenchSupport.hpp"
#include "alm/utils/ArgFormatter.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "alm/utils/TextOutputs.hpp"

namespace {

using alm::utils::LogLevel;

// A stream buffer that accepts and drops everything.
class DiscardingBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(char const* /*text*/, std::streamsize count) override { return count; }
};

std::ostream& discardingStream() {
    static DiscardingBuffer buffer;
    static std::ostream stream(&buffer);
    return stream;
}

std::string const& modelPath() {
    static std::string const path = "/data/projects/engine/controller.slx";
    return path;
}

// The configuration is process-wide: every benchmark here registers the outputs it needs and
// removes them again when it is done.
class RegisteredOutput {
  public:
    explicit RegisteredOutput(std::vector<LogLevel> levels) {
        alm::utils::LoggerConfig::get()->clearOutputs();
        alm::utils::LoggerConfig::get()->addOutput(
            std::make_unique<alm::utils::StreamOutput>(discardingStream(), std::move(levels)));
    }
    ~RegisteredOutput() { alm::utils::LoggerConfig::get()->clearOutputs(); }
    RegisteredOutput(RegisteredOutput const&) = delete;
    RegisteredOutput& operator=(RegisteredOutput const&) = delete;
};

std::shared_ptr<spdlog::logger> peerLogger(spdlog::level::level_enum level) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(discardingStream(), true);
    auto logger = std::make_shared<spdlog::logger>("bench", std::move(sink));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%d|%H:%M:%S|%l|%#:%n|%!|%v", spdlog::pattern_time_type::utc));
    logger->set_level(level);
    return logger;
}

void recordOurs(benchmark::State& state) {
    RegisteredOutput const output(alm::utils::ALL_LOG_LEVELS);
    alm::utils::Logger log("bench");
    for (auto _ : state) {
        ALM_LOG_INFO(log, "bench", "Opened {0}", modelPath());
    }
}

void recordPeer(benchmark::State& state) {
    auto const logger = peerLogger(spdlog::level::trace);
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<char const*>(__func__)},
                    spdlog::level::info, "Opened {0}", modelPath());
    }
}

// A statement on a disabled logger: the macro tests the logger and evaluates nothing else.
void disabledLoggerOurs(benchmark::State& state) {
    RegisteredOutput const output(alm::utils::ALL_LOG_LEVELS);
    alm::utils::Logger log("bench");
    log.setEnabled(false);
    for (auto _ : state) {
        ALM_LOG_INFO(log, "bench", "Opened {0}", modelPath());
        benchmark::ClobberMemory();
    }
}

// A statement on an enabled logger whose record no output takes: the only output takes errors.
void belowOutputLevelsOurs(benchmark::State& state) {
    RegisteredOutput const output({LogLevel::Error, LogLevel::Fatal});
    alm::utils::Logger log("bench");
    for (auto _ : state) {
        ALM_LOG_INFO(log, "bench", "Opened {0}", modelPath());
        benchmark::ClobberMemory();
    }
}

void belowLevelPeer(benchmark::State& state) {
    auto const logger = peerLogger(spdlog::level::err);
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<char const*>(__func__)},
                    spdlog::level::info, "Opened {0}", modelPath());
        benchmark::ClobberMemory();
    }
}

// "Opened {0} for {user}" with its arguments set for each expansion, as a record sets them.
void templateOurs(benchmark::State& state) {
    alm::utils::ArgFormatter formatter;
    std::string const format = "Opened {0} for {user}";
    std::string const user = "ann";
    for (auto _ : state) {
        formatter.clear();
        formatter.addIndexedArgument(modelPath());
        formatter.addNamedArgument("user", user);
        std::string text = formatter.formatString(format);
        benchmark::DoNotOptimize(text);
    }
}

void templatePeer(benchmark::State& state) {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    std::string const format = "Opened {0} for {user}";
    std::string const user = "ann";
    for (auto _ : state) {
        store.clear();
        store.push_back(modelPath());
        store.push_back(fmt::arg("user", user));
        std::string text = fmt::vformat(format, store);
        benchmark::DoNotOptimize(text);
    }
}

// --- eight threads through one output -------------------------------------------------------

constexpr int WRITERS = 8;

void concurrentOurs(benchmark::State& state) {
    static std::unique_ptr<RegisteredOutput> output;
    if (state.thread_index() == 0) {
        output = std::make_unique<RegisteredOutput>(alm::utils::ALL_LOG_LEVELS);
    }
    alm::utils::Logger log("bench");  // one per thread: loggers of threads are their own
    for (auto _ : state) {
        ALM_LOG_INFO(log, "bench", "Opened {0}", modelPath());
    }
    if (state.thread_index() == 0) {
        output.reset();
    }
}

void concurrentPeer(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        logger = peerLogger(spdlog::level::trace);
    }
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<char const*>(__func__)},
                    spdlog::level::info, "Opened {0}", modelPath());
    }
    if (state.thread_index() == 0) {
        logger.reset();
    }
}

// --- the diagnostic log ----------------------------------------------------------------------

// A Boost.Log backend that keeps the last record's message, as an in-memory sink.
class LastMessageBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(boost::log::record_view const& record) {
        if (auto const message = boost::log::extract<std::string>("Message", record)) {
            m_last.assign(*message);
        }
    }

  private:
    std::string m_last;
};

// The core with only the in-memory sink, for the length of a benchmark.
class InMemorySink {
  public:
    InMemorySink() : m_sink(boost::make_shared<Sink>(boost::make_shared<LastMessageBackend>())) {
        boost::log::core::get()->add_sink(m_sink);
    }
    ~InMemorySink() { boost::log::core::get()->remove_sink(m_sink); }
    InMemorySink(InMemorySink const&) = delete;
    InMemorySink& operator=(InMemorySink const&) = delete;

  private:
    using Sink = boost::log::sinks::synchronous_sink<LastMessageBackend>;
    boost::shared_ptr<Sink> m_sink;
};

void diagnosticOurs(benchmark::State& state) {
    InMemorySink const sink;
    alm::utils::LoggerConfig::get()->clearOutputs();
    alm::utils::LoggerConfig::get()->addOutput(
        std::make_unique<alm::utils::FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS));
    alm::utils::Logger log("bench");
    for (auto _ : state) {
        ALM_LOG_INFO(log, "bench", "Opened {0}", modelPath());
    }
    alm::utils::LoggerConfig::get()->clearOutputs();
}

void diagnosticPeer(benchmark::State& state) {
    InMemorySink const sink;
    boost::log::sources::severity_channel_logger_mt<std::uint32_t, std::string> logger(
        boost::log::keywords::channel = "bench");
    // The line ours makes, its time and source fields as fixed text of the same length.
    std::string const header = "2026-12-23|10:00:00|INFO|123:bench|diagnosticPeer|";
    for (auto _ : state) {
        BOOST_LOG_SEV(logger, 0x8U) << header << "Opened " << modelPath();
    }
}

ALM_BENCH_TARGET("log record to a discarding stream", 0.85);
ALM_BENCH_TARGET("log statement, disabled logger", 1.0);
ALM_BENCH_TARGET("log statement, below every output's levels", 1.0);
ALM_BENCH_TARGET("log records from 8 threads through one output", 1.0);
ALM_BENCH_TARGET("log record to a Boost.Log in-memory sink", 1.2);
ALM_BENCH_TARGET("template \"Opened {0} for {user}\"", 1.0);

BENCHMARK(recordOurs)->Name("log record to a discarding stream:ours");
BENCHMARK(recordPeer)->Name("log record to a discarding stream:peer");
BENCHMARK(disabledLoggerOurs)->Name("log statement, disabled logger:ours");
BENCHMARK(belowLevelPeer)->Name("log statement, disabled logger:peer");
BENCHMARK(belowOutputLevelsOurs)->Name("log statement, below every output's levels:ours");
BENCHMARK(belowLevelPeer)->Name("log statement, below every output's levels:peer");
BENCHMARK(concurrentOurs)
    ->Name("log records from 8 threads through one output:ours")
    ->Threads(WRITERS)
    ->UseRealTime();
BENCHMARK(concurrentPeer)
    ->Name("log records from 8 threads through one output:peer")
    ->Threads(WRITERS)
    ->UseRealTime();
BENCHMARK(diagnosticOurs)->Name("log record to a Boost.Log in-memory sink:ours");
BENCHMARK(diagnosticPeer)->Name("log record to a Boost.Log in-memory sink:peer");
BENCHMARK(templateOurs)->Name("template \"Opened {0} for {user}\":ours");
BENCHMARK(templatePeer)->Name("template \"Opened {0} for {user}\":peer");

}  // namespace
