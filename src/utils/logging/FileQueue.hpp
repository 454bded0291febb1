// The queue of an asynchronous file output and its writer thread. Statements copy their records
// into a ring of bytes of a fixed size and return; the writer polls the ring, turns what it finds
// into lines, hands them to the output's sink (FileSink.hpp) and writes them with one write(2) a
// round. An entry of the ring is either a finished line or a record whose line the writer builds
// (the common case: building a line costs a statement more than copying its texts), with the
// output's line settings as the queue last copied them.
//
//     producer (a statement)  -> the queue's producer lock, then pushLine() or pushRecord()
//     writer thread           -> drains the ring under the drain lock, never the producer lock
//     writeNow()/drainNow()   -> a statement or flush() draining the ring itself (the writer
//                                stopped, a Fatal record, a writer that logs into a full ring)
//
// Lock order: producer lock, then drain lock, then the sink's lock. A producer waiting for room
// holds none of them. The ring's committed end (tail) is advanced only after an entry is copied
// whole, and its start (head) only after the lines are written, so that a crash handler reading
// head..tail writes every line handed over (some twice, at worst) and never a torn one; it
// builds the lines of records without allocating (lineWithoutAllocating, RecordPath.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alm/utils/ArgFormatter.hpp"
#include "alm/utils/FileOutput.hpp"
#include "utils/logging/FileSink.hpp"
#include "utils/logging/Locking.hpp"
#include "utils/logging/LoggerConfigDetail.hpp"
#include "utils/logging/RecordPath.hpp"

namespace alm::utils::detail {

using RotatedPaths = std::vector<std::filesystem::path>;

class FileQueue {
  public:
    // A ring of `bytes` (rounded up to 16, at least 4 KiB) in front of `sink`; starts the writer
    // thread. Throws std::bad_alloc, std::system_error when the thread cannot start.
    // `afterRotation` runs after each of the writer's rounds that rotated the file, `tellDropped`
    // after a round when dropped records are yet to be told; both outside every lock.
    FileQueue(FileSink& sink, std::size_t bytes,
              std::function<void(RotatedPaths const&)> afterRotation,
              std::function<void()> tellDropped);
    // stop(). Never throws.
    ~FileQueue();
    FileQueue(FileQueue const&) = delete;
    FileQueue& operator=(FileQueue const&) = delete;

    // The producer lock: held while a statement builds its line and pushes it.
    BriefLock& producerLock() noexcept { return m_producer; }
    // Under the producer lock: whether the writer has stopped (statements then write at once).
    [[nodiscard]] bool stopped() const noexcept {
        return m_stopped.load(std::memory_order_relaxed);
    }
    // Under the producer lock: copies `line` (without its newline) into the ring; false when
    // there is no room. `urgent` wakes a sleeping writer.
    bool pushLine(std::string_view line, std::chrono::system_clock::time_point time, bool urgent);
    // Under the producer lock: copies the texts of `record` (recordPayload: `payload` bytes)
    // into the ring, for the writer to build its line with the settings changeLineSettings copied;
    // false when there is no room. `record` must be one lineWithoutAllocating builds
    // (buildsWithoutAllocating). With `clockTime` the line's time is the text of `time` to the
    // millisecond (millisecondText), made by the writer; `record.time` is then not copied and
    // should be empty.
    bool pushRecord(RecordView const& record, std::size_t payload,
                    std::chrono::system_clock::time_point time, bool clockTime, bool urgent);
    // The bytes an entry takes in the ring beyond its header: a line, and a record.
    [[nodiscard]] static std::size_t linePayload(std::string_view line) noexcept {
        return line.size() + 1;
    }
    [[nodiscard]] static std::size_t recordPayload(RecordView const& record) noexcept;
    // Whether an entry of `payload` bytes can ever fit in the ring.
    [[nodiscard]] bool fits(std::size_t payload) const noexcept;
    // Whether two entries of `first` and `second` bytes have room now, one after the other.
    [[nodiscard]] bool hasRoomFor(std::size_t first, std::size_t second) const noexcept {
        return hasRoom(first + second + sizeof(Header) + ALIGN);
    }
    // Whether waiting for room could never end: on the writer's own thread, or once the writer
    // has stopped.
    [[nodiscard]] bool cannotWait() const noexcept;
    // Waits, holding no lock, until an entry of `payload` bytes has room or waiting cannot end.
    void waitForRoom(std::size_t payload) noexcept;

    // Under the producer lock: whether the records pushed from now on get these line settings,
    // those copied last. Read under the producer lock, written under both: the usual statement
    // only compares, here without a call.
    [[nodiscard]] bool usesLineSettings(std::string const& format, bool writeArgName,
                                        std::string const& separator) const noexcept {
        return m_settings.set && m_settings.writeArgName == writeArgName &&
               m_settings.format == format && m_settings.separator == separator;
    }
    // Under the producer lock: the output's line settings, for the records pushed from now on:
    // writes everything queued first (with the old ones) and copies them; returns the paths of
    // the rotations that writing made, for onRotated once the producer lock is released. Throws
    // std::bad_alloc.
    RotatedPaths changeLineSettings(std::string const& format, bool writeArgName,
                                    std::string const& separator);

    // Under the producer lock: drains the ring, then writes `line` at once. Returns the paths of
    // rotations, for onRotated once the producer lock is released.
    RotatedPaths writeNow(std::string_view line, std::chrono::system_clock::time_point time);
    // Writes everything in the ring and the sink's buffer. Any thread, no lock held.
    RotatedPaths drainNow();

    // Stops the writer after it has written every line pushed; then statements write at once.
    // Idempotent; never throws.
    void stop() noexcept;

