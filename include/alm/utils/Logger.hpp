// Named loggers and the logging statement that components write.
//
// A component keeps one Logger per name and writes records through the ALM_LOG_* macros. Each
// record goes to the outputs registered with alm::utils::LoggerConfig (LoggerConfig.hpp) that
// take it; a record's arguments are converted to text only once some output has taken it.
//
//     auto* config = alm::utils::LoggerConfig::get();           // outputs: LoggerConfig.hpp
//     config->addOutput(std::make_unique<alm::utils::StreamOutput>(
//         std::clog, alm::utils::levelsFrom(alm::utils::LogLevel::Info)));
//     alm::utils::Logger log("alm.net", false);
//     ALM_LOG_INFO(log, "net", "Opened {0} for {user}", path, alm::utils::arg("user", user));
//     ALM_LOG_WARNING(log, "net", "Retry {0}", ALM_LOG_VAR(attempt));   // {0} is "attempt:2"
//     log.setEnabled(false);                                           // later statements: no-ops
//
// A statement captures its level, source line and function (__func__), takes a domain (tested
// by "domain" filters), a message template (ArgFormatter.hpp) and its arguments in order:
// - a plain value is a positional argument, {0} being the first;
// - alm::utils::arg(name, value) is a named argument, {name};
// - alm::utils::indexedArg(name, value), or ALM_LOG_VAR(variable), is both named and positional;
//   the text outputs write it as "name:value" under both placeholders by default.
// Values of the usual types are converted to text: text (std::string, std::string_view, C
// strings, and UTF-16 text, converted to UTF-8), bool ("true", "false"), char (the character),
// other integers and floating-point numbers (shortest round-trip decimal), enumerations (their
// number), pointers (hexadecimal address), std::filesystem::path (its text) and any type with an
// operator<< for std::ostream. A type of one's own can supply
//     void appendLogText(std::string& out, MyType const& value);
// in its namespace; it appends the value's text to `out`.
//
// Cost: a disabled logger evaluates nothing (under a nanosecond); a record that no output takes
// converts no argument; otherwise each argument is converted once, whatever the number of outputs
// (docs/architecture.md has how, bench/README.md the figures).
//
// Fatal handler: after a statement of level LogLevel::Fatal on an enabled logger has been offered
// to the outputs (taken by some or by none), the handler set by LoggerConfig::setFatalHandler is
// called on the logging thread, if one is set. What it does (abort, raise, report) is the host's
// choice; whatever it throws propagates from the logging statement. A disabled logger does not
// call it.
//
// Threads: statements may run on any threads at once, also through one logger, provided the
// logger cannot gain states during a record (it was built with deferStates false after the
// outputs that keep states were registered); see LoggerConfig.hpp. setEnabled must not race with
// statements on the same logger.
#pragma once

#include <cstddef>
#include <cstdint>
// std::filesystem::path is only named here (a logged path is the caller's, who has included
// <filesystem> to make it); libstdc++'s declarations spare every logging file the rest of the
// filesystem library.
#if __has_include(<bits/fs_fwd.h>)
#include <bits/fs_fwd.h>
#else
#include <filesystem>
#endif
#include <memory>
// <ostream> and <sstream>: the conversion of an argument that has only an operator<< is a template
// made for the caller's type, so it stays in this header with the streams it uses. It stays
// inline for speed too: a statement erases its arguments inline (a disabled logger returns before
// any of it) and an output converts them only when it writes.
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "alm/Export.hpp"

