// The record path's internal seam: the converted record, the delivery of a record to an output,
// and the one way a record becomes a line of text, shared by the one-write-at-a-time path and
// the whole-record path of the library's own text outputs.
//
//     Logger::emit -> emitRecord (RecordPath.cpp): which outputs take the record, its texts
//                     converted once, delivery to each output in turn under the output's lock
//     delivery     -> the output's begin, writes and end, or, for an output of exactly one of
//                     the library's classes, the record whole (TextOutputs.cpp, FileOutput.cpp)
//     record->line -> RecordLine.cpp: the write rules and the line, for both ways, expanded by
//                     the one expander (Expansion.hpp)
//
// RecordPathAccess is the one friend of FormattedStringOutput and FileOutput, for their private
// parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/ArgFormatter.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"

// Marks the functions every logging statement runs. [[gnu::hot]] puts them together in the
// library's code (.text.hot), so that a statement after a pause, whose code the cache no longer
// holds, brings in a few pages of it instead of pieces of dozens.
#define ALM_RECORD_PATH [[gnu::hot]]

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

// Calls put(text, indexed, name) for each write the record makes through begin, writes and end,
// in their order: the header fields, the message template, then the arguments.
template <class Put>
void forEachWrite(RecordView const& record, Put&& put) {
    put(record.time, false, LoggerConfig::TIME_ARG_NAME);
    put(record.level, false, LoggerConfig::LEVEL_ARG_NAME);
    put(record.line, false, LoggerConfig::LINE_ARG_NAME);
    put(record.function, false, LoggerConfig::FUNCTION_ARG_NAME);
    put(record.domain, false, LoggerConfig::DOMAIN_ARG_NAME);
    put(record.messageTemplate, false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
    for (std::size_t i = 0; i < record.count; ++i) {
        put(record.arguments[i].value, record.arguments[i].indexed, record.arguments[i].name);
    }
}

// One delivery of a record to an output on the delivering thread, or the output being asked
// whether it takes one (matches). A thread's deliveries form a list, innermost first: a record
// written from inside an output (its matches, its stream buffer, its Boost.Log sink) finds there
// what is busy on its own thread.
struct Delivery {
    LoggerConfig::Output const* output;
    std::mutex* lock;  // the record path's lock for the output, held by this delivery; or null
    bool asking;       // the output's matches is running, no record is open on it
    bool reentrant;    // a record on this thread may reach the output again (while it pushes)
    Delivery* outer;
};

// The calling thread's innermost delivery to `output`, or null.
Delivery* deliveryOf(LoggerConfig::Output const& output) noexcept;

// The locks that serialize the records of the outputs without a lock of their own, one per output,
// made at its first record (RecordPath.cpp); forgetOutputLock, called by the output base class's
// destructor, removes the output's.
void forgetOutputLock(LoggerConfig::Output const* output) noexcept;

// Counts a record that an output did not get because another thread kept it busy too long.
void countDropped() noexcept;

// What a thread keeps to build the lines of StreamOutputs before taking their locks
// (TextOutputs.cpp), owned by the thread's record state.
struct LineCache;
struct LineCacheDeleter {
    void operator()(LineCache* cache) const noexcept;
};
using LineCachePointer = std::unique_ptr<LineCache, LineCacheDeleter>;

// What the record path hands an output that takes records whole.
struct WholeRecord {
    RecordView const& record;
    LogParameters const& params;
    Delivery& delivery;
    std::chrono::milliseconds patience;  // how long to wait for a lock the output takes
    LineCachePointer& lines;             // the thread's cache of StreamOutput lines
};

// --- RecordPath.cpp ---

// The record path behind Logger::emit.
void emitRecord(Logger& logger, LogLevel level, char const* domain, char const* function, int line,
                char const* message, LogArgument const* args, std::size_t count);

// --- TextOutputs.cpp: the library's outputs, taking a record whole ---

// A record through a StreamOutput: begin, the line, end; dropped when the stream's lock stays
// taken for longer than the patience.
void streamWhole(LoggerConfig::Output& output, WholeRecord const& whole);
// A record through a FoundationLogOutput; the record path's lock for the output is let go of
// before the line is pushed to the log.
void diagnosticWhole(LoggerConfig::Output& output, WholeRecord const& whole);

// The line format of an output: `fields` joined by `separator`, appended to `out`; what
// getLogFormat() gives, made without touching the output (which keeps its text in itself).
void appendLineFormat(std::string& out, std::vector<std::string> const& fields,
                      std::string_view separator);

// --- RecordLine.cpp: the write rules and the line ---

// FormattedStringOutput::write's rules, applied to the output's formatter.
void recordWrite(FormattedStringOutput& output, std::string&& value, bool indexed,
                 char const* argName);
// Clears the record's state: no template, no arguments but "Message", empty. Never throws.
void resetRecord(FormattedStringOutput& output) noexcept;
// Whether the output holds nothing of a record: no template, no positional arguments, and no
// named one but "Message", empty (or none at all, before its first record).
bool isBetweenRecords(FormattedStringOutput const& output) noexcept;

// The line of a whole record written into an output between records whose write settings are
// `writeArgName` and `separator`, built in `lineText`: `joined` holds the "name:value" texts,
// `messageCache` the message template parsed (unless it holds it already).
std::string& wholeLine(RecordView const& record, bool writeArgName, std::string_view separator,
                       std::string& joined, ArgFormatter::Template& messageCache,
                       ArgFormatter::Template const& lineTemplate, std::string& lineText);

// wholeLine's lines, built from a plan made once for each shape of record. Records of one shape
// (the same message template, and the same count, names and "indexed" flags of arguments) give
// lines with the same texts in the same order: literals of the two templates, and the record's
// own texts, whatever they hold (the expander looks at the names, never at the values). A plan is
// made by expanding a record of the shape whose texts are markers, each found again in the line;
// later records of the shape copy their texts where the plan says. A shape that the plan cannot
// describe ("name:value" texts, an argument that replaces the message template) is built by
// wholeLine each time. The plans stand for one line template and one pair of write settings,
// which they keep a copy of: other ones make them start again.
class LinePlans {
  public:
    // wholeLine(record, writeArgName, separator, joined, messageCache, lineTemplate, lineText),
    // from the record's plan. Throws std::bad_alloc.
    std::string& line(RecordView const& record, bool writeArgName, std::string_view separator,
                      std::string& joined, ArgFormatter::Template& messageCache,
                      ArgFormatter::Template const& lineTemplate, std::string& lineText);

  private:
    struct Argument {
        char const* pointer;  // the configuration's own name, or null
        std::string name;     // any other name's text
        bool named;
        bool indexed;
    };
    static constexpr std::uint32_t FIELDS = 5;  // the header fields a plan copies
    // Larger shapes are built by wholeLine: a line is then put together from a table on the
    // stack.
    static constexpr std::size_t MAX_PLANNED_ARGUMENTS = 16;
    static constexpr std::size_t MAX_PLANNED_LITERALS = 48;
    struct Plan {
        std::string messageTemplate;
        std::vector<Argument> arguments;
        bool byWholeLine = false;  // a shape the plan cannot describe
        // The line's texts in order, as indices into a table of the record's texts (0 to 4 its
        // time, level, line, function and domain, 5 + i the value of its argument i) followed
        // by the plan's literals (views of `literalText`: a plan does not move once made).
        std::vector<std::uint32_t> pieces;
        std::vector<std::string_view> literals;
        std::string literalText;
        std::vector<std::size_t> literalEnds;  // while the plan is made
    };
    static bool isShapeOf(Plan const& plan, RecordView const& record) noexcept;
    // Makes `plan` the plan of the shape of `record`, reusing its storage (the plan replaced).
    static void make(Plan& plan, RecordView const& record, bool writeArgName,
                     std::string_view separator, std::string& joined,
                     ArgFormatter::Template& messageCache,
                     ArgFormatter::Template const& lineTemplate);
    static constexpr std::size_t PLANS = 8;      // shapes kept
    std::vector<std::unique_ptr<Plan>> m_plans;  // the first m_used in use, the last used first
    std::size_t m_used = 0;
    // What the plans in use stand for.
    std::string m_lineTemplate;
    std::string m_separator;
    bool m_writeArgName = false;
};

// The arguments a record may have for lineWithoutAllocating: the argument lists of a whole
// record keep that many in place.
constexpr std::size_t MAX_ARGUMENTS_WITHOUT_ALLOCATING = 8;
// Whether lineWithoutAllocating can build the line of `record`: at most that many arguments, and
// none that writes a "name:value" text (named, counted by position, with writeArgName).
bool buildsWithoutAllocating(RecordView const& record, bool writeArgName) noexcept;
// wholeLine's line of `record`, for an output between records, built into `out` without
// allocating or taking a lock (a signal handler calls it), its length in `length`. False when the
// record does not qualify (buildsWithoutAllocating) or its message or line would not fit in half
// of `capacity`.
bool lineWithoutAllocating(RecordView const& record, bool writeArgName, std::string_view separator,
                           ArgFormatter::Template const& lineTemplate, char* out,
                           std::size_t capacity, std::size_t& length) noexcept;

// What reaches the private parts of the formatted outputs (their buffers and parsed templates).
struct RecordPathAccess {
    // The line `record` makes on `output`, exactly as its writes and lineFromWrites would give,
    // leaving the output between records.
    // With `plans` (the output's own, used under the same lock as its buffers) the line comes
    // from the record's plan.
    static std::string& lineOfWhole(FormattedStringOutput& output, RecordView const& record,
                                    LinePlans* plans = nullptr);
    // The line of the record the output's writes have collected, with `reset` also clearing
    // the record's state (createFormattedString).
    static std::string& lineFromWrites(FormattedStringOutput& output, bool reset);

    // A record through a FileOutput (FileOutput.cpp): its line built and taken under the file's
    // own lock, which is why the record path takes none for it.
    static void fileWhole(LoggerConfig::Output& output, WholeRecord const& whole);
};

}  // namespace detail
}  // namespace alm::utils
