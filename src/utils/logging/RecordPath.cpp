// Which outputs take a record, the record's texts converted once, and the delivery to each output
// in turn.
#include "utils/logging/RecordPath.hpp"

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "alm/utils/FileOutput.hpp"
#include "alm/utils/TextOutputs.hpp"
#include "utils/logging/Locking.hpp"
#include "utils/logging/LoggerConfigDetail.hpp"
#include "utils/logging/OnExit.hpp"

namespace alm::utils::detail {

namespace {

using Output = LoggerConfig::Output;

struct ThreadState;

// What the record path keeps per thread, reached once per record. Plain data without a
// destructor, so that records written while the thread's thread-local objects are destroyed
// still find it. The initial-exec model makes each access a plain load instead of a call of
// __tls_get_addr (about 15 ns a record); it takes a few bytes of the static TLS space that the
// C library reserves, also for libraries loaded later with dlopen.
struct ThreadRecords {
    Delivery* deliveries = nullptr;  // innermost first
    ThreadState* state = nullptr;    // the conversion buffer, once made
    bool stateGone = false;          // the thread's own state has been destroyed
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadRecords t_records;

// --- the classes that take records whole ---------------------------------------------------

// Only the library's own output classes themselves get a record whole; an output of any other
// class, derived ones included, gets its writes one by one, so that whatever it replaces sees
// exactly the calls it expects. The test is the output's exact type. To add a class, add its line
// and its kind.
enum class OwnKind { STREAM, DIAGNOSTIC, FILE };
struct OwnClass {
    std::type_info const* type;
    OwnKind kind;
    bool hasOwnLock;  // serializes its records itself; otherwise the record path's lock does
    void (*whole)(Output& output, WholeRecord const& whole);
};

OwnClass const OWN_CLASSES[] = {
    {&typeid(StreamOutput), OwnKind::STREAM, true, &streamWhole},
    {&typeid(FoundationLogOutput), OwnKind::DIAGNOSTIC, false, &diagnosticWhole},
    {&typeid(FileOutput), OwnKind::FILE, true, &RecordPathAccess::fileWhole},
};

// The levels that the matches of an output of the library's class `own` tests, read in place
// (no call: the statements below every output's levels make none).
inline std::vector<LogLevel> const& levelsOf(OwnClass const& own, Output const& output) noexcept {
    switch (own.kind) {
        case OwnKind::STREAM:
            return static_cast<StreamOutput const&>(output).levels;
        case OwnKind::DIAGNOSTIC:
            return static_cast<FoundationLogOutput const&>(output).levels;
        case OwnKind::FILE:
            break;
    }
    return static_cast<FileOutput const&>(output).levels;
}

// ownClassOf for a type whose type_info is not one of the library's objects: its name compared
// with theirs. Out of line and cold: the library's own classes are found by address.
[[gnu::noinline, gnu::cold]] OwnClass const* ownClassByName(std::type_info const& type) noexcept {
    for (OwnClass const& own : OWN_CLASSES) {
        if (type == *own.type) {
            return &own;
        }
    }
    return nullptr;
}

// The output's entry among the library's classes, told by its type_info's address alone, or
// null. std::type_info's equality compares the names' texts when the objects differ, a strcmp
// for each class before the output's own. The library's classes have their type_info in the
// library alone (their key functions are defined there), so each has one address.
inline OwnClass const* ownClassAt(std::type_info const& type) noexcept {
    for (OwnClass const& own : OWN_CLASSES) {
        if (&type == own.type) {
            return &own;
        }
    }
    return nullptr;
}

OwnClass const* ownClassOf(Output const& output) noexcept {
    std::type_info const& type = typeid(output);
    if (OwnClass const* const own = ownClassAt(type)) {
        return own;
    }
    return ownClassByName(type);  // the texts compared only when no address matched
}

// --- a lock of its own for each output without one -------------------------------------------

// The locks live beside the outputs, keyed by the output's address, so that the outputs' members
// stay as they are. The table is split in stripes by address, each with its own mutex, held
// only to find or remove an entry. Never destroyed: outputs may outlive the other statics.
struct OutputLock {
    std::mutex mutex;
    std::atomic<Output const*> owner;  // cleared when the output is destroyed
};
struct LockStripe {
    std::mutex mutex;
    std::unordered_map<Output const*, std::shared_ptr<OutputLock>> locks;
};
constexpr std::size_t STRIPES = 64;

LockStripe& stripeOf(Output const* output) {
    static auto* const stripes = new LockStripe[STRIPES];  // NOLINT: left for the process's end
    auto const address = reinterpret_cast<std::uintptr_t>(output);
    return stripes[((address >> 4) * 0x9E3779B97F4A7C15ULL) >> 58];  // top 6 bits
}

// The locks a thread used last, so that its next record through the same output finds the lock
// without the table's mutex. An entry is good while its lock still belongs to that output: once
// the output is destroyed, another one made at its address gets a lock of its own.
struct LockCache {
    static constexpr std::size_t ENTRIES = 4;
    std::shared_ptr<OutputLock> locks[ENTRIES];
    std::size_t next = 0;
};

// The lock of `output`, from the thread's cache or else from the table, made there at the
// output's first record.
std::mutex& outputLock(Output const& output, LockCache& cache) {
    for (std::shared_ptr<OutputLock> const& kept : cache.locks) {
        if (kept && kept->owner.load(std::memory_order_acquire) == &output) {
            return kept->mutex;
        }
    }
    std::shared_ptr<OutputLock> found;
    {
        LockStripe& stripe = stripeOf(&output);
        std::lock_guard<std::mutex> const guard(stripe.mutex);
        std::shared_ptr<OutputLock>& lock = stripe.locks[&output];
        if (!lock) {
            lock = std::make_shared<OutputLock>();
            lock->owner.store(&output, std::memory_order_release);
        }
        found = lock;
    }
    std::shared_ptr<OutputLock>& slot = cache.locks[cache.next];
    cache.next = (cache.next + 1) % LockCache::ENTRIES;
    slot = std::move(found);
    return slot->mutex;
}

std::atomic<std::uint64_t> g_dropped{0};

// --- the converted record ------------------------------------------------------------------

using RecordTexts = boost::container::small_vector<std::string, 16>;

constexpr std::size_t HEADER_FIELDS = 6;  // time, level, line, function, domain, template

// The thread's buffer that records are converted into.
struct ThreadState {
    std::string buffer;
    bool bufferBusy = false;
    LineCachePointer lines;  // made at the thread's first record to a StreamOutput
    LockCache outputLocks;
};

struct OwnThreadState {
    OwnThreadState() { t_records.state = &state; }
    ~OwnThreadState() {
        t_records.state = nullptr;
        t_records.stateGone = true;
    }
    OwnThreadState(OwnThreadState const&) = delete;
    OwnThreadState& operator=(OwnThreadState const&) = delete;
    ThreadState state;
};

// The calling thread's state; once the thread's own has gone (records written while static
// objects are destroyed), a fresh one, allocated into `fallback` only then.
ALM_RECORD_PATH ThreadState& threadState(ThreadRecords const& here,
                                         std::unique_ptr<ThreadState>& fallback) {
    if (ThreadState* const state = here.state) {
        return *state;
    }
    if (!here.stateGone) {
        thread_local OwnThreadState own;
        return own.state;
    }
    fallback = std::make_unique<ThreadState>();
    return *fallback;
}

// Lends the calling thread's conversion buffer to one record at a time. A record converted while
// another one is (an argument whose conversion writes a record) gets a buffer of its own.
class BufferLease {
  public:
    explicit BufferLease(ThreadState& state) : m_state(state) {
        if (!state.bufferBusy) {
            state.bufferBusy = true;
            m_buffer = &state.buffer;
        }
    }
    ~BufferLease() {
        if (m_buffer == &m_state.buffer) {
            if (m_state.buffer.capacity() > 64 * 1024) {
                std::string().swap(m_state.buffer);  // one huge record does not pin its memory
            }
            m_state.bufferBusy = false;
        }
    }
    BufferLease(BufferLease const&) = delete;
    BufferLease& operator=(BufferLease const&) = delete;