namespace alm::utils {

/// Level of a record, least to most severe.
enum class LogLevel : std::int32_t {
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
};

/// Every level, least severe first, for outputs that take all records.
ALM_API extern std::vector<LogLevel> const ALL_LOG_LEVELS;

/// The levels from `minimum` up to LogLevel::Fatal, least severe first: levelsFrom(Warning) is
/// {Warning, Error, Fatal}, for an output meant to take "Warning and above" (an output's level
/// list names each level it takes, so {Info, Warning} would leave out errors). A minimum below
/// Debug gives every level; one above Fatal, none.
ALM_API std::vector<LogLevel> levelsFrom(LogLevel minimum);

/// The text written for a level in log lines: "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"; the
/// decimal number for any other value.
ALM_API std::string logLevelText(LogLevel level);

/// Base of the states an output keeps inside each logger (TextOutputs.hpp has one).
class ALM_API LoggerOutputState {
  public:
    LoggerOutputState() = default;
    LoggerOutputState(LoggerOutputState const&) = delete;
    LoggerOutputState& operator=(LoggerOutputState const&) = delete;
    virtual ~LoggerOutputState();
};

/// A logger's states, each with the id (the address) of the output that made it.
using LoggerOutputStates =
    std::vector<std::tuple<unsigned long, std::unique_ptr<LoggerOutputState>>>;

/// The descriptor of one record, handed to every output operation by const reference.
struct LogParameters {
    LogLevel level;        ///< the record's level
    char const* domain;    ///< tested by "domain" filters; also a channel name (TextOutputs.hpp)
    char const* function;  ///< tested by "function" filters
    int line;              ///< source line of the logging statement
    char const* message;   ///< the message template; tested by "message" filters
    LoggerOutputStates* loggerStates;  ///< the emitting logger's states; may be null
};

/// One argument of a logging statement, not yet converted to text.
struct LogArgument {
    char const* name;   ///< null for a positional argument
    bool indexed;       ///< also counts as a positional argument
    void const* value;  ///< the statement's value, type-erased; valid for the statement only
    /// Appends the text of `value` (the argument's own) to `out`.
    void (*append)(std::string& out, void const* value);
};

/// A named argument of a logging statement; see arg() and indexedArg(). It refers to `value`,
/// so it must be used within the statement that builds it.
template <class T>
struct NamedLogArgument {
    char const* name;  ///< the name used in templates ({name})
    T const& value;    ///< the value, referred to, not copied
    bool indexed;      ///< also counts as a positional argument
};

/// The named argument `name` ({name} in templates). `name` must stay valid for the statement.
template <class T>
NamedLogArgument<T> arg(char const* name, T const& value) {
    return {name, value, false};
}

/// An argument that is both named ({name}) and positional ({0}, {1} ...).
template <class T>
NamedLogArgument<T> indexedArg(char const* name, T const& value) {
    return {name, value, true};
}

// Conversions of the usual types to text; each appends to `out`. Overload appendLogText for a
// type of your own in its namespace.
/// The text as it is (UTF-8 expected, not checked).
ALM_API void appendLogText(std::string& out, std::string_view value);
ALM_API void appendLogText(std::string& out, char const* value);  ///< null writes "(null)"
/// The UTF-16 text converted to UTF-8.
ALM_API void appendLogText(std::string& out, std::u16string_view value);
ALM_API void appendLogText(std::string& out, char16_t const* value);     ///< null writes "(null)"
ALM_API void appendLogText(std::string& out, bool value);                ///< "true" or "false"
ALM_API void appendLogText(std::string& out, char value);                ///< the character itself
ALM_API void appendLogText(std::string& out, long long value);           ///< decimal
ALM_API void appendLogText(std::string& out, unsigned long long value);  ///< decimal
/// The shortest decimal text that reads back as the same value.
ALM_API void appendLogText(std::string& out, double value);
/// The shortest decimal text that reads back as the same value.
ALM_API void appendLogText(std::string& out, long double value);
/// The address in lower-case hexadecimal after "0x", without padding ("0x0" for null).
ALM_API void appendLogText(std::string& out, void const* value);
/// A path's text (a distinct name, because nearly any text converts to a path).
ALM_API void appendLogPath(std::string& out, std::filesystem::path const& value);

namespace detail {

// Whether a class or enumeration T has an appendLogText (the library's for text types, or one of
// its own found by argument-dependent lookup).
template <class T>
concept FindsLogText = requires(std::string& out, T const& value) {
    appendLogText(out, value);
};
template <class T>
concept HasLogText = FindsLogText<T> && std::disjunction_v<std::is_class<T>, std::is_enum<T>>;

template <class T>
void appendArgumentText(std::string& out, T const& value) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, char const*> || std::is_same_v<U, char*>) {
        appendLogText(out, static_cast<char const*>(value));
    } else if constexpr (std::is_same_v<U, char16_t const*> || std::is_same_v<U, char16_t*>) {
        appendLogText(out, static_cast<char16_t const*>(value));
    } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char>) {
        appendLogText(out, value);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        appendLogText(out, static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<U>) {
        appendLogText(out, static_cast<unsigned long long>(value));
    } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
        appendLogText(out, static_cast<double>(value));
    } else if constexpr (std::is_same_v<U, long double>) {
        appendLogText(out, value);
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        appendLogPath(out, value);
    } else if constexpr (std::is_convertible_v<U const&, std::string_view>) {
        appendLogText(out, std::string_view(value));
    } else if constexpr (std::is_convertible_v<U const&, std::u16string_view>) {
        appendLogText(out, std::u16string_view(value));
    } else if constexpr (HasLogText<U>) {
        appendLogText(out, value);  // the library's or one found by argument-dependent lookup
    } else if constexpr (std::is_enum_v<U>) {
        appendArgumentText(out, static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
        appendLogText(out, static_cast<void const*>(value));
    } else if constexpr (requires(std::ostream & stream) { stream << value; }) {
        std::ostringstream stream;
        stream << value;
        out.append(std::move(stream).str());
    } else {
        static_assert(sizeof(T) == 0,
                      "no text for this type: give it an operator<< for std::ostream or an "
                      "appendLogText(std::string&, T const&) in its namespace");
    }
}

