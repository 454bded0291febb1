#include "alm/utils/TextOutputs.hpp"

#include <algorithm>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/scope_exit.hpp>
#include <cstring>

namespace alm::utils {

namespace {

bool hasLevel(std::vector<LogLevel> const& levels, LogLevel level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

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
    // The pointer, not the text: another argument that happens to be called "FmtMessage" is an
    // ordinary argument.
    if (argName == LoggerConfig::MESSAGE_FMT_ARG_NAME) {
        messageTemplate = std::move(value);
        value.clear();
    }
    if (indexed && writeArgName) {
        std::string text;
        text.reserve(std::strlen(argName) + nameValueSeparator.size() + value.size());
        text.append(argName).append(nameValueSeparator).append(value);
        formatter.setNamedArgument(argName, text);
        formatter.addIndexedArgument(std::move(text));
    } else if (indexed) {
        formatter.setNamedArgument(argName, value);
        formatter.addIndexedArgument(std::move(value));
    } else {
        formatter.addNamedArgument(argName, std::move(value));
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
    m_messageText.clear();
    formatter.formatTo(m_messageText, messageTemplate);
    formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, m_messageText);
}

std::string FormattedStringOutput::createFormattedString(bool reset) {
    expandMessage();
    std::string line = formatter.formatString(getLogFormat());
    if (reset) {
        resetRecord();
    }
    return line;
}

std::string const& FormattedStringOutput::formatLineAndReset() {
    expandMessage();
    m_lineText.clear();
    formatter.formatTo(m_lineText, getLogFormat());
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
    streamMutex.lock();
}

void StreamOutput::end(LogParameters const& /*params*/) {
    std::lock_guard<std::mutex> const unlock(streamMutex, std::adopt_lock);
    bool built = false;
    BOOST_SCOPE_EXIT_ALL(&) {
        if (!built) {
            resetRecord();
        }
    };
    std::string const& line = formatLineAndReset();
    built = true;
    stream << line << std::endl;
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
    // Whatever way the record ends (dropped, emitted or failed), the next one starts clean.
    bool built = false;
    BOOST_SCOPE_EXIT_ALL(&) {
        if (!built) {
            resetRecord();
        }
    };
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
    std::string const& line = formatLineAndReset();
    built = true;
    {
        boost::log::record_ostream message(record);
        message << line;
        message.flush();
    }
    own->channel.pushRecord(std::move(record));
}

}  // namespace alm::utils
