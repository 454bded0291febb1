// FileOutput: a record becomes a finished line here (the text line through FormattedStringOutput,
// as StreamOutput's, or a JSON object), and the line goes to the file's sink (FileSink.cpp), which
// buffers, rotates and writes.
#include "alm/utils/FileOutput.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "alm/platform/Unicode.hpp"
#include "utils/logging/FileQueue.hpp"
#include "utils/logging/FileSink.hpp"
#include "utils/logging/LoggerConfigDetail.hpp"
#include "utils/logging/OnExit.hpp"
#include "utils/logging/RecordPath.hpp"

namespace alm::utils {

namespace detail {

struct FileOutputState;
void afterTake(FileOutputState& state, std::optional<std::filesystem::path> const& rotated,
               Delivery* delivery);
void tellDropped(FileOutput& output, FileOutputState& state) noexcept;

struct FileOutputState {
    FileOutputState(std::filesystem::path file, FileOutputOptions&& options)
        : onRotated(std::move(options.onRotated)),
          clock(options.clock),
          flushLevel(options.flushLevel),
          millisecondTime(options.millisecondTime),
          jsonLines(options.jsonLines),
          overflow(options.overflow),
          // Asynchronous, the writer writes every round: no timer of the sink's own.
          sink(FileSinkSettings{
              std::move(file), options.maxFileSize, options.rotateDaily, options.keepFiles,
              options.rotateOnOpen,
              options.asynchronous ? std::chrono::milliseconds::zero() : options.flushInterval,
              std::move(options.clock)}) {
        if (options.asynchronous) {
            // onRotated of the writer's rotations runs on the writer's thread.
            queue = std::make_unique<FileQueue>(
                sink, options.queueBytes,
                [this](RotatedPaths const& paths) {
                    for (std::filesystem::path const& path : paths) {
                        afterTake(*this, path, nullptr);
                    }
                },
                [this] {
                    if (FileOutput* const output = owner.load(std::memory_order_acquire)) {
                        tellDropped(*output, *this);
                    }
                });
        }
    }

    [[nodiscard]] std::chrono::system_clock::time_point now() const {
        return clock ? clock() : std::chrono::system_clock::now();
    }

    std::function<void(std::filesystem::path const&)> const onRotated;
    std::function<std::chrono::system_clock::time_point()> const clock;
    LogLevel const flushLevel;
    bool const millisecondTime;
    bool const jsonLines;
    OverflowPolicy const overflow;
    FileSink sink;
    // The output, for the writer's "records dropped" line: set once the output is built, cleared
    // when its destruction begins.
    std::atomic<FileOutput*> owner{nullptr};
    std::unique_ptr<FileQueue> queue;  // asynchronous; destroyed first, writing what it holds
    std::atomic<bool> callbackReported{false};

