#include "HostLogging.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/make_shared.hpp>

#include "alm/utils/LoggerConfig.hpp"
#include "alm/utils/TextOutputs.hpp"

namespace example {

HostLogging::HostLogging(std::ostream& console, bool verbose, std::filesystem::path const& file) {
    namespace expr = boost::log::expressions;
    using alm::utils::LogLevel;

    // The diagnostic log's file sink. A stream opened here (rather than Boost.Log's file
    // backend, which reads the name as a pattern) takes the path as it is and reports at once
    // when it cannot be opened.
    auto stream = boost::make_shared<std::ofstream>(file, std::ios::app);
    if (!*stream) {
        throw std::runtime_error("cannot open the log file " + file.string());
    }
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(stream);
    backend->auto_flush(true);
    m_sink = boost::make_shared<FileSink>(backend);
    m_sink->set_formatter(expr::stream << expr::attr<std::string>("Channel") << ": "
                                       << expr::smessage);
    boost::log::core::get()->add_sink(m_sink);

    alm::utils::LoggerConfig* config = alm::utils::LoggerConfig::get();
    std::vector<LogLevel> consoleLevels =
        verbose ? alm::utils::ALL_LOG_LEVELS
                : std::vector<LogLevel>{LogLevel::Warning, LogLevel::Error, LogLevel::Fatal};
    // Short lines on the console ("WARNING: ..."); the file keeps the full default line.
    auto consoleOutput = std::make_unique<alm::utils::StreamOutput>(console, consoleLevels);
    consoleOutput->setMessageFormat({"{Level}", "{Message}"});
    consoleOutput->setFieldSeparator(": ");
    config->addOutput(std::move(consoleOutput));
    config->addOutput(
        std::make_unique<alm::utils::FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS));
}

HostLogging::~HostLogging() {
    if (alm::utils::LoggerConfig* config = alm::utils::LoggerConfig::get()) {
        config->clearOutputs();
    }
    boost::log::core::get()->remove_sink(m_sink);
    m_sink->flush();
}

}  // namespace example
