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

#include "alm/utils/FileOutput.hpp"
#include "alm/utils/TextOutputs.hpp"
#include "utils/logging/Locking.hpp"
#include "utils/logging/LoggerConfigDetail.hpp"
#include "utils/logging/OnExit.hpp"

namespace alm::utils::detail {

// The deliveries the calling thread is inside, innermost first: a record written from inside an
// output (its stream buffer, its Boost.Log sink) finds here what is busy on its own thread.
struct Delivery {
    LoggerConfig::Output const* output;
    int stripe;      // the serializing lock this delivery holds or relies on; -1 for none
    bool reentrant;  // a record on this thread may reach the output again (allowReentry)
    Delivery* outer;
};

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

// --- the classes the record path knows ----------------------------------------------------

// Whether an output's begin, write and end are those of one of the library's classes is read off
// its virtual table (the Itanium C++ ABI, which every compiler for this library's platform
// follows): the slots of these three functions in the output's table against those in the
// class's own table, which the class's constructor reports (noteOwnClass). An output of a class
// derived from StreamOutput that keeps the three is handled exactly as a StreamOutput; one that
// replaces any of them gets its record one write at a time, as any output of unknown kind. The
// output's type itself (typeid) would send every derived class the slow way, and a flag or a
// virtual hook set by the library's class would be inherited by a derived class that replaces
// write, which then would not see its writes.
using VirtualTable = void const* const*;

VirtualTable virtualTableOf(void const* object) noexcept {
    VirtualTable table = nullptr;
    std::memcpy(&table, object, sizeof table);
    return table;
}

// The slot of a virtual member function: in the ABI's pointer-to-member form, the first word is
// one more than the function's offset in the table, in bytes.
template <class Member>
std::size_t slotOf(Member member) noexcept {
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
    return static_cast<std::size_t>(words[0] - 1) / sizeof(void*);
}

struct Slots {
    std::size_t begin = slotOf(&Output::begin);
    std::size_t write = slotOf(&Output::write);
    std::size_t end = slotOf(&Output::end);
};

Slots const& slots() noexcept {
    static Slots const known;
    return known;
}

std::atomic<VirtualTable> g_ownTables[2] = {nullptr, nullptr};
// The entries of matches in those tables, kept apart so that a statement reads one word per class.
std::atomic<void const*> g_ownMatches[2] = {nullptr, nullptr};

enum class Handling { Writes, WholeStream, WholeDiagnostic, WholeFile };

struct Classification {
    Handling handling = Handling::Writes;
    // StreamOutput's begin and end hold its lock for the record; the file output builds a whole
    // record under its own lock.
    bool serializesItself = false;
};

Classification classify(Output const& output) noexcept {
    Slots const& at = slots();
    VirtualTable const table = virtualTableOf(&output);
    auto same = [&](VirtualTable own, std::size_t slot) { return table[slot] == own[slot]; };
    Classification result;
    if (VirtualTable const stream = g_ownTables[static_cast<int>(OutputClass::StreamOutput)].load(
            std::memory_order_acquire)) {
        if (same(stream, at.begin) && same(stream, at.end)) {
            result.serializesItself = true;
            if (same(stream, at.write)) {
                result.handling = Handling::WholeStream;
            }
            return result;
        }
    }
    // The file output by its exact type: a derived class gets its writes one by one. After the
    // stream output's test, which a type comparison (of names, across libraries) would slow.
    if (typeid(output) == typeid(FileOutput)) {
        return {Handling::WholeFile, true};  // its record is built under the file's own lock
    }
    if (VirtualTable const diagnostic =
            g_ownTables[static_cast<int>(OutputClass::FoundationLogOutput)].load(
                std::memory_order_acquire)) {
        if (same(diagnostic, at.begin) && same(diagnostic, at.write) && same(diagnostic, at.end)) {
            result.handling = Handling::WholeDiagnostic;
        }
    }
    return result;
}

// --- serializing the outputs without a lock of their own -----------------------------------

// Records reach an output without a lock of its own one at a time: the record path holds one of
// these locks, picked by the output's address, from begin to end. A fixed table rather than a
// lock per output keeps the outputs' members as they are and needs no bookkeeping when outputs
// come and go; two outputs that share a lock only wait for each other.
constexpr std::size_t STRIPES = 64;

// How long a record written from inside another waits for a busy output before dropping it:
// far longer than any record holds an output, short enough that two threads caught in a circle
// go on.
constexpr std::chrono::milliseconds NESTED_PATIENCE{10};
std::mutex g_stripes[STRIPES];

int stripeOf(Output const* output) noexcept {
    auto const address = reinterpret_cast<std::uintptr_t>(output);
    return static_cast<int>(((address >> 4) * 0x9E3779B97F4A7C15ULL) >> 58);  // top 6 bits
}

bool heldHere(ThreadRecords const& here, int stripe) noexcept {
    for (Delivery const* delivery = here.deliveries; delivery != nullptr;
         delivery = delivery->outer) {
        if (delivery->stripe == stripe) {
            return true;
        }
    }
    return false;
}

// --- the converted record ------------------------------------------------------------------

using RecordTexts = boost::container::small_vector<std::string, 16>;

constexpr std::size_t HEADER_FIELDS = 6;  // time, level, line, function, domain, template

// The thread's buffer that records are converted into.
struct ThreadState {
    std::string buffer;
    bool bufferBusy = false;
    LineCachePointer lines;  // made at the thread's first record to a StreamOutput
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
ThreadState& threadState(ThreadRecords const& here, std::unique_ptr<ThreadState>& fallback) {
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
        std::string_view const now = currentTimeText(m_view.clock);
        std::size_t const timeLength = now.size() < sizeof m_time ? now.size() : sizeof m_time;
        std::memcpy(m_time, now.data(), timeLength);  // the thread's text changes each second
        m_view.time = std::string_view(m_time, timeLength);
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

// Hands the record to one output that has taken it.
void deliver(ThreadRecords& here, ThreadState& state, Output& output, ConvertedRecord const& record,
             LogParameters const& params) {
    // A record on a thread that is inside this very output's record: the output cannot take it
    // in the middle of the other, unless it has said it may (once per output and thread, so that
    // a sink that logs every record it sees cannot recurse without end).
    int inside = 0;
    bool reentrant = false;
    for (Delivery const* delivery = here.deliveries; delivery != nullptr;
         delivery = delivery->outer) {
        if (delivery->output == &output) {
            if (inside++ == 0) {
                reentrant = delivery->reentrant;
            }
        }
    }
    if (inside > 1 || (inside == 1 && !reentrant)) {
        return;  // dropped
    }

    // A record written from inside another waits only so long for an output that another
    // thread is busy with: that thread may in turn be waiting for the output this one is inside.
    bool const nested = here.deliveries != nullptr;
    Classification const kind = classify(output);
    int stripe = -1;
    std::unique_lock<std::mutex> serialized;
    if (!kind.serializesItself && inside == 0) {
        stripe = stripeOf(&output);
        if (!heldHere(here, stripe)) {
            if (!nested) {
                detail::lockBriefly(g_stripes[stripe]);
            } else if (!detail::lockWithin(g_stripes[stripe], NESTED_PATIENCE)) {
                return;  // dropped
            }
            serialized = std::unique_lock<std::mutex>(g_stripes[stripe], std::adopt_lock);
        }
    }
    Delivery delivery{&output, stripe, false, here.deliveries};
    here.deliveries = &delivery;
    OnExit const pop([&] { here.deliveries = delivery.outer; });
    switch (kind.handling) {
        case Handling::WholeStream:
            RecordPathAccess::streamWhole(output, record.view(), params, nested, state.lines);
            break;
        case Handling::WholeDiagnostic:
            RecordPathAccess::diagnosticWhole(output, record.view(), params, delivery);
            break;
        case Handling::WholeFile:
            RecordPathAccess::fileWhole(output, record.view(), params, delivery);
            break;
        case Handling::Writes:
            writeRecord(output, params, record);
            break;
    }
}

// The record from the first output that takes it on: converts the arguments once, hands the
// record to `first`, then offers it to the registrations after `next`. Out of line, so that a
// record no output takes does not set up the converted record's storage.
[[gnu::noinline]] void deliverFrom(LoggerConfig& config, LogParameters const& params,
                                   LogArgument const* args, std::size_t count,
                                   std::shared_ptr<Output> first, std::size_t next) {
    ThreadRecords& here = t_records;
    std::unique_ptr<ThreadState> fallback;
    ThreadState& state = threadState(here, fallback);
    ConvertedRecord const record(state, params, args, count);
    deliver(here, state, *first, record, params);
    first.reset();
    // By index and re-reading the list: an output's operations may register outputs meanwhile.
    for (std::size_t i = next; i < config.outputs.size(); ++i) {
        std::shared_ptr<Output> const taker = config.outputs[i].lock();
        if (taker && taker->matches(params) && taker->hasPassedFilters(params)) {
            deliver(here, state, *taker, record, params);
        }
    }
}

// The record from the owned output `output`, registered at `index`, which has taken it: with a
// strong reference for its delivery, in case its operations change the registrations.
[[gnu::noinline]] void takenFrom(LoggerConfig& config, LogParameters const& params,
                                 LogArgument const* args, std::size_t count, std::size_t index,
                                 Output* output) {
    for (std::shared_ptr<Output> const& kept : config.ownedOutputs) {
        if (kept.get() == output) {
            deliverFrom(config, params, args, count, kept, index + 1);
            return;
        }
    }
    if (index < config.outputs.size()) {
        if (std::shared_ptr<Output> taker = config.outputs[index].lock()) {
            deliverFrom(config, params, args, count, std::move(taker), index + 1);
        }
    }
}

// Offers the record to the weak registration at `index`; whether it took the record. Out of
// line, so that asking the owned outputs keeps a small frame.
[[gnu::noinline]] bool offerWeak(LoggerConfig& config, LogParameters const& params,
                                 LogArgument const* args, std::size_t count, std::size_t index) {
    std::shared_ptr<Output> taker = config.outputs[index].lock();
    if (taker && taker->matches(params) && taker->hasPassedFilters(params)) {
        deliverFrom(config, params, args, count, std::move(taker), index + 1);
        return true;
    }
    return false;
}

bool sameOwner(std::weak_ptr<Output> const& entry, std::shared_ptr<Output> const& owned) noexcept {
    return !entry.owner_before(owned) && !owned.owner_before(entry);
}

// Whether `output` refuses a record of `level` for certain, told without a call: its matches is
// that of StreamOutput or FoundationLogOutput (read off its virtual table, as classify() reads
// begin, write and end), and `level` is not among the output's levels, read afresh. False means
// "ask the output": a class that replaces matches is always asked.
bool refusesLevel(Output const& output, LogLevel level) noexcept {
    void const* const matches = virtualTableOf(&output)[slotOf(&Output::matches)];
    if (matches ==
        g_ownMatches[static_cast<int>(OutputClass::StreamOutput)].load(std::memory_order_acquire)) {
        return !hasLevel(static_cast<StreamOutput const&>(output).levels, level);
    }
    if (matches == g_ownMatches[static_cast<int>(OutputClass::FoundationLogOutput)].load(
                       std::memory_order_acquire)) {
        return !hasLevel(static_cast<FoundationLogOutput const&>(output).levels, level);
    }
    return false;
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
        if (!sameOwner(outputs[i], owned[i]) || !refusesLevel(*owned[i], level)) {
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
[[gnu::noinline]] void offer(Logger& logger, LogLevel level, char const* domain,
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
        // An output the configuration owns lives as long as its registration, so asking it needs
        // no strong reference of its own (two atomic operations on a count that every thread
        // shares); it gets one once it takes the record.
        if (nextOwned < owned.size() && sameOwner(outputs[i], owned[nextOwned])) {
            Output* const output = owned[nextOwned++].get();
            if (output->matches(params) && output->hasPassedFilters(params)) {
                takenFrom(*config, params, args, count, i, output);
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

void RecordPathAccess::noteOwnClass(OutputClass outputClass, void const* object) noexcept {
    VirtualTable const table = virtualTableOf(object);
    g_ownMatches[static_cast<int>(outputClass)].store(table[slotOf(&Output::matches)],
                                                      std::memory_order_release);
    g_ownTables[static_cast<int>(outputClass)].store(table, std::memory_order_release);
}

void RecordPathAccess::allowReentry(Delivery& delivery, bool allowed) noexcept {
    delivery.reentrant = allowed;
}

void RecordPathAccess::emit(Logger& logger, LogLevel level, char const* domain,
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