    // The current record (the record path hands records to the output one at a time).
    std::chrono::system_clock::time_point recordTime{};
    std::vector<std::pair<std::string, std::string>> arguments;  // named ones, for JSON "args"
    std::string jsonLine;
    // The plans of the lines the output builds itself (under the sink's lock, or the queue's
    // producer lock when asynchronous, as its other buffers).
    LinePlans plans;
};

namespace {

// The time to the millisecond (LoggerConfigDetail.hpp), the text of its second kept per thread.
ALM_RECORD_PATH std::string_view millisecondsOf(std::chrono::system_clock::time_point time,
                                                bool iso) noexcept {
    [[gnu::tls_model("initial-exec")]] static thread_local SecondText clock;
    return detail::millisecondText(time, iso, clock);
}

bool isHeaderName(char const* name) noexcept {
    return name == LoggerConfig::TIME_ARG_NAME || name == LoggerConfig::LEVEL_ARG_NAME ||
           name == LoggerConfig::LINE_ARG_NAME || name == LoggerConfig::FUNCTION_ARG_NAME ||
           name == LoggerConfig::DOMAIN_ARG_NAME || name == LoggerConfig::MESSAGE_FMT_ARG_NAME;
}

// `text` as valid UTF-8: each ill-formed sequence replaced by U+FFFD, by the platform's rule for
// UTF-8 it reads (utf8ToUtf16), so that a JSON line always serializes.
std::string validUtf8(std::string_view text) {
    bool ascii = true;
    for (char const c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return std::string(text);
    }
    return platform::utf16ToUtf8(platform::utf8ToUtf16(text));
}

std::string_view textOf(char const* text) noexcept {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

// The JSON line of a record: the keys always in the documented order (an ordered object), the
// strings valid UTF-8, control characters escaped by the JSON library.
void composeJsonLine(std::string& out, std::chrono::system_clock::time_point time,
                     LogParameters const& params, std::string_view message,
                     std::vector<std::pair<std::string, std::string>> const& arguments) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["time"] = std::string(millisecondsOf(time, true));
    line["level"] = logLevelText(params.level);
    line["domain"] = validUtf8(textOf(params.domain));
    line["line"] = params.line;
    line["function"] = validUtf8(textOf(params.function));
    line["message"] = validUtf8(message);
    nlohmann::ordered_json& args = line["args"] = nlohmann::ordered_json::object();
    for (auto const& [name, value] : arguments) {
        args[validUtf8(name)] = validUtf8(value);
    }
    out = line.dump();
}

// Runs onRotated when taking a line rotated the file: after the sink's lock is released, on this
// thread. With the record path's `delivery`, a record that onRotated writes may reach this output
// again: its own record is finished by then.
void afterTake(FileOutputState& state, std::optional<std::filesystem::path> const& rotated,
               Delivery* delivery) {
    if (!rotated || !state.onRotated) {
        return;
    }
    if (delivery != nullptr) {
        delivery->reentrant = true;
    }
    OnExit const closeAgain([&] {
        if (delivery != nullptr) {
            delivery->reentrant = false;
        }
    });
    try {
        state.onRotated(*rotated);
    } catch (...) {
        // Reported once per output: a callback that throws at every rotation must not fill
        // standard error.
        if (!state.callbackReported.exchange(true)) {
            std::string what = "an exception that is not a std::exception";
            try {
                throw;
            } catch (std::exception const& e) {
                what = e.what();
            } catch (...) {  // NOLINT(bugprone-empty-catch)
            }
            reportOnStandardError("alm_utils: the onRotated callback of the log file " +
                                  state.sink.path().string() + " threw: " + what + "\n");
        }
    }
}

bool isUrgent(FileOutputState const& state, LogLevel level) noexcept {
    return static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(state.flushLevel);
}

// The JSON line of a whole record, from the writes the record path would make (JSON lines are
// not the fast case; what matters is the same object as through the writes).
std::string_view jsonOfWhole(FileOutput& output, FileOutputState& state, RecordView const& record,
                             LogParameters const& params) {
    output.FileOutput::begin(params);
    bool built = false;
    OnExit const clear([&] {
        if (!built) {
            resetRecord(output);
            state.arguments.clear();
        }
    });
    forEachWrite(record, [&](std::string_view value, bool indexed, char const* name) {
        output.FileOutput::write(std::string(value), indexed, name);
    });
    std::string const message = output.formatter.formatString(output.messageTemplate);
    composeJsonLine(state.jsonLine, state.recordTime, params, message, state.arguments);
    resetRecord(output);
    state.arguments.clear();
    built = true;
    return state.jsonLine;
}

// The line of the Warning record that tells of `count` records dropped for a full queue, in the
// output's own format and write settings, the output's own record state left alone.
std::string droppedLine(FileOutput& output, FileOutputState& state, std::uint64_t count) {
    std::chrono::system_clock::time_point const time = state.now();
    std::string const message = std::to_string(count) + " records dropped";
    LogParameters const params{LogLevel::Warning, "alm_utils", "", 0, message.c_str(), nullptr};
    std::string const wholeSeconds = LoggerConfig::formatTime(time);
    RecordView view{};
    view.time = state.millisecondTime ? millisecondsOf(time, false) : wholeSeconds;
    view.clock = time;
    view.level = levelName(LogLevel::Warning);
    view.line = "0";
    view.function = "";
    view.domain = params.domain;
    view.messageTemplate = message;
    view.arguments = nullptr;
    view.count = 0;
    // Built in buffers of its own, never in the output's: the writer builds this line while a
    // derived class's record may be half written into those (its writes come one at a time
    // under the record path's lock, not the queue's). The message has no placeholders and the
    // record no arguments, so the JSON object needs no writes either.
    std::string line;
    if (state.jsonLines) {
        composeJsonLine(line, time, params, message, {});
        return line;
    }
    std::string format;
    appendLineFormat(format, output.messageFormat, output.fieldSeparator);
    ArgFormatter::Template lineTemplate;
    lineTemplate.assign(format);
    ArgFormatter::Template messageCache;
    std::string joined;
    wholeLine(view, output.writeArgName, output.nameValueSeparator, joined, messageCache,
              lineTemplate, line);
    return line;
}

// The rotations a statement's writing made, for onRotated once the locks are released: a
// vector only once there is one, so that the usual statement destroys none (a call into code on
// a page of its own).
using Rotations = std::optional<RotatedPaths>;

// Appends `more` to `rotated`.
ALM_RECORD_PATH void addRotated(Rotations& rotated, RotatedPaths&& more) {
    if (more.empty()) {
        return;
    }
    if (!rotated) {
        rotated.emplace(std::move(more));
        return;
    }
    rotated->insert(rotated->end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
}

void tellRotated(FileOutputState& state, Rotations const& rotated, Delivery* delivery) {
    if (rotated) {
        for (std::filesystem::path const& path : *rotated) {
            afterTake(state, path, delivery);
        }
    }
}

// Under the queue's producer lock: the "records dropped" line of the records dropped since the
// last one, if any. It goes into the queue when it has room there with `room` bytes more after
// it (the entry of the record that is to follow it), at once when the writer has stopped or it
// could never fit; otherwise the records stay to be told later. Throws std::bad_alloc, the
// count kept.
void tellUntold(FileOutput& output, FileOutputState& state,
                std::chrono::system_clock::time_point time, std::size_t room, bool urgent,
                Rotations& rotated) {
    FileQueue& queue = *state.queue;
    std::uint64_t const untold = queue.takeUntold();
    if (untold == 0) {
        return;
    }
    try {
        std::string const told = droppedLine(output, state, untold);
        std::size_t const payload = FileQueue::linePayload(told);
        if (queue.stopped() || !queue.fits(payload)) {
            addRotated(rotated, queue.writeNow(told, time));
        } else if ((room > 0 && !queue.hasRoomFor(payload, room)) ||
                   !queue.pushLine(told, time, urgent)) {
            queue.untold(untold);  // no room yet: told once room returns
        }
    } catch (...) {
        queue.untold(untold);
        throw;
    }
}

// Writes the "records dropped" line of the records dropped since the last one, if any: from the
// writer once room has returned, from flush() and when the output is destroyed.
void tellDropped(FileOutput& output, FileOutputState& state) noexcept {
    FileQueue& queue = *state.queue;
    Rotations rotated;
    try {
        std::lock_guard<BriefLock> const lock(queue.producerLock());
        tellUntold(output, state, state.now(), 0, false, rotated);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; told another time
    }
    tellRotated(state, rotated, nullptr);
}

// A record through an asynchronous output. Under the queue's producer lock (which serializes the
// output's formatting state) the record goes into the queue, and the statement returns. A
// `record` of the usual kind goes in as its texts, for the writer to build its line
// (lineWithoutAllocating can build it at a crash, and the output holds nothing of a record of
// its own); otherwise `build()` makes the line here. With the output's times to the
// millisecond, `record` has an empty time and the writer makes its text from `time`. `delivery`
// is the record path's, whose lock for the output a record waiting for room lets go of
// meanwhile.
template <class Build>
ALM_RECORD_PATH void takeAsync(FileOutput& output, FileOutputState& state, LogLevel level,
                               std::chrono::system_clock::time_point time, RecordView const* record,
                               Build&& build, Delivery* delivery) {
    FileQueue& queue = *state.queue;
    bool const urgent = isUrgent(state, level);
    bool const fatal =
        static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(LogLevel::Fatal);
    Rotations rotated;
    std::string kept;  // the line, while the statement waits for room
    std::string_view line;
    bool built = false;
    {
        std::unique_lock<BriefLock> lock(queue.producerLock());
        auto buildLine = [&] {
            if (!built) {
                line = build();
                built = true;
            }
        };
        auto queuedAsRecord = [&] {
            return !built && record != nullptr && isBetweenRecords(output) &&
                   buildsWithoutAllocating(*record, output.writeArgName);
        };
        if (queue.hasUntold()) {
            bool const asRecord = queuedAsRecord();
            if (!asRecord) {
                // The "dropped" line is built in the output's buffers too.
                buildLine();
                kept.assign(line);
                line = kept;
            }
            // Told only when this record has room after it: otherwise by a later one, or by the
            // writer once it has written what the queue holds.
            tellUntold(output, state, time,
                       asRecord ? FileQueue::recordPayload(*record) : FileQueue::linePayload(line),
                       true, rotated);
        }
        while (true) {
            // Decided again after each wait: the output's settings may have changed meanwhile.
            bool asRecord = queuedAsRecord();
            std::size_t const payload = asRecord ? FileQueue::recordPayload(*record) : 0;
            if (asRecord && (fatal || queue.stopped() || !queue.fits(payload))) {
                asRecord = false;
            }
            if (!asRecord) {
                buildLine();
                if (fatal || queue.stopped() || !queue.fits(FileQueue::linePayload(line))) {
                    addRotated(rotated, queue.writeNow(line, time));
                    break;
                }
            }
            bool pushed = false;
            if (asRecord) {
                std::string const& format = output.getLogFormat();
                if (!queue.usesLineSettings(format, output.writeArgName,
                                            output.nameValueSeparator)) {
                    addRotated(rotated, queue.changeLineSettings(format, output.writeArgName,
                                                                 output.nameValueSeparator));
                }
                if (output.formatter.namedArguments.empty()) {
                    // Left as the record's writes would leave it: "Message", empty.
                    output.formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
                }
                pushed = queue.pushRecord(*record, payload, time, state.millisecondTime, urgent);
            } else {
                pushed = queue.pushLine(line, time, urgent);
            }
            if (pushed) {
                break;
            }
            if (state.overflow == OverflowPolicy::DropNewest) {
                queue.countDropped();
                break;
            }
            if (queue.cannotWait()) {
                buildLine();
                addRotated(rotated, queue.writeNow(line, time));
                break;
            }
            // Block: waits holding no lock, the record path's for the output included. A line
            // built in the output's buffers is copied first.
            if (built && line.data() != kept.data()) {
                kept.assign(line);
                line = kept;
            }
            lock.unlock();
            std::mutex* const pathLock = delivery != nullptr ? delivery->lock : nullptr;
            if (pathLock != nullptr) {
                pathLock->unlock();
            }
            queue.waitForRoom(asRecord ? payload : FileQueue::linePayload(line));
            if (pathLock != nullptr) {
                pathLock->lock();
            }
            lock.lock();
        }
    }
    tellRotated(state, rotated, delivery);
}

ALM_RECORD_PATH void RecordPathAccess::fileWhole(LoggerConfig::Output& target,
                                                 WholeRecord const& whole) {
    auto& output = static_cast<FileOutput&>(target);
    RecordView const& record = whole.record;
    LogParameters const& params = whole.params;
    FileOutputState& state = *output.m_state;
    // The record path read the clock for the Time field already; the output's own clock is
    // read only when a test has set one.
    std::chrono::system_clock::time_point const time = state.clock ? state.clock() : record.clock;
    if (state.queue) {
        // A time to the millisecond is not copied: a record queued whole keeps its moment, from
        // which the writer makes the text (takeAsync), and a line is built with it here.
        RecordView view = record;
        if (state.millisecondTime) {
            view.time = {};
        }
        takeAsync(
            output, state, params.level, time, state.jsonLines ? nullptr : &view,
            [&]() -> std::string_view {
                if (state.jsonLines) {
                    state.recordTime = time;
                    return jsonOfWhole(output, state, record, params);
                }
                RecordView line = view;
                if (state.millisecondTime) {
                    line.time = millisecondsOf(time, false);
                }
                return lineOfWhole(output, line, &state.plans);
            },
            &whole.delivery);
        return;
    }
    std::optional<std::filesystem::path> rotated;
    if (state.jsonLines) {
        rotated = state.sink.takeBuilt(
            [&] {
                state.recordTime = time;
                return jsonOfWhole(output, state, record, params);
            },
            isUrgent(state, params.level), time);
    } else {
        RecordView view = record;
        if (state.millisecondTime) {
            view.time = millisecondsOf(time, false);
        }
        // The output's formatting state is serialized by the sink's lock (the record path takes
        // no lock of its own for this output).
        rotated = state.sink.takeBuilt(
            [&] {
                state.recordTime = time;
                return std::string_view(lineOfWhole(output, view, &state.plans));
            },
            isUrgent(state, params.level), time);
    }
    afterTake(state, rotated, &whole.delivery);
}

}  // namespace detail

FileOutput::FileOutput(std::filesystem::path file, std::vector<LogLevel> acceptedLevels,
                       FileOutputOptions options)
    : levels(std::move(acceptedLevels)),
      m_state(std::make_unique<detail::FileOutputState>(std::move(file), std::move(options))) {
    detail::afterTake(*m_state, m_state->sink.rotatedOnOpen(), nullptr);
    m_state->owner.store(this, std::memory_order_release);
}

FileOutput::~FileOutput() {
    if (m_state->queue) {
        detail::tellDropped(*this, *m_state);
        m_state->owner.store(nullptr, std::memory_order_release);
    }
}

bool FileOutput::matches(LogParameters const& params) {
    return detail::hasLevel(levels, params.level);
}

void FileOutput::begin(LogParameters const& /*params*/) {
    m_state->recordTime = m_state->now();
    m_state->arguments.clear();
}

void FileOutput::write(std::string value, bool indexed, char const* argName) {
    detail::FileOutputState& state = *m_state;
    if (argName == LoggerConfig::TIME_ARG_NAME && state.millisecondTime) {
        value = detail::millisecondsOf(state.recordTime, false);
    }
    if (state.jsonLines && argName != nullptr && !detail::isHeaderName(argName)) {
        auto& arguments = state.arguments;
        auto found = arguments.begin();
        while (found != arguments.end() && found->first != argName) {
            ++found;
        }
        if (found != arguments.end()) {
            found->second = value;  // a later argument of the same name replaces the value
        } else {
            arguments.emplace_back(argName, value);
        }
    }
    FormattedStringOutput::write(std::move(value), indexed, argName);
}

void FileOutput::end(LogParameters const& params) {
    detail::FileOutputState& state = *m_state;
    bool built = false;
    detail::OnExit const clear([&] {
        if (!built) {
            resetRecord();
            state.arguments.clear();
        }
    });
    std::string* line = nullptr;
    if (state.queue) {
        detail::takeAsync(
            *this, state, params.level, state.recordTime, nullptr,
            [&]() -> std::string_view {
                if (state.jsonLines) {
                    std::string const message = formatter.formatString(messageTemplate);
                    detail::composeJsonLine(state.jsonLine, state.recordTime, params, message,
                                            state.arguments);
                    resetRecord();
                    state.arguments.clear();
                    built = true;
                    return state.jsonLine;
                }
                std::string_view const text = formatLineAndReset();
                built = true;
                return text;
            },
            detail::deliveryOf(*this));
        return;
    }
    if (state.jsonLines) {
        std::string const message = formatter.formatString(messageTemplate);
        detail::composeJsonLine(state.jsonLine, state.recordTime, params, message, state.arguments);
        resetRecord();
        state.arguments.clear();
        line = &state.jsonLine;
    } else {
        line = &formatLineAndReset();
    }
    built = true;
    detail::afterTake(
        state, state.sink.take(*line, detail::isUrgent(state, params.level), state.recordTime),
        detail::deliveryOf(*this));
}

void FileOutput::flush() {
    if (m_state->queue) {
        detail::tellDropped(*this, *m_state);
        for (std::filesystem::path const& path : m_state->queue->drainNow()) {
            detail::afterTake(*m_state, path, detail::deliveryOf(*this));
        }
        return;
    }
    m_state->sink.flush();
}

std::uint64_t FileOutput::droppedRecords() const noexcept {
    return m_state->queue ? m_state->queue->droppedRecords() : 0;
}

std::uint64_t FileOutput::failedRecords() const noexcept {
    return m_state->sink.failedRecords();
}

std::filesystem::path const& FileOutput::path() const noexcept {
    return m_state->sink.path();
}

}  // namespace alm::utils
