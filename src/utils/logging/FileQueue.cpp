// The ring of an asynchronous file output, its writer thread, and the process-wide hooks that
// keep its lines: at exit (the writers stop after writing everything), at fork (the child writes
// its own records at once, the parent's stay the parent's) and, when the host asks for it, at a
// crash (a signal handler writes the ring with plain write calls).
#include "utils/logging/FileQueue.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "utils/logging/Locking.hpp"

namespace alm::utils::detail {

namespace {

// How long the idle writer sleeps at most between looks at the ring: the delay of a line in a
// quiet process, and 50 wake-ups a second (well under 1 % of a core: a wake-up of an idle thread
// costs tens of microseconds on a virtual machine). A record at the flush
// level and a statement waiting for room wake the writer at once.
constexpr std::chrono::microseconds LONGEST_SLEEP{20000};
constexpr std::chrono::microseconds SHORTEST_SLEEP{20};
// Rounds without lines the writer spins (yielding) before it sleeps.
constexpr int IDLE_SPINS = 64;
// How long prepareFork waits for another thread to finish its record or round.
constexpr std::chrono::milliseconds FORK_PATIENCE{200};

// --- the process-wide table of queues ------------------------------------------------------

// Fixed slots, so that a signal handler can walk them without a lock or an allocation. A queue
// beyond the last slot works as any other, without crash flush and fork care.
constexpr int SLOTS = 256;
std::atomic<FileQueue*> g_queues[SLOTS];
std::mutex& tableMutex() {
    static auto* const mutex = new std::mutex;  // NOLINT: left for the process's end
    return *mutex;
}
bool g_tableHeld = false;  // by prepareFork

void stopAll() noexcept {
    std::lock_guard<std::mutex> const lock(tableMutex());
    for (auto& slot : g_queues) {
        if (FileQueue* const queue = slot.load(std::memory_order_acquire)) {
            queue->stop();
        }
    }
}

void prepareFork() noexcept {
    g_tableHeld = tableMutex().try_lock();
    for (auto& slot : g_queues) {
        if (FileQueue* const queue = slot.load(std::memory_order_acquire)) {
            queue->prepareFork();
        }
    }
}

void afterForkInParent() noexcept {
    for (auto& slot : g_queues) {
        if (FileQueue* const queue = slot.load(std::memory_order_acquire)) {
            queue->afterForkInParent();
        }
    }
    if (g_tableHeld) {
        tableMutex().unlock();
    }
}

void afterForkInChild() noexcept {
    for (auto& slot : g_queues) {
        if (FileQueue* const queue = slot.load(std::memory_order_acquire)) {
            queue->afterForkInChild();
        }
    }
    if (g_tableHeld) {
        tableMutex().unlock();
    } else {
        new (&tableMutex()) std::mutex();
    }
}

// Installed once, at the first asynchronous output: an atexit hook that stops the writers after
// they wrote everything (it runs before the static objects made earlier are destroyed, whose
// records are then written at once), and the fork handlers.
void installProcessHooks() {
    static bool const installed = [] {
        std::atexit(&stopAll);
        pthread_atfork(&prepareFork, &afterForkInParent, &afterForkInChild);
        return true;
    }();
    (void)installed;
}

int registerQueue(FileQueue* queue) {
    installProcessHooks();
    std::lock_guard<std::mutex> const lock(tableMutex());
    for (int i = 0; i < SLOTS; ++i) {
        FileQueue* expected = nullptr;
        if (g_queues[i].compare_exchange_strong(expected, queue, std::memory_order_acq_rel)) {
            return i;
        }
    }
    return -1;
}

void unregisterQueue(int slot) noexcept {
    if (slot >= 0) {
        std::lock_guard<std::mutex> const lock(tableMutex());
        g_queues[slot].store(nullptr, std::memory_order_release);
    }
}

std::int64_t monotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Tries `mutex` for up to `patience`; whether it got it.
bool lockForFork(std::mutex& mutex) noexcept {
    std::int64_t const deadline = monotonicNs() + std::chrono::nanoseconds(FORK_PATIENCE).count();
    while (!mutex.try_lock()) {
        if (monotonicNs() >= deadline) {
            return false;
        }
        sched_yield();
    }
    return true;
}

// --- crash flush ------------------------------------------------------------------------------

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[std::size(CRASH_SIGNALS)];
std::atomic<bool> g_crashing{false};
// How long the handler keeps writing before it lets the signal go on.
constexpr std::int64_t CRASH_BUDGET_NS = 1'000'000'000;

void onCrash(int signal, siginfo_t* /*info*/, void* /*context*/) {
    int const saved = errno;
    if (!g_crashing.exchange(true)) {
        std::int64_t const deadline = monotonicNs() + CRASH_BUDGET_NS;
        for (auto& slot : g_queues) {
            if (FileQueue* const queue = slot.load(std::memory_order_acquire)) {
                queue->crashFlush(deadline);
            }
        }
    }
    // The previous handler back, and the signal again: delivered once this handler returns (it
    // is blocked meanwhile), so that a core dump or crash reporter sees the original signal.
    for (std::size_t i = 0; i < std::size(CRASH_SIGNALS); ++i) {
        if (CRASH_SIGNALS[i] == signal) {
            sigaction(signal, &g_previous[i], nullptr);
        }
    }
    raise(signal);
    errno = saved;
}

}  // namespace

// --- the queue --------------------------------------------------------------------------------

FileQueue::FileQueue(FileSink& sink, std::size_t bytes,
                     std::function<void(RotatedPaths const&)> afterRotation,
                     std::function<void()> tellDropped)
    : m_sink(sink),
      m_afterRotation(std::move(afterRotation)),
      m_tellDropped(std::move(tellDropped)),
      m_capacity(bytes < 4096 ? 4096 : (bytes + ALIGN - 1) / ALIGN * ALIGN),
      // Touched once here, so that no statement takes the page faults of a ring it is the first
      // to pass through (a microsecond or two each, the slowest of its statements).
      m_ring(new char[m_capacity]()) {
    m_writer = std::thread([this] { run(); });
    m_slot = registerQueue(this);
}

FileQueue::~FileQueue() {
    unregisterQueue(m_slot);
    stop();
}

std::size_t FileQueue::recordSize(std::size_t length) noexcept {
    return (sizeof(Header) + length + 1 + ALIGN - 1) / ALIGN * ALIGN;
}

bool FileQueue::fits(std::size_t length) const noexcept {
    // A record may have to wrap, leaving the end of the ring unused: half of it is always enough.
    return length < m_capacity / 2 && recordSize(length) <= m_capacity / 2;
}

bool FileQueue::hasRoom(std::size_t length) const noexcept {
    std::uint64_t const tail = m_tail.load(std::memory_order_relaxed);
    std::uint64_t const used = tail - m_head.load(std::memory_order_acquire);
    std::size_t const offset = tail % m_capacity;
    std::size_t need = recordSize(length);
    if (offset + need > m_capacity) {
        need += m_capacity - offset;  // the rest of the ring is skipped
    }
    return used + need <= m_capacity;
}

bool FileQueue::push(std::string_view line, std::chrono::system_clock::time_point time,
                     bool urgent) {
    if (!hasRoom(line.size())) {
        return false;
    }
    std::uint64_t tail = m_tail.load(std::memory_order_relaxed);
    std::size_t offset = tail % m_capacity;
    std::size_t const size = recordSize(line.size());
    if (offset + size > m_capacity) {
        Header const wrap{WRAP, 0, 0};
        std::memcpy(m_ring.get() + offset, &wrap, sizeof wrap);
        tail += m_capacity - offset;
        offset = 0;
    }
    Header const header{
        static_cast<std::uint32_t>(line.size() + 1), 0,
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()};
    char* const at = m_ring.get() + offset;
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + sizeof header, line.data(), line.size());
    at[sizeof header + line.size()] = '\n';
    m_tail.store(tail + size, std::memory_order_release);
    if (urgent) {
        wakeWriter();
    }
    return true;
}

