// How a record becomes a line of text on a FormattedStringOutput, in one place for both ways a
// record arrives: the rules by which each write records a field or argument, and the line built
// from what was recorded. The one-write-at-a-time path records into the output's formatter; the
// whole-record path applies the very same rules to views of the record's texts and expands the
// same parsed templates, so that both give the same line.
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions/message.hpp>
#include <cstring>
#include <typeinfo>

#include "alm/utils/TextOutputs.hpp"
#include "utils/logging/Expansion.hpp"
#include "utils/logging/Locking.hpp"
#include "utils/logging/OnExit.hpp"
#include "utils/logging/RecordPath.hpp"

namespace alm::utils::detail {

namespace {

// --- the write rules ---------------------------------------------------------------------

// The header fields' names come as the configuration's own pointers; their tags are worked out
// once instead of for every record.
struct KnownName {
    char const* pointer;
    std::string_view name;
    std::uint64_t tag;
};

struct ArgumentName {
    std::string_view name;
    std::uint64_t tag;
};

// FormattedStringOutput::write, for any `Sink` of the record's arguments:
//     void setTemplate(Text&&);                      the message template
//     void addIndexed(Text&&);                       a positional argument
//     void putNamed(name, tag, Text&&);              a named argument, replacing an earlier one
//     Text joined(name, separator, Text const&);     "name" + separator + value
//     Text copy(Text const&);
template <class Sink, class Text>
void applyWrite(Sink& sink, Text value, bool indexed, char const* argName, bool writeArgName,
                std::string_view separator, ArgumentName const& name) {
    if (argName == nullptr) {
        if (indexed) {
            sink.addIndexed(std::move(value));
        }
        return;
    }
    // The pointer, not the text: another argument that happens to be called "FmtMessage" is an
    // ordinary argument.
    if (argName == LoggerConfig::MESSAGE_FMT_ARG_NAME) {
        sink.setTemplate(std::move(value));
        value = Text();
    }
    if (indexed && writeArgName) {
        Text text = sink.joined(name.name, separator, value);
        sink.putNamed(name.name, name.tag, sink.copy(text));
        sink.addIndexed(std::move(text));
    } else if (indexed) {
        sink.putNamed(name.name, name.tag, sink.copy(value));
        sink.addIndexed(std::move(value));
    } else {
        sink.putNamed(name.name, name.tag, std::move(value));
    }
}

ArgumentName nameOf(char const* argName) {
    static KnownName const known[] = {
        {LoggerConfig::TIME_ARG_NAME, LoggerConfig::TIME_ARG_NAME,
         RecordPathAccess::nameTag(LoggerConfig::TIME_ARG_NAME)},
        {LoggerConfig::LEVEL_ARG_NAME, LoggerConfig::LEVEL_ARG_NAME,
         RecordPathAccess::nameTag(LoggerConfig::LEVEL_ARG_NAME)},
        {LoggerConfig::LINE_ARG_NAME, LoggerConfig::LINE_ARG_NAME,
         RecordPathAccess::nameTag(LoggerConfig::LINE_ARG_NAME)},
        {LoggerConfig::FUNCTION_ARG_NAME, LoggerConfig::FUNCTION_ARG_NAME,
         RecordPathAccess::nameTag(LoggerConfig::FUNCTION_ARG_NAME)},
        {LoggerConfig::DOMAIN_ARG_NAME, LoggerConfig::DOMAIN_ARG_NAME,
         RecordPathAccess::nameTag(LoggerConfig::DOMAIN_ARG_NAME)},
        {LoggerConfig::MESSAGE_FMT_ARG_NAME, LoggerConfig::MESSAGE_FMT_ARG_NAME,
         RecordPathAccess::nameTag(LoggerConfig::MESSAGE_FMT_ARG_NAME)},
        {LoggerConfig::MESSAGE_ARG_NAME, LoggerConfig::MESSAGE_ARG_NAME,
         RecordPathAccess::nameTag(LoggerConfig::MESSAGE_ARG_NAME)},
    };
    if (argName == nullptr) {
        return {};
    }
    for (KnownName const& entry : known) {
        if (argName == entry.pointer) {
            return {entry.name, entry.tag};
        }
    }
    std::string_view const name = argName;
    return {name, RecordPathAccess::nameTag(name)};
}

// Whether two names with equal tags are equal: the tag holds the length (when below 255) and
// the first seven bytes.
bool sameName(std::string_view a, std::string_view b) noexcept {
    if (a.size() <= 7 && b.size() <= 7) {
        return true;
    }
    if (a.size() != b.size()) {
        return false;
    }
    return std::memcmp(a.data() + 7, b.data() + 7, a.size() - 7) == 0;
}

// The header fields' names in the slots a whole record keeps them in.
enum HeaderSlot { MESSAGE, TIME, LEVEL, LINE, FUNCTION, DOMAIN, TEMPLATE, HEADER_SLOTS };

// ArgFormatter's tag of a name (its first seven bytes, little-endian, under its length capped
// at 255), worked out at compile time for the header fields' names.
constexpr std::uint64_t tagOf(std::string_view name) noexcept {
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < name.size() && i < 7; ++i) {
        packed |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
    }
    std::uint64_t const length = name.size() < 255 ? name.size() : 255;
    return packed | (length << 56);
}

// The slot of a header field's name, or -1 for any other name: the tags of all seven differ,
// so a tag picks the one candidate, and only the names longer than a tag holds ("Function",
// "FmtMessage") compare their rest.
inline int headerSlot(std::string_view name, std::uint64_t tag) noexcept {
    switch (tag) {
        case tagOf("Message"):
            return MESSAGE;
        case tagOf("Time"):
            return TIME;
        case tagOf("Level"):
            return LEVEL;
        case tagOf("Line"):
            return LINE;
        case tagOf("Domain"):
            return DOMAIN;
        case tagOf("Function"):
            return name == "Function" ? FUNCTION : -1;
        case tagOf("FmtMessage"):
            return name == "FmtMessage" ? TEMPLATE : -1;
        default:
            return -1;
    }
}

// The arguments of a whole record, as views of its texts: the header fields in fixed slots,
// other named ones in the order first written, a later write of a name replacing its value.
// Both a Sink for applyWrite and the arguments ArgFormatter's expansion takes. Once the message
// is collected (spliceMessage), "Message" stands for the message's texts: the line is built
// from them without the message first being put together on its own.
template <class Parts>
class RecordArguments {
  public:
    // The header fields as written into an output between records: "Message" empty until the
    // message is expanded, the template's own argument empty (its value went to the template).
    // Set here whole, so that the slots are not first cleared.
    RecordArguments(RecordView const& record, std::string& joinedTexts,
                    std::string_view& messageTemplate)
        : m_joined(joinedTexts),
          m_template(messageTemplate),
          m_header{{}, record.time, record.level, record.line, record.function, record.domain, {}} {
    }

