#include "alm/utils/TextOutputs.hpp"

#include "utils/logging/Expansion.hpp"
#include "utils/logging/Locking.hpp"
#include "utils/logging/OnExit.hpp"
#include "utils/logging/Record.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <cstring>

namespace alm::utils {

namespace {

bool hasLevel(std::vector<LogLevel> const& levels, LogLevel level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

// The header fields' names come as the configuration's own pointers; their lengths and tags are
// worked out once instead of for every record.
struct KnownName {
    char const* pointer;
    std::string_view name;
    std::uint64_t tag;
};

}  // namespace

// --- FormattedStringOutput ------------------------------------------------------------------

FormattedStringOutput::FormattedStringOutput()
    : messageFormat{"{Time}", "{Level}", "{Line}:{Domain}", "{Function}", "{Message}"},
      fieldSeparator("|"),
      nameValueSeparator(":") {}

FormattedStringOutput::~FormattedStringOutput() = default;

void FormattedStringOutput::write(std::string value, bool indexed, char const* argName) {
    if (argName == nullptr) {
        if (indexed) {
            formatter.addIndexedArgument(std::move(value));
        }
        return;
    }
    static KnownName const known[] = {
        {LoggerConfig::TIME_ARG_NAME, LoggerConfig::TIME_ARG_NAME,
         ArgFormatter::nameTag(LoggerConfig::TIME_ARG_NAME)},
        {LoggerConfig::LEVEL_ARG_NAME, LoggerConfig::LEVEL_ARG_NAME,
         ArgFormatter::nameTag(LoggerConfig::LEVEL_ARG_NAME)},
        {LoggerConfig::LINE_ARG_NAME, LoggerConfig::LINE_ARG_NAME,
         ArgFormatter::nameTag(LoggerConfig::LINE_ARG_NAME)},
        {LoggerConfig::FUNCTION_ARG_NAME, LoggerConfig::FUNCTION_ARG_NAME,
         ArgFormatter::nameTag(LoggerConfig::FUNCTION_ARG_NAME)},
        {LoggerConfig::DOMAIN_ARG_NAME, LoggerConfig::DOMAIN_ARG_NAME,
         ArgFormatter::nameTag(LoggerConfig::DOMAIN_ARG_NAME)},
        {LoggerConfig::MESSAGE_FMT_ARG_NAME, LoggerConfig::MESSAGE_FMT_ARG_NAME,
         ArgFormatter::nameTag(LoggerConfig::MESSAGE_FMT_ARG_NAME)},
    };
    std::string_view name;
    std::uint64_t tag = 0;
    for (KnownName const& entry : known) {
        if (argName == entry.pointer) {
            name = entry.name;
            tag = entry.tag;
            break;
        }
    }
    if (name.data() == nullptr) {
        name = argName;
        tag = ArgFormatter::nameTag(name);
    }
    // The pointer, not the text: another argument that happens to be called "FmtMessage" is an
    // ordinary argument.
    if (argName == LoggerConfig::MESSAGE_FMT_ARG_NAME) {
        messageTemplate = std::move(value);
        value.clear();
    }
    if (indexed && writeArgName) {
        std::string text;
        text.reserve(name.size() + nameValueSeparator.size() + value.size());
        text.append(name).append(nameValueSeparator).append(value);
        formatter.setNamedArgument(name, tag, text);
        formatter.addIndexedArgument(std::move(text));
    } else if (indexed) {
        formatter.setNamedArgument(name, tag, value);
        formatter.addIndexedArgument(std::move(value));
    } else {
        formatter.putNamedArgument(name, tag, std::move(value));
    }
}

void FormattedStringOutput::setMessageFormat(std::vector<std::string> format) {
    messageFormat = std::move(format);
    formatDirty = true;
}

void FormattedStringOutput::setFieldSeparator(std::string separator) {
    fieldSeparator = std::move(separator);
    formatDirty = true;
}

void FormattedStringOutput::setNameValueSeparator(std::string separator) {
    nameValueSeparator = std::move(separator);
}

void FormattedStringOutput::setWriteArgName(bool writeName) {
    writeArgName = writeName;
}

std::string const& FormattedStringOutput::getLogFormat() {
    if (formatDirty) {
        logFormat.clear();
        for (std::string const& field : messageFormat) {
            if (!logFormat.empty()) {
                logFormat.append(fieldSeparator);
            }
            logFormat.append(field);
        }
        formatDirty = false;
    }
    return logFormat;
}

void FormattedStringOutput::expandMessage() {
    // Records of one statement repeat their template, so the last one is kept parsed.
    if (messageTemplate != m_messageTemplate.text()) {
        m_messageTemplate.assign(messageTemplate);
    }
    m_messageText.clear();
    formatter.formatTo(m_messageText, m_messageTemplate);
    formatter.swapNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, m_messageText);
}

std::string FormattedStringOutput::createFormattedString(bool reset) {
    expandMessage();
    std::string line = formatter.formatString(getLogFormat());
    if (reset) {
        resetRecord();
    }
    return line;
}

std::string& FormattedStringOutput::formatLineAndReset() {
    expandMessage();
    std::string const& format = getLogFormat();
    if (format != m_lineTemplate.text()) {  // also catches a logFormat changed directly
        m_lineTemplate.assign(format);
    }
    m_lineText.clear();
    formatter.formatTo(m_lineText, m_lineTemplate);
    resetRecord();
    return m_lineText;
}

void FormattedStringOutput::resetRecord() noexcept {
    messageTemplate.clear();
    formatter.clear();
    try {
        formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Out of memory: "Message" stays absent, which expands to the same empty text.
    }
}

// --- whole records ------------------------------------------------------------------------

namespace {

// The arguments of a whole record as the formatter would hold them after its writes: named ones
// in the order first written, a later write of a name replacing its value.
class RecordArguments {
  public:
    // A name known not to be there yet.
    void add(std::string_view name, std::uint64_t tag, std::string_view value) {
        m_named.push_back({name, tag, value});
    }
    void put(std::string_view name, std::uint64_t tag, std::string_view value) {
        for (Named& entry : m_named) {
            if (entry.tag == tag && sameName(entry.name, name)) {
                entry.value = value;
                return;
            }
        }
        m_named.push_back({name, tag, value});
    }
    void append(std::string_view value) { m_indexed.push_back(value); }

