// How a record becomes a line of text on a FormattedStringOutput, in one place for both ways a
// record arrives: the rules by which each write records a field or argument, and the line built
// from what was recorded. The one-write-at-a-time path records into the output's formatter; the
// whole-record path applies the very same rules to views of the record's texts and expands the
// same parsed templates, so that both give the same line.
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstring>

#include "alm/utils/TextOutputs.hpp"
#include "utils/logging/Expansion.hpp"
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

// At namespace scope, made as the library loads: a function-local static would be guarded, and
// nameOf is also called from a signal handler (lineWithoutAllocating). A record written by a
// static initializer that runs earlier finds the table empty and works the names out from their
// texts, with the same result.
KnownName const KNOWN_NAMES[] = {
    {LoggerConfig::TIME_ARG_NAME, LoggerConfig::TIME_ARG_NAME,
     nameTag(LoggerConfig::TIME_ARG_NAME)},
    {LoggerConfig::LEVEL_ARG_NAME, LoggerConfig::LEVEL_ARG_NAME,
     nameTag(LoggerConfig::LEVEL_ARG_NAME)},
    {LoggerConfig::LINE_ARG_NAME, LoggerConfig::LINE_ARG_NAME,
     nameTag(LoggerConfig::LINE_ARG_NAME)},
    {LoggerConfig::FUNCTION_ARG_NAME, LoggerConfig::FUNCTION_ARG_NAME,
     nameTag(LoggerConfig::FUNCTION_ARG_NAME)},
    {LoggerConfig::DOMAIN_ARG_NAME, LoggerConfig::DOMAIN_ARG_NAME,
     nameTag(LoggerConfig::DOMAIN_ARG_NAME)},
    {LoggerConfig::MESSAGE_FMT_ARG_NAME, LoggerConfig::MESSAGE_FMT_ARG_NAME,
     nameTag(LoggerConfig::MESSAGE_FMT_ARG_NAME)},
    {LoggerConfig::MESSAGE_ARG_NAME, LoggerConfig::MESSAGE_ARG_NAME,
     nameTag(LoggerConfig::MESSAGE_ARG_NAME)},
};