    // Sink
    void setTemplate(std::string_view value) { m_template = value; }
    void addIndexed(std::string_view value) { m_indexed.push_back(value); }
    void putNamed(std::string_view name, std::uint64_t tag, std::string_view value) {
        if (int const slot = headerSlot(name, tag); slot >= 0) {
            m_header[slot] = value;
            return;
        }
        for (Named& entry : m_named) {
            if (entry.tag == tag && sameName(entry.name, name)) {
                entry.value = value;
                return;
            }
        }
        m_named.push_back({name, tag, value});
    }
    // The caller has reserved room for every joined text, so earlier views stay valid.
    std::string_view joined(std::string_view name, std::string_view separator,
                            std::string_view value) {
        std::size_t const start = m_joined.size();
        m_joined.append(name).append(separator).append(value);
        return std::string_view(m_joined).substr(start);
    }
    static std::string_view copy(std::string_view value) { return value; }

    // Arguments of expandWith
    bool indexed(std::uint64_t position, std::string_view& value) const noexcept {
        if (position >= m_indexed.size()) {
            return false;
        }
        value = m_indexed[position];
        return true;
    }
    bool named(std::string_view name, std::uint64_t tag, std::string_view& value,
               Parts const*& spliced) const noexcept {
        if (int const slot = headerSlot(name, tag); slot >= 0) {
            if (slot == MESSAGE && m_message != nullptr) {
                spliced = m_message;
                return true;
            }
            value = m_header[slot];  // every header field is there, if only empty
            return true;
        }
        for (Named const& entry : m_named) {
            if (entry.tag == tag && sameName(entry.name, name)) {
                value = entry.value;
                return true;
            }
        }
        return false;
    }

