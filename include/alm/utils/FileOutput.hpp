// An output that writes each record as one line into a log file of its own: rotation by size, by
// day or at start-up, a bounded delay before lines reach the system, millisecond time, and JSON
// lines for log shippers.
//
//     alm::utils::FileOutputOptions options;
//     options.maxFileSize = 10 << 20;   // app.log rotates to app.1.log at 10 MiB ...
//     options.keepFiles = 3;            // ... keeping app.1.log (newest) to app.3.log
//     alm::utils::LoggerConfig::get()->addOutput(std::make_unique<alm::utils::FileOutput>(
//         "/var/log/suite/app.log", alm::utils::levelsFrom(alm::utils::LogLevel::Info), options));
//
// Lines. A text line is the line a StreamOutput with the same settings writes (TextOutputs.hpp),
// byte for byte, followed by a newline; with millisecondTime (the default) the Time field carries
// milliseconds, "2001-09-09|01:46:40.123". With jsonLines each record is one JSON object on one
// line instead, valid UTF-8 whatever bytes the record held (ill-formed sequences become U+FFFD,
// control characters are escaped), its keys always in this order:
//     {"time":"2001-09-09T01:46:40.123Z","level":"INFO","domain":"net","line":42,
//      "function":"open","message":"Opened a.txt for ann","args":{"user":"ann"}}
// "time" is UTC with milliseconds; "level" the level's text as in the text line; "line" a number;
// "message" the expanded message; "args" every argument that has a name (those also counted by
// position included) with its value as text. Arguments with only a position appear in the
// message alone. The line format (setMessageFormat) does not apply to JSON lines.
//
// Asynchronous writing (asynchronous, the default). A statement copies its record's texts (or,
// for a record with more than eight arguments, a named argument also counted by position while
// writeArgName is on, JSON lines or a class derived from FileOutput, its finished line) into the
// output's queue, a ring of queueBytes bytes, and returns: no system call, no thread woken, and
// nothing allocated per record. An entry takes its texts' length plus 44 to 59 bytes and 12 per
// argument (a line: its length plus 17 to 32); a time to the millisecond is not among the texts
// (the writer makes it from the record's moment). A writer thread of the output builds the lines
// and writes them: it looks at the queue every 100 us while records come, backing off to a look
// every 20 ms while it is idle (well under 1 % of a core), and writes what it finds in pieces of
// 64 KiB, each with one write(2), so that any line reaches the system within about 20 ms (well
// within the default flushInterval, which does not apply here), one at flushLevel or above
// within a few milliseconds. The line settings (setMessageFormat, writeArgName,
// nameValueSeparator) a record gets are those of the output when its statement ran. Memory:
// the ring (queueBytes rounded up to 16, at least 4 KiB; mapped and touched once, when the output
// is built, in whole pages, and in huge pages of 2 MiB where the system gives them and the ring
// spans them) plus the writer's buffer of up to 64 KiB, its buffers for one line, what it keeps
// of the last 8 shapes of record (message template and argument names) and its thread.
// The line on disk is the same as in synchronous mode. Lines keep the order of their statements:
// those of one thread, and across threads whenever one statement returned before another began.
// A record at flushLevel or above does not wait either, but wakes the writer if it sleeps; a
// Fatal record is written by its own statement, with everything queued before it, so that a
// fatal handler finds it in the file. When the queue is full, OverflowPolicy::Block waits for
// room, holding no lock (a statement on the writer's own thread, one made once the writers have
// stopped at exit, and a line longer than half the queue are written at once instead);
// DropNewest drops the record, counts it in droppedRecords() and, once a record finds room again,
// writes first a Warning record "N records dropped" (domain "alm_utils", line 0) in the output's
// own format. flush(), LoggerConfig::clearOutputs (also for an output the host still holds),
// destruction, the end of main and exit() write every record taken before them. At exit the
// writers stop after writing everything; a statement after that (a static object's destructor)
// writes at once. In a child process after fork() the output writes synchronously; the lines
// the parent had queued are the parent's to write, never written twice.
//
// Crash flush (enableCrashFlush, below): on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT the
// queued records of every asynchronous output are written with plain write calls before the
// signal goes on, their lines built without allocating or locking. Every line whose statement
// had returned is written, once and in order: the handler first waits (up to a quarter of a
// second) for the piece of lines the writer is writing, and the writer writes no other; when the
// crashed thread was itself writing lines (flush(), a Fatal record) or that wait runs out, the
// lines of that piece may appear twice. A record being copied at the crash is left out; lines
// still in the queue after about
// a second of writing are lost, as are a record whose message or line exceeds 512 KiB and those
// of outputs beyond the 256th asynchronous one alive at once (which also get no care at fork()).
//
// When lines reach the system in synchronous mode (asynchronous = false; write(2), so that other
// processes see them and a crash of this one cannot lose them): a record at flushLevel or above
// before its statement returns, with every line taken before it; any other within
// flushInterval (a timer thread of the output writes them), at flush() and when the output is
// destroyed. A flushInterval of zero writes every record at once. Lines are buffered up to
// 64 KiB between writes.
//
// Rotation. "app.log" becomes "app.1.log", older files move up one number and the one past
// keepFiles is deleted ("app" without an extension rotates to "app.1"); with keepFiles 0 the file
// is emptied instead. By size: before a line would take the file past maxFileSize (a line longer
// than that goes whole into a file of its own). Daily: at the first record after local midnight
// (also when the file on disk was last written on an earlier day). rotateOnOpen: an existing
// non-empty file is rotated when the output opens; otherwise it is appended to, and its size and
// the numbered files on disk are taken as they are. A line never straddles two files. onRotated
// runs after each rotation that renamed files (with the path the old lines now have,
// "app.1.log"), on the thread that rotated, outside the output's lock; what it throws is caught,
// and the first such exception is reported on standard error. A record it writes reaches this
// output too (the record that rotated is finished by then; one written by the onRotated that this
// nested record sets off is dropped), also for a class derived from FileOutput; other outputs
// take it as any record.
//
// Errors. The constructor creates missing parent folders and throws
// platform::MessageIdException<alm::logging::CannotOpenLogFile> (alm/logging/Messages.hpp; path
// and reason as arguments) when the file cannot be opened or created. After that, nothing the
// disk does throws out of a statement: a record that cannot be written is counted in
// failedRecords(), the first failure of a streak is reported once on standard error, and writing
// resumes when the disk allows it. A file moved away or deleted by another program (logrotate,
// a user) is noticed within about a second and a new one is created at the path. Files are
// created with mode 0640 (less the umask) and opened close-on-exec.
//
// Threads: any number of threads may log through one output at once; lines never mix. The
// record path hands records to it one at a time (a FileOutput itself takes each record whole
// under the file's lock; a derived class gets its writes one by one, serialized as every output
// without a lock of its own, LoggerConfig.hpp). flush(), failedRecords() and path() may be called
// from any thread. Configure the line format before registering the output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alm/Export.hpp"
#include "alm/logging/Messages.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/TextOutputs.hpp"