bool FileQueue::cannotWait() const noexcept {
    return m_stopped.load(std::memory_order_acquire) ||
           m_writerId.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void FileQueue::waitForRoom(std::size_t length) noexcept {
    int round = 0;
    while (!hasRoom(length) && !m_stopped.load(std::memory_order_acquire)) {
        wakeWriter();
        if (++round < 64) {
            sched_yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

void FileQueue::wakeWriter() noexcept {
    // Pairs with the writer's fence: either it sees the new tail or this sees it sleeping.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_sleeping.load(std::memory_order_relaxed)) {
        { std::lock_guard<std::mutex> const lock(m_sleepMutex); }
        m_sleep.notify_one();
    }
}

bool FileQueue::drainLocked(RotatedPaths& rotated) {
    std::uint64_t const tail = m_tail.load(std::memory_order_acquire);
    std::uint64_t position = m_head.load(std::memory_order_relaxed);
    if (position == tail) {
        return false;
    }
    m_sink.takeAll(
        [&](std::string_view& line, std::chrono::system_clock::time_point& time) {
            while (position != tail) {
                char const* const at = m_ring.get() + position % m_capacity;
                Header header{};
                std::memcpy(&header, at, sizeof header);
                if (header.length == WRAP) {
                    position += m_capacity - position % m_capacity;
                    continue;
                }
                line = std::string_view(at + sizeof header, header.length - 1);
                time = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(header.timeNs)));
                position += recordSize(header.length - 1);
                return true;
            }
            return false;
        },
        rotated);
    // Only now that the lines are written may their room be taken again.
    m_head.store(tail, std::memory_order_release);
    return true;
}

RotatedPaths FileQueue::writeNow(std::string_view line,
                                 std::chrono::system_clock::time_point time) {
    RotatedPaths rotated;
    std::lock_guard<std::mutex> const lock(m_drain);
    drainLocked(rotated);
    if (std::optional<std::filesystem::path> path = m_sink.take(line, true, time)) {
        rotated.push_back(std::move(*path));
    }
    return rotated;
}

RotatedPaths FileQueue::drainNow() {
    RotatedPaths rotated;
    std::lock_guard<std::mutex> const lock(m_drain);
    drainLocked(rotated);
    m_sink.flush();
    return rotated;
}

void FileQueue::run() noexcept {
    m_writerId.store(std::this_thread::get_id(), std::memory_order_relaxed);
    int idle = 0;
    std::chrono::microseconds sleep = SHORTEST_SLEEP;
    while (!m_quit.load(std::memory_order_acquire)) {
        RotatedPaths rotated;
        bool found = false;
        try {
            std::lock_guard<std::mutex> const lock(m_drain);
            found = drainLocked(rotated);
        } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; tried again next round
        }
        if (!rotated.empty() && m_afterRotation) {
            m_afterRotation(rotated);
        }
        // Room has returned: the records dropped meanwhile are told now, not only at the next
        // record that finds room.
        if (hasUntold() && m_tellDropped) {
            m_tellDropped();
        }
        if (found) {
            idle = 0;
            sleep = SHORTEST_SLEEP;
            continue;
        }
        if (++idle < IDLE_SPINS) {
            sched_yield();
            continue;
        }
        // Backing off while there is nothing to write: a statement never wakes the writer,
        // which looks again after the sleep (an urgent record, flush and a full ring do wake it).
        std::unique_lock<std::mutex> lock(m_sleepMutex);
        m_sleeping.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_tail.load(std::memory_order_acquire) == m_head.load(std::memory_order_relaxed) &&
            !m_quit.load(std::memory_order_acquire)) {
            m_sleep.wait_for(lock, sleep);
        }
        m_sleeping.store(false, std::memory_order_relaxed);
        sleep = std::min(sleep * 2, LONGEST_SLEEP);
    }
}