    // A named argument's value, the spliced message aside (never asked for here: a name the
    // line's steps look up is never a header field's).
    bool namedValue(std::string_view name, std::uint64_t tag, std::string_view& value) const {
        Parts const* spliced = nullptr;
        return named(name, tag, value, spliced) && spliced == nullptr;
    }

    // The header field in `slot`.
    [[nodiscard]] std::string_view header(std::size_t slot) const noexcept {
        return m_header[slot];
    }

    // From now on "Message" is the texts of `message`.
    void spliceMessage(Parts const* message) noexcept { m_message = message; }

  private:
    struct Named {
        std::string_view name;
        std::uint64_t tag;
        std::string_view value;
    };
    std::string& m_joined;
    std::string_view& m_template;
    std::string_view m_header[HEADER_SLOTS];
    boost::container::small_vector<Named, 8> m_named;
    boost::container::small_vector<std::string_view, 16> m_indexed;
    Parts const* m_message = nullptr;
};

}  // namespace

std::uint64_t RecordPathAccess::nameTag(std::string_view name) noexcept {
    return ArgFormatter::nameTag(name);
}

void RecordPathAccess::putNamed(ArgFormatter& formatter, std::string_view name, std::uint64_t tag,
                                std::string&& value) {
    formatter.putNamedArgument(name, tag, std::move(value));
}

void RecordPathAccess::swapNamed(ArgFormatter& formatter, std::string_view name,
                                 std::string& value) {
    formatter.swapNamedArgument(name, value);
}

namespace {

// The output's formatter and message template as applyWrite's Sink, and the formatter's
// arguments as expandWith takes them. In this file only, so that the expansion made for it is
// not exported with ArgFormatter's members.
class FormatterArguments {
  public:
    explicit FormatterArguments(FormattedStringOutput& output) : m_output(output) {}

    // Sink
    void setTemplate(std::string&& value) { m_output.messageTemplate = std::move(value); }
    void addIndexed(std::string&& value) {
        m_output.formatter.addIndexedArgument(std::move(value));
    }
    void putNamed(std::string_view name, std::uint64_t tag, std::string&& value) {
        RecordPathAccess::putNamed(m_output.formatter, name, tag, std::move(value));
    }
    static std::string joined(std::string_view name, std::string_view separator,
                              std::string const& value) {
        std::string text;
        text.reserve(name.size() + separator.size() + value.size());
        text.append(name).append(separator).append(value);
        return text;
    }
    static std::string copy(std::string const& value) { return value; }

    // Arguments of expandWith
    bool indexed(std::uint64_t position, std::string_view& value) const noexcept {
        auto const& indexed = m_output.formatter.indexedArguments;
        if (position >= indexed.size()) {
            return false;
        }
        value = indexed[position];
        return true;
    }
    bool named(std::string_view name, std::uint64_t /*tag*/, std::string_view& value) const {
        std::string const* found = m_output.formatter.findNamedArgument(name);
        if (found == nullptr) {
            return false;
        }
        value = *found;
        return true;
    }

    // Sets "Message" to `message`, handing its previous storage back in `message`.
    void setMessage(std::string& message) {
        RecordPathAccess::swapNamed(m_output.formatter, LoggerConfig::MESSAGE_ARG_NAME, message);
    }

  private:
    FormattedStringOutput& m_output;
};

}  // namespace

// --- the line -----------------------------------------------------------------------------

// Up to CAPACITY texts that make a line, in order, with their total length. The storage is left
// uninitialized: only the first `count` entries are ever read.
struct ViewList {
    struct Text {
        char const* data;
        std::size_t size;
    };
    static constexpr std::size_t CAPACITY = 64;
    ViewList() noexcept {}  // NOLINT: the storage stays uninitialized on purpose
    ViewList(ViewList const&) = delete;
    ViewList& operator=(ViewList const&) = delete;
    std::size_t count = 0;
    std::size_t total = 0;
    Text texts[CAPACITY];
};

// A parsed template as a list of steps for whole records: each piece's literal text, then what
// its placeholder takes, looked up once when the template is parsed: a header field's slot, a
// position, or a name to look for among the statement's arguments. The same expansion as
// ArgFormatter's (doubled braces write the key, then the name's value), without working out for
// every record which argument each placeholder names.
struct LineOps {
    enum Kind : std::uint8_t { NOTHING, HEADER, POSITION, NAME };
    struct Op {
        std::string_view literal;  // views the template's own text
        std::string_view key;      // NAME: the name
        std::uint64_t value;       // HEADER: the slot; POSITION: the position; NAME: the tag
        Kind kind;
    };
    std::vector<Op> ops;