namespace alm::utils {

namespace detail {
struct RecordPathAccess;
struct FileOutputState;
}  // namespace detail

/// What an asynchronous FileOutput does with a record that finds its queue full.
enum class OverflowPolicy {
    Block,       ///< the statement waits for room (holding no lock)
    DropNewest,  ///< the record is dropped and counted, and a "N records dropped" line follows
};

/// How a FileOutput writes, rotates and flushes; read once, when the output is built.
struct FileOutputOptions {
    /// Bytes; a line that would take the file past it rotates the file first. 0: no rotation by
    /// size.
    std::uint64_t maxFileSize = 0;
    /// Rotate at the first record after local midnight.
    bool rotateDaily = false;
    /// Rotated files kept: "app.1.log" (newest) to "app.N.log"; 0 empties the file instead.
    std::size_t keepFiles = 5;
    /// An existing non-empty file is rotated when the output opens; otherwise it is appended to.
    bool rotateOnOpen = false;
    /// Called after each rotation that renamed files, with the path the old lines now have
    /// ("app.1.log"): on the thread that rotated, outside the output's lock.
    std::function<void(std::filesystem::path const&)> onRotated;
    /// Statements hand their lines to a writer thread instead of writing them (see above).
    bool asynchronous = true;
    /// Asynchronous: the bytes of the queue of lines taken but not yet written (more than half
    /// the address space: std::bad_alloc).
    std::size_t queueBytes = 4 << 20;
    /// Asynchronous: what a record does when the queue is full.
    OverflowPolicy overflow = OverflowPolicy::Block;
    /// A record at this level or above reaches the system before its statement returns
    /// (asynchronous: within a few milliseconds, Fatal before its statement returns).
    LogLevel flushLevel = LogLevel::Warning;
    /// Synchronous: any other record reaches the system within this; zero writes every record
    /// at once; one too long for the clock to add (milliseconds::max()) never comes due.
    std::chrono::milliseconds flushInterval{250};
    /// The Time field as "2001-09-09|01:46:40.123"; off, as StreamOutput writes it.
    bool millisecondTime = true;
    /// One JSON object per line instead of the text line (the keys above).
    bool jsonLines = false;
    /// Test hook: the clock the output reads for daily rotation, the millisecond Time field and
    /// the JSON "time" (not for the whole-second Time field, which the record path writes).
    /// Empty, the default: std::chrono::system_clock::now.
    std::function<std::chrono::system_clock::time_point()> clock;
};

/// An output writing each record as one line into a log file, see above.
class ALM_API FileOutput : public FormattedStringOutput {
  public:
    /// Opens (or creates, with its missing folders) `file` for appending, rotating it first with
    /// rotateOnOpen. Throws platform::MessageIdException<alm::logging::CannotOpenLogFile> when it
    /// cannot, std::system_error when the output's timer or writer thread cannot be started,
    /// std::bad_alloc when its queue cannot be allocated, and what
    /// options.onRotated throws is caught as for any rotation.
    FileOutput(std::filesystem::path file, std::vector<LogLevel> levels,
               FileOutputOptions options = {});
    /// Writes every line taken and closes the file.
    ~FileOutput() override;