void FileQueue::stop() noexcept {
    {
        std::lock_guard<std::mutex> const lock(m_producer);
        if (m_stopped.load(std::memory_order_relaxed)) {
            return;
        }
        m_stopped.store(true, std::memory_order_release);
    }
    m_quit.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> const lock(m_sleepMutex);
        m_sleep.notify_all();
    }
    if (m_writer.joinable()) {
        if (m_writer.get_id() == std::this_thread::get_id()) {
            m_writer.detach();  // exit() from the writer's own thread (an onRotated)
        } else {
            m_writer.join();
        }
    }
    RotatedPaths rotated;
    try {
        rotated = drainNow();
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the sink's buffer is written
    }
    if (!rotated.empty() && m_afterRotation) {
        m_afterRotation(rotated);
    }
}

void FileQueue::countDropped() noexcept {
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    ++m_untold;
    m_hasUntold.store(true, std::memory_order_relaxed);
}

std::uint64_t FileQueue::takeUntold() noexcept {
    m_hasUntold.store(false, std::memory_order_relaxed);
    return std::exchange(m_untold, 0);
}

void FileQueue::untold(std::uint64_t count) noexcept {
    m_untold += count;
    m_hasUntold.store(m_untold > 0, std::memory_order_relaxed);
}

void FileQueue::crashFlush(std::int64_t deadlineNs) noexcept {
    int const fd = m_sink.descriptor();
    if (fd < 0) {
        return;
    }
    // head..tail holds whole lines only: tail moves past a line once it is copied.
    std::uint64_t position = m_head.load(std::memory_order_acquire);
    std::uint64_t const tail = m_tail.load(std::memory_order_acquire);
    constexpr int BATCH = 64;
    iovec pieces[BATCH];
    while (position != tail && monotonicNs() < deadlineNs) {
        int count = 0;
        while (position != tail && count < BATCH) {
            char const* const at = m_ring.get() + position % m_capacity;
            Header header{};
            std::memcpy(&header, at, sizeof header);
            if (header.length == WRAP) {
                position += m_capacity - position % m_capacity;
                continue;
            }
            pieces[count].iov_base = const_cast<char*>(at + sizeof header);
            pieces[count].iov_len = header.length;
            ++count;
            position += recordSize(header.length - 1);
        }
        int first = 0;
        while (first < count && monotonicNs() < deadlineNs) {
            ssize_t written = ::writev(fd, pieces + first, count - first);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            while (first < count && static_cast<std::size_t>(written) >= pieces[first].iov_len) {
                written -= static_cast<ssize_t>(pieces[first].iov_len);
                ++first;
            }
            if (first < count && written > 0) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + written;
                pieces[first].iov_len -= static_cast<std::size_t>(written);
            }
        }
    }
}

