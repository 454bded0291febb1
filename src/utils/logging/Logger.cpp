#include "alm/utils/Logger.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "alm/utils/LoggerConfig.hpp"
#include "platform/Unicode.hpp"

namespace alm::utils {

std::vector<LogLevel> const ALL_LOG_LEVELS{LogLevel::Debug, LogLevel::Info, LogLevel::Warning,
                                           LogLevel::Error, LogLevel::Fatal};

std::string logLevelText(LogLevel level) {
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
    return std::to_string(static_cast<std::int32_t>(level));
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

using OutputList = boost::container::small_vector<std::shared_ptr<LoggerConfig::Output>, 8>;

// The texts of one record: the header fields, the message template and the arguments, in the
// order they are written. Short texts stay inside the strings, so most records allocate only for
// the time, the template and long arguments.
using RecordTexts = boost::container::small_vector<std::string, 16>;

constexpr std::size_t HEADER_FIELDS = 6;  // time, level, line, function, domain, template

RecordTexts convertRecord(LogParameters const& params, LogArgument const* args, std::size_t count) {
    RecordTexts texts;
    texts.reserve(HEADER_FIELDS + count);
    texts.push_back(LoggerConfig::generateTime());
    texts.push_back(logLevelText(params.level));
    char line[16];
    texts.emplace_back(line, std::to_chars(line, line + sizeof line, params.line).ptr);
    texts.emplace_back(params.function != nullptr ? params.function : "");
    texts.emplace_back(params.domain != nullptr ? params.domain : "");
    texts.emplace_back(params.message != nullptr ? params.message : "");
    for (std::size_t i = 0; i < count; ++i) {
        std::string& text = texts.emplace_back();
        args[i].append(text, args[i].value);
    }
    return texts;
}

// Hands the record to one output. The texts are moved into the writes, so the caller passes a
// copy for every output but the last. Everything that can fail for lack of memory or a lock
// happens before begin; should a write still throw, the output gets its end before the
// exception goes on, so that it is never left inside a record.
void writeRecord(LoggerConfig::Output& output, bool serializedByOutput, LogParameters const& params,
                 RecordTexts& texts, LogArgument const* args, std::size_t count) {
    std::unique_lock<std::mutex> recordLock(output.recordMutex, std::defer_lock);
    if (!serializedByOutput) {
        recordLock.lock();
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

    // Which outputs take the record: decided before anything is converted to text. The outputs
    // are looked at through a snapshot, so that none of their code runs under configMutex.
    OutputList takers;
    {
        std::lock_guard<std::mutex> const lock(config->configMutex);
        for (auto const& weak : config->outputs) {
            if (auto output = weak.lock()) {
                takers.push_back(std::move(output));
            }
        }
    }
    auto const refused = [&](std::shared_ptr<LoggerConfig::Output> const& output) {
        return !(output->matches(params) && output->hasPassedFilters(params));
    };
    takers.erase(std::remove_if(takers.begin(), takers.end(), refused), takers.end());

    if (!takers.empty()) {
        RecordTexts texts = convertRecord(params, args, count);
        for (std::size_t i = 0; i < takers.size(); ++i) {
            LoggerConfig::Output& output = *takers[i];
            if (i + 1 == takers.size()) {
                writeRecord(output, output.serializesRecords, params, texts, args, count);
            } else {
                RecordTexts copy(texts.begin(), texts.end());
                writeRecord(output, output.serializesRecords, params, copy, args, count);
            }
        }
    }

    if (level == LogLevel::Fatal && config->fatalHandler) {
        config->fatalHandler();
    }
}

}  // namespace alm::utils
