#include "HostLogging.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/utils/FileOutput.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "alm/utils/TextOutputs.hpp"

namespace example {

HostLogging::HostLogging(std::ostream& console, bool verbose, std::filesystem::path const& file) {
    using alm::utils::LogLevel;

    // The file first: when it cannot be opened, nothing is registered.
    alm::utils::FileOutputOptions options;
    options.maxFileSize = 1 << 20;  // host.log -> host.1.log ... host.3.log
    options.keepFiles = 3;
    // Asynchronous, the default: statements on the UI thread never wait for the disk.
    std::unique_ptr<alm::utils::FileOutput> fileOutput;
    try {
        fileOutput =
            std::make_unique<alm::utils::FileOutput>(file, alm::utils::ALL_LOG_LEVELS, options);
    } catch (platform::UserFacingException const& e) {
        throw std::runtime_error("cannot open the log file: " +
                                 platform::utf16ToUtf8(e.messageText()));
    }

    alm::utils::LoggerConfig* config = alm::utils::LoggerConfig::get();
    std::vector<LogLevel> consoleLevels =
        verbose ? alm::utils::ALL_LOG_LEVELS
                : std::vector<LogLevel>{LogLevel::Warning, LogLevel::Error, LogLevel::Fatal};
    // Short lines on the console ("WARNING: ..."); the file keeps the full default line.
    auto consoleOutput = std::make_unique<alm::utils::StreamOutput>(console, consoleLevels);
    consoleOutput->setMessageFormat({"{Level}", "{Message}"});
    consoleOutput->setFieldSeparator(": ");
    config->addOutput(std::move(consoleOutput));
    config->addOutput(std::move(fileOutput));
    // The host has no crash handler of its own: the queued lines of the file are written if it
    // crashes, then the signal goes on to its default action.
    alm::utils::enableCrashFlush();
}

HostLogging::~HostLogging() {
    if (alm::utils::LoggerConfig* config = alm::utils::LoggerConfig::get()) {
        config->clearOutputs();
    }
}

}  // namespace example
