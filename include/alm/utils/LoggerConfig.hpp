// The process-wide logging configuration: the registered outputs, their filters, the fatal
// handler, and the base class of every output.
//
//     auto* config = alm::utils::LoggerConfig::get();
//     auto out = std::make_unique<alm::utils::StreamOutput>(
//         std::clog, alm::utils::levelsFrom(alm::utils::LogLevel::Info));  // Info and above
//     out->addFilter("domain", "net");               // only records of the domain "net"
//     config->addOutput(std::move(out));             // the configuration keeps it alive
//     config->setFatalHandler([] { std::abort(); }); // after each Fatal record (Logger.hpp)
//
// An output receives each record it takes as one begin(), a series of write()s (the header
// fields, then the message template, then the statement's arguments) and one end(), all from one
// thread. It takes a record when its own matches() and its filters both accept it. Filters are
// alternatives: with none every record passes; otherwise a record passes when any one filter
// equals its field ("domain", "function" or "message"; names are case-insensitive, values are
// compared exactly); a filter of any other name never matches.
//
// Threads: set logging up before use. addOutput and clearOutputs lock configMutex; the record
// path and createLoggerStates read outputs without it, each record afresh, so registrations
// (also changes made to outputs directly, under configMutex) must not run while loggers are
// built or records written on other threads, and take effect for the records that begin after
// them. An output is held alive for the length of a record. setFatalHandler takes no lock and
// must not run while records are written. Filters may be added and cleared while records are
// tested: each test takes filterMutex, so a filter added (or pushed into filters under
// filterMutex) applies to the records tested after it.
//
// The record path serializes the records it hands to one output: an output with a lock of its
// own, like StreamOutput, serializes them itself; any other has a lock of its own that the
// record path keeps beside it. So an output's begin, writes and end never overlap for two
// records, and unrelated outputs never wait for each other. A record written on a thread that is
// inside an output's record (from a Boost.Log sink or a stream buffer the output writes to) or
// inside its matches() reaches every other output as usual; the output it is inside drops it,
// except the diagnostic-log output (TextOutputs.hpp), which takes it while it hands its finished
// line to the log, and the file output (FileOutput.hpp), which takes it while its onRotated
// callback runs. A record waits only so long for an output that another thread is inside:
// about 10 ms when it was written from inside another record (the other thread may be waiting in
// turn for the output this one is inside), about 10 s otherwise (the other thread may be waiting
// for a lock that this thread holds). Then that output drops it, and droppedRecords() counts it.
//
// A logger's states have no lock: a logger that can still gain a state during a record (built
// with deferStates, or before an output that keeps states was registered) must not write records
// from two threads at once.
#pragma once

// The system clock only: libstdc++'s <chrono> adds the calendar, time zones and formatting.
#if __has_include(<bits/chrono.h>)
#include <bits/chrono.h>
#else
#include <chrono>
#endif
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alm/Export.hpp"
#include "alm/utils/Logger.hpp"

namespace alm::utils {

/// The process-wide logging configuration, reached through get(): the outputs records go to,
/// their filters and the fatal handler.
class ALM_API LoggerConfig {
  public:
    /// Base class of every output. Derived classes supply begin, write and end, and may refine
    /// matches and createLoggerState.
    class ALM_API Output {
      public:
        Output() = default;
        Output(Output const&) = delete;
        Output& operator=(Output const&) = delete;
        virtual ~Output();

        /// May append this output's state for the logger `loggerName` to `states` (with this
        /// output's address as id) and return it. The base adds nothing and returns null.
        virtual LoggerOutputState* createLoggerState(LoggerOutputStates& states,
                                                     std::string const& loggerName);

        /// The output's own acceptance test, made before the filters. The base accepts all.
        virtual bool matches(LogParameters const& params);

        /// Opens a record on this output.
        virtual void begin(LogParameters const& params) = 0;

        /// One field or argument of the open record: `argName` null for a positional argument
        /// (then `indexed` is true); otherwise the argument's name, `indexed` telling whether it
        /// also counts as a positional argument.
        virtual void write(std::string value, bool indexed, char const* argName) = 0;

