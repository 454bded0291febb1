#include "alm/utils/TextOutputs.hpp"

#include "utils/logging/Locking.hpp"
#include "utils/logging/RecordPath.hpp"

namespace alm::utils {

using detail::hasLevel;

// --- FormattedStringOutput ------------------------------------------------------------------
// The write rules and the line live in RecordLine.cpp, shared with the whole-record path.

FormattedStringOutput::FormattedStringOutput()
    : messageFormat{"{Time}", "{Level}", "{Line}:{Domain}", "{Function}", "{Message}"},
      fieldSeparator("|"),
      nameValueSeparator(":") {}

FormattedStringOutput::~FormattedStringOutput() = default;

void FormattedStringOutput::write(std::string value, bool indexed, char const* argName) {
    detail::RecordPathAccess::write(*this, std::move(value), indexed, argName);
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

std::string FormattedStringOutput::createFormattedString(bool reset) {
    return detail::RecordPathAccess::lineFromWrites(*this, reset);
}

std::string& FormattedStringOutput::formatLineAndReset() {
    return detail::RecordPathAccess::lineFromWrites(*this, true);
}

void FormattedStringOutput::resetRecord() noexcept {
    detail::RecordPathAccess::resetRecord(*this);
}

// --- StreamOutput ---------------------------------------------------------------------------

StreamOutput::StreamOutput(std::ostream& target, std::vector<LogLevel> acceptedLevels)
    : stream(target), levels(std::move(acceptedLevels)) {}

StreamOutput::~StreamOutput() = default;

bool StreamOutput::matches(LogParameters const& params) {
    return hasLevel(levels, params.level);
}

void StreamOutput::begin(LogParameters const& /*params*/) {
    detail::lockBriefly(streamMutex);
}

void StreamOutput::end(LogParameters const& /*params*/) {
    detail::RecordPathAccess::streamEnd(*this);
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
    detail::RecordPathAccess::diagnosticEnd(*this, params);
}

}  // namespace alm::utils
