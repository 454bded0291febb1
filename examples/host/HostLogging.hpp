// The host's logging set-up: where the records of every alm::utils::Logger in the process go.
//
// - a StreamOutput writes warnings and errors (every level when verbose) to a console stream,
//   as "LEVEL: message";
// - a FileOutput appends every record to the log file, one default line each (the time with
//   milliseconds), rotating it at 1 MiB and keeping the three newest rotated files.
//
//     example::HostLogging logging(std::cerr, false, "host.log");
//     alm::utils::Logger log("example.host");          // made after the outputs: see Logger.hpp
//     ALM_LOG_INFO(log, "host", "Started");
//
// Set logging up on the main thread before any logger is made and any other thread runs; the
// destructor takes every output away again (the file output writes its last lines then), so it
// must run after the last record.
#pragma once

#include <filesystem>
#include <ostream>

namespace example {

class HostLogging {
  public:
    /// Registers both outputs. `console` must outlive this object. Throws std::runtime_error
    /// when `file` cannot be opened for appending (its missing folders are made first); nothing
    /// is registered then.
    HostLogging(std::ostream& console, bool verbose, std::filesystem::path const& file);

    /// Unregisters the outputs; the file output writes what it still holds.
    ~HostLogging();

    HostLogging(HostLogging const&) = delete;
    HostLogging& operator=(HostLogging const&) = delete;
};

}  // namespace example
