// The library's text outputs: the line format, and StreamOutput and FoundationLogOutput, both
// as they take a record write by write and as the record path hands it to them whole.
#include "alm/utils/TextOutputs.hpp"

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions/message.hpp>
#include <typeinfo>

#include "utils/logging/Locking.hpp"
#include "utils/logging/OnExit.hpp"
#include "utils/logging/RecordPath.hpp"

namespace alm::utils::detail {

namespace {

void writeLine(std::ostream& stream, std::string& line) {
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

// The record's message text: the "Message" attribute value, a std::string, exactly what a
// record_ostream writing `line` leaves in the record (it, too, replaces a "Message" value the
// record already carries). Set directly: the line is finished text, and setting up a stream for
// it (its locale above all) costs more than the rest of the record.
void setMessage(boost::log::record& record, std::string const& line) {
    boost::log::attribute_value value = boost::log::attributes::make_attribute_value(line);
    auto const inserted =
        record.attribute_values().insert(boost::log::expressions::tag::message::get_name(), value);
    if (!inserted.second) {
        const_cast<boost::log::attribute_value&>(inserted.first->second).swap(value);
    }
}

// FoundationLogOutput::end, with the line made by `makeLine` only once the record is sure to go
// out. While the line is pushed to the log, the output's record state is clear, so a record that
// a Boost.Log sink writes meanwhile on this thread may reach it (through `delivery`, the record
// path's, when it delivers). With `letGo` the record path's lock for the output is released
// before the push, so that a sink that logs on another thread while it holds its own lock does
// not wait for this one.
template <class MakeLine>
void emitLine(FoundationLogOutput& output, LogParameters const& params, MakeLine&& makeLine,
              Delivery* delivery, bool letGo) {
    // Whatever way the record ends (dropped, emitted or failed), the next one starts clean.
    bool built = false;
    OnExit const onExit([&] {
        if (!built) {
            resetRecord(output);
        }
    });
    if (params.loggerStates == nullptr) {
        return;
    }
    LoggerOutputState* state =
        LoggerConfig::Output::findLoggerSpecificState(*params.loggerStates, output.stateId());
    if (state == nullptr && params.domain != nullptr) {
        state = output.createLoggerState(*params.loggerStates, params.domain);
    }
    // The state this output made itself is of exactly this type: a comparison of the type's
    // identity, before the general cast (which compares type names across libraries).
    auto* const own =
        state != nullptr && typeid(*state) == typeid(FoundationLoggerOutputLoggerState)
            ? static_cast<FoundationLoggerOutputLoggerState*>(state)
            : dynamic_cast<FoundationLoggerOutputLoggerState*>(state);
    if (own == nullptr) {
        return;
    }
    std::uint32_t const severity = output.severity;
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
    setMessage(record, line);
    if (delivery != nullptr) {
        if (letGo && delivery->lock != nullptr) {
            delivery->lock->unlock();
            delivery->lock = nullptr;
        }
        delivery->reentrant = true;
    }
    OnExit const closeAgain([&] {
        if (delivery != nullptr) {
            delivery->reentrant = false;
        }
    });
    own->channel.pushRecord(std::move(record));
}

}  // namespace

// --- StreamOutput, whole ------------------------------------------------------------------

// What a thread keeps to build StreamOutputs' lines before it takes their locks: for the last
// few outputs, a copy of the settings the line depends on, the line format parsed and the plans
// of the lines made with them; buffers.
// The copies are compared with the output's own under its lock before the line is written, so
// a line built from settings that have changed is built again.
struct LineCache {
    struct Settings {
        LoggerConfig::Output const* output = nullptr;
        std::string format;
        ArgFormatter::Template line;
        std::string separator;
        bool writeArgName = true;
        LinePlans plans;
    };
    static constexpr std::size_t OUTPUTS = 4;
    Settings settings[OUTPUTS];
    std::size_t next = 0;
    bool busy = false;  // a line is being built or written (a record from inside waits its turn)
    ArgFormatter::Template message;
    std::string lineText;
    std::string joined;

