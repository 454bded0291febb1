#include "alm/utils/LoggerConfig.hpp"

#include "alm/utils/FileOutput.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <locale>
#include <string_view>

#include "utils/logging/Locking.hpp"
#include "utils/logging/LoggerConfigDetail.hpp"
#include "utils/logging/RecordPath.hpp"

namespace alm::utils {

bool LoggerConfig::InitializedFlag = false;

char const* const LoggerConfig::MESSAGE_FMT_ARG_NAME = "FmtMessage";
char const* const LoggerConfig::MESSAGE_ARG_NAME = "Message";
char const* const LoggerConfig::TIME_ARG_NAME = "Time";
char const* const LoggerConfig::LINE_ARG_NAME = "Line";
char const* const LoggerConfig::FUNCTION_ARG_NAME = "Function";
char const* const LoggerConfig::DOMAIN_ARG_NAME = "Domain";
char const* const LoggerConfig::LEVEL_ARG_NAME = "Level";

// --- Output ---------------------------------------------------------------------------------

LoggerConfig::Output::~Output() {
    detail::forgetOutputLock(this);
}

LoggerOutputState* LoggerConfig::Output::createLoggerState(LoggerOutputStates& /*states*/,
                                                           std::string const& /*loggerName*/) {
    return nullptr;
}

bool LoggerConfig::Output::matches(LogParameters const& /*params*/) {
    return true;
}

void LoggerConfig::Output::addFilter(std::string const& name, std::string const& value) {
    std::string lowered = boost::algorithm::to_lower_copy(name, std::locale());
    std::lock_guard<std::mutex> const lock(filterMutex);
    filters.emplace_back(std::move(lowered), value);
}

void LoggerConfig::Output::clearFilters() {
    std::lock_guard<std::mutex> const lock(filterMutex);
    filters.clear();
}

ALM_RECORD_PATH bool LoggerConfig::Output::hasPassedFilters(LogParameters const& params) {
    // Taken for every test, also of an output without filters: filters pushed into the list
    // directly, under the lock, apply to the next record as those added by addFilter do.
    detail::lockBriefly(filterMutex);
    std::lock_guard<std::mutex> const lock(filterMutex, std::adopt_lock);
    if (filters.empty()) {
        return true;
    }
    for (auto const& [name, value] : filters) {
        char const* field = nullptr;
        if (name == "domain") {
            field = params.domain;
        } else if (name == "function") {
            field = params.function;
        } else if (name == "message") {
            field = params.message;
        } else {
            continue;
        }
        if (field != nullptr && value == std::string_view(field)) {
            return true;
        }
    }
    return false;
}

LoggerOutputState* LoggerConfig::Output::findLoggerSpecificState(LoggerOutputStates& states,
                                                                 unsigned long id) {
    for (auto& [stateId, state] : states) {
        if (stateId == id) {
            return state.get();
        }
    }
    return nullptr;
}

// --- LoggerConfig ---------------------------------------------------------------------------

std::atomic<LoggerConfig*> detail::g_liveConfig{nullptr};

LoggerConfig::LoggerConfig() {
    InitializedFlag = true;
    detail::g_liveConfig.store(this, std::memory_order_release);
}

LoggerConfig::~LoggerConfig() {
    // The members then go in reverse order of declaration: fatalHandler, ownedOutputs, outputs.
    InitializedFlag = false;
    detail::g_liveConfig.store(nullptr, std::memory_order_release);
}

LoggerConfig* LoggerConfig::get() {
    // Built on the first call; after its destruction at process end the flag stays false and the
    // destroyed object is never handed out again.
    static LoggerConfig instance;
    return InitializedFlag ? &instance : nullptr;
}

void LoggerConfig::addOutput(std::unique_ptr<Output> output) {
    std::shared_ptr<Output> shared(std::move(output));
    std::lock_guard<std::mutex> const lock(configMutex);
    outputs.reserve(outputs.size() + 1);
    ownedOutputs.push_back(shared);
    outputs.push_back(shared);  // cannot throw: capacity reserved above
}

void LoggerConfig::addOutput(std::weak_ptr<Output> output) {
    std::lock_guard<std::mutex> const lock(configMutex);
    outputs.push_back(std::move(output));
}

void LoggerConfig::clearOutputs() {
    // Destroy the owned outputs after releasing the lock, so that an output's destructor may use
    // the configuration.
    std::vector<std::shared_ptr<Output>> released;
    std::vector<std::weak_ptr<Output>> removed;
    {
        std::lock_guard<std::mutex> const lock(configMutex);
        removed.swap(outputs);
        released.swap(ownedOutputs);
    }
    // A file output writes every record taken before its removal by the time this returns, also
    // one that the host still holds (an asynchronous one may still have them queued).
    for (std::weak_ptr<Output> const& entry : removed) {
        if (std::shared_ptr<Output> const output = entry.lock()) {
            if (auto* const file = dynamic_cast<FileOutput*>(output.get())) {
                file->flush();
            }
        }
    }
}

void LoggerConfig::setFatalHandler(std::function<void()> handler) {
    fatalHandler = std::move(handler);
}

LoggerOutputStates LoggerConfig::createLoggerStates(std::string const& loggerName) {
    // No lock, so that a caller holding configMutex can build loggers; registering must not
    // overlap it. By index, re-reading the list: an output's createLoggerState may register
    // outputs meanwhile.
    LoggerOutputStates states;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (std::shared_ptr<Output> const output = outputs[i].lock()) {
            output->createLoggerState(states, loggerName);
        }
    }
    return states;
}