    std::string& buffer() noexcept { return *m_buffer; }

  private:
    ThreadState& m_state;
    std::string m_own;
    std::string* m_buffer = &m_own;
};

// A record's texts, converted once into one buffer.
class ConvertedRecord {
  public:
    ConvertedRecord(ThreadState& state, LogParameters const& params, LogArgument const* args,
                    std::size_t count)
        : m_lease(state) {
        // The header fields are viewed where they are: the statement's own texts, which live as
        // long as the record, and the time, level and line texts in this object. Only the
        // arguments are converted into the thread's buffer.
        // A copy of the thread's text, which changes each second.
        m_view.time = std::string_view(m_time, currentTimeText(m_view.clock, m_time));
        m_view.level = levelText(params.level);
        m_view.line = std::string_view(
            m_digits,
            static_cast<std::size_t>(
                std::to_chars(m_digits, m_digits + sizeof m_digits, params.line).ptr - m_digits));
        m_view.function = textOf(params.function);
        m_view.domain = textOf(params.domain);
        m_view.messageTemplate = textOf(params.message);
        std::string& text = m_lease.buffer();
        text.clear();
        boost::container::small_vector<std::size_t, 16> ends;
        for (std::size_t i = 0; i < count; ++i) {
            args[i].append(text, args[i].value);
            ends.push_back(text.size());
        }
        // Views only now that the buffer no longer grows.
        char const* const all = text.data();
        std::size_t start = 0;
        for (std::size_t i = 0; i < count; ++i) {
            m_arguments.push_back(RecordArgument{args[i].name,
                                                 args[i].name == nullptr || args[i].indexed,
                                                 std::string_view(all + start, ends[i] - start)});
            start = ends[i];
        }
        m_view.arguments = m_arguments.data();
        m_view.count = count;
    }

