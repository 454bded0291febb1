// One record into a log file: a synchronous FileOutput against spdlog's basic_file_sink_mt, each
// writing a file of its own in the temporary folder, with the same line
// ("%Y-%m-%d|%H:%M:%S.%e|%l|%#:%n|%!|%v" in UTC: date|time with
// milliseconds|level|line:name|function|message; spdlog has no domain, the logger's name stands
// in). The record's level is below the flush level on both sides, so both buffer the line and hand
// whole buffers to the system.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BenchSupport.hpp"
#include "alm/utils/FileOutput.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"

namespace {

std::filesystem::path benchFile(char const* name) {
    return std::filesystem::temp_directory_path() / name;
}

std::string const& benchModelPath() {
    static std::string const path = "/data/projects/engine/controller.slx";
    return path;
}

void fileRecordOurs(benchmark::State& state) {
    std::filesystem::path const file = benchFile("alm-bench-file-output.log");
    std::filesystem::remove(file);
    alm::utils::LoggerConfig::get()->clearOutputs();
    alm::utils::FileOutputOptions options;
    options.asynchronous = false;  // the statement writes itself, as the peer's sink does
    alm::utils::LoggerConfig::get()->addOutput(
        std::make_unique<alm::utils::FileOutput>(file, alm::utils::ALL_LOG_LEVELS, options));
    alm::utils::Logger log("bench");
    for (auto _ : state) {
        ALM_LOG_INFO(log, "bench", "Opened {0}", benchModelPath());
    }
    alm::utils::LoggerConfig::get()->clearOutputs();
    std::filesystem::remove(file);
}

void fileRecordPeer(benchmark::State& state) {
    std::filesystem::path const file = benchFile("alm-bench-file-peer.log");
    {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
        auto logger = std::make_shared<spdlog::logger>("bench", std::move(sink));
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%d|%H:%M:%S.%e|%l|%#:%n|%!|%v", spdlog::pattern_time_type::utc));
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::warn);
        for (auto _ : state) {
            logger->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<char const*>(__func__)},
                        spdlog::level::info, "Opened {0}", benchModelPath());
        }
    }
    std::filesystem::remove(file);
}

ALM_BENCH_TARGET("log record into a file", 0.85);

BENCHMARK(fileRecordOurs)->Name("log record into a file:ours");
BENCHMARK(fileRecordPeer)->Name("log record into a file:peer");

}  // namespace