        /// Completes and emits the open record.
        virtual void end(LogParameters const& params) = 0;

        /// Adds the filter (`name` lower-cased under the global locale, `value` as given).
        /// Duplicates stay. Throws std::system_error when the lock fails.
        void addFilter(std::string const& name, std::string const& value);

        /// Removes every filter; from then on every record passes.
        void clearFilters();

        /// Whether the record passes the filters (alternatives, see above). A null field never
        /// equals a filter's value.
        bool hasPassedFilters(LogParameters const& params);

        /// The state of the first entry of `states` whose id is `id`, or null.
        static LoggerOutputState* findLoggerSpecificState(LoggerOutputStates& states,
                                                          unsigned long id);

        /// This output's id in the loggers' state lists: its address.
        [[nodiscard]] unsigned long stateId() const noexcept {
            return reinterpret_cast<unsigned long>(this);
        }

        std::mutex filterMutex;                                    ///< guards filters
        std::vector<std::pair<std::string, std::string>> filters;  ///< (lower-case name, value)
    };

    /// The configuration, created on the first call (thread-safe). Null once it has been
    /// destroyed at process end.
    static LoggerConfig* get();

    LoggerConfig(LoggerConfig const&) = delete;
    LoggerConfig& operator=(LoggerConfig const&) = delete;

    /// Registers `output` and keeps it alive until clearOutputs or process end. An empty
    /// pointer is registered too (in both lists) and takes no record.
    void addOutput(std::unique_ptr<Output> output);

    /// Registers `output` without owning it; once its owner drops it, records skip it. Its entry
    /// stays until clearOutputs.
    void addOutput(std::weak_ptr<Output> output);

    /// Removes every registration, destroying the owned outputs that nobody else holds.
    void clearOutputs();

    /// Replaces the fatal handler (Logger.hpp says when it is called). Takes no lock: must not
    /// run while records are written.
    void setFatalHandler(std::function<void()> handler);

    /// The states of a new logger named `loggerName`: what each registered output that is still
    /// alive adds through createLoggerState, in registration order. Takes no lock (see above),
    /// so it may run while the caller holds configMutex. Throws what the outputs throw.
    LoggerOutputStates createLoggerStates(std::string const& loggerName);

    /// The current wall-clock time, truncated to the second, in UTC as "%F|%T", for example
    /// "2001-09-09|01:46:40". Reads no configuration state.
    static std::string generateTime();

    /// `time`, truncated to the second, in UTC as generateTime() writes it.
    static std::string formatTime(std::chrono::system_clock::time_point time);

    /// How many times, since the process started, an output did not get a record because
    /// another thread kept it busy for longer than the record path waits (see above).
    static std::uint64_t droppedRecords() noexcept;

    static bool InitializedFlag;  ///< true while the configuration exists

    // Argument names of the header fields. The record path writes these very pointers, and an
    // output may compare the pointer instead of the text.
    static char const* const MESSAGE_FMT_ARG_NAME;  ///< "FmtMessage": the message template
    static char const* const MESSAGE_ARG_NAME;      ///< "Message": the expanded message
    static char const* const TIME_ARG_NAME;         ///< "Time"
    static char const* const LINE_ARG_NAME;         ///< "Line"
    static char const* const FUNCTION_ARG_NAME;     ///< "Function"
    static char const* const DOMAIN_ARG_NAME;       ///< "Domain"
    static char const* const LEVEL_ARG_NAME;        ///< "Level"

    std::mutex configMutex;                             ///< guards outputs and ownedOutputs
    std::vector<std::weak_ptr<Output>> outputs;         ///< every registration, in order
    std::vector<std::shared_ptr<Output>> ownedOutputs;  ///< the outputs handed over
    std::function<void()> fatalHandler;                 ///< empty until setFatalHandler

  private:
    [[gnu::visibility("hidden")]] LoggerConfig();
    [[gnu::visibility("hidden")]] ~LoggerConfig();
};

}  // namespace alm::utils