template <class T>
void appendErased(std::string& out, void const* value) {
    appendArgumentText(out, *static_cast<T const*>(value));
}

// Arrays of characters (string literals) are converted through a pointer to their first
// character, so that literals of every length share one conversion.
inline void appendErasedText(std::string& out, void const* value) {
    appendLogText(out, static_cast<char const*>(value));
}
inline void appendErasedUtf16(std::string& out, void const* value) {
    appendLogText(out, static_cast<char16_t const*>(value));
}

template <class T>
LogArgument eraseArgument(T const& value) {
    using Element = std::remove_cv_t<std::remove_extent_t<T>>;
    if constexpr (std::is_array_v<T> && std::is_same_v<Element, char>) {
        return {nullptr, true, static_cast<void const*>(value), &appendErasedText};
    } else if constexpr (std::is_array_v<T> && std::is_same_v<Element, char16_t>) {
        return {nullptr, true, static_cast<void const*>(value), &appendErasedUtf16};
    } else {
        return {nullptr, true, static_cast<void const*>(&value), &appendErased<T>};
    }
}

template <class T>
LogArgument eraseArgument(NamedLogArgument<T> const& named) {
    LogArgument erased = eraseArgument(named.value);
    erased.name = named.name;
    erased.indexed = named.indexed;
    return erased;
}

}  // namespace detail

/// A named logger. It owns the states that outputs keep for it.
class ALM_API Logger {
  public:
    /// A logger named `name`, enabled. Unless `deferStates`, each output registered with the
    /// configuration now may create its state for this logger here; with `deferStates` the
    /// configuration is not touched and outputs that need a state create it at their first
    /// record. Throws what an output's createLoggerState throws.
    explicit Logger(std::string const& name, bool deferStates = false);
    ~Logger();
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;
    /// Takes over the name, the switch and the outputs' states; the source keeps its switch but
    /// is left with an unspecified name and no states.
    Logger(Logger&&) noexcept = default;
    /// Takes over the name, the switch and the outputs' states; the source keeps its switch but
    /// is left with an unspecified name and no states.
    Logger& operator=(Logger&&) noexcept = default;

