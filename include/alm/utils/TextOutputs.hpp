// Outputs that turn each record into one line of text: to a std::ostream, or to the platform's
// diagnostic log.
//
//     auto out = std::make_unique<alm::utils::StreamOutput>(std::clog, alm::utils::ALL_LOG_LEVELS);
//     out->setFieldSeparator(" ");                      // "{Time} {Level} ... {Message}"
//     alm::utils::LoggerConfig::get()->addOutput(std::move(out));
//     auto diag = std::make_unique<alm::utils::FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS);
//     alm::utils::LoggerConfig::get()->addOutput(std::move(diag));
//
// Line format. A line is the fields of messageFormat joined by fieldSeparator (a separator goes
// before a field only once the line is not empty), each field an argument template
// (ArgFormatter.hpp). The default is "{Time}|{Level}|{Line}:{Domain}|{Function}|{Message}":
// {Message} is the record's message template expanded with the record's arguments, header
// fields included, for example "2001-09-09|01:46:40|INFO|42:net|open|Opened a.txt".
// An argument written both by name and by position appears, under both placeholders, as
// "name:value" (the separator set by setNameValueSeparator), or as its value alone after
// setWriteArgName(false). Each finished record clears the record's arguments, also when the
// diagnostic-log output drops it, so no record sees another's arguments.
//
// FormattedStringOutput is abstract: derive from it, supply begin and end (and matches), and use
// createFormattedString(true) in end to get the line.
//
// Cost: a record through StreamOutput or FoundationLogOutput themselves (not a derived class) is
// turned into its line without allocating once the output's buffers have grown
// (docs/architecture.md has how).
//
// Which records arrive whole: only the library's own output classes themselves (StreamOutput,
// FoundationLogOutput) get the record whole; any other class, derived ones included, gets its
// writes one by one, and sees exactly the begin, writes and end described in LoggerConfig.hpp.
//
// Threads: configure an output (setters) before registering it. StreamOutput holds its lock from
// begin to end, so records through it never mix; other writers of the same stream are not
// coordinated. FoundationLogOutput has no lock of its own: its records must reach it one at a
// time, which the record path (LoggerConfig.hpp) ensures for every output without a lock of its
// own. A record written on the thread of an outer record that is inside a StreamOutput (from its
// stream buffer) is dropped by that output, which cannot write a line inside another; one
// written from a Boost.Log sink while FoundationLogOutput::end pushes its finished line reaches
// the output (its state is free again by then; a derived class's too, when its end calls this
// one) and is emitted before the outer push returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "alm/Export.hpp"
#include "alm/platform/DiagnosticLog.hpp"
#include "alm/utils/ArgFormatter.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"

namespace alm::utils {

namespace detail {
struct RecordPathAccess;
}

/// The base of outputs that turn each record into one line of text; derived classes decide
/// where the line goes.
class ALM_API FormattedStringOutput : public LoggerConfig::Output {
  public:
    /// The default line format, fields joined by "|", names and values by ":".
    FormattedStringOutput();
    ~FormattedStringOutput() override;

    /// Records one field or argument of the current record. The argument named by the very
    /// pointer LoggerConfig::MESSAGE_FMT_ARG_NAME becomes the message template (its named
    /// argument is then empty). Throws std::bad_alloc.
    void write(std::string value, bool indexed, char const* argName) override;

    /// The line's fields, each an argument template.
    void setMessageFormat(std::vector<std::string> format);
    /// The text between two fields.
    void setFieldSeparator(std::string separator);
    /// The text between an argument's name and its value.
    void setNameValueSeparator(std::string separator);
    /// Whether an argument written both by name and by position shows its name.
    void setWriteArgName(bool writeName);

    /// The line format: the fields joined by the separator (rebuilt after a setter).
    std::string const& getLogFormat();

    /// The finished line of the current record. With `reset` the record's state is cleared
    /// afterwards: no message template, no arguments but the named "Message", empty.
    std::string createFormattedString(bool reset);

    // The configuration and the current record. Public to be read; change the configuration
    // through the setters, which keep the cached line format up to date.