    /// Whether `params.level` is one of the output's levels.
    bool matches(LogParameters const& params) override;
    /// Opens a record: reads the output's clock for the record's time.
    void begin(LogParameters const& params) override;
    /// FormattedStringOutput's write; with millisecondTime the Time field is the output's own
    /// time with milliseconds, and with jsonLines the named arguments are kept for "args".
    void write(std::string value, bool indexed, char const* argName) override;
    /// Takes the finished line: into the file's buffer, written at once at flushLevel or above.
    /// Write errors are counted, not thrown; throws std::bad_alloc.
    void end(LogParameters const& params) override;

    /// Returns once every record taken so far has been handed to the system (write(2)).
    void flush();
    /// Records dropped for a full queue (OverflowPolicy::DropNewest) since the output was built.
    [[nodiscard]] std::uint64_t droppedRecords() const noexcept;
    /// Records lost to write errors since the output was built.
    [[nodiscard]] std::uint64_t failedRecords() const noexcept;
    /// The file's path, as given.
    [[nodiscard]] std::filesystem::path const& path() const noexcept;

    /// The levels of the records the output takes, as StreamOutput's.
    std::vector<LogLevel> levels;

  private:
    friend struct detail::RecordPathAccess;

    std::unique_ptr<detail::FileOutputState> m_state;
};

/// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that write the queued lines
/// of every asynchronous FileOutput (see above), then restore the handler that was installed
/// before and raise the signal again, so that core dumps and crash reporters see the original
/// signal. Nothing is installed unless the host calls it: the host owns its signal handlers.
/// Call it after installing the host's own. Idempotent; never throws.
ALM_API void enableCrashFlush();

}  // namespace alm::utils