    Settings* find(LoggerConfig::Output const* output) noexcept {
        for (Settings& entry : settings) {
            if (entry.output == output) {
                return &entry;
            }
        }
        return nullptr;
    }
};

void LineCacheDeleter::operator()(LineCache* cache) const noexcept {
    delete cache;
}

void streamWhole(LoggerConfig::Output& target, WholeRecord const& whole) {
    auto& output = static_cast<StreamOutput&>(target);
    RecordView const& record = whole.record;
    LineCachePointer& cachePointer = whole.lines;
    if (!cachePointer) {
        cachePointer.reset(new LineCache);
    }
    // A record written from inside another (a stream buffer that logs) finds the cache in use
    // and builds its line under the lock, in the output's own buffers.
    LineCache* const cache = cachePointer->busy ? nullptr : cachePointer.get();
    LineCache::Settings* settings = cache != nullptr ? cache->find(&output) : nullptr;
    OnExit const release([&] {
        if (cache != nullptr) {
            cache->busy = false;
        }
    });
    std::string* line = nullptr;
    if (cache != nullptr) {
        cache->busy = true;
        if (settings != nullptr) {
            // Built before the lock, so that threads writing through one output at once wait
            // only for each other's writes, not for each other's formatting.
            line = &settings->plans.line(record, settings->writeArgName, settings->separator,
                                         cache->joined, cache->message, settings->line,
                                         cache->lineText);
        }
    }

    // StreamOutput::begin, waiting only so long (Locking.hpp)
    if (!lockWithin(output.streamMutex, whole.patience)) {
        countDropped();
        return;
    }
    std::lock_guard<std::mutex> const unlock(output.streamMutex, std::adopt_lock);
    bool built = false;
    OnExit const onExit([&] {
        if (!built) {
            resetRecord(output);
        }
    });
    bool const current = line != nullptr && isBetweenRecords(output) && !output.formatDirty &&
                         output.logFormat == settings->format &&
                         output.writeArgName == settings->writeArgName &&
                         output.nameValueSeparator == settings->separator;
    if (current) {
        if (output.formatter.namedArguments.empty()) {
            output.formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
        }
    } else {
        line = &RecordPathAccess::lineOfWhole(output, record);
        if (cache != nullptr) {
            // Remember the settings for this thread's next record through the output.
            if (settings == nullptr) {
                settings = &cache->settings[cache->next];
                cache->next = (cache->next + 1) % LineCache::OUTPUTS;
            }
            settings->output = &output;
            if (settings->format != output.logFormat) {
                settings->format = output.logFormat;
                settings->line.assign(settings->format);
            }
            settings->separator = output.nameValueSeparator;
            settings->writeArgName = output.writeArgName;
        }
    }
    built = true;
    writeLine(output.stream, *line);
}

// --- FoundationLogOutput, whole ----------------------------------------------------------

void diagnosticWhole(LoggerConfig::Output& target, WholeRecord const& whole) {
    auto& output = static_cast<FoundationLogOutput&>(target);
    output.FoundationLogOutput::begin(whole.params);
    emitLine(
        output, whole.params,
        [&]() -> std::string& { return RecordPathAccess::lineOfWhole(output, whole.record); },
        &whole.delivery, true);
}

}  // namespace alm::utils::detail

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
    detail::recordWrite(*this, std::move(value), indexed, argName);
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

void detail::appendLineFormat(std::string& out, std::vector<std::string> const& fields,
                              std::string_view separator) {
    // A separator goes only after some text: leading empty fields leave none.
    std::size_t const start = out.size();
    for (std::string const& field : fields) {
        if (out.size() > start) {
            out.append(separator);
        }
        out.append(field);
    }
}

ALM_RECORD_PATH std::string const& FormattedStringOutput::getLogFormat() {
    if (formatDirty) {
        logFormat.clear();
        detail::appendLineFormat(logFormat, messageFormat, fieldSeparator);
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
    detail::resetRecord(*this);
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
    std::lock_guard<std::mutex> const unlock(streamMutex, std::adopt_lock);
    bool built = false;
    detail::OnExit const onExit([&] {
        if (!built) {
            detail::resetRecord(*this);
        }
    });
    std::string& line = detail::RecordPathAccess::lineFromWrites(*this, true);
    built = true;
    detail::writeLine(stream, line);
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
    // Also called by a derived class's end, which may go on using the output after this returns:
    // the record path keeps its lock until then.
    detail::emitLine(
        *this, params,
        [&]() -> std::string& { return detail::RecordPathAccess::lineFromWrites(*this, true); },
        detail::deliveryOf(*this), false);
}

}  // namespace alm::utils
