// The record path's internal seam: the converted record, the delivery of a record to an output,
// and the one way a record becomes a line of text, shared by the one-write-at-a-time path and
// the whole-record path of the library's own text outputs.
//
//     Logger::emit -> RecordPathAccess::emit (RecordPath.cpp): which outputs take the record,
//                     its texts converted once, delivery to each output in turn
//     delivery     -> the output's begin, writes and end, or, for an output whose begin, write
//                     and end are the library's own StreamOutput's or FoundationLogOutput's,
//                     the record whole (RecordLine.cpp); the same for an output whose type is
//                     exactly FileOutput (FileOutput.cpp)
//     record->line -> RecordLine.cpp: the write rules and the line, for both ways
//
// RecordPathAccess is the one friend of the classes whose private parts the seam uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/ArgFormatter.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"

namespace alm::utils {

class FormattedStringOutput;
class StreamOutput;
class FoundationLogOutput;

namespace detail {

// The text of one of the five levels ("DEBUG" ... "FATAL"); empty for any other value, whose
// text is its number.
inline std::string_view levelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
    }
    return {};
}

// Whether `level` is in `levels`. A plain loop: level lists hold a few entries, for which
// std::find's unrolled search costs more than it saves; every statement asks this of every output.
inline bool hasLevel(std::vector<LogLevel> const& levels, LogLevel level) noexcept {
    for (LogLevel const accepted : levels) {
        if (accepted == level) {
            return true;
        }
    }
    return false;
}

// One argument of a converted record.
struct RecordArgument {
    char const* name;  // null for a positional argument
    bool indexed;
    std::string_view value;
};

// A record with every text converted: the header fields, the message template and the
// statement's arguments, valid for the length of the record.
struct RecordView {
    std::string_view time;
    std::chrono::system_clock::time_point clock;  // the moment `time` was read
    std::string_view level;
    std::string_view line;
    std::string_view function;
    std::string_view domain;
    std::string_view messageTemplate;
    RecordArgument const* arguments;
    std::size_t count;
};

// The library's output classes whose begin, write and end the record path knows.
enum class OutputClass { StreamOutput, FoundationLogOutput };

// One delivery of a record to an output, as the delivering thread keeps it (RecordPath.cpp).
struct Delivery;

// What a thread keeps to build the lines of StreamOutputs before taking their locks
// (RecordLine.cpp), owned by the thread's record state.
struct LineCache;
// A parsed template with what each placeholder takes worked out for whole records
// (RecordLine.cpp).
struct LineOps;
struct LineCacheDeleter {
    void operator()(LineCache* cache) const noexcept;
};
using LineCachePointer = std::unique_ptr<LineCache, LineCacheDeleter>;

struct RecordPathAccess {
    // --- RecordPath.cpp ---

    // The record path behind Logger::emit.
    static void emit(Logger& logger, LogLevel level, char const* domain, char const* function,
                     int line, char const* message, LogArgument const* args, std::size_t count);

    // Called by the constructors of the library's own output classes, while `object`'s dynamic
    // type is still exactly that class, so that the record path learns the class's own virtual
    // functions.
    static void noteOwnClass(OutputClass outputClass, void const* object) noexcept;

    // Lets a record written on this thread reach the output of `delivery` while it is still
    // inside its outer record (the diagnostic-log output while it pushes its finished line, the
    // file output while its onRotated runs).
    static void allowReentry(Delivery& delivery, bool allowed) noexcept;

    // --- RecordLine.cpp ---

    // ArgFormatter's own helpers for the outputs.
    static std::uint64_t nameTag(std::string_view name) noexcept;
    static void putNamed(ArgFormatter& formatter, std::string_view name, std::uint64_t tag,
                         std::string&& value);
    static void swapNamed(ArgFormatter& formatter, std::string_view name, std::string& value);

    // The line from `arguments` on `output`, its line format parsed unless it is already.
    template <class Arguments>
    static std::string& composeLine(FormattedStringOutput& output, std::string_view messageTemplate,
                                    Arguments& arguments);
    // The line from `arguments` with the given parsed line format, the message template parsed
    // into `messageCache` unless it holds it already; the texts built in the buffers given.
    template <class Arguments>
    static std::string& expandLine(ArgFormatter::Template& messageCache, std::string& messageText,
                                   ArgFormatter::Template const& lineTemplate,
                                   std::string& lineText, std::string_view messageTemplate,
                                   Arguments& arguments);
    // The line of a whole record written into an output between records whose write settings
    // are `writeArgName` and `separator`; `joined` holds the "name:value" texts. `messageOps`
    // and `lineOps`, when given, belong to `messageCache` and `lineTemplate` (messageOps is
    // rebuilt with messageCache).
    static std::string& wholeLine(RecordView const& record, bool writeArgName,
                                  std::string_view separator, std::string& joined,
                                  ArgFormatter::Template& messageCache, LineOps* messageOps,
                                  ArgFormatter::Template const& lineTemplate,
                                  LineOps const* lineOps, std::string& lineText);

    // FormattedStringOutput::write's rules, applied to the output's formatter.
    static void write(FormattedStringOutput& output, std::string&& value, bool indexed,
                      char const* argName);
    // The line `record` makes on `output`, exactly as its writes and lineFromWrites would give,
    // leaving the output between records.
    static std::string& lineOfWhole(FormattedStringOutput& output, RecordView const& record);
    // Clears the record's state: no template, no arguments but "Message", empty. Never throws.
    static void resetRecord(FormattedStringOutput& output) noexcept;

    // The line of the record the output's writes have collected, with `reset` also clearing
    // the record's state (createFormattedString).
    static std::string& lineFromWrites(FormattedStringOutput& output, bool reset);

    // A whole record through an output of StreamOutput's begin, write and end: begin, the line,
    // end. `nested`: written from inside another record, so the stream's lock is waited for
    // only so long (the record is dropped then).
    static void streamWhole(LoggerConfig::Output& output, RecordView const& record,
                            LogParameters const& params, bool nested, LineCachePointer& cache);
    // StreamOutput::end: the line from the writes, to the stream; releases the stream's lock.
    static void streamEnd(StreamOutput& output);
    // A whole record through an output of FoundationLogOutput's begin, write and end.
    // `delivery` is the record path's.
    static void diagnosticWhole(LoggerConfig::Output& output, RecordView const& record,
                                LogParameters const& params, Delivery& delivery);
    // FoundationLogOutput::end: the line from the writes.
    static void diagnosticEnd(FoundationLogOutput& output, LogParameters const& params);

    // --- FileOutput.cpp ---

    // A whole record through an output whose type is exactly FileOutput. `delivery` is the
    // record path's: a record that the output's onRotated writes may reach the output again.
    static void fileWhole(LoggerConfig::Output& output, RecordView const& record,
                          LogParameters const& params, Delivery& delivery);
};

}  // namespace detail
}  // namespace alm::utils