    // DropNewest: a record that found no room; and the ones not yet told in a "dropped" line.
    void countDropped() noexcept;
    [[nodiscard]] std::uint64_t droppedRecords() const noexcept {
        return m_dropped.load(std::memory_order_relaxed);
    }
    // Under the producer lock: the count to tell, zeroed (restored with untold() if its line did
    // not fit).
    std::uint64_t takeUntold() noexcept;
    void untold(std::uint64_t count) noexcept;
    [[nodiscard]] bool hasUntold() const noexcept {
        return m_hasUntold.load(std::memory_order_relaxed);
    }

    // For the process-wide hooks (FileQueue.cpp).
    void crashFlush(std::int64_t deadlineNs) noexcept;
    void prepareFork() noexcept;
    void afterForkInParent() noexcept;
    void afterForkInChild() noexcept;

  private:
    enum Kind : std::uint32_t { LINE, RECORD };
    struct Header {
        std::uint32_t length;  // bytes after the header; WRAP: go to the ring's start
        Kind kind;             // LINE: the line and its newline; RECORD: the record's texts
        std::int64_t timeNs;   // system_clock, for daily rotation
    };
    static constexpr std::uint32_t WRAP = 0xFFFFFFFFU;
    static constexpr std::size_t ALIGN = 16;

    // How the writer builds the lines of records: the output's settings, copied.
    struct LineSettings {
        std::string format;  // the output's line format, as getLogFormat gave it
        ArgFormatter::Template lineTemplate;
        bool writeArgName = true;
        std::string separator;
        bool set = false;
    };

    [[nodiscard]] static std::size_t ringCapacity(std::size_t bytes);
    [[nodiscard]] static std::size_t entrySize(std::size_t payload) noexcept;
    // Whether `payload` has room now, given the ring's start `head`.
    [[nodiscard]] bool hasRoom(std::size_t payload, std::uint64_t head) const noexcept;
    [[nodiscard]] bool hasRoom(std::size_t payload) const noexcept {
        return hasRoom(payload, m_head.load(std::memory_order_acquire));
    }
    // Room for an entry of `payload` bytes at the ring's end (a wrap marker written first when
    // needed): where its payload goes, or null. commit() makes it visible to the writer.
    char* reserve(std::size_t payload, Kind kind, std::chrono::system_clock::time_point time);
    void commit(bool urgent) noexcept;
    // The payload of the entry at `position`, its header read into `header`, a wrap marker there
    // skipped first (`position` moved to the ring's start); null once `position` reaches `tail`.
    char* entryAt(std::uint64_t& position, std::uint64_t tail, Header& header) const noexcept;
    // The line of the entry at `at`, built in m_lineText for a record; under the drain lock.
    std::string_view lineOf(Header const& header, char const* at);
    // Hands head..tail to the sink and writes it; under the drain lock. Whether it found lines.
    bool drainLocked(RotatedPaths& rotated);
    void run() noexcept;
    // The writer sleeps for up to `sleep`, or until woken.
    void pause(std::chrono::microseconds sleep) noexcept;
    void wakeWriter() noexcept;

    FileSink& m_sink;
    // Called by the writer after each round that rotated the file, outside every lock.
    std::function<void(RotatedPaths const&)> const m_afterRotation;
    std::function<void()> const m_tellDropped;
    std::size_t const m_capacity;
    // The ring's own mapping (mapRing, FileQueue.cpp).
    struct RingMapping {
        std::size_t bytes = 0;
        void operator()(char* ring) const noexcept;
    };
    static std::unique_ptr<char, RingMapping> mapRing(std::size_t capacity);
    std::unique_ptr<char, RingMapping> m_ring;
    bool m_producerHeld = false;  // fork: which locks prepareFork took
    bool m_drainHeld = false;

    // What statements use, on cache lines of their own: the writer, which polls, would otherwise
    // take these lines away from the statement at every look.
    alignas(64) BriefLock m_producer;
    std::uint64_t m_untold = 0;          // under the producer lock
    std::uint64_t m_reserved = 0;        // under the producer lock: the end of the entry reserved
    std::uint64_t m_headSeen = 0;        // under the producer lock: m_head, as last read
    std::atomic<bool> m_stopped{false};  // set under the producer lock
    std::atomic<std::uint64_t> m_dropped{0};

    // Written by statements, read by the writer at every look. The "dropped" flag too, which
    // every statement reads: beside the tail, which the statement writes anyway, it costs it no
    // line of its own, and none that the writer's drains move.
    alignas(64) std::atomic<std::uint64_t> m_tail{0};  // end of the lines copied whole
    std::atomic<bool> m_hasUntold{false};  // m_untold > 0: set by a statement that drops

    // Read by both, written seldom (under both locks): how the lines of records are built.
    alignas(64) LineSettings m_settings;

    // What the writer uses.
    alignas(64) std::atomic<std::uint64_t> m_head{0};  // first byte not yet written
    std::mutex m_drain;
    std::atomic<bool> m_quit{false};      // the writer's thread is to end
    std::atomic<bool> m_draining{false};  // a piece of the ring is on its way to the file
    // Under the drain lock: the buffers the lines of records are built in.
    std::string m_joined;
    ArgFormatter::Template m_messageCache;
    std::string m_lineText;
    SecondText m_clock;  // the text of the last second a record's time was made for
    LinePlans m_plans;   // for the line settings in m_settings

    alignas(64) std::mutex m_sleepMutex;
    std::condition_variable m_sleep;
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_wakeAsked{false};  // a wake-up asked for while the writer was awake
    std::atomic<std::thread::id> m_writerId{};
    std::thread m_writer;
    int m_slot = -1;  // in the process-wide table
};

}  // namespace alm::utils::detail
