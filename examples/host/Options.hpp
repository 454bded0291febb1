// The example host's command line.
//
//     alm_example_host [--json [--progress-interval=MS]] [--files=N] [--seconds=S]
//                      [--log-file=PATH] [--verbose] [call...]
//
// Options take their value after "=" or as the next argument; "--" ends the options. The calls
// are made in the order given ("info analyze" when none is given); their names are not checked
// here, so that an unknown one shows how a failed call is reported.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace example {

struct HostOptions {
    /// One JSON line per event on standard output instead of the progress bar.
    bool json = false;
    /// With `json`: the least time between two forwarded bookings of a call's operation
    /// (alm::ForwardingOptions); 0 forwards every event.
    std::chrono::milliseconds progressInterval{0};
    /// Every log level on standard error, not only warnings and errors.
    bool verbose = false;
    /// How many files the simulated analysis reads.
    unsigned long files = 24;
    /// About how long the simulated analysis takes, in seconds.
    double seconds = 4.0;
    /// Where the log is appended (rotated at 1 MiB).
    std::filesystem::path logFile = "alm_example_host.log";
    /// The calls to make, in order.
    std::vector<std::string> calls{"info", "analyze"};
};

/// A command line that cannot be used; what() says why, in one line.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The options of `argc`/`argv` (argv[0] is the program), or nothing when --help was asked
/// for. Throws UsageError for an unknown option, a missing or malformed value, or a value out
/// of range.
std::optional<HostOptions> parseCommandLine(int argc, char const* const* argv);

/// Writes the --help text.
void printUsage(std::ostream& out);

}  // namespace example
