/*
 * Turns the command line into a HostOptions and prints the help text. The arguments are read once
 * from left to right; values go through small parsers that check both form and range, and the
 * first problem ends the parse with a UsageError. Call names are gathered apart from the options
 * and replace the default calls only at the end. Rules that involve two options are checked after
 * the loop, so the order of options does not matter.
 */
#include "Options.hpp"

#include <charconv>
#include <cmath>
#include <ostream>
#include <string_view>
#include <system_error>

namespace example {

namespace {

// Boost.Program_options is not among the project's dependencies, and seven options need no
// library: each is matched by name below.

unsigned long parseFiles(std::string_view text) {
    unsigned long value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so comparing end with the end of the
    // text is what refuses "12x". Empty text, a sign, leading spaces and overflow are refused as
    // well.
    if (error != std::errc() || end != text.data() + text.size() || value > 10000) {
        throw UsageError("--files needs a whole number from 0 to 10000, not '" + std::string(text) +
                         "'");
    }
    return value;
}

double parseSeconds(std::string_view text) {
    double value = 0.0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan". A NaN would pass both range comparisons, since each
    // is false for it, so isfinite has to refuse it. Exponents are accepted: "1e3" gives 1000.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0.0 || value > 3600.0) {
        throw UsageError("--seconds needs a number of seconds from 0 to 3600, not '" +
                         std::string(text) + "'");
    }
    return value;
}

std::chrono::milliseconds parseInterval(std::string_view text) {
    // Signed, so "-5" is parsed as a number and then refused by the range check.
    long value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 60000) {
        throw UsageError(
            "--progress-interval needs a whole number of milliseconds from 0 to "
            "60000, not '" +
            std::string(text) + "'");
    }
    return std::chrono::milliseconds(value);
}

}  // namespace

std::optional<HostOptions> parseCommandLine(int argc, char const* const* argv) {
    HostOptions options;
    // Kept apart from options.calls, which already holds the defaults: naming only "analyze" must
    // give that one call, not add it to "info" and "analyze".
    std::vector<std::string> calls;
    bool optionsEnded = false;
    bool intervalGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        // An empty argument does not start with "-", so it lands here and is refused. After "--",
        // even "--json" is taken as a call name.
        if (optionsEnded || !arg.starts_with("-")) {
            if (arg.empty()) {
                throw UsageError("a call name cannot be empty");
            }
            calls.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help wins over whatever follows, since the rest is not read, but a mistake before it has
        // already thrown.
        if (arg == "-h" || arg == "--help") {
            return std::nullopt;
        }

        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Splits at the first "=", so "--log-file=a=b" gives the value "a=b". An empty value after
        // "=" still counts as given, which keeps "--log-file=" from taking the next argument.
        if (auto const equals = arg.find('='); equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        auto const flag = [&](bool& target) {
            if (value) {
                throw UsageError("option '" + std::string(name) + "' takes no value");
            }
            target = true;
        };
        // Without "=", this takes the next argument and moves the loop's i past it, so it must run
        // only once per option. The argument is taken whatever it looks like: "--log-file --json"
        // names a file "--json".
        auto const takeValue = [&]() -> std::string_view {
            if (value) {
                return *value;
            }
            if (i + 1 == argc) {
                throw UsageError("option '" + std::string(name) + "' needs a value");
            }
            return argv[++i];
        };

        if (name == "--json") {
            flag(options.json);
        } else if (name == "--verbose") {
            flag(options.verbose);
        } else if (name == "--files") {
            options.files = parseFiles(takeValue());
        } else if (name == "--seconds") {
            // A repeated option overwrites the earlier value, so the last one counts.
            options.seconds = parseSeconds(takeValue());
        } else if (name == "--progress-interval") {
            options.progressInterval = parseInterval(takeValue());
            intervalGiven = true;
        } else if (name == "--log-file") {
            std::string_view const path = takeValue();
            if (path.empty()) {
                throw UsageError("--log-file needs a file name");
            }
            options.logFile = std::filesystem::path(path);
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    // Tested after the loop because --json may come later than the interval. The separate flag is
    // needed since 0 is also the default: an explicit "--progress-interval=0" without --json is
    // refused too.
    if (intervalGiven && !options.json) {
        // The progress bar draws at most 20 times a second whatever comes; thinning the events
        // is for the service side that receives each one.
        throw UsageError("--progress-interval is for --json output only");
    }
    if (!calls.empty()) {
        options.calls = std::move(calls);
    }
    return options;
}

void printUsage(std::ostream& out) {
    // The defaults and limits in this text are written by hand; change them together with the
    // initialisers in HostOptions. A closing parenthesis directly followed by a double quote would
    // end the raw string early.
    out << R"(Usage: alm_example_host [options] [call...]

Plays the host application around alm_utils: makes service calls on an example connector and
shows what the service side sees of them. The connector answers "info" (on the main thread)
and "analyze" (a simulated analysis on a worker thread); the default is "info analyze".

Options:
  --json             print every event as one JSON line on standard output, no progress bar
  --progress-interval=MS
                     with --json: forward a call's progress bookings at most once per MS
                     milliseconds (new status texts and the start and end still at once;
                     default 0, every event)
  --files=N          number of files the analysis reads (default 24)
  --seconds=S        about how long the analysis takes (default 4)
  --log-file=PATH    file the log is appended to (default alm_example_host.log)
  --verbose          log every level to standard error, not only warnings and errors
  -h, --help         show this help and exit

With --json each event is {"event": name, "channel": channel, "payload": payload}, and each
call ends with {"call": name, "id": operation, "status": "ok", "result": result}, or with
"status" "error" and "error": message, or with "status" "canceled".

Ctrl-C cancels the call under way; a second Ctrl-C ends the program at once.

Exit status: 0 every call succeeded; 1 a call failed, or the host could not start;
2 the command line is wrong; 130 interrupted by Ctrl-C (the call under way was cancelled
and no further call was made).
)";
}

}  // namespace example