void FileQueue::prepareFork() noexcept {
    m_producerHeld = lockForFork(m_producer);
    m_drainHeld = lockForFork(m_drain);
}

void FileQueue::afterForkInParent() noexcept {
    if (m_drainHeld) {
        m_drain.unlock();
    }
    if (m_producerHeld) {
        m_producer.unlock();
    }
}

void FileQueue::afterForkInChild() noexcept {
    // The child has no writer: its statements write at once. What the ring holds was taken by
    // the parent, which writes it; the child forgets it, and the parent's untold drops.
    if (m_drainHeld) {
        m_drain.unlock();
    } else {
        new (&m_drain) std::mutex();
    }
    if (m_producerHeld) {
        m_producer.unlock();
    } else {
        new (&m_producer) std::mutex();
    }
    new (&m_sleepMutex) std::mutex();
    m_sink.afterForkInChild();
    m_head.store(m_tail.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_untold = 0;
    m_hasUntold.store(false, std::memory_order_relaxed);
    m_stopped.store(true, std::memory_order_relaxed);
    m_quit.store(true, std::memory_order_relaxed);
    m_writerId.store(std::thread::id(), std::memory_order_relaxed);
    // The handle names a thread of the parent: forgotten, never joined.
    new (&m_writer) std::thread();
}

}  // namespace alm::utils::detail

namespace alm::utils {

void enableCrashFlush() {
    static bool const installed = [] {
        struct sigaction action {};
        action.sa_sigaction = &detail::onCrash;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(detail::CRASH_SIGNALS); ++i) {
            sigaction(detail::CRASH_SIGNALS[i], &action, &detail::g_previous[i]);
        }
        return true;
    }();
    (void)installed;
}

}  // namespace alm::utils
