// Logging beside spdlog and fmt: one record through the record path to a StreamOutput with the
// default line format, statements that no output takes, and argument templates.
//
// The peer logger writes an equivalent line: "%Y-%m-%d|%H:%M:%S|%l|%#:%n|%!|%v" in UTC, that is
// date|time|level|line:name|function|message, through an ostream sink that flushes after each
// record as StreamOutput does. spdlog has no per-statement domain; the logger's name stands in
// for it. Both write to a stream whose buffer discards everything.
#include <benchmark/benchmark.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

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

ALM_BENCH_TARGET("log record to a discarding stream", 1.0);
ALM_BENCH_TARGET("log statement, disabled logger", 1.0);
ALM_BENCH_TARGET("log statement, below every output's levels", 1.0);
ALM_BENCH_TARGET("template \"Opened {0} for {user}\"", 1.0);

BENCHMARK(recordOurs)->Name("log record to a discarding stream:ours");
BENCHMARK(recordPeer)->Name("log record to a discarding stream:peer");
BENCHMARK(disabledLoggerOurs)->Name("log statement, disabled logger:ours");
BENCHMARK(belowLevelPeer)->Name("log statement, disabled logger:peer");
BENCHMARK(belowOutputLevelsOurs)->Name("log statement, below every output's levels:ours");
BENCHMARK(belowLevelPeer)->Name("log statement, below every output's levels:peer");
BENCHMARK(templateOurs)->Name("template \"Opened {0} for {user}\":ours");
BENCHMARK(templatePeer)->Name("template \"Opened {0} for {user}\":peer");

}  // namespace
