#include "alm/utils/Logger.hpp"

#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "alm/utils/LoggerConfig.hpp"
#include "alm/utils/TextOutputs.hpp"
#include "platform/Unicode.hpp"
#include "utils/logging/Locking.hpp"
#include "utils/logging/OnExit.hpp"
#include "utils/logging/Record.hpp"
#include "utils/logging/Time.hpp"

namespace alm::utils {

std::vector<LogLevel> const ALL_LOG_LEVELS{LogLevel::Debug, LogLevel::Info, LogLevel::Warning,
                                           LogLevel::Error, LogLevel::Fatal};

namespace {

std::string_view levelName(LogLevel level) noexcept {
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

}  // namespace

std::string logLevelText(LogLevel level) {
    std::string_view const name = levelName(level);
    return name.empty() ? std::to_string(static_cast<std::int32_t>(level)) : std::string(name);
}

LoggerOutputState::~LoggerOutputState() = default;

// --- conversions to text --------------------------------------------------------------------

void appendLogText(std::string& out, std::string_view value) {
    out.append(value);
}

void appendLogText(std::string& out, char const* value) {
    out.append(value != nullptr ? std::string_view(value) : std::string_view("(null)"));
}

void appendLogText(std::string& out, std::u16string_view value) {
    out.append(platform::utf16ToUtf8(value));
}

void appendLogText(std::string& out, char16_t const* value) {
    if (value == nullptr) {
        out.append("(null)");
        return;
    }
    out.append(platform::utf16ToUtf8(value));
}

void appendLogText(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}

void appendLogText(std::string& out, char value) {
    out.push_back(value);
}

namespace {

template <class T>
void appendNumber(std::string& out, T value) {
    char buffer[64];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

void appendLogText(std::string& out, long long value) {
    appendNumber(out, value);
}

void appendLogText(std::string& out, unsigned long long value) {
    appendNumber(out, value);
}

void appendLogText(std::string& out, double value) {
    appendNumber(out, value);  // shortest text that reads back as the same value
}

void appendLogText(std::string& out, long double value) {
    char buffer[128];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec == std::errc()) {
        out.append(buffer, result.ptr);
    }
}

void appendLogText(std::string& out, void const* value) {
    char buffer[2 + 2 * sizeof(void*)] = {'0', 'x'};
    auto const result = std::to_chars(buffer + 2, buffer + sizeof buffer,
                                      reinterpret_cast<std::uintptr_t>(value), 16);
    out.append(buffer, result.ptr);
}

void appendLogPath(std::string& out, std::filesystem::path const& value) {
    out.append(value.native());
}

// --- Logger ---------------------------------------------------------------------------------

Logger::Logger(std::string const& loggerName, bool deferStates) : name(loggerName) {
    if (!deferStates) {
        if (LoggerConfig* config = LoggerConfig::get()) {
            outputStates = config->createLoggerStates(name);
        }
    }
}

Logger::~Logger() = default;

namespace {

// The texts of one record as write() takes them: the header fields, the message template and the
// arguments, in the order they are written.
using RecordTexts = boost::container::small_vector<std::string, 16>;

constexpr std::size_t HEADER_FIELDS = 6;  // time, level, line, function, domain, template

using Registrations = boost::container::small_vector<std::weak_ptr<LoggerConfig::Output>, 8>;

// What the record path keeps per thread, in one place so that a record looks it up once (each
// lookup of a thread-local variable of a shared library is a call).
struct ThreadState {
    // The registrations as this thread last saw them, and whether a record is going through them.
    bool registrationsTaken = false;
    bool registrationsBusy = false;
    std::uint64_t registrationsVersion = 0;
    Registrations registrations;
    // The buffer records are converted into, and whether a record is using it.
    std::string buffer;
    bool bufferBusy = false;
};

// The thread's own state is reached through a plain pointer, which has no destructor and so can
// still be read by records written after the thread's thread-local objects have gone: from
// destructors of static objects, which run after those of the main thread.
thread_local ThreadState* t_state = nullptr;
thread_local bool t_stateGone = false;

struct OwnThreadState {
    OwnThreadState() { t_state = &state; }
    ~OwnThreadState() {
        t_state = nullptr;
        t_stateGone = true;
    }
    OwnThreadState(OwnThreadState const&) = delete;
    OwnThreadState& operator=(OwnThreadState const&) = delete;
    ThreadState state;
};

// The calling thread's state; once the thread's own has gone (records written while static
// objects are destroyed), a fresh one, allocated into `fallback` only then so that the usual path
// keeps nothing of its size on the stack.
ThreadState& threadState(std::unique_ptr<ThreadState>& fallback) {
    if (ThreadState* const state = t_state) {
        return *state;
    }
    if (!t_stateGone) {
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

// A record's texts, converted once into one buffer: no allocation once the thread's buffer has
// grown to its records' size.
class ConvertedRecord {
  public:
    ConvertedRecord(ThreadState& state, LogParameters const& params, LogArgument const* args,
                    std::size_t count)
        : m_lease(state) {
        std::string& text = m_lease.buffer();
        text.clear();
        boost::container::small_vector<std::size_t, 24> ends;
        detail::appendCurrentTime(text);
        ends.push_back(text.size());
        appendLevelText(text, params.level);
        ends.push_back(text.size());
        char line[16];
        text.append(line, std::to_chars(line, line + sizeof line, params.line).ptr);
        ends.push_back(text.size());
        for (char const* field : {params.function, params.domain, params.message}) {
            if (field != nullptr) {
                text.append(field);
            }
            ends.push_back(text.size());
        }
        for (std::size_t i = 0; i < count; ++i) {
            args[i].append(text, args[i].value);
            ends.push_back(text.size());
        }
        // Views only now that the buffer no longer grows.
        std::string_view const all = text;
        std::size_t start = 0;
        auto next = [&](std::size_t index) {
            std::string_view const piece = all.substr(start, ends[index] - start);
            start = ends[index];
            return piece;
        };
        m_view.time = next(0);
        m_view.level = next(1);
        m_view.line = next(2);
        m_view.function = next(3);
        m_view.domain = next(4);
        m_view.messageTemplate = next(5);
        for (std::size_t i = 0; i < count; ++i) {
            m_arguments.push_back(detail::RecordArgument{
                args[i].name, args[i].name == nullptr || args[i].indexed, next(HEADER_FIELDS + i)});
        }
        m_view.arguments = m_arguments.data();
        m_view.count = count;
    }

    [[nodiscard]] detail::RecordView const& view() const noexcept { return m_view; }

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
    static void appendLevelText(std::string& out, LogLevel level) {
        std::string_view const name = levelName(level);
        if (!name.empty()) {
            out.append(name);
        } else {
            appendNumber(out, static_cast<std::int32_t>(level));
        }
    }

    BufferLease m_lease;
    boost::container::small_vector<detail::RecordArgument, 16> m_arguments;
    detail::RecordView m_view{};
};

// Hands the record to one output. The texts are moved into the writes, so the caller passes a
// copy for every output but the last. Everything that can fail for lack of memory or a lock
// happens before begin; should a write still throw, the output gets its end before the
// exception goes on, so that it is never left inside a record.
void writeRecord(LoggerConfig::Output& output, bool serializedByOutput, LogParameters const& params,
                 RecordTexts& texts, LogArgument const* args, std::size_t count) {
    std::unique_lock<std::mutex> recordLock(output.recordMutex, std::defer_lock);
    if (!serializedByOutput) {
        alm::detail::lockBriefly(output.recordMutex);
        recordLock = std::unique_lock<std::mutex>(output.recordMutex, std::adopt_lock);
    }
    output.begin(params);
    try {
        output.write(std::move(texts[0]), false, LoggerConfig::TIME_ARG_NAME);
        output.write(std::move(texts[1]), false, LoggerConfig::LEVEL_ARG_NAME);
        output.write(std::move(texts[2]), false, LoggerConfig::LINE_ARG_NAME);
        output.write(std::move(texts[3]), false, LoggerConfig::FUNCTION_ARG_NAME);
        output.write(std::move(texts[4]), false, LoggerConfig::DOMAIN_ARG_NAME);
        output.write(std::move(texts[5]), false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
        for (std::size_t i = 0; i < count; ++i) {
            bool const indexed = args[i].name == nullptr || args[i].indexed;
            output.write(std::move(texts[HEADER_FIELDS + i]), indexed, args[i].name);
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

}  // namespace

void Logger::emit(LogLevel level, char const* domain, char const* function, int line,
                  char const* message, LogArgument const* args, std::size_t count) {
    if (disabled) {
        return;
    }
    LoggerConfig* const config = LoggerConfig::get();
    if (config == nullptr) {
        return;
    }
    LogParameters const params{level, domain, function, line, message, &outputStates};

    // The delivery of a record that some output has taken, kept out of line so that a record no
    // output takes does not set up the converted record's storage. A local class, so that it has
    // the access of Logger to the outputs' record operations.
    struct Delivery {
        // Hands the record whole to one output that has taken it.
        static void to(LoggerConfig::Output& output, ConvertedRecord const& record,
                       LogParameters const& params, LogArgument const* args, std::size_t count) {
            // The library's own outputs, of exactly these types, take the record whole: their write
            // is known, so they build the line from the texts directly.
            std::type_info const& type = typeid(output);
            if (type == typeid(StreamOutput)) {
                static_cast<StreamOutput&>(output).emitWhole(record.view());
            } else if (type == typeid(FoundationLogOutput)) {
                alm::detail::lockBriefly(output.recordMutex);
                std::lock_guard<std::mutex> const unlock(output.recordMutex, std::adopt_lock);
                static_cast<FoundationLogOutput&>(output).emitWhole(record.view(), params);
            } else {
                RecordTexts texts = record.texts();
                writeRecord(output, output.serializesRecords, params, texts, args, count);
            }
        }

        // The record from the first output that takes it on: converts the arguments once, hands
        // the record to `first`, then offers it to the registrations from `rest` on.
        [[gnu::noinline]] static void record(ThreadState& state, LogParameters const& params,
                                             LogArgument const* args, std::size_t count,
                                             std::shared_ptr<LoggerConfig::Output> first,
                                             Registrations::const_iterator rest,
                                             Registrations::const_iterator end) {
            ConvertedRecord const converted(state, params, args, count);
            to(*first, converted, params, args, count);
            first.reset();
            for (; rest != end; ++rest) {
                std::shared_ptr<LoggerConfig::Output> const taker = rest->lock();
                if (taker && taker->matches(params) && taker->hasPassedFilters(params)) {
                    to(*taker, converted, params, args, count);
                }
            }
        }
    };

    // Each output in turn is asked whether it takes the record and, if so, receives it whole
    // before the next one is asked. The arguments are converted once, for the first output that
    // takes the record. Each thread keeps its own copy of the registrations, refreshed under
    // configMutex after a change, so that threads logging at once do not meet on that mutex and
    // none of the outputs' code runs under it.
    std::unique_ptr<ThreadState> fallback;
    ThreadState& state = threadState(fallback);
    Registrations own;  // for a record written from inside another one
    Registrations* registrations = &state.registrations;
    if (state.registrationsBusy) {
        std::lock_guard<std::mutex> const lock(config->configMutex);
        own.assign(config->outputs.begin(), config->outputs.end());
        registrations = &own;
    } else if (!state.registrationsTaken ||
               state.registrationsVersion !=
                   config->m_outputsVersion.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> const lock(config->configMutex);
        state.registrations.assign(config->outputs.begin(), config->outputs.end());
        state.registrationsVersion = config->m_outputsVersion.load(std::memory_order_relaxed);
        state.registrationsTaken = true;
    }
    {
        bool const outermost = registrations == &state.registrations;
        state.registrationsBusy = true;
        detail::OnExit const onExit([&] {
            if (outermost) {
                state.registrationsBusy = false;
            }
        });
        for (auto it = registrations->begin(); it != registrations->end(); ++it) {
            std::shared_ptr<LoggerConfig::Output> taker = it->lock();
            if (taker && taker->matches(params) && taker->hasPassedFilters(params)) {
                Delivery::record(state, params, args, count, std::move(taker), it + 1,
                                 registrations->end());
                break;
            }
        }
    }

    if (level == LogLevel::Fatal && config->fatalHandler) {
        config->fatalHandler();
    }
}

}  // namespace alm::utils
