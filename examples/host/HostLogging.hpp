// The host's logging set-up: where the records of every alm::utils::Logger in the process go.
//
// - a StreamOutput writes warnings and errors (every level when verbose) to a console stream,
//   as "LEVEL: message";
// - a FoundationLogOutput hands every record to the platform's diagnostic log, whose Boost.Log
//   sink appends them to a file, one line each: "<channel>: <line>".
//
//     example::HostLogging logging(std::cerr, false, "host.log");
//     alm::utils::Logger log("example.host");          // made after the outputs: see Logger.hpp
//     ALM_LOG_INFO(log, "host", "Started");
//
// Set logging up on the main thread before any logger is made and any other thread runs; the
// destructor takes every output away again, so it must run after the last record.
#pragma once

#include <filesystem>
#include <ostream>

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/shared_ptr.hpp>

namespace example {

class HostLogging {
  public:
    /// Registers both outputs and the file sink. `console` must outlive this object. Throws
    /// std::runtime_error when `file` cannot be opened for appending; nothing is registered then.
    HostLogging(std::ostream& console, bool verbose, std::filesystem::path const& file);

    /// Unregisters the outputs and removes the sink, after flushing it.
    ~HostLogging();

    HostLogging(HostLogging const&) = delete;
    HostLogging& operator=(HostLogging const&) = delete;

  private:
    using FileSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

    boost::shared_ptr<FileSink> m_sink;
};

}  // namespace example