    bool indexed(std::uint64_t position, std::string_view& value) const noexcept {
        if (position >= m_indexed.size()) {
            return false;
        }
        value = m_indexed[position];
        return true;
    }
    bool named(std::string_view name, std::uint64_t tag, std::string_view& value) const noexcept {
        for (Named const& entry : m_named) {
            if (entry.tag == tag && sameName(entry.name, name)) {
                value = entry.value;
                return true;
            }
        }
        return false;
    }

  private:
    // Whether two names with equal tags are equal: the tag holds the length (when below 255)
    // and the first seven bytes.
    static bool sameName(std::string_view a, std::string_view b) noexcept {
        if (a.size() <= 7 && b.size() <= 7) {
            return true;
        }
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 7; i < a.size(); ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }

    struct Named {
        std::string_view name;
        std::uint64_t tag;
        std::string_view value;
    };
    boost::container::small_vector<Named, 16> m_named;
    boost::container::small_vector<std::string_view, 16> m_indexed;
};

}  // namespace

bool FormattedStringOutput::isBetweenRecords() const noexcept {
    if (!messageTemplate.empty() || !formatter.indexedArguments.empty()) {
        return false;
    }
    auto const& named = formatter.namedArguments;
    if (named.empty()) {
        return true;
    }
    auto const only = named.begin();
    return named.size() == 1 && only->first == LoggerConfig::MESSAGE_ARG_NAME &&
           only->second.empty();
}

void FormattedStringOutput::writeAll(detail::RecordView const& record) {
    FormattedStringOutput::write(std::string(record.time), false, LoggerConfig::TIME_ARG_NAME);
    FormattedStringOutput::write(std::string(record.level), false, LoggerConfig::LEVEL_ARG_NAME);
    FormattedStringOutput::write(std::string(record.line), false, LoggerConfig::LINE_ARG_NAME);
    FormattedStringOutput::write(std::string(record.function), false,
                                 LoggerConfig::FUNCTION_ARG_NAME);
    FormattedStringOutput::write(std::string(record.domain), false, LoggerConfig::DOMAIN_ARG_NAME);
    FormattedStringOutput::write(std::string(record.messageTemplate), false,
                                 LoggerConfig::MESSAGE_FMT_ARG_NAME);
    for (std::size_t i = 0; i < record.count; ++i) {
        detail::RecordArgument const& argument = record.arguments[i];
        FormattedStringOutput::write(std::string(argument.value), argument.indexed, argument.name);
    }
}

void FormattedStringOutput::formatWhole(detail::RecordView const& record) {
    // Mirrors write() and createFormattedString(true) for an output between records, whose only
    // argument is "Message", empty.
    static std::uint64_t const messageTag = ArgFormatter::nameTag(LoggerConfig::MESSAGE_ARG_NAME);
    static std::uint64_t const headerTags[] = {
        ArgFormatter::nameTag(LoggerConfig::TIME_ARG_NAME),
        ArgFormatter::nameTag(LoggerConfig::LEVEL_ARG_NAME),
        ArgFormatter::nameTag(LoggerConfig::LINE_ARG_NAME),
        ArgFormatter::nameTag(LoggerConfig::FUNCTION_ARG_NAME),
        ArgFormatter::nameTag(LoggerConfig::DOMAIN_ARG_NAME),
        ArgFormatter::nameTag(LoggerConfig::MESSAGE_FMT_ARG_NAME)};
    static std::string_view const headerNames[] = {
        LoggerConfig::TIME_ARG_NAME,   LoggerConfig::LEVEL_ARG_NAME,
        LoggerConfig::LINE_ARG_NAME,   LoggerConfig::FUNCTION_ARG_NAME,
        LoggerConfig::DOMAIN_ARG_NAME, LoggerConfig::MESSAGE_FMT_ARG_NAME};
    static std::string_view const messageName = LoggerConfig::MESSAGE_ARG_NAME;
    RecordArguments arguments;
    arguments.add(messageName, messageTag, {});
    arguments.add(headerNames[0], headerTags[0], record.time);
    arguments.add(headerNames[1], headerTags[1], record.level);
    arguments.add(headerNames[2], headerTags[2], record.line);
    arguments.add(headerNames[3], headerTags[3], record.function);
    arguments.add(headerNames[4], headerTags[4], record.domain);
    arguments.add(headerNames[5], headerTags[5], {});  // the value went to the template

    // The "name:value" texts first, in storage that does not move while they are viewed.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < record.count; ++i) {
        detail::RecordArgument const& argument = record.arguments[i];
        if (argument.name != nullptr && argument.indexed && writeArgName) {
            needed +=
                std::strlen(argument.name) + nameValueSeparator.size() + argument.value.size();
        }
    }
    m_argumentText.clear();
    m_argumentText.reserve(needed);
    for (std::size_t i = 0; i < record.count; ++i) {
        detail::RecordArgument const& argument = record.arguments[i];
        if (argument.name == nullptr) {
            if (argument.indexed) {
                arguments.append(argument.value);
            }
            continue;
        }
        std::string_view const name = argument.name;
        std::uint64_t const tag = ArgFormatter::nameTag(name);
        if (argument.indexed && writeArgName) {
            std::size_t const start = m_argumentText.size();
            m_argumentText.append(name).append(nameValueSeparator).append(argument.value);
            std::string_view const text(m_argumentText.data() + start,
                                        m_argumentText.size() - start);
            arguments.put(name, tag, text);
            arguments.append(text);
        } else {
            arguments.put(name, tag, argument.value);
            if (argument.indexed) {
                arguments.append(argument.value);
            }
        }
    }