    /// The line's fields, each an argument template; see setMessageFormat().
    std::vector<std::string> messageFormat;
    /// The text between two fields; see setFieldSeparator().
    std::string fieldSeparator;
    /// The cached line format that getLogFormat() returns; rebuilt when formatDirty is set.
    std::string logFormat;
    /// The text between an argument's name and its value; see setNameValueSeparator().
    std::string nameValueSeparator;
    /// The current record's message template; empty between records.
    std::string messageTemplate;
    /// The current record's fields and arguments; cleared after each record.
    ArgFormatter formatter;
    /// Whether logFormat must be rebuilt; set by the setters.
    bool formatDirty = true;
    /// Whether an argument written both by name and by position shows its name; see
    /// setWriteArgName().
    bool writeArgName = true;

  protected:
    /// The finished line like createFormattedString(true), built in a buffer the output keeps
    /// from record to record; valid until the next call.
    std::string& formatLineAndReset();

    /// Clears the record's state as createFormattedString(true) does. Never throws.
    void resetRecord() noexcept;

  private:
    friend struct detail::RecordPathAccess;

    std::string m_messageText;  // reused buffers: the expanded message, the finished line
    std::string m_lineText;
    std::string m_argumentText;                // "name:value" texts of a whole record
    ArgFormatter::Template m_lineTemplate;     // the line format, parsed once
    ArgFormatter::Template m_messageTemplate;  // the last message template, parsed
};

/// An output writing each line, followed by a newline, to a std::ostream.
class ALM_API StreamOutput : public FormattedStringOutput {
  public:
    /// An output writing to `stream`, which must outlive it, the records of the given levels.
    StreamOutput(std::ostream& stream, std::vector<LogLevel> levels);
    ~StreamOutput() override;

    /// Whether `params.level` is one of the output's levels.
    bool matches(LogParameters const& params) override;
    /// Locks streamMutex until end. Throws std::system_error when the lock fails.
    void begin(LogParameters const& params) override;
    /// Writes the line, a newline and flushes, then releases streamMutex (also when building the
    /// line throws). Errors of the stream stay in its state.
    void end(LogParameters const& params) override;

    /// Where the lines go; not owned.
    std::ostream& stream;
    /// Held from begin to end, so that the lines of two records never mix.
    std::mutex streamMutex;
    /// The levels of the records the output takes.
    std::vector<LogLevel> levels;
};

/// The state a FoundationLogOutput keeps in each logger: the logger's channel.
class ALM_API FoundationLoggerOutputLoggerState : public LoggerOutputState {
  public:
    /// A state with the diagnostic-log channel named `channelName`.
    explicit FoundationLoggerOutputLoggerState(std::string const& channelName);
    ~FoundationLoggerOutputLoggerState() override;

    /// The channel the logger's lines go to.
    platform::DiagnosticLogChannel channel;
};

/// An output handing each line to the platform's diagnostic log, through the channel of the
/// emitting logger, with the severity code of the record's level: 1 -> 0x4, 2 -> 0x8,
/// 3 -> 0x100, 4 -> 0x200, 5 -> 0x800; any other level keeps the previous record's code (0
/// before the first record, which no channel accepts).
class ALM_API FoundationLogOutput : public FormattedStringOutput {
  public:
    /// An output taking the records of the given levels.
    explicit FoundationLogOutput(std::vector<LogLevel> levels);
    ~FoundationLogOutput() override;

    /// Appends a state whose channel is named `loggerName` (up to its first NUL) and returns it.
    LoggerOutputState* createLoggerState(LoggerOutputStates& states,
                                         std::string const& loggerName) override;
    /// Whether `params.level` is one of the output's levels.
    bool matches(LogParameters const& params) override;
    /// Sets severity from the record's level.
    void begin(LogParameters const& params) override;
    /// Emits the line to the emitting logger's channel, creating the logger's state (channel
    /// named after params.domain) when it has none. The record is dropped, and its state
    /// cleared, when there are no logger states, no state can be made, the channel's mask lacks
    /// the severity, logging is off or the core's filters reject it. Throws what Boost.Log throws.
    void end(LogParameters const& params) override;

    /// The levels of the records the output takes.
    std::vector<LogLevel> levels;
    /// The severity code of the current record, set by begin().
    std::uint32_t severity = 0;
};

}  // namespace alm::utils
