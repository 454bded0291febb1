/*
 * Turns values into log text and forms the entry point through which a logger hands on its
 * records. The appendLogText overloads and appendLogPath add to the end of the caller's string and
 * keep what it already holds, so several values can be put together in one buffer. A Logger
 * collects its per-output states from the configuration when it is built, and emit passes each
 * record to detail::emitRecord unless the logger is disabled.
 */
#include "alm/utils/Logger.hpp"

#include <charconv>
#include <filesystem>

#include "alm/platform/Unicode.hpp"
#include "utils/logging/RecordPath.hpp"

namespace alm::utils {

std::vector<LogLevel> const ALL_LOG_LEVELS{LogLevel::Debug, LogLevel::Info, LogLevel::Warning,
                                           LogLevel::Error, LogLevel::Fatal};

std::vector<LogLevel> levelsFrom(LogLevel minimum) {
    std::vector<LogLevel> levels;
    for (LogLevel const level : ALL_LOG_LEVELS) {
        // Compares the numbers of the enumerators, so these must rise with severity: Warning then
        // gives Warning, Error and Fatal, in the list's order.
        if (static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(minimum)) {
            levels.push_back(level);
        }
    }
    return levels;
}

std::string logLevelText(LogLevel level) {
    std::string_view const name = detail::levelName(level);
    // A value without a name, such as one cast from an integer, is shown as its number.
    return name.empty() ? std::to_string(static_cast<std::int32_t>(level)) : std::string(name);
}

LoggerOutputState::~LoggerOutputState() = default;

// --- conversions to text --------------------------------------------------------------------

ALM_RECORD_PATH void appendLogText(std::string& out, std::string_view value) {
    out.append(value);
}

ALM_RECORD_PATH void appendLogText(std::string& out, char const* value) {
    // A string_view built from a null pointer is undefined behaviour, hence the test first.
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
    // Ample for the types passed here: a 64-bit integer takes at most 20 characters and the
    // shortest form of a double 24, so the result's error code is not checked.
    char buffer[64];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // By length: append(first, last) of a char* pair goes through replace(), twice the work.
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

}  // namespace

ALM_RECORD_PATH void appendLogText(std::string& out, long long value) {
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
    // On failure the buffer's content is unspecified, so nothing is appended.
    if (result.ec == std::errc()) {
        out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
    }
}

void appendLogText(std::string& out, void const* value) {
    // Two hex digits per byte after the prefix: 18 characters for an 8-byte pointer, with no
    // terminator as the text is appended by length. Null gives "0x0".
    char buffer[2 + 2 * sizeof(void*)] = {'0', 'x'};
    auto const result = std::to_chars(buffer + 2, buffer + sizeof buffer,
                                      reinterpret_cast<std::uintptr_t>(value), 16);
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void appendLogPath(std::string& out, std::filesystem::path const& value) {
    out.append(value.native());
}

// --- Logger ---------------------------------------------------------------------------------

Logger::Logger(std::string const& loggerName, bool deferStates) : name(loggerName) {
    if (!deferStates) {
        // Null once the configuration has been destroyed at process end; the logger then has no
        // states. createLoggerStates takes no lock, so building a logger here must not overlap the
        // registering of outputs.
        if (LoggerConfig* config = LoggerConfig::get()) {
            outputStates = config->createLoggerStates(name);
        }
    }
}

Logger::~Logger() = default;

ALM_RECORD_PATH void Logger::emit(LogLevel level, char const* domain, char const* function,
                                  int line, char const* message, LogArgument const* args,
                                  std::size_t count) {
    if (disabled) {
        return;
    }
    detail::emitRecord(*this, level, domain, function, line, message, args, count);
}

}  // namespace alm::utils