    // The views point into the object itself.
    ConvertedRecord(ConvertedRecord const&) = delete;
    ConvertedRecord& operator=(ConvertedRecord const&) = delete;

    [[nodiscard]] RecordView const& view() const noexcept { return m_view; }

    [[nodiscard]] RecordTexts texts() const {
        RecordTexts texts;
        texts.reserve(HEADER_FIELDS + m_view.count);
        for (std::string_view const field :
             {m_view.time, m_view.level, m_view.line, m_view.function, m_view.domain,
              m_view.messageTemplate}) {
            texts.emplace_back(field);
        }
        for (std::size_t i = 0; i < m_view.count; ++i) {
            texts.emplace_back(m_view.arguments[i].value);
        }
        return texts;
    }

  private:
    static std::string_view textOf(char const* field) noexcept {
        return field != nullptr ? std::string_view(field) : std::string_view();
    }

    // The level's text: a fixed one, or the number of a level outside the five, in `m_number`.
    std::string_view levelText(LogLevel level) noexcept {
        if (std::string_view const name = levelName(level); !name.empty()) {
            return name;
        }
        char const* const end =
            std::to_chars(m_number, m_number + sizeof m_number, static_cast<std::int32_t>(level))
                .ptr;
        return {m_number, static_cast<std::size_t>(end - m_number)};
    }