ArgumentName nameOf(char const* argName) noexcept {
    if (argName == nullptr) {
        return {};
    }
    for (KnownName const& entry : KNOWN_NAMES) {
        if (argName == entry.pointer) {
            return {entry.name, entry.tag};
        }
    }
    std::string_view const name = argName;
    return {name, nameTag(name)};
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

// The slot of a header field's name, or -1 for any other name. The tag's top byte is the name's
// length, which picks one or two candidates (a jump through a table); the tag holds the first
// seven bytes, so only "Function" and "FmtMessage" compare their rest.
inline int headerSlot(std::string_view name, std::uint64_t tag) noexcept {
    switch (tag >> 56) {
        case 4:
            return tag == nameTag("Time") ? TIME : tag == nameTag("Line") ? LINE : -1;
        case 5:
            return tag == nameTag("Level") ? LEVEL : -1;
        case 6:
            return tag == nameTag("Domain") ? DOMAIN : -1;
        case 7:
            return tag == nameTag("Message") ? MESSAGE : -1;
        case 8:
            return tag == nameTag("Function") && name[7] == 'n' ? FUNCTION : -1;
        case 10:
            return tag == nameTag("FmtMessage") && name.substr(7) == std::string_view("age", 3)
                       ? TEMPLATE
                       : -1;
        default:
            return -1;
    }
}

// The arguments of a whole record, as views of its texts: the header fields in fixed slots,
// other named ones in the order first written, a later write of a name replacing its value.
// Both a Sink for applyWrite and the arguments the expander takes.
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
               TextParts const*& texts) const noexcept {
        if (int const slot = headerSlot(name, tag); slot >= 0) {
            if (slot == MESSAGE) {
                texts = m_message;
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

    // From now on "Message" is the texts of `message`.
    void setMessage(TextParts const* message) noexcept { m_message = message; }
    // From now on "Message" is `message`, one text.
    void setMessageText(std::string_view message) noexcept { m_header[MESSAGE] = message; }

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
    TextParts const* m_message = nullptr;
};

// The output's formatter and message template as applyWrite's Sink, and the formatter's
// arguments as the expander takes them.
class FormatterArguments : public FormatterLookup {
  public:
    explicit FormatterArguments(FormattedStringOutput& output)
        : FormatterLookup(output.formatter), m_output(output) {}

    // Sink
    void setTemplate(std::string&& value) { m_output.messageTemplate = std::move(value); }
    void addIndexed(std::string&& value) {
        m_output.formatter.addIndexedArgument(std::move(value));
    }
    void putNamed(std::string_view name, std::uint64_t /*tag*/, std::string&& value) {
        m_output.formatter.namedArguments[std::string(name)] = std::move(value);
    }
    static std::string joined(std::string_view name, std::string_view separator,
                              std::string const& value) {
        std::string text;
        text.reserve(name.size() + separator.size() + value.size());
        text.append(name).append(separator).append(value);
        return text;
    }
    static std::string copy(std::string const& value) { return value; }

    // Sets "Message" to `message`, handing its previous storage back in `message`.
    void setMessage(std::string& message) {
        m_output.formatter.namedArguments[LoggerConfig::MESSAGE_ARG_NAME].swap(message);
    }

  private:
    FormattedStringOutput& m_output;
};

}  // namespace

void recordWrite(FormattedStringOutput& output, std::string&& value, bool indexed,
                 char const* argName) {
    FormatterArguments sink(output);
    applyWrite(sink, std::move(value), indexed, argName, output.writeArgName,
               output.nameValueSeparator, nameOf(argName));
}

// --- the line -----------------------------------------------------------------------------

// The record's message is its template expanded with every argument (the header fields
// included); the argument "Message" becomes that message; the line is the line format expanded
// with the same arguments.
std::string& RecordPathAccess::lineFromWrites(FormattedStringOutput& output, bool reset) {
    FormatterArguments arguments(output);
    std::string const& format = output.getLogFormat();
    if (format != output.m_lineTemplate.text()) {  // also catches a logFormat changed directly
        output.m_lineTemplate.assign(format);
    }
    // Records of one statement repeat their template, so the last one is kept parsed.
    if (output.messageTemplate != output.m_messageTemplate.text()) {
        output.m_messageTemplate.assign(output.messageTemplate);
    }
    output.m_messageText.clear();
    expand(output.m_messageText, output.m_messageTemplate, arguments);
    arguments.setMessage(output.m_messageText);
    std::string& line = output.m_lineText;
    line.clear();
    expand(line, output.m_lineTemplate, arguments);
    if (reset) {
        resetRecord(output);
    }
    return line;
}

void resetRecord(FormattedStringOutput& output) noexcept {
    output.messageTemplate.clear();
    output.formatter.clear();
    try {
        output.formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Out of memory: "Message" stays absent, which expands to the same empty text.
    }
}

// Whether the output holds nothing of a record: no template, no positional arguments, and no
// named one but "Message", empty (or none at all, before its first record).
ALM_RECORD_PATH bool isBetweenRecords(FormattedStringOutput const& output) noexcept {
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

std::string& RecordPathAccess::lineOfWhole(FormattedStringOutput& output, RecordView const& record,
                                           LinePlans* plans) {
    if (!isBetweenRecords(output)) {
        // Something was written outside any record: it takes part in this one, as through writes.
        FormatterArguments sink(output);
        forEachWrite(record, [&](std::string_view value, bool indexed, char const* name) {
            applyWrite(sink, std::string(value), indexed, name, output.writeArgName,
                       output.nameValueSeparator, nameOf(name));
        });
        return lineFromWrites(output, true);
    }

    std::string const& format = output.getLogFormat();
    if (format != output.m_lineTemplate.text()) {
        output.m_lineTemplate.assign(format);
    }
    std::string& line = plans != nullptr
                            ? plans->line(record, output.writeArgName, output.nameValueSeparator,
                                          output.m_argumentText, output.m_messageTemplate,
                                          output.m_lineTemplate, output.m_lineText)
                            : wholeLine(record, output.writeArgName, output.nameValueSeparator,
                                        output.m_argumentText, output.m_messageTemplate,
                                        output.m_lineTemplate, output.m_lineText);
    if (output.formatter.namedArguments.empty()) {
        // Left as the writes would leave it: "Message", empty, and nothing else.
        output.formatter.setNamedArgument(LoggerConfig::MESSAGE_ARG_NAME, {});
    }
    return line;
}

ALM_RECORD_PATH bool buildsWithoutAllocating(RecordView const& record, bool writeArgName) noexcept {
    if (record.count > MAX_ARGUMENTS_WITHOUT_ALLOCATING) {
        return false;
    }
    for (std::size_t i = 0; i < record.count; ++i) {
        RecordArgument const& argument = record.arguments[i];
        if (argument.name != nullptr && argument.indexed && writeArgName) {
            return false;  // its "name:value" text would be made in a string
        }
    }
    return true;
}

// A buffer of a fixed size that expansions write into; what does not fit marks it full.
class FixedText {
  public:
    FixedText(char* data, std::size_t capacity) noexcept : m_data(data), m_capacity(capacity) {}
    void push_back(std::string_view text) noexcept {
        if (text.size() > m_capacity - m_size) {
            m_full = true;
            return;
        }
        std::memcpy(m_data + m_size, text.data(), text.size());
        m_size += text.size();
    }
    void append(TextParts const& texts) noexcept {
        texts.forEach([this](std::string_view text) { push_back(text); });
    }
    [[nodiscard]] bool full() const noexcept { return m_full; }
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }

  private:
    char* m_data;
    std::size_t m_capacity;
    std::size_t m_size = 0;
    bool m_full = false;
};

bool lineWithoutAllocating(RecordView const& record, bool writeArgName, std::string_view separator,
                           ArgFormatter::Template const& lineTemplate, char* out,
                           std::size_t capacity, std::size_t& length) noexcept {
    if (!buildsWithoutAllocating(record, writeArgName)) {
        return false;
    }
    // wholeLine's steps, with the message template read as it is scanned instead of parsed
    // into a cache, and both expansions written into `out`: the message into its second half,
    // then the line into its first. No "name:value" text is made (checked above), so the
    // joined texts stay empty and the argument lists within their inline room.
    std::string joined;
    std::string_view messageTemplate = record.messageTemplate;
    RecordArguments arguments(record, joined, messageTemplate);
    for (std::size_t i = 0; i < record.count; ++i) {
        RecordArgument const& argument = record.arguments[i];
        applyWrite(arguments, argument.value, argument.indexed, argument.name, writeArgName,
                   separator, nameOf(argument.name));
    }
    std::size_t const half = capacity / 2;
    FixedText message(out + half, capacity - half);
    scanTemplate(messageTemplate, [&](std::string_view literal, std::string_view key) {
        if (!literal.empty()) {
            message.push_back(literal);
        }
        if (!key.empty()) {
            KeyReading const reading = readKey(key);
            expandKey(message, key, nameTag(key), reading.doubled, reading.numbered,
                      reading.position, arguments);
        }
    });
    if (message.full()) {
        return false;
    }
    arguments.setMessageText(std::string_view(out + half, message.size()));
    FixedText line(out, half);
    TemplateAccess::forEachPiece(
        lineTemplate, [&](std::string_view literal, bool hasKey, std::string_view key,
                          std::uint64_t tag, bool doubled, bool numbered, std::uint64_t position) {
            if (!literal.empty()) {
                line.push_back(literal);
            }
            if (hasKey) {
                expandKey(line, key, tag, doubled, numbered, position, arguments);
            }
        });
    length = line.size();
    return !line.full();
}

namespace {

// wholeLine's steps up to the texts of the line, handed to visit(TextParts const& line).
template <class Visit>
void withLineTexts(RecordView const& record, bool writeArgName, std::string_view separator,
                   std::string& joined, ArgFormatter::Template& messageCache,
                   ArgFormatter::Template const& lineTemplate, Visit&& visit) {
    // The writes of the header fields into an output between records, whose only argument is
    // "Message", empty; then those of the statement's arguments.
    std::string_view messageTemplate = record.messageTemplate;
    RecordArguments arguments(record, joined, messageTemplate);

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
    // The message, then the line with the message's texts for "Message": what lineFromWrites
    // expands, without the message being put together on its own first. Records of one
    // statement repeat their template, so the last one is kept parsed.
    if (messageTemplate != messageCache.text()) {
        messageCache.assign(messageTemplate);
    }
    TextParts message;
    collect(message, messageCache, arguments);
    arguments.setMessage(&message);
    TextParts line;
    collect(line, lineTemplate, arguments);
    visit(static_cast<TextParts const&>(line));
}

bool isKnownName(char const* name) noexcept {
    for (KnownName const& entry : KNOWN_NAMES) {
        if (name == entry.pointer) {
            return true;
        }
    }
    return false;
}

bool lies(std::string_view text, std::string_view within) noexcept {
    return text.data() >= within.data() &&
           text.data() + text.size() <= within.data() + within.size();
}

}  // namespace

std::string& wholeLine(RecordView const& record, bool writeArgName, std::string_view separator,
                       std::string& joined, ArgFormatter::Template& messageCache,
                       ArgFormatter::Template const& lineTemplate, std::string& lineText) {
    withLineTexts(record, writeArgName, separator, joined, messageCache, lineTemplate,
                  [&](TextParts const& line) { line.appendTo(lineText, true); });
    return lineText;
}

// --- plans of lines -----------------------------------------------------------------------

bool LinePlans::isShapeOf(Plan const& plan, RecordView const& record) noexcept {
    if (plan.arguments.size() != record.count || plan.messageTemplate != record.messageTemplate) {
        return false;
    }
    for (std::size_t i = 0; i < record.count; ++i) {
        RecordArgument const& argument = record.arguments[i];
        Argument const& kept = plan.arguments[i];
        if ((argument.name != nullptr) != kept.named || argument.indexed != kept.indexed) {
            return false;
        }
        if (argument.name == nullptr) {
            continue;
        }
        if (kept.pointer != nullptr ? argument.name != kept.pointer
                                    : isKnownName(argument.name) || kept.name != argument.name) {
            return false;
        }
    }
    return true;
}

void LinePlans::make(Plan& plan, RecordView const& record, bool writeArgName,
                     std::string_view separator, std::string& joined,
                     ArgFormatter::Template& messageCache,
                     ArgFormatter::Template const& lineTemplate) {
    plan.messageTemplate.assign(record.messageTemplate);
    plan.arguments.resize(record.count);
    plan.byWholeLine = false;
    plan.pieces.clear();
    plan.literals.clear();
    plan.literalText.clear();
    plan.literalEnds.clear();
    bool describable = record.count <= MAX_PLANNED_ARGUMENTS;
    for (std::size_t i = 0; i < record.count; ++i) {
        RecordArgument const& argument = record.arguments[i];
        Argument& kept = plan.arguments[i];
        kept.pointer = nullptr;
        kept.name.clear();
        kept.named = argument.name != nullptr;
        kept.indexed = argument.indexed;
        if (argument.name != nullptr) {
            if (isKnownName(argument.name)) {
                kept.pointer = argument.name;
            } else {
                kept.name = argument.name;
            }
            // A "name:value" text is made, not copied; the template's own argument replaces the
            // template with its value.
            if ((argument.indexed && writeArgName) ||
                argument.name == LoggerConfig::MESSAGE_FMT_ARG_NAME) {
                describable = false;
            }
        }
    }
    if (!describable) {
        plan.byWholeLine = true;
        return;
    }

    // A record of the same shape whose texts are one-byte markers, each at its field's offset,
    // expanded as any record is; each text of its line is then a marker or a template's literal.
    std::size_t const fields = FIELDS + record.count;
    char markers[FIELDS + MAX_PLANNED_ARGUMENTS];
    RecordArgument arguments[MAX_PLANNED_ARGUMENTS];
    std::copy(record.arguments, record.arguments + record.count, arguments);
    auto const marker = [&](std::size_t field) { return std::string_view(markers + field, 1); };
    RecordView probe = record;
    probe.time = marker(0);
    probe.level = marker(1);
    probe.line = marker(2);
    probe.function = marker(3);
    probe.domain = marker(4);
    for (std::size_t i = 0; i < record.count; ++i) {
        arguments[i].value = marker(FIELDS + i);
    }
    probe.arguments = arguments;
    withLineTexts(
        probe, writeArgName, separator, joined, messageCache, lineTemplate,
        [&](TextParts const& line) {
            std::string_view const lineLiterals = lineTemplate.text();
            std::string_view const messageLiterals = messageCache.text();
            bool lastWasLiteral = false;
            line.forEach([&](std::string_view text) {
                if (text.size() == 1 && lies(text, std::string_view(markers, fields))) {
                    plan.pieces.push_back(static_cast<std::uint32_t>(text.data() - markers));
                    lastWasLiteral = false;
                } else if (lies(text, lineLiterals) || lies(text, messageLiterals)) {
                    if (!lastWasLiteral) {
                        plan.pieces.push_back(
                            static_cast<std::uint32_t>(fields + plan.literalEnds.size()));
                        plan.literalEnds.push_back(0);
                    }
                    plan.literalText.append(text);
                    plan.literalEnds.back() = plan.literalText.size();
                    lastWasLiteral = true;
                } else {
                    describable = false;  // a text from elsewhere: not a plan's shape
                }
            });
        });
    if (!describable || plan.literalEnds.size() > MAX_PLANNED_LITERALS) {
        plan.byWholeLine = true;
        return;
    }
    std::size_t start = 0;
    for (std::size_t const end : plan.literalEnds) {  // views only now that the text is whole
        plan.literals.emplace_back(plan.literalText.data() + start, end - start);
        start = end;
    }
}

std::string& LinePlans::line(RecordView const& record, bool writeArgName,
                             std::string_view separator, std::string& joined,
                             ArgFormatter::Template& messageCache,
                             ArgFormatter::Template const& lineTemplate, std::string& lineText) {
    if (m_used != 0 && (lineTemplate.text() != m_lineTemplate || separator != m_separator ||
                        writeArgName != m_writeArgName)) {
        m_used = 0;  // the plans stand for other settings; their storage is kept
    }
    if (m_used == 0) {
        m_lineTemplate = lineTemplate.text();
        m_separator = separator;
        m_writeArgName = writeArgName;
    }
    std::size_t found = 0;
    while (found < m_used && !isShapeOf(*m_plans[found], record)) {
        ++found;
    }
    if (found == m_used) {
        // A new shape: in a plan not in use, else in the one used longest ago; its storage is
        // reused, so that a round of shapes allocates nothing once their plans have been made.
        if (m_used < PLANS) {
            if (m_used == m_plans.size()) {
                m_plans.push_back(std::make_unique<Plan>());
            }
            ++m_used;
        }
        found = m_used - 1;
        std::rotate(m_plans.begin(), m_plans.begin() + static_cast<std::ptrdiff_t>(found),
                    m_plans.begin() + static_cast<std::ptrdiff_t>(found) + 1);
        try {
            make(*m_plans.front(), record, writeArgName, separator, joined, messageCache,
                 lineTemplate);
        } catch (...) {
            // Half made: out of use, last.
            std::rotate(m_plans.begin(), m_plans.begin() + 1,
                        m_plans.begin() + static_cast<std::ptrdiff_t>(m_used));
            --m_used;
            throw;
        }
    } else if (found != 0) {
        std::rotate(m_plans.begin(), m_plans.begin() + static_cast<std::ptrdiff_t>(found),
                    m_plans.begin() + static_cast<std::ptrdiff_t>(found) + 1);
    }
    Plan const& plan = *m_plans.front();
    if (plan.byWholeLine) {
        return wholeLine(record, writeArgName, separator, joined, messageCache, lineTemplate,
                         lineText);
    }
    // The table the pieces index: the record's texts, then the plan's literals. Left
    // uninitialized (an array of string_view would be cleared first): only what is set is read.
    struct Text {
        char const* data;
        std::size_t size;
    };
    auto const text = [](std::string_view view) { return Text{view.data(), view.size()}; };
    Text texts[FIELDS + MAX_PLANNED_ARGUMENTS + MAX_PLANNED_LITERALS];
    texts[0] = text(record.time);
    texts[1] = text(record.level);
    texts[2] = text(record.line);
    texts[3] = text(record.function);
    texts[4] = text(record.domain);
    for (std::size_t i = 0; i < record.count; ++i) {
        texts[FIELDS + i] = text(record.arguments[i].value);
    }
    std::size_t const fields = FIELDS + record.count;
    for (std::size_t i = 0; i < plan.literals.size(); ++i) {
        texts[fields + i] = text(plan.literals[i]);
    }
    std::size_t total = 0;
    for (std::uint32_t const piece : plan.pieces) {
        total += texts[piece].size;
    }
    lineText.resize(total);
    char* at = lineText.data();
    for (std::uint32_t const piece : plan.pieces) {
        copyText(at, std::string_view(texts[piece].data, texts[piece].size));
        at += texts[piece].size;
    }
    return lineText;
}

}  // namespace alm::utils::detail
