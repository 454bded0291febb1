// The ring of an asynchronous file output, its writer thread, and the process-wide hooks that
// keep its lines: at exit (the writers stop after writing everything), at fork (the child writes
// its own records at once, the parent's stay the parent's) and, when the host asks for it, at a
// crash (a signal handler writes the ring with plain write calls).
#include "utils/logging/FileQueue.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "utils/logging/Expansion.hpp"
#include "utils/logging/Locking.hpp"
#include "utils/logging/OnExit.hpp"

namespace alm::utils::detail {

namespace {

// How long the idle writer sleeps at most between looks at the ring: the delay of a line in a
// quiet process, and 50 wake-ups a second (well under 1 % of a core: a wake-up of an idle thread
// costs tens of microseconds on a virtual machine). A record at the flush level and a statement
// waiting for room wake the writer at once.
constexpr std::chrono::microseconds LONGEST_SLEEP{20000};
// While lines come, the writer looks again after this pause instead of spinning: each look takes
// the cache lines that statements write (the ring's end, its entries) away from their core, and
// the statement pays for it at its next atomic operation. A ring that is filling up (a quarter)
// is looked at again at once. The idle writer's sleeps grow from it to LONGEST_SLEEP.
constexpr std::chrono::microseconds BUSY_PAUSE{100};
// The bytes of the ring the writer turns into lines and writes before it gives their room back.
constexpr std::uint64_t DRAIN_PIECE = 64 * 1024;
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

// Calls `visit` for each queue in the table. No lock and no allocation: the fork handlers and
// the crash handler use it too.
template <class Visit>
void forEachQueue(Visit&& visit) noexcept {
    for (auto& slot : g_queues) {
        if (FileQueue* const queue = slot.load(std::memory_order_acquire)) {
            visit(*queue);
        }
    }
}

void stopAll() noexcept {
    std::lock_guard<std::mutex> const lock(tableMutex());
    forEachQueue([](FileQueue& queue) { queue.stop(); });
}

void prepareFork() noexcept {
    g_tableHeld = tableMutex().try_lock();
    forEachQueue([](FileQueue& queue) { queue.prepareFork(); });
}

void afterForkInParent() noexcept {
    forEachQueue([](FileQueue& queue) { queue.afterForkInParent(); });
    if (g_tableHeld) {
        tableMutex().unlock();
    }
}

void afterForkInChild() noexcept {
    forEachQueue([](FileQueue& queue) { queue.afterForkInChild(); });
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
template <class Mutex>
bool lockForFork(Mutex& mutex) noexcept {
    std::int64_t const deadline = monotonicNs() + std::chrono::nanoseconds(FORK_PATIENCE).count();
    while (!mutex.try_lock()) {
        if (monotonicNs() >= deadline) {
            return false;
        }
        sched_yield();
    }
    return true;
}

// --- records in the ring --------------------------------------------------------------------

// The time an entry's header keeps, in nanoseconds.
std::chrono::system_clock::time_point timeOf(std::int64_t timeNs) noexcept {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(timeNs)));
}

// A record's entry: this head, one ArgumentHead per argument, then the texts: the six header
// fields, then each argument's name (with its NUL, when it is a text of the statement's own) and
// value. Read and written with memcpy: the entries' payloads are not aligned for these.
struct RecordHead {
    std::uint32_t count;
    std::uint32_t lengths[6];  // time, level, line, function, domain, message template
};
// The time's length when the entry keeps no text of it: its text is that of the entry's time to
// the millisecond, made by whoever builds the line (formatting it costs a statement more than
// the rest of its copy).
constexpr std::uint32_t CLOCK_TIME = 0xFFFFFFFFU;
struct ArgumentHead {
    std::uint8_t nameKind;  // NO_NAME, one of the configuration's names (1 to 7), or TEXT_NAME
    std::uint8_t indexed;
    std::uint16_t unused;
    std::uint32_t nameLength;  // TEXT_NAME: without its NUL
    std::uint32_t valueLength;
};
constexpr std::uint8_t NO_NAME = 0;
constexpr std::uint8_t TEXT_NAME = 8;

// The configuration's own names by their kind: the write rules tell them by their address, which
// the entry keeps this way.
char const* knownName(std::uint8_t kind) noexcept {
    switch (kind) {
        case 1:
            return LoggerConfig::TIME_ARG_NAME;
        case 2:
            return LoggerConfig::LEVEL_ARG_NAME;
        case 3:
            return LoggerConfig::LINE_ARG_NAME;
        case 4:
            return LoggerConfig::FUNCTION_ARG_NAME;
        case 5:
            return LoggerConfig::DOMAIN_ARG_NAME;
        case 6:
            return LoggerConfig::MESSAGE_FMT_ARG_NAME;
        case 7:
            return LoggerConfig::MESSAGE_ARG_NAME;
        default:
            return nullptr;
    }
}

std::uint8_t nameKind(char const* name) noexcept {
    if (name == nullptr) {
        return NO_NAME;
    }
    for (std::uint8_t kind = 1; kind < TEXT_NAME; ++kind) {
        if (name == knownName(kind)) {
            return kind;
        }
    }
    return TEXT_NAME;
}

std::size_t nameBytes(char const* name) noexcept {
    return nameKind(name) == TEXT_NAME ? std::strlen(name) + 1 : 0;
}

// Copies `text` to `at`; returns the end. A record's texts are mostly a few bytes, copied
// inline (copyText) rather than by a call of memcpy.
inline char* put(char* at, std::string_view text) noexcept {
    copyText(at, text);
    return at + text.size();
}

ALM_RECORD_PATH void encodeRecord(RecordView const& record, bool clockTime, char* at) noexcept {
    std::string_view const fields[6] = {record.time,     record.level,  record.line,
                                        record.function, record.domain, record.messageTemplate};
    RecordHead head{static_cast<std::uint32_t>(record.count), {}};
    for (int i = 0; i < 6; ++i) {
        head.lengths[i] = static_cast<std::uint32_t>(fields[i].size());
    }
    if (clockTime) {
        head.lengths[0] = CLOCK_TIME;
    }
    std::memcpy(at, &head, sizeof head);
    char* heads = at + sizeof head;
    char* texts = heads + record.count * sizeof(ArgumentHead);
    for (std::string_view const field : fields) {
        texts = put(texts, field);
    }
    for (std::size_t i = 0; i < record.count; ++i) {
        RecordArgument const& argument = record.arguments[i];
        ArgumentHead argumentHead{nameKind(argument.name),
                                  argument.indexed ? std::uint8_t{1} : std::uint8_t{0}, 0, 0,
                                  static_cast<std::uint32_t>(argument.value.size())};
        if (argumentHead.nameKind == TEXT_NAME) {
            std::size_t const length = std::strlen(argument.name);
            argumentHead.nameLength = static_cast<std::uint32_t>(length);
            texts = put(texts, std::string_view(argument.name, length + 1));
        }
        texts = put(texts, argument.value);
        std::memcpy(heads, &argumentHead, sizeof argumentHead);
        heads += sizeof argumentHead;
    }
}

// The record of an entry, its texts viewed in the ring, and a time the entry keeps no text of in
// `clock`. At most MAX_ARGUMENTS_WITHOUT_ALLOCATING arguments: pushRecord takes no others.
RecordView decodeRecord(char const* at, std::int64_t timeNs,
                        RecordArgument (&arguments)[MAX_ARGUMENTS_WITHOUT_ALLOCATING],
                        SecondText& clock) noexcept {
    RecordHead head{};
    std::memcpy(&head, at, sizeof head);
    char const* heads = at + sizeof head;
    char const* texts = heads + head.count * sizeof(ArgumentHead);
    std::string_view fields[6];
    for (int i = 0; i < 6; ++i) {
        if (i == 0 && head.lengths[0] == CLOCK_TIME) {
            fields[0] = millisecondText(timeOf(timeNs), false, clock);
            continue;
        }
        fields[i] = std::string_view(texts, head.lengths[i]);
        texts += head.lengths[i];
    }
    std::size_t const count = head.count < MAX_ARGUMENTS_WITHOUT_ALLOCATING
                                  ? head.count
                                  : MAX_ARGUMENTS_WITHOUT_ALLOCATING;
    for (std::size_t i = 0; i < count; ++i) {
        ArgumentHead argumentHead{};
        std::memcpy(&argumentHead, heads, sizeof argumentHead);
        heads += sizeof argumentHead;
        char const* name = knownName(argumentHead.nameKind);
        if (argumentHead.nameKind == TEXT_NAME) {
            name = texts;
            texts += argumentHead.nameLength + 1;
        }
        arguments[i] = RecordArgument{name, argumentHead.indexed != 0,
                                      std::string_view(texts, argumentHead.valueLength)};
        texts += argumentHead.valueLength;
    }
    RecordView record{};
    record.time = fields[0];
    record.clock = timeOf(timeNs);
    record.level = fields[1];
    record.line = fields[2];
    record.function = fields[3];
    record.domain = fields[4];
    record.messageTemplate = fields[5];
    record.arguments = arguments;
    record.count = count;
    return record;
}

// --- crash flush ------------------------------------------------------------------------------

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[std::size(CRASH_SIGNALS)];
std::atomic<bool> g_crashing{false};
// How long the handler keeps writing before it lets the signal go on.
constexpr std::int64_t CRASH_BUDGET_NS = 1'000'000'000;
// How long it waits for a piece that another thread is writing (a write of 64 KiB).
constexpr std::int64_t CRASH_DRAIN_WAIT_NS = 250'000'000;

void onCrash(int signal, siginfo_t* /*info*/, void* /*context*/) {
    int const saved = errno;
    if (!g_crashing.exchange(true)) {
        std::int64_t const deadline = monotonicNs() + CRASH_BUDGET_NS;
        forEachQueue([deadline](FileQueue& queue) { queue.crashFlush(deadline); });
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

void FileQueue::RingMapping::operator()(char* ring) const noexcept {
    munmap(ring, bytes);
}

// The ring's memory, mapped on its own, so that the part of a ring that spans whole huge pages
// (2 MiB) lies in them where the kernel gives them: a statement after an idle spell then finds
// the ring's address in the TLB instead of walking the page tables (a slow walk in a virtual
// machine) for each 4 KiB the records pass through. Touched once here, so that no statement
// takes the page faults of a ring it is the first to pass through (a microsecond or two each,
// the slowest of its statements). Throws std::bad_alloc.
std::unique_ptr<char, FileQueue::RingMapping> FileQueue::mapRing(std::size_t capacity) {
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t const bytes = (capacity + page - 1) / page * page;
    std::size_t const slack = capacity >= HUGE_PAGE ? HUGE_PAGE : 0;  // room to align the start
    void* const mapped =
        mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* const first = static_cast<char*>(mapped);
    char* ring = first;
    if (slack != 0) {
        auto const address = reinterpret_cast<std::uintptr_t>(first);
        ring = first + ((HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE);
        if (ring != first) {
            munmap(first, static_cast<std::size_t>(ring - first));
        }
        if (char* const end = ring + bytes; end != first + bytes + slack) {
            munmap(end, static_cast<std::size_t>(first + bytes + slack - end));
        }
        // Advice only: refused, the ring is in small pages. The tail beyond the last whole huge
        // page stays in small ones, so that the ring takes no more memory than asked.
        madvise(ring, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
    }
    for (std::size_t offset = 0; offset < bytes; offset += page) {
        ring[offset] = 0;
    }
    return {ring, RingMapping{bytes}};
}

// The ring's size for `bytes` asked: rounded up to whole entries' alignment, at least 4 KiB.
// Throws std::bad_alloc for a size no address space holds, which the roundings here and in
// mapRing could not even express.
std::size_t FileQueue::ringCapacity(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) {
        throw std::bad_alloc();
    }
    return bytes < 4096 ? 4096 : (bytes + ALIGN - 1) / ALIGN * ALIGN;
}

FileQueue::FileQueue(FileSink& sink, std::size_t bytes,
                     std::function<void(RotatedPaths const&)> afterRotation,
                     std::function<void()> tellDropped)
    : m_sink(sink),
      m_afterRotation(std::move(afterRotation)),
      m_tellDropped(std::move(tellDropped)),
      m_capacity(ringCapacity(bytes)),
      m_ring(mapRing(m_capacity)) {
    m_writer = std::thread([this] { run(); });
    m_slot = registerQueue(this);
}

FileQueue::~FileQueue() {
    unregisterQueue(m_slot);
    stop();
}

std::size_t FileQueue::entrySize(std::size_t payload) noexcept {
    return (sizeof(Header) + payload + ALIGN - 1) / ALIGN * ALIGN;
}

ALM_RECORD_PATH std::size_t FileQueue::recordPayload(RecordView const& record) noexcept {
    std::size_t size = sizeof(RecordHead) + record.count * sizeof(ArgumentHead) +
                       record.time.size() + record.level.size() + record.line.size() +
                       record.function.size() + record.domain.size() +
                       record.messageTemplate.size();
    for (std::size_t i = 0; i < record.count; ++i) {
        size += nameBytes(record.arguments[i].name) + record.arguments[i].value.size();
    }
    return size;
}

ALM_RECORD_PATH bool FileQueue::fits(std::size_t payload) const noexcept {
    // An entry may have to wrap, leaving the end of the ring unused: half of it is always enough.
    // Its length must also be one the header holds (a ring of 8 GiB or more).
    return payload < m_capacity / 2 && entrySize(payload) <= m_capacity / 2 && payload < WRAP;
}

ALM_RECORD_PATH bool FileQueue::hasRoom(std::size_t payload, std::uint64_t head) const noexcept {
    std::uint64_t const tail = m_tail.load(std::memory_order_relaxed);
    std::uint64_t const used = tail - head;
    std::size_t const offset = tail % m_capacity;
    std::size_t need = entrySize(payload);
    if (offset + need > m_capacity) {
        need += m_capacity - offset;  // the rest of the ring is skipped
    }
    return used + need <= m_capacity;
}

ALM_RECORD_PATH char* FileQueue::reserve(std::size_t payload, Kind kind,
                                         std::chrono::system_clock::time_point time) {
    // The start of the ring as last read first: reading it afresh takes its cache line from the
    // writer, which moves it as it writes. An older start only understates the room.
    if (!hasRoom(payload, m_headSeen)) {
        m_headSeen = m_head.load(std::memory_order_acquire);
        if (!hasRoom(payload, m_headSeen)) {
            return nullptr;
        }
    }
    std::uint64_t tail = m_tail.load(std::memory_order_relaxed);
    std::size_t offset = tail % m_capacity;
    std::size_t const size = entrySize(payload);
    if (offset + size > m_capacity) {
        Header const wrap{WRAP, LINE, 0};
        std::memcpy(m_ring.get() + offset, &wrap, sizeof wrap);
        tail += m_capacity - offset;
        offset = 0;
    }
    Header const header{
        static_cast<std::uint32_t>(payload), kind,
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()};
    char* const at = m_ring.get() + offset;
    std::memcpy(at, &header, sizeof header);
    m_reserved = tail + size;
    return at + sizeof header;
}

ALM_RECORD_PATH void FileQueue::commit(bool urgent) noexcept {
    m_tail.store(m_reserved, std::memory_order_release);
    // The next entry's lines, fetched for writing now: a statement writing into lines that are
    // not in its core's cache waits for them at the lock's release (which drains the stores).
    std::size_t const next = m_reserved % m_capacity;
    for (std::size_t line = next; line < next + 192 && line < m_capacity; line += 64) {
        __builtin_prefetch(m_ring.get() + line, 1);
    }
    if (urgent) {
        wakeWriter();
    }
}

bool FileQueue::pushLine(std::string_view line, std::chrono::system_clock::time_point time,
                         bool urgent) {
    char* const at = reserve(linePayload(line), LINE, time);
    if (at == nullptr) {
        return false;
    }
    put(at, line)[0] = '\n';
    commit(urgent);
    return true;
}

ALM_RECORD_PATH bool FileQueue::pushRecord(RecordView const& record, std::size_t payload,
                                           std::chrono::system_clock::time_point time,
                                           bool clockTime, bool urgent) {
    char* const at = reserve(payload, RECORD, time);
    if (at == nullptr) {
        return false;
    }
    encodeRecord(record, clockTime, at);
    commit(urgent);
    return true;
}

RotatedPaths FileQueue::changeLineSettings(std::string const& format, bool writeArgName,
                                           std::string const& separator) {
    RotatedPaths rotated;
    std::lock_guard<std::mutex> const lock(m_drain);
    drainLocked(rotated);
    m_settings.lineTemplate.assign(format);
    m_settings.format = format;
    m_settings.writeArgName = writeArgName;
    m_settings.separator = separator;
    m_settings.set = true;
    return rotated;
}

char* FileQueue::entryAt(std::uint64_t& position, std::uint64_t tail,
                         Header& header) const noexcept {
    while (position != tail) {
        char* const at = m_ring.get() + position % m_capacity;
        std::memcpy(&header, at, sizeof header);
        if (header.length != WRAP) {
            return at + sizeof header;
        }
        position += m_capacity - position % m_capacity;  // the rest of the ring was skipped
    }
    return nullptr;
}

std::string_view FileQueue::lineOf(Header const& header, char const* at) {
    if (header.kind == LINE) {
        return {at, header.length - 1};
    }
    RecordArgument arguments[MAX_ARGUMENTS_WITHOUT_ALLOCATING];
    RecordView const record = decodeRecord(at, header.timeNs, arguments, m_clock);
    return m_plans.line(record, m_settings.writeArgName, m_settings.separator, m_joined,
                        m_messageCache, m_settings.lineTemplate, m_lineText);
}

bool FileQueue::cannotWait() const noexcept {
    return m_stopped.load(std::memory_order_acquire) ||
           m_writerId.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void FileQueue::waitForRoom(std::size_t payload) noexcept {
    int round = 0;
    while (!hasRoom(payload) && !m_stopped.load(std::memory_order_acquire)) {
        wakeWriter();
        if (++round < 64) {
            sched_yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

void FileQueue::wakeWriter() noexcept {
    // Pairs with the writer's fence in pause(): either it sees the request or this sees it
    // sleeping.
    m_wakeAsked.store(true, std::memory_order_relaxed);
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
    // In pieces of about DRAIN_PIECE bytes of the ring, each written with one write(2), after
    // which its room is given back: statements waiting for room go on while the writer writes
    // the rest, instead of waiting for the whole ring to be written.
    while (position != tail) {
        // Once a crash flush has begun, it writes the ring from its start on: a piece written
        // here as well would put those lines in the file twice, and among its own. Each side sets
        // its flag before it reads the other's, so that either this drain sees the crash and
        // writes nothing more, or the handler sees the drain and waits for its piece.
        m_draining.store(true, std::memory_order_seq_cst);
        OnExit const drained([this] { m_draining.store(false, std::memory_order_release); });
        if (g_crashing.load(std::memory_order_seq_cst)) {
            return true;
        }
        std::uint64_t const pieceEnd = position + DRAIN_PIECE;
        std::uint64_t taken = position;  // the entries before it are in the sink
        try {
            m_sink.takeAll(
                [&](std::string_view& line, std::chrono::system_clock::time_point& time) {
                    taken = position;
                    Header header{};
                    char const* const payload =
                        position < pieceEnd ? entryAt(position, tail, header) : nullptr;
                    if (payload == nullptr) {
                        taken = position;
                        return false;
                    }
                    line = lineOf(header, payload);
                    time = timeOf(header.timeNs);
                    position += entrySize(header.length);
                    return true;
                },
                rotated);
        } catch (...) {
            // Out of memory: the entries taken are written; the rest stay for another round.
            m_head.store(taken, std::memory_order_release);
            throw;
        }
        // Only now that the lines are written may their room be taken again.
        m_head.store(position, std::memory_order_release);
    }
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
    std::chrono::microseconds sleep = BUSY_PAUSE;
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
            sleep = BUSY_PAUSE;
            std::uint64_t const waiting =
                m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_relaxed);
            if (waiting > m_capacity / 4) {
                continue;
            }
        }
        pause(sleep);
        if (!found) {
            sleep = std::min(sleep * 2, LONGEST_SLEEP);
        }
    }
}

void FileQueue::pause(std::chrono::microseconds sleep) noexcept {
    // A statement never wakes the writer, which looks again after the sleep; an urgent record,
    // flush, a full ring and stop() do wake it.
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleeping.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!m_quit.load(std::memory_order_acquire) && !m_wakeAsked.exchange(false)) {
        m_sleep.wait_for(lock, sleep);
    }
    m_sleeping.store(false, std::memory_order_relaxed);
}

void FileQueue::stop() noexcept {
    {
        std::lock_guard<BriefLock> const lock(m_producer);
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
    // Where the lines of records are built: static, so that the handler needs neither the heap
    // nor much of the stack (an alternate signal stack may be small); one crash at a time.
    static char built[1 << 20];
    constexpr int BATCH = 64;
    iovec pieces[BATCH];
    int count = 0;
    std::size_t used = 0;
    auto writeBatch = [&] {
        int first = 0;
        while (first < count && monotonicNs() < deadlineNs) {
            ssize_t written = ::writev(fd, pieces + first, count - first);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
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
        count = 0;
        used = 0;
    };
    // A drain on another thread that began before the crash finishes its piece first and starts
    // no other (drainLocked). Waited for only so long: the drain may be the crashed thread's,
    // and then the lines of its piece may be written twice.
    std::int64_t const drainWait = std::min(deadlineNs, monotonicNs() + CRASH_DRAIN_WAIT_NS);
    while (m_draining.load(std::memory_order_seq_cst) && monotonicNs() < drainWait) {
        timespec const pause{0, 50'000};
        nanosleep(&pause, nullptr);
    }
    // head..tail holds whole entries only: tail moves past an entry once it is copied.
    std::uint64_t position = m_head.load(std::memory_order_acquire);
    std::uint64_t const tail = m_tail.load(std::memory_order_acquire);
    Header header{};
    while (monotonicNs() < deadlineNs) {
        char* const payload = entryAt(position, tail, header);
        if (payload == nullptr) {
            break;
        }
        position += entrySize(header.length);
        if (header.kind == LINE) {
            pieces[count++] = iovec{payload, header.length};
        } else {
            RecordArgument arguments[MAX_ARGUMENTS_WITHOUT_ALLOCATING];
            SecondText clock;  // the writer's may be half made
            RecordView const record = decodeRecord(payload, header.timeNs, arguments, clock);
            std::size_t length = 0;
            auto build = [&] {
                return lineWithoutAllocating(record, m_settings.writeArgName, m_settings.separator,
                                             m_settings.lineTemplate, built + used,
                                             sizeof built - used - 1, length);
            };
            bool builtLine = build();
            if (!builtLine && used > 0) {
                writeBatch();  // the lines built so far take the room: written first
                builtLine = build();
            }
            if (!builtLine) {
                continue;  // a line of more than half the buffer: lost
            }
            built[used + length] = '\n';
            pieces[count++] = iovec{built + used, length + 1};
            used += length + 1;
        }
        if (count == BATCH) {
            writeBatch();
        }
    }
    writeBatch();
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
        new (&m_producer) BriefLock();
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