    BufferLease m_lease;
    char m_time[48];
    char m_digits[16];
    char m_number[16];
    boost::container::small_vector<RecordArgument, 16> m_arguments;
    RecordView m_view;  // set whole by the constructor; a value-initialization would clear it first
};

// --- delivery -------------------------------------------------------------------------------

// The record as begin, writes and end. Everything that can fail for lack of memory happens
// before begin; should a write still throw, the output gets its end before the exception goes
// on, so that it is never left inside a record.
void writeRecord(Output& output, LogParameters const& params, ConvertedRecord const& record) {
    RecordTexts texts = record.texts();
    RecordView const& view = record.view();
    output.begin(params);
    try {
        output.write(std::move(texts[0]), false, LoggerConfig::TIME_ARG_NAME);
        output.write(std::move(texts[1]), false, LoggerConfig::LEVEL_ARG_NAME);
        output.write(std::move(texts[2]), false, LoggerConfig::LINE_ARG_NAME);
        output.write(std::move(texts[3]), false, LoggerConfig::FUNCTION_ARG_NAME);
        output.write(std::move(texts[4]), false, LoggerConfig::DOMAIN_ARG_NAME);
        output.write(std::move(texts[5]), false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
        for (std::size_t i = 0; i < view.count; ++i) {
            output.write(std::move(texts[HEADER_FIELDS + i]), view.arguments[i].indexed,
                         view.arguments[i].name);
        }
    } catch (...) {
        try {
            output.end(params);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one reported
        }
        throw;
    }
    output.end(params);
}

// Hands the record to one output that has taken it; `own` is its entry among the library's
// classes (ownClassOf), found when it was asked.
ALM_RECORD_PATH void deliver(ThreadRecords& here, ThreadState& state, Output& output,
                             OwnClass const* own, ConvertedRecord const& record,
                             LogParameters const& params) {
    // A record on a thread that is inside this very output's record: the output cannot take it
    // in the middle of the other, unless it has said it may (once per output and thread, so that
    // a sink that logs every record it sees cannot recurse without end).
    int inside = 0;
    Delivery const* innermost = nullptr;
    bool nested = false;
    for (Delivery const* delivery = here.deliveries; delivery != nullptr;
         delivery = delivery->outer) {
        nested = nested || !delivery->asking;
        if (delivery->output == &output && inside++ == 0) {
            innermost = delivery;
        }
    }
    if (inside > 1 || (inside == 1 && !innermost->reentrant)) {
        return;  // dropped
    }

    // A record waits only so long for an output that another thread is inside (Locking.hpp).
    std::chrono::milliseconds const patience = nested ? NESTED_PATIENCE : RECORD_PATIENCE;
    Delivery delivery{&output, nullptr, false, false, here.deliveries};
    bool const heldHere = innermost != nullptr && innermost->lock != nullptr;
    if ((own == nullptr || !own->hasOwnLock) && !heldHere) {
        std::mutex& lock = outputLock(output, state.outputLocks);
        if (!lockWithin(lock, patience)) {
            countDropped();
            return;
        }
        delivery.lock = &lock;
    }
    here.deliveries = &delivery;
    OnExit const pop([&] {
        here.deliveries = delivery.outer;
        if (delivery.lock != nullptr) {
            delivery.lock->unlock();
        }
    });
    if (own != nullptr) {
        own->whole(output, WholeRecord{record.view(), params, delivery, patience, state.lines});
    } else {
        writeRecord(output, params, record);
    }
}

// Whether `output` takes the record: its matches and its filters. The matches of the library's
// own classes is their level test, made in place. Any other output is asked with a mark on the
// thread, so that a record written from inside its matches is not offered back to it. Sets `own`
// to the output's entry among the library's classes, or null, for its delivery.
ALM_RECORD_PATH bool takes(Output& output, LogParameters const& params, OwnClass const*& own) {
    own = ownClassOf(output);
    if (own != nullptr) {
        if (!hasLevel(levelsOf(*own, output), params.level)) {
            return false;
        }
    } else {
        ThreadRecords& here = t_records;
        for (Delivery const* delivery = here.deliveries; delivery != nullptr;
             delivery = delivery->outer) {
            if (delivery->output == &output && delivery->asking) {
                return false;
            }
        }
        Delivery asking{&output, nullptr, true, false, here.deliveries};
        here.deliveries = &asking;
        OnExit const pop([&] { here.deliveries = asking.outer; });
        if (!output.matches(params)) {
            return false;
        }
    }
    return output.hasPassedFilters(params);
}

// The record from the first output that takes it on: converts the arguments once, hands the
// record to `first`, then offers it to the registrations after `next`. Out of line, so that a
// record no output takes does not set up the converted record's storage.
ALM_RECORD_PATH [[gnu::noinline]] void deliverFrom(LoggerConfig& config,
                                                   LogParameters const& params,
                                                   LogArgument const* args, std::size_t count,
                                                   std::shared_ptr<Output> first,
                                                   OwnClass const* firstOwn, std::size_t next) {
    ThreadRecords& here = t_records;
    std::unique_ptr<ThreadState> fallback;
    ThreadState& state = threadState(here, fallback);
    ConvertedRecord const record(state, params, args, count);
    deliver(here, state, *first, firstOwn, record, params);
    first.reset();
    // By index and re-reading the list: an output's operations may register outputs meanwhile.
    for (std::size_t i = next; i < config.outputs.size(); ++i) {
        std::shared_ptr<Output> const taker = config.outputs[i].lock();
        OwnClass const* own = nullptr;
        if (taker && takes(*taker, params, own)) {
            deliver(here, state, *taker, own, record, params);
        }
    }
}

// The record from the owned output `output`, registered at `index`, which has taken it: with a
// strong reference for its delivery, in case its operations change the registrations.
ALM_RECORD_PATH [[gnu::noinline]] void takenFrom(LoggerConfig& config, LogParameters const& params,
                                                 LogArgument const* args, std::size_t count,
                                                 std::size_t index, Output* output,
                                                 OwnClass const* own) {
    for (std::shared_ptr<Output> const& kept : config.ownedOutputs) {
        if (kept.get() == output) {
            deliverFrom(config, params, args, count, kept, own, index + 1);
            return;
        }
    }
    if (index < config.outputs.size()) {
        if (std::shared_ptr<Output> taker = config.outputs[index].lock()) {
            OwnClass const* const takerOwn = taker.get() == output ? own : ownClassOf(*taker);
            deliverFrom(config, params, args, count, std::move(taker), takerOwn, index + 1);
        }
    }
}

// Offers the record to the weak registration at `index`; whether it took the record. Out of
// line, so that asking the owned outputs keeps a small frame.
ALM_RECORD_PATH [[gnu::noinline]] bool offerWeak(LoggerConfig& config, LogParameters const& params,
                                                 LogArgument const* args, std::size_t count,
                                                 std::size_t index) {
    std::shared_ptr<Output> taker = config.outputs[index].lock();
    OwnClass const* own = nullptr;
    if (taker && takes(*taker, params, own)) {
        deliverFrom(config, params, args, count, std::move(taker), own, index + 1);
        return true;
    }
    return false;
}

bool sameOwner(std::weak_ptr<Output> const& entry, std::shared_ptr<Output> const& owned) noexcept {
    return !entry.owner_before(owned) && !owned.owner_before(entry);
}

// Whether `output` refuses a record of `level` for certain, told without a call: it is of one
// of the library's own classes, and `level` is not among its levels, read afresh. False means
// "ask the output".
bool refusesLevel(Output const& output, LogLevel level) noexcept {
    // By address alone: a class told by its name is asked as any output (the caller offers the
    // record), so that this test makes no call.
    OwnClass const* const own = ownClassAt(typeid(output));
    return own != nullptr && !hasLevel(levelsOf(*own, output), level);
}

// Whether no registration takes a record of `level` and no fatal handler runs, told without a
// call: every registration is an owned output that refuses the level for certain. False means
// "offer the record".
bool takenByNone(LoggerConfig const& config, LogLevel level) noexcept {
    if (level == LogLevel::Fatal) {
        return false;
    }
    std::vector<std::weak_ptr<Output>> const& outputs = config.outputs;
    std::vector<std::shared_ptr<Output>> const& owned = config.ownedOutputs;
    if (outputs.size() != owned.size()) {
        return false;  // some registration is not owned: only locking it tells whether it lives
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (!sameOwner(outputs[i], owned[i])) {
            return false;
        }
        // An empty unique_ptr handed to addOutput is a registration that takes nothing.
        if (owned[i] != nullptr && !refusesLevel(*owned[i], level)) {
            return false;
        }
    }
    return true;
}

// Offers the record to each registration in turn: each is asked whether it takes the record
// and, if so, receives it whole before the next one is asked. Then calls the fatal handler after
// a Fatal record. The registrations are read afresh for every record, without configMutex
// (registering must not overlap records; LoggerConfig.hpp), so that whatever was changed before
// the record began applies to it, and none of the outputs' code runs under that mutex.
ALM_RECORD_PATH [[gnu::noinline]] void offer(Logger& logger, LogLevel level, char const* domain,
                                             char const* function, int line, char const* message,
                                             LogArgument const* args, std::size_t count) {
    LoggerConfig* const config = liveConfig();
    if (config == nullptr) {
        return;
    }
    LogParameters const params{level, domain, function, line, message, &logger.outputStates};
    std::vector<std::weak_ptr<Output>> const& outputs = config->outputs;
    std::vector<std::shared_ptr<Output>> const& owned = config->ownedOutputs;
    std::size_t nextOwned = 0;  // owned outputs stand in both lists in the same order
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // An output the configuration owns lives as long as its registration, so asking one of
        // the library's classes, whose test runs no code of the host's, needs no strong
        // reference of its own (two atomic operations on a count that every thread shares); it
        // gets one once it takes the record. Any other output is asked with one: its matches
        // may clear the registrations.
        if (nextOwned < owned.size() && sameOwner(outputs[i], owned[nextOwned])) {
            Output* const output = owned[nextOwned++].get();
            OwnClass const* own = nullptr;
            if (output == nullptr) {
                continue;  // an empty registration
            }
            if (ownClassAt(typeid(*output)) == nullptr) {
                // Its registration's weak entry locked: the same object, held.
                if (offerWeak(*config, params, args, count, i)) {
                    break;
                }
            } else if (takes(*output, params, own)) {
                takenFrom(*config, params, args, count, i, output, own);
                break;
            }
        } else if (offerWeak(*config, params, args, count, i)) {
            break;
        }
    }

    if (level == LogLevel::Fatal && config->fatalHandler) {
        config->fatalHandler();
    }
}

}  // namespace

Delivery* deliveryOf(Output const& output) noexcept {
    for (Delivery* delivery = t_records.deliveries; delivery != nullptr;
         delivery = delivery->outer) {
        if (delivery->output == &output && !delivery->asking) {
            return delivery;
        }
    }
    return nullptr;
}

void forgetOutputLock(Output const* output) noexcept {
    try {
        LockStripe& stripe = stripeOf(output);
        std::lock_guard<std::mutex> const guard(stripe.mutex);
        auto const found = stripe.locks.find(output);
        if (found != stripe.locks.end()) {
            found->second->owner.store(nullptr, std::memory_order_release);
            stripe.locks.erase(found);
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): the entry stays, unused
    }
}

void countDropped() noexcept {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
}

ALM_RECORD_PATH void emitRecord(Logger& logger, LogLevel level, char const* domain,
                                char const* function, int line, char const* message,
                                LogArgument const* args, std::size_t count) {
    // Most statements are taken by no output. Telling so is kept free of calls, so that such a
    // statement returns without setting up a call frame; the call below is a jump.
    LoggerConfig const* const config = g_liveConfig.load(std::memory_order_acquire);
    if (config != nullptr && takenByNone(*config, level)) {
        return;
    }
    offer(logger, level, domain, function, line, message, args, count);
}

}  // namespace alm::utils::detail

namespace alm::utils {

std::uint64_t LoggerConfig::droppedRecords() noexcept {
    return detail::g_dropped.load(std::memory_order_relaxed);
}

}  // namespace alm::utils