    // `Parts` is ArgFormatter's, which reads the template's pieces.
    template <class Parts>
    void build(ArgFormatter::Template const& format) {
        ops.clear();
        Parts::forEachPiece(
            format, [&](std::string_view literal, bool hasKey, std::string_view key,
                        std::uint64_t tag, bool doubled, bool numbered, std::uint64_t position) {
                if (!hasKey) {
                    ops.push_back({literal, {}, 0, NOTHING});
                    return;
                }
                if (doubled) {
                    ops.push_back({literal, {}, 0, NOTHING});
                    literal = key;  // the key itself first, then what the name takes
                }
                if (numbered) {
                    ops.push_back({literal, {}, position, POSITION});
                } else if (int const slot = headerSlot(key, tag); slot >= 0 && !doubled) {
                    ops.push_back({literal, {}, static_cast<std::uint64_t>(slot), HEADER});
                } else {
                    ops.push_back({literal, key, tag, NAME});
                }
            });
    }

    // Appends the texts of the expansion to `out`, with the texts of `message` for "Message"
    // when given; false when `out` has no room for them all.
    template <class Arguments>
    bool collect(ViewList& out, Arguments const& arguments, ViewList const* message) const {
        // The count and length in locals, so that they stay in registers while texts are stored.
        ViewList::Text* const texts = out.texts;
        std::size_t count = out.count;
        std::size_t total = out.total;
        auto push = [&](std::string_view text) {
            if (count == ViewList::CAPACITY) {
                return false;
            }
            texts[count++] = {text.data(), text.size()};
            total += text.size();
            return true;
        };
        for (Op const& op : ops) {
            if (!op.literal.empty() && !push(op.literal)) {
                return false;
            }
            std::string_view value;
            switch (op.kind) {
                case NOTHING:
                    continue;
                case HEADER:
                    if (op.value == MESSAGE && message != nullptr) {
                        for (std::size_t i = 0; i < message->count; ++i) {
                            if (!push({message->texts[i].data, message->texts[i].size})) {
                                return false;
                            }
                        }
                        continue;
                    }
                    value = arguments.header(op.value);
                    break;
                case POSITION:
                    if (!arguments.indexed(op.value, value)) {
                        continue;
                    }
                    break;
                case NAME: {
                    if (!arguments.namedValue(op.key, op.value, value)) {
                        continue;
                    }
                    break;
                }
            }
            if (!value.empty() && !push(value)) {
                return false;
            }
        }
        out.count = count;
        out.total = total;
        return true;
    }
};

// The record's message is its template expanded with every argument (the header fields
// included); the argument "Message" becomes that message; the line is the line format expanded
// with the same arguments.
template <class Arguments>
std::string& RecordPathAccess::expandLine(ArgFormatter::Template& messageCache,
                                          std::string& messageText,
                                          ArgFormatter::Template const& lineTemplate,
                                          std::string& lineText, std::string_view messageTemplate,
                                          Arguments& arguments) {
    // Records of one statement repeat their template, so the last one is kept parsed.
    if (messageTemplate != messageCache.text()) {
        messageCache.assign(messageTemplate);
    }
    messageText.clear();
    ArgFormatter::expandWith(messageText, messageCache, arguments);
    arguments.setMessage(messageText);
    lineText.clear();
    ArgFormatter::expandWith(lineText, lineTemplate, arguments);
    return lineText;
}

template <class Arguments>
std::string& RecordPathAccess::composeLine(FormattedStringOutput& output,
                                           std::string_view messageTemplate, Arguments& arguments) {
    std::string const& format = output.getLogFormat();
    if (format != output.m_lineTemplate.text()) {  // also catches a logFormat changed directly
        output.m_lineTemplate.assign(format);
    }
    return expandLine(output.m_messageTemplate, output.m_messageText, output.m_lineTemplate,
                      output.m_lineText, messageTemplate, arguments);
}

void RecordPathAccess::write(FormattedStringOutput& output, std::string&& value, bool indexed,
                             char const* argName) {
    FormatterArguments sink(output);
    applyWrite(sink, std::move(value), indexed, argName, output.writeArgName,
               output.nameValueSeparator, nameOf(argName));
}

