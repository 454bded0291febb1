// Where a file output's finished lines go: a buffer of lines for the current file, the one
// function that hands it to the system, rotation, error counting and the timer that bounds how
// long a line waits. It knows nothing of records: whoever has a finished line hands it to take(),
// whether the statement's own thread or, later, a writer thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/logging/Locking.hpp"

namespace alm::utils::detail {

struct FileSinkSettings {
    std::filesystem::path path;
    std::uint64_t maxFileSize = 0;  // 0: no rotation by size
    bool rotateDaily = false;
    std::size_t keepFiles = 5;
    bool rotateOnOpen = false;
    std::chrono::milliseconds flushInterval{250};  // zero: every line is written at once
    // The time daily rotation goes by (the file's own age is read from the disk).
    std::function<std::chrono::system_clock::time_point()> clock;
};

class FileSink {
  public:
    // Opens the file (its missing folders created first), rotating it with rotateOnOpen, and
    // starts the timer. Throws MessageIdException<logging::CannotOpenLogFile> when the file
    // cannot be opened, std::system_error when the timer thread cannot start.
    explicit FileSink(FileSinkSettings settings);
    // Stops the timer, writes what is buffered and closes the file. Never throws.
    ~FileSink();
    FileSink(FileSink const&) = delete;
    FileSink& operator=(FileSink const&) = delete;

    // Takes one finished line (without its newline) taken at `time`: into the buffer of the
    // current file, after rotating the file when the line would not fit or a day has ended;
    // with `urgent` everything buffered is handed to the system before it returns. Returns the
    // path the old lines got when it rotated the file. Write errors are counted, not thrown;
    // throws std::bad_alloc.
    std::optional<std::filesystem::path> take(std::string_view line, bool urgent,
                                              std::chrono::system_clock::time_point time);

    // take() of the line that `build()` returns (a std::string_view), built under the sink's
    // lock: for an output whose records the sink's lock serializes. `build` must not log.
    template <class Build>
    std::optional<std::filesystem::path> takeBuilt(Build&& build, bool urgent,
                                                   std::chrono::system_clock::time_point time) {
        std::optional<std::filesystem::path> rotated;
        bool wakeTimer = false;
        {
            lockBriefly(m_mutex);
            std::lock_guard<std::mutex> const lock(m_mutex, std::adopt_lock);
            wakeTimer = takeLocked(build(), urgent, time, rotated);
        }
        if (wakeTimer) {
            m_wake.notify_one();
        }
        return rotated;
    }

    // Takes the lines that `next(line, time)` hands out until it returns false, then hands the
    // buffer to the system: one write a round, for a writer thread. Appends the paths of
    // rotations to `rotated`. `next` must not log.
    template <class Next>
    void takeAll(Next&& next, std::vector<std::filesystem::path>& rotated) {
        lockBriefly(m_mutex);
        std::lock_guard<std::mutex> const lock(m_mutex, std::adopt_lock);
        m_batching = true;
        std::string_view line;
        std::chrono::system_clock::time_point time;
        try {
            while (next(line, time)) {
                std::optional<std::filesystem::path> path;
                takeLocked(line, false, time, path);
                if (path) {
                    rotated.push_back(std::move(*path));
                }
            }
        } catch (...) {
            m_batching = false;
            writeBuffer();
            throw;
        }
        m_batching = false;
        writeBuffer();
    }

    // Hands everything buffered to the system.
    void flush() noexcept;

    // The descriptor of the open file, or -1: for writing from a signal handler.
    [[nodiscard]] int descriptor() const noexcept {
        return m_fdMirror.load(std::memory_order_acquire);
    }
    // In a child after fork(): the lock, which a thread of the parent may have held, is made
    // anew (the forking thread never holds it), and the lines the parent had buffered are
    // forgotten (the parent writes them).
    void afterForkInChild() noexcept;

    // The path the old lines got when the file was rotated as it was opened.
    [[nodiscard]] std::optional<std::filesystem::path> const& rotatedOnOpen() const noexcept {
        return m_rotatedOnOpen;
    }
    [[nodiscard]] std::uint64_t failedRecords() const noexcept {
        return m_failedRecords.load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::filesystem::path const& path() const noexcept { return m_settings.path; }

  private:
    using SteadyTime = std::chrono::steady_clock::time_point;

    std::chrono::system_clock::time_point now() const;
    [[nodiscard]] std::filesystem::path numbered(std::size_t number) const;
    // Opens the file at the path; false (and the reason kept) when it cannot.
    bool open(bool creatingFolders);
    void closeFile() noexcept;
    // Reopens the file when another program has moved or deleted it (checked once a second), or
    // when it is not open.
    void checkFile(SteadyTime now);
    // The one function that hands the buffer to the system.
    void writeBuffer() noexcept;
    std::optional<std::filesystem::path> rotate();
    // take() under the lock; whether the timer is to be woken.
    bool takeLocked(std::string_view line, bool urgent, std::chrono::system_clock::time_point time,
                    std::optional<std::filesystem::path>& rotated);
    void lost(std::uint64_t records, int error, char const* doing) noexcept;
    void runTimer();

    FileSinkSettings const m_settings;
    std::mutex m_mutex;  // everything below; never held while code outside the library runs
    int m_fd = -1;
    std::atomic<int> m_fdMirror{-1};      // m_fd, read by a signal handler
    bool m_batching = false;              // in takeAll: lines wait for its one write
    int m_openError = 0;                  // why the last open failed
    std::uint64_t m_fileSize = 0;         // bytes in the file, written
    std::string m_buffer;                 // lines taken, not yet written, each with its newline
    std::vector<std::size_t> m_lineEnds;  // where each line of the buffer ends
    bool m_torn = false;                  // the file ends inside a line (a write stopped half-way)
    bool m_failing = false;               // in a streak of failures (reported at its start)
    SteadyTime m_nextCheck{};  // when to look again whether the file is still at the path
    SteadyTime m_bufferedSince{};
    SteadyTime m_rotateAgainAt{};  // after a failed rotation, not retried before this
    std::chrono::system_clock::time_point m_dayEnd{};
    std::optional<std::filesystem::path> m_rotatedOnOpen;
    std::atomic<std::uint64_t> m_failedRecords{0};

    std::condition_variable m_wake;
    bool m_timerIdle = false;  // the timer waits for a first buffered line
    bool m_stopping = false;
    std::thread m_timer;
};

// Writes `text` to standard error with write(2), bypassing std::cerr (whose buffer may itself
// log). Never throws.
void reportOnStandardError(std::string_view text) noexcept;

}  // namespace alm::utils::detail