    if (record.messageTemplate != m_messageTemplate.text()) {
        m_messageTemplate.assign(record.messageTemplate);
    }
    m_messageText.clear();
    ArgFormatter::expandWith(m_messageText, m_messageTemplate, arguments);
    arguments.put(messageName, messageTag, m_messageText);

    std::string const& format = getLogFormat();
    if (format != m_lineTemplate.text()) {
        m_lineTemplate.assign(format);
    }
    m_lineText.clear();
    ArgFormatter::expandWith(m_lineText, m_lineTemplate, arguments);
}

std::string& FormattedStringOutput::lineOf(detail::RecordView const& record) {
    bool direct = isBetweenRecords();
    for (std::size_t i = 0; direct && i < record.count; ++i) {
        // An argument named by the template's own pointer replaces the template: left to write.
        direct = record.arguments[i].name != LoggerConfig::MESSAGE_FMT_ARG_NAME;
    }
    if (direct) {
        formatWhole(record);
        if (formatter.namedArguments.empty()) {
            // Left as the writes would leave it: "Message", empty, and nothing else.
            formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
        }
        return m_lineText;
    }
    writeAll(record);
    return formatLineAndReset();
}

// --- StreamOutput ---------------------------------------------------------------------------

StreamOutput::StreamOutput(std::ostream& target, std::vector<LogLevel> acceptedLevels)
    : stream(target), levels(std::move(acceptedLevels)) {
    serializesRecords = true;  // streamMutex spans each record
}