std::string& RecordPathAccess::lineFromWrites(FormattedStringOutput& output, bool reset) {
    FormatterArguments arguments(output);
    std::string& line = composeLine(output, output.messageTemplate, arguments);
    if (reset) {
        resetRecord(output);
    }
    return line;
}

void RecordPathAccess::resetRecord(FormattedStringOutput& output) noexcept {
    output.messageTemplate.clear();
    output.formatter.clear();
    try {
        output.formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Out of memory: "Message" stays absent, which expands to the same empty text.
    }
}

namespace {

// Whether the output holds nothing of a record: no template, no positional arguments, and no
// named one but "Message", empty (or none at all, before its first record).
bool isBetweenRecords(FormattedStringOutput const& output) noexcept {
    if (!output.messageTemplate.empty() || !output.formatter.indexedArguments.empty()) {
        return false;
    }
    auto const& named = output.formatter.namedArguments;
    if (named.empty()) {
        return true;
    }
    if (named.size() != 1) {
        return false;
    }
    auto const only = named.begin();
    return only->second.empty() && std::string_view(only->first) == "Message";
}

}  // namespace

std::string& RecordPathAccess::lineOfWhole(FormattedStringOutput& output,
                                           RecordView const& record) {
    if (!isBetweenRecords(output)) {
        // Something was written outside any record: it takes part in this one, as through writes.
        FormatterArguments sink(output);
        auto put = [&](std::string_view value, bool indexed, char const* name) {
            applyWrite(sink, std::string(value), indexed, name, output.writeArgName,
                       output.nameValueSeparator, nameOf(name));
        };
        put(record.time, false, LoggerConfig::TIME_ARG_NAME);
        put(record.level, false, LoggerConfig::LEVEL_ARG_NAME);
        put(record.line, false, LoggerConfig::LINE_ARG_NAME);
        put(record.function, false, LoggerConfig::FUNCTION_ARG_NAME);
        put(record.domain, false, LoggerConfig::DOMAIN_ARG_NAME);
        put(record.messageTemplate, false, LoggerConfig::MESSAGE_FMT_ARG_NAME);
        for (std::size_t i = 0; i < record.count; ++i) {
            put(record.arguments[i].value, record.arguments[i].indexed, record.arguments[i].name);
        }
        return lineFromWrites(output, true);
    }

    std::string const& format = output.getLogFormat();
    if (format != output.m_lineTemplate.text()) {
        output.m_lineTemplate.assign(format);
    }
    std::string& line = wholeLine(record, output.writeArgName, output.nameValueSeparator,
                                  output.m_argumentText, output.m_messageTemplate, nullptr,
                                  output.m_lineTemplate, nullptr, output.m_lineText);
    if (output.formatter.namedArguments.empty()) {
        // Left as the writes would leave it: "Message", empty, and nothing else.
        output.formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
    }
    return line;
}

std::string& RecordPathAccess::wholeLine(RecordView const& record, bool writeArgName,
                                         std::string_view separator, std::string& joined,
                                         ArgFormatter::Template& messageCache, LineOps* messageOps,
                                         ArgFormatter::Template const& lineTemplate,
                                         LineOps const* lineOps, std::string& lineText) {
    // The writes of the header fields into an output between records, whose only argument is
    // "Message", empty; then those of the statement's arguments.
    std::string_view messageTemplate = record.messageTemplate;
    RecordArguments<ArgFormatter::Parts> arguments(record, joined, messageTemplate);

    // Room for every "name:value" text first, so that the views into it stay valid.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < record.count; ++i) {
        RecordArgument const& argument = record.arguments[i];
        if (argument.name != nullptr && argument.indexed && writeArgName) {
            needed += std::strlen(argument.name) + separator.size() + argument.value.size();
        }
    }
    joined.clear();
    if (needed > joined.capacity()) {
        joined.reserve(needed);
    }
    for (std::size_t i = 0; i < record.count; ++i) {
        RecordArgument const& argument = record.arguments[i];
        applyWrite(arguments, argument.value, argument.indexed, argument.name, writeArgName,
                   separator, nameOf(argument.name));
    }
    // The message, then the line with the message's texts in place of "Message": the same
    // expansion as expandLine's, without the message being copied out first.
    if (messageTemplate != messageCache.text()) {
        messageCache.assign(messageTemplate);
        if (messageOps != nullptr) {
            messageOps->build<ArgFormatter::Parts>(messageCache);
        }
    }
    // The buffer keeps its length from the last line: resizing it to this one's length fills
    // only what it grows by, and the texts are then copied over it.
    auto put = [&](std::size_t total, auto&& forEach) -> std::string& {
        lineText.resize(total);
        char* at = lineText.data();
        forEach([&](std::string_view text) {
            copyText(at, text);
            at += text.size();
        });
        return lineText;
    };
    if (messageOps != nullptr && lineOps != nullptr) {
        ViewList message;
        ViewList line;
        if (messageOps->collect(message, arguments, nullptr) &&
            lineOps->collect(line, arguments, &message)) {
            return put(line.total, [&](auto&& visit) {
                for (std::size_t i = 0; i < line.count; ++i) {
                    visit(std::string_view(line.texts[i].data, line.texts[i].size));
                }
            });
        }
        // More texts than a list holds: the general expansion below.
    }
    ArgFormatter::Parts message;
    message.collect(messageCache, arguments);
    arguments.spliceMessage(&message);
    ArgFormatter::Parts line;
    line.collect(lineTemplate, arguments);
    return put(line.total(), [&](auto&& visit) { line.forEach(visit); });
}