    /// Switches the logger on or off; statements on a disabled logger evaluate nothing. Must not
    /// race with statements on this logger.
    void setEnabled(bool enabled) noexcept { disabled = !enabled; }
    /// Whether statements on this logger write records.
    [[nodiscard]] bool isEnabled() const noexcept { return !disabled; }

    /// Writes one record: offers it to every registered output, in registration order; each
    /// output that takes it receives the header fields, the message template and `args`
    /// (positional values, arg(), indexedArg()) between one begin and one end, before the next
    /// output is asked. Nothing happens
    /// when the logger is disabled. `domain`, `function` and `message` may be null (written as
    /// empty text; a null never equals a filter's value).
    ///
    /// Throws std::system_error when a lock fails, what an output or the fatal handler throws,
    /// and std::bad_alloc; an output that has begun the record always gets its end first.
    /// A record may be written from inside an output's operations (LoggerConfig.hpp says what
    /// the output that is busy with the outer record does with it).
    template <class... Args>
    void log(LogLevel level, char const* domain, char const* function, int line,
             char const* message, Args const&... args) {
        if (disabled) {
            return;
        }
        if constexpr (sizeof...(Args) == 0) {
            emit(level, domain, function, line, message, nullptr, 0);
        } else {
            LogArgument const erased[] = {detail::eraseArgument(args)...};
            emit(level, domain, function, line, message, erased, sizeof...(Args));
        }
    }

    /// The record path behind log(), for callers that erase their arguments themselves.
    void emit(LogLevel level, char const* domain, char const* function, int line,
              char const* message, LogArgument const* args, std::size_t count);

    /// The logger's name, given to outputs when they create their state for it.
    std::string name;
    /// The inverse of isEnabled(); change it through setEnabled().
    bool disabled = false;
    /// The states outputs keep for this logger, one per output that needs one.
    LoggerOutputStates outputStates;
};

}  // namespace alm::utils

/// Writes a record of `level` through `logger` (an alm::utils::Logger lvalue): then the domain,
/// the message template and the arguments. When the logger is disabled no argument is evaluated.
#define ALM_LOG(logger, level, domain, ...)                                                    \
    do {                                                                                       \
        ::alm::utils::Logger& almLogLogger_ = (logger);                                        \
        if (almLogLogger_.isEnabled()) {                                                       \
            almLogLogger_.log((level), (domain), static_cast<char const*>(__func__), __LINE__, \
                              __VA_ARGS__);                                                    \
        }                                                                                      \
    } while (false)

/// A Debug record through `logger`; see ALM_LOG.
#define ALM_LOG_DEBUG(logger, domain, ...) \
    ALM_LOG(logger, ::alm::utils::LogLevel::Debug, domain, __VA_ARGS__)
/// An Info record through `logger`; see ALM_LOG.
#define ALM_LOG_INFO(logger, domain, ...) \
    ALM_LOG(logger, ::alm::utils::LogLevel::Info, domain, __VA_ARGS__)
/// A Warning record through `logger`; see ALM_LOG.
#define ALM_LOG_WARNING(logger, domain, ...) \
    ALM_LOG(logger, ::alm::utils::LogLevel::Warning, domain, __VA_ARGS__)
/// An Error record through `logger`; see ALM_LOG.
#define ALM_LOG_ERROR(logger, domain, ...) \
    ALM_LOG(logger, ::alm::utils::LogLevel::Error, domain, __VA_ARGS__)
/// A Fatal record through `logger`, then the fatal handler if one is set; see ALM_LOG.
#define ALM_LOG_FATAL(logger, domain, ...) \
    ALM_LOG(logger, ::alm::utils::LogLevel::Fatal, domain, __VA_ARGS__)

/// A variable as an argument that is both named (after the variable) and positional.
#define ALM_LOG_VAR(variable) ::alm::utils::indexedArg(#variable, variable)