StreamOutput::~StreamOutput() = default;

bool StreamOutput::matches(LogParameters const& params) {
    return hasLevel(levels, params.level);
}

void StreamOutput::begin(LogParameters const& /*params*/) {
    alm::detail::lockBriefly(streamMutex);
}

void StreamOutput::end(LogParameters const& /*params*/) {
    std::lock_guard<std::mutex> const unlock(streamMutex, std::adopt_lock);
    bool built = false;
    detail::OnExit const onExit([&] {
        if (!built) {
            resetRecord();
        }
    });
    std::string& line = formatLineAndReset();
    built = true;
    writeLine(line);
}

void StreamOutput::emitWhole(detail::RecordView const& record) {
    alm::detail::lockBriefly(streamMutex);
    std::lock_guard<std::mutex> const unlock(streamMutex, std::adopt_lock);
    bool built = false;
    detail::OnExit const onExit([&] {
        if (!built) {
            resetRecord();
        }
    });
    std::string& line = lineOf(record);
    built = true;
    writeLine(line);
}

void StreamOutput::writeLine(std::string& line) {
    // As "stream << line << std::endl", in one write, unless a field width is set: that pads the
    // line alone, as operator<< does.
    if (stream.width() != 0) {
        stream << line;
        line.clear();
    }
    line.push_back(stream.widen('\n'));
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
}

// --- FoundationLogOutput --------------------------------------------------------------------

FoundationLoggerOutputLoggerState::FoundationLoggerOutputLoggerState(std::string const& channelName)
    : channel(channelName) {}

FoundationLoggerOutputLoggerState::~FoundationLoggerOutputLoggerState() = default;

FoundationLogOutput::FoundationLogOutput(std::vector<LogLevel> acceptedLevels)
    : levels(std::move(acceptedLevels)) {}

FoundationLogOutput::~FoundationLogOutput() = default;

LoggerOutputState* FoundationLogOutput::createLoggerState(LoggerOutputStates& states,
                                                          std::string const& loggerName) {
    auto state = std::make_unique<FoundationLoggerOutputLoggerState>(loggerName.c_str());
    LoggerOutputState* const created = state.get();
    states.emplace_back(stateId(), std::move(state));
    return created;
}

bool FoundationLogOutput::matches(LogParameters const& params) {
    return hasLevel(levels, params.level);
}

void FoundationLogOutput::begin(LogParameters const& params) {
    switch (params.level) {
        case LogLevel::Debug:
            severity = 0x4;
            break;
        case LogLevel::Info:
            severity = 0x8;
            break;
        case LogLevel::Warning:
            severity = 0x100;
            break;
        case LogLevel::Error:
            severity = 0x200;
            break;
        case LogLevel::Fatal:
            severity = 0x800;
            break;
        default:
            break;  // an unknown level keeps the previous record's code
    }
}

void FoundationLogOutput::end(LogParameters const& params) {
    emitLine(params, [this]() -> std::string& { return formatLineAndReset(); });
}

void FoundationLogOutput::emitWhole(detail::RecordView const& record, LogParameters const& params) {
    FoundationLogOutput::begin(params);
    emitLine(params, [&]() -> std::string& { return lineOf(record); });
}

template <class MakeLine>
void FoundationLogOutput::emitLine(LogParameters const& params, MakeLine&& makeLine) {
    // Whatever way the record ends (dropped, emitted or failed), the next one starts clean.
    bool built = false;
    detail::OnExit const onExit([&] {
        if (!built) {
            resetRecord();
        }
    });
    if (params.loggerStates == nullptr) {
        return;
    }
    LoggerOutputState* state = findLoggerSpecificState(*params.loggerStates, stateId());
    if (state == nullptr && params.domain != nullptr) {
        state = createLoggerState(*params.loggerStates, params.domain);
    }
    auto* const own = dynamic_cast<FoundationLoggerOutputLoggerState*>(state);
    if (own == nullptr) {
        return;
    }
    if ((own->channel.enabledSeverities() & severity & 0x7fffU) == 0) {
        return;
    }
    if (!platform::DiagnosticLogChannel::loggingEnabled()) {
        return;
    }
    boost::log::record record = own->channel.openRecord(severity);
    if (!record) {
        return;
    }
    std::string const& line = makeLine();
    built = true;
    {
        boost::log::record_ostream message(record);
        message << line;
        message.flush();
    }
    own->channel.pushRecord(std::move(record));
}

}  // namespace alm::utils