// --- StreamOutput -------------------------------------------------------------------------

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

}  // namespace

void RecordPathAccess::streamEnd(StreamOutput& output) {
    std::lock_guard<std::mutex> const unlock(output.streamMutex, std::adopt_lock);
    bool built = false;
    OnExit const onExit([&] {
        if (!built) {
            resetRecord(output);
        }
    });
    std::string& line = lineFromWrites(output, true);
    built = true;
    writeLine(output.stream, line);
}

// What a thread keeps to build StreamOutputs' lines before it takes their locks: for the last
// few outputs, a copy of the settings the line depends on and the line format parsed; buffers.
// The copies are compared with the output's own under its lock before the line is written, so
// a line built from settings that have changed is built again.
struct LineCache {
    struct Settings {
        LoggerConfig::Output const* output = nullptr;
        std::string format;
        ArgFormatter::Template line;
        LineOps lineOps;  // of `line`
        std::string separator;
        bool writeArgName = true;
    };
    static constexpr std::size_t OUTPUTS = 4;
    Settings settings[OUTPUTS];
    std::size_t next = 0;
    bool busy = false;  // a line is being built or written (a record from inside waits its turn)
    ArgFormatter::Template message;
    LineOps messageOps;  // of `message`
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

void RecordPathAccess::streamWhole(LoggerConfig::Output& target, WholeRecord const& whole) {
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
            line = &wholeLine(record, settings->writeArgName, settings->separator, cache->joined,
                              cache->message, &cache->messageOps, settings->line,
                              &settings->lineOps, cache->lineText);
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
        line = &lineOfWhole(output, record);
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
                settings->lineOps.build<ArgFormatter::Parts>(settings->line);
            }
            settings->separator = output.nameValueSeparator;
            settings->writeArgName = output.writeArgName;
        }
    }
    built = true;
    writeLine(output.stream, *line);
}

// --- FoundationLogOutput ------------------------------------------------------------------

namespace {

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
template <class MakeLine, class Reset>
void emitLine(FoundationLogOutput& output, LogParameters const& params, MakeLine&& makeLine,
              Reset&& reset, Delivery* delivery, bool letGo) {
    // Whatever way the record ends (dropped, emitted or failed), the next one starts clean.
    bool built = false;
    OnExit const onExit([&] {
        if (!built) {
            reset();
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

void RecordPathAccess::diagnosticEnd(FoundationLogOutput& output, LogParameters const& params) {
    // Called by a derived class's end, which may go on using the output after this returns: the
    // record path keeps its lock until then.
    emitLine(
        output, params, [&]() -> std::string& { return lineFromWrites(output, true); },
        [&] { resetRecord(output); }, deliveryOf(output), false);
}

void RecordPathAccess::diagnosticWhole(LoggerConfig::Output& target, WholeRecord const& whole) {
    auto& output = static_cast<FoundationLogOutput&>(target);
    output.FoundationLogOutput::begin(whole.params);
    emitLine(
        output, whole.params, [&]() -> std::string& { return lineOfWhole(output, whole.record); },
        [&] { resetRecord(output); }, &whole.delivery, true);
}

}  // namespace alm::utils::detail