namespace {

// Writes `value` with at least `width` digits, zero-padded, at `out`; returns the end.
char* putPadded(char* out, char* last, long long value, int width) {
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    char digits[24];
    auto const result = std::to_chars(digits, digits + sizeof digits, value);
    auto const length = static_cast<int>(result.ptr - digits);
    for (int i = length; i < width && out < last; ++i) {
        *out++ = '0';
    }
    for (char const* p = digits; p < result.ptr && out < last; ++p) {
        *out++ = *p;
    }
    return out;
}

// "%F|%T" of a count of seconds since the epoch, written by hand: strftime's "%Y" does not pad
// years before 1000 to four digits, and std::format is not available with this compiler.
std::size_t formatSeconds(std::int64_t count, char* buffer, std::size_t size) {
    using namespace std::chrono;
    sys_seconds const time{duration<std::int64_t>(count)};
    sys_days const day = floor<days>(time);
    year_month_day const date{day};
    hh_mm_ss<seconds> const clock{time - day};
    char* out = buffer;
    char* const last = buffer + size;
    out = putPadded(out, last, static_cast<int>(date.year()), 4);
    *out++ = '-';
    out = putPadded(out, last, static_cast<unsigned>(date.month()), 2);
    *out++ = '-';
    out = putPadded(out, last, static_cast<unsigned>(date.day()), 2);
    *out++ = '|';
    out = putPadded(out, last, clock.hours().count(), 2);
    *out++ = ':';
    out = putPadded(out, last, clock.minutes().count(), 2);
    *out++ = ':';
    out = putPadded(out, last, clock.seconds().count(), 2);
    return static_cast<std::size_t>(out - buffer);
}

std::int64_t wholeSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace

std::string LoggerConfig::formatTime(std::chrono::system_clock::time_point time) {
    char buffer[48];
    return {buffer, formatSeconds(wholeSeconds(time), buffer, sizeof buffer)};
}

std::string_view detail::currentTimeText() noexcept {
    std::chrono::system_clock::time_point now;
    return currentTimeText(now);
}

namespace {

// The calling thread's text of the current second. One cache per thread: no lock on the hot
// path, and the text is formatted once per second. Initial-exec, as the record path's own
// per-thread data (RecordPath.cpp): a plain load.
[[gnu::tls_model("initial-exec")]] thread_local detail::SecondText t_second;

ALM_RECORD_PATH detail::SecondText& currentSecond(
    std::chrono::system_clock::time_point& now) noexcept {
    now = std::chrono::system_clock::now();
    std::int64_t const seconds = wholeSeconds(now);
    if (seconds != t_second.seconds) {
        t_second.length = formatSeconds(seconds, t_second.text, sizeof t_second.text);
        t_second.seconds = seconds;
    }
    return t_second;
}

}  // namespace

ALM_RECORD_PATH std::string_view detail::currentTimeText(
    std::chrono::system_clock::time_point& now) noexcept {
    SecondText const& second = currentSecond(now);
    return {second.text, second.length};
}

ALM_RECORD_PATH std::size_t detail::currentTimeText(std::chrono::system_clock::time_point& now,
                                                    char (&text)[48]) noexcept {
    SecondText const& second = currentSecond(now);
    static_assert(sizeof text == sizeof second.text);
    std::memcpy(text, second.text, sizeof text);  // whole: a copy of a fixed size, no call
    return second.length;
}

std::string_view detail::millisecondText(std::chrono::system_clock::time_point time, bool iso,
                                         SecondText& clock) noexcept {
    std::int64_t const milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t fraction = milliseconds % 1000;
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    if (seconds != clock.seconds) {
        // The configuration's own text of the second, so that both times read alike; room is
        // left for the fraction.
        clock.length = formatSeconds(seconds, clock.text, sizeof clock.text - 5);
        clock.seconds = seconds;
    }
    char* const text = clock.text;
    std::size_t const length = clock.length;
    if (length >= 10) {
        text[length - 9] = iso ? 'T' : '|';  // between the date and the time
    }
    text[length] = '.';
    text[length + 1] = static_cast<char>('0' + fraction / 100);
    text[length + 2] = static_cast<char>('0' + fraction / 10 % 10);
    text[length + 3] = static_cast<char>('0' + fraction % 10);
    text[length + 4] = 'Z';
    return {text, length + (iso ? 5 : 4)};
}

std::string LoggerConfig::generateTime() {
    return std::string(detail::currentTimeText());
}

}  // namespace alm::utils
