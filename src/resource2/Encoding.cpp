// Text form of identifiers: encode and decode.
//
// encode writes the compact JSON text itself, straight from the map into UTF-16. Going through
// the JSON library (a JSON object built from the map, dumped to UTF-8, converted to UTF-16) gives
// the same text but costs an allocation per member and two extra passes over the text; the escape
// rules are few and fixed, and the library still has the last word on bad input: a key that is not
// valid UTF-8 or a value with a lone surrogate is handed to the library, which raises its own type
// error 316.
//
// decode first tries to read the text as encode writes it (no whitespace, string members only);
// that reader takes a fraction of the JSON library's time, since it fills the map straight from
// the UTF-16 text. Any other text, valid or not, is left to the JSON library, so every error and
// every other form is the library's own: its parse error, or its type error 302 for a value that
// is not a string. The library parses through its SAX interface, which puts the properties into
// the result map as they are read, without building a JSON document first. The library reads
// the UTF-8 form of the text rather than the UTF-16 text itself: its UTF-16 reader turns U+FFFF
// into U+FFFD (the standard library's char16_t traits take U+FFFF for end of file) and joins a
// lone surrogate with whatever code unit follows it, a closing quote included, so valid texts
// would come back changed and broken ones could pass. In the UTF-8 form (utf16ToUtf8 keeps a lone
// surrogate as ill-formed bytes) every character arrives unchanged and a lone surrogate is the
// library's parse error; the positions in the library's messages count UTF-8 bytes either way.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "alm/platform/Unicode.hpp"
#include "alm/resource2/IResource.hpp"

namespace alm::resource2 {
namespace {

using json = nlohmann::json;

constexpr std::size_t INVALID = static_cast<std::size_t>(-1);

// Width in UTF-16 code units of each ASCII character once escaped.
constexpr std::array<std::uint8_t, 128> makeAsciiWidths() {
    std::array<std::uint8_t, 128> widths{};
    for (std::size_t c = 0; c < widths.size(); ++c) {
        widths[c] = c < 0x20 ? 6 : 1;  // \u00xx
    }
    for (char const c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) {
        widths[static_cast<std::size_t>(c)] = 2;
    }
    return widths;
}

constexpr std::array<std::uint8_t, 128> ASCII_WIDTH = makeAsciiWidths();

// Whether an ASCII character is written as it is.
bool isPlainAscii(unsigned c) {
    return ASCII_WIDTH[c] == 1;
}

// Writes the escape of an ASCII character that is not plain.
char16_t* writeEscape(char16_t* out, unsigned c) {
    *out++ = u'\\';
    switch (c) {
        case '"':
            *out++ = u'"';
            break;
        case '\\':
            *out++ = u'\\';
            break;
        case '\b':
            *out++ = u'b';
            break;
        case '\t':
            *out++ = u't';
            break;
        case '\n':
            *out++ = u'n';
            break;
        case '\f':
            *out++ = u'f';
            break;
        case '\r':
            *out++ = u'r';
            break;
        default: {
            constexpr char16_t hex[] = u"0123456789abcdef";
            *out++ = u'u';
            *out++ = u'0';
            *out++ = u'0';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        }
    }
    return out;
}

bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
bool isSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Length (2 to 4) of the well-formed UTF-8 sequence that starts at `p` with a non-ASCII byte, or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t sequenceLength(unsigned char const* p, unsigned char const* end) {
    unsigned const lead = *p;
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Escaped length in UTF-16 code units of a UTF-8 key, or INVALID when it is not valid UTF-8.
std::size_t escapedLength(std::string_view key) {
    auto const* p = reinterpret_cast<unsigned char const*>(key.data());
    auto const* const end = p + key.size();
    std::size_t length = 0;
    while (p < end) {
        if (*p < 0x80) {
            length += ASCII_WIDTH[*p++];
            continue;
        }
        std::size_t const bytes = sequenceLength(p, end);
        if (bytes == 0) {
            return INVALID;
        }
        length += bytes == 4 ? 2 : 1;
        p += bytes;
    }
    return length;
}

// Escaped length of a UTF-16 value, or INVALID when it holds a lone surrogate.
std::size_t escapedLength(std::u16string_view value) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char16_t const c = value[i];
        if (c < 0x80) {
            length += ASCII_WIDTH[c];
        } else if (!isSurrogate(c)) {
            length += 1;
        } else if (isHighSurrogate(c) && i + 1 < value.size() && isLowSurrogate(value[i + 1])) {
            length += 2;
            ++i;
        } else {
            return INVALID;
        }
    }
    return length;
}

// Writes a key that escapedLength accepted.
char16_t* writeEscaped(char16_t* out, std::string_view key) {
    auto const* p = reinterpret_cast<unsigned char const*>(key.data());
    auto const* const end = p + key.size();
    while (p < end) {
        unsigned const lead = *p;
        if (lead < 0x80) {
            while (p < end && *p < 0x80 && isPlainAscii(*p)) {
                *out++ = *p++;
            }
            if (p < end && *p < 0x80) {
                out = writeEscape(out, *p++);
            }
            continue;
        }
        std::uint32_t cp = 0;
        if (lead < 0xE0) {
            cp = ((lead & 0x1FU) << 6) | (p[1] & 0x3FU);
            p += 2;
        } else if (lead < 0xF0) {
            cp = ((lead & 0x0FU) << 12) | ((p[1] & 0x3FU) << 6) | (p[2] & 0x3FU);
            p += 3;
        } else {
            cp = ((lead & 0x07U) << 18) | ((p[1] & 0x3FU) << 12) | ((p[2] & 0x3FU) << 6) |
                 (p[3] & 0x3FU);
            p += 4;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Writes a value that escapedLength accepted; surrogate pairs are copied as they are.
char16_t* writeEscaped(char16_t* out, std::u16string_view value) {
    char16_t const* p = value.data();
    char16_t const* const end = p + value.size();
    while (p < end) {
        char16_t const* const run = p;
        while (p < end && (*p >= 0x80 || isPlainAscii(*p))) {
            ++p;
        }
        out = std::copy(run, p, out);
        if (p < end) {
            out = writeEscape(out, *p++);
        }
    }
    return out;
}

// The JSON library's own encoding. Used only for input that the direct writer found invalid, so
// that the caller gets the library's type error 316; should the library accept the input after
// all, its text is the result.
std::u16string encodeThroughJson(PropertyMap const& properties) {
    json value;
    for (auto const& [key, text] : properties) {
        value[key] = platform::utf16ToUtf8(text);
    }
    return platform::utf8ToUtf16(value.dump());
}

// The reader of the encoded form. It accepts a subset of JSON whose meaning is plain: "null", or
// an object without whitespace whose members are strings, with the escapes of JSON; raw control
// characters and lone surrogates, escaped or not, are not in it. It answers false for any other
// text, which then goes to the JSON library.

/// Adds a member; a repeated key keeps the later value. Encoded texts list their keys in
/// ascending order, so a new key usually goes at the end.
void putMember(PropertyMap& out, std::string&& key, std::u16string&& value) {
    if (out.empty() || std::prev(out.end())->first < key) {
        out.emplace_hint(out.end(), std::move(key), std::move(value));
    } else {
        out.insert_or_assign(std::move(key), std::move(value));
    }
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

/// The code unit of the four hexadecimal digits after "\u" at `p`, or -1.
long readHex4(char16_t const* p, char16_t const* end) {
    if (end - p < 4) {
        return -1;
    }
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        int const digit = hexValue(p[i]);
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

/// Reads the escape at `p` (a backslash) into `out`.
bool readEscape(char16_t const*& p, char16_t const* end, std::u16string& out) {
    if (end - p < 2) {
        return false;
    }
    char16_t const kind = p[1];
    p += 2;
    switch (kind) {
        case u'"':
        case u'\\':
        case u'/':
            out += kind;
            return true;
        case u'b':
            out += u'\b';
            return true;
        case u'f':
            out += u'\f';
            return true;
        case u'n':
            out += u'\n';
            return true;
        case u'r':
            out += u'\r';
            return true;
        case u't':
            out += u'\t';
            return true;
        case u'u':
            break;
        default:
            return false;
    }
    long const unit = readHex4(p, end);
    if (unit < 0) {
        return false;
    }
    p += 4;
    auto const first = static_cast<char16_t>(unit);
    if (!isSurrogate(first)) {
        out += first;
        return true;
    }
    // A high surrogate must be followed by an escaped low one.
    if (!isHighSurrogate(first) || end - p < 6 || p[0] != u'\\' || p[1] != u'u') {
        return false;
    }
    long const second = readHex4(p + 2, end);
    if (second < 0 || !isLowSurrogate(static_cast<char16_t>(second))) {
        return false;
    }
    p += 6;
    out += first;
    out += static_cast<char16_t>(second);
    return true;
}

/// Reads a string whose opening quote is before `p` into `out`, up to and past its closing quote.
bool readString(char16_t const*& p, char16_t const* end, std::u16string& out) {
    out.clear();
    for (;;) {
        char16_t const* const run = p;
        while (p != end && *p >= 0x20 && *p != u'"' && *p != u'\\' && !isSurrogate(*p)) {
            ++p;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) {
            return false;
        }
        char16_t const c = *p;
        if (c == u'"') {
            ++p;
            return true;
        }
        if (c == u'\\') {
            if (!readEscape(p, end, out)) {
                return false;
            }
        } else if (isHighSurrogate(c) && end - p >= 2 && isLowSurrogate(p[1])) {
            out.append(p, 2);
            p += 2;
        } else {
            return false;  // a raw control character or a lone surrogate
        }
    }
}

/// Fills `out` from a text in the encoded form; false (with `out` in any state) for other texts.
bool readEncodedForm(std::u16string_view text, PropertyMap& out) {
    if (text == u"null") {
        return true;
    }
    char16_t const* p = text.data();
    char16_t const* const end = p + text.size();
    if (p == end || *p++ != u'{') {
        return false;
    }
    if (p != end && *p == u'}') {
        return p + 1 == end;
    }
    std::u16string key;
    for (;;) {
        if (p == end || *p++ != u'"' || !readString(p, end, key)) {
            return false;
        }
        if (end - p < 2 || p[0] != u':' || p[1] != u'"') {
            return false;
        }
        p += 2;
        std::u16string value;
        if (!readString(p, end, value)) {
            return false;
        }
        // Without lone surrogates the key converts to valid UTF-8.
        putMember(out, platform::utf16ToUtf8(key), std::move(value));
        if (p == end) {
            return false;
        }
        char16_t const next = *p++;
        if (next == u'}') {
            return p == end;
        }
        if (next != u',') {
            return false;
        }
    }
}

// The JSON library takes a NUL byte between tokens for the end of its input and would ignore what
// follows it. A raw U+0000 is invalid there like U+0001, so it is handed over as U+0001 and the
// library raises its own parse error at that place. Inside a string the library already rejects
// a NUL as an unescaped control character, with its own message, so those are left alone. Up to
// the library's first error, a quote that no backslash escapes starts or ends a string, which is
// all this scan needs to know.
void hideNulsBetweenTokens(std::string& utf8) {
    bool inString = false;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        char const c = utf8[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '\0') {
            utf8[i] = '\x01';
        }
    }
}

// Builds the property map from the parser's events. The first value that is not a string is
// only noted, and reported once the whole text has been parsed, so that a syntax error anywhere
// in the text wins over it; a repeated key replaces what was noted for it, as it replaces the
// value of an earlier occurrence.
class PropertyReader {
  public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit PropertyReader(PropertyMap& out) : m_out(out) {}

    bool null() { return scalar(json::value_t::null); }
    bool boolean(bool /*value*/) { return scalar(json::value_t::boolean); }
    bool number_integer(number_integer_t /*value*/) {
        return scalar(json::value_t::number_integer);
    }
    bool number_unsigned(number_unsigned_t /*value*/) {
        return scalar(json::value_t::number_unsigned);
    }
    bool number_float(number_float_t /*value*/, string_t const& /*text*/) {
        return scalar(json::value_t::number_float);
    }
    bool binary(binary_t& /*value*/) { return scalar(json::value_t::binary); }

    bool string(string_t& value) {
        switch (m_depth) {
            case 0:
                m_out.insert_or_assign(std::string(), platform::utf8ToUtf16(value));
                break;
            case 1:
                put(platform::utf8ToUtf16(value));
                break;
            default:
                break;
        }
        return true;
    }

    bool start_object(std::size_t /*elements*/) { return startContainer(json::value_t::object); }
    bool start_array(std::size_t /*elements*/) { return startContainer(json::value_t::array); }
    bool end_object() { return endContainer(); }
    bool end_array() { return endContainer(); }

    bool key(string_t& name) {
        if (m_depth == 1) {
            // The parser is done with its token buffer once the key has been handed over.
            m_key = std::move(name);
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, std::string const& /*lastToken*/,
                     Exception const& error) {
        throw error;
    }

    /// Throws the type error of the first value that is not a string: in key order for an
    /// object, in element order for an array.
    void finish() const {
        if (m_topLevelType) {
            throwNotAString(*m_topLevelType);
        }
        if (!m_badMembers.empty()) {
            throwNotAString(m_badMembers.begin()->second);
        }
        if (m_badElement) {
            throwNotAString(*m_badElement);
        }
    }

  private:
    [[noreturn]] static void throwNotAString(json::value_t type) {
        // The library's own conversion raises its type error 302 naming the type.
        json const probe(type);
        static_cast<void>(probe.get<std::string>());
        throw json::type_error::create(
            302, std::string("type must be string, but is ") + probe.type_name(), &probe);
    }

    bool scalar(json::value_t type) {
        if (m_depth == 0) {
            // A lone null is the empty map; a lone number or boolean is no property.
            if (type != json::value_t::null) {
                m_topLevelType = type;
            }
        } else if (m_depth == 1) {
            noteNotAString(type);
        }
        return true;
    }

    bool startContainer(json::value_t type) {
        if (m_depth == 0) {
            m_inArray = type == json::value_t::array;
        } else if (m_depth == 1) {
            noteNotAString(type);
        }
        ++m_depth;
        return true;
    }

    bool endContainer() {
        --m_depth;
        return true;
    }

    std::string takeKey() {
        if (m_inArray) {
            return std::to_string(m_nextIndex++);
        }
        return std::move(m_key);
    }

    void put(std::u16string&& value) {
        std::string key = takeKey();
        if (!m_badMembers.empty()) {
            m_badMembers.erase(key);
        }
        putMember(m_out, std::move(key), std::move(value));
    }

    void noteNotAString(json::value_t type) {
        std::string key = takeKey();
        if (m_inArray) {
            if (!m_badElement) {
                m_badElement = type;
            }
            return;
        }
        m_out.erase(key);
        m_badMembers.insert_or_assign(std::move(key), type);
    }

    PropertyMap& m_out;
    std::size_t m_depth = 0;
    bool m_inArray = false;
    std::size_t m_nextIndex = 0;
    std::string m_key;
    std::optional<json::value_t> m_topLevelType;
    std::map<std::string, json::value_t> m_badMembers;
    std::optional<json::value_t> m_badElement;
};

}  // namespace

std::u16string encode(PropertyMap const& properties) {
    if (properties.empty()) {
        return u"null";
    }
    // First pass: check the input and measure the text; second pass: write it.
    std::size_t length = 2 + (properties.size() - 1);  // braces and commas
    for (auto const& [key, value] : properties) {
        std::size_t const keyLength = escapedLength(std::string_view(key));
        std::size_t const valueLength = escapedLength(std::u16string_view(value));
        if (keyLength == INVALID || valueLength == INVALID) {
            return encodeThroughJson(properties);
        }
        length += keyLength + valueLength + 5;  // four quotes and a colon
    }

    std::u16string text(length, u'\0');
    char16_t* out = text.data();
    *out++ = u'{';
    bool first = true;
    for (auto const& [key, value] : properties) {
        if (!first) {
            *out++ = u',';
        }
        first = false;
        *out++ = u'"';
        out = writeEscaped(out, std::string_view(key));
        *out++ = u'"';
        *out++ = u':';
        *out++ = u'"';
        out = writeEscaped(out, std::u16string_view(value));
        *out++ = u'"';
    }
    *out = u'}';
    return text;
}

PropertyMap decode(std::u16string const& text) {
    PropertyMap properties;
    if (readEncodedForm(text, properties)) {
        return properties;
    }
    properties.clear();
    PropertyReader reader(properties);
    std::string utf8 = platform::utf16ToUtf8(text);
    hideNulsBetweenTokens(utf8);
    json::sax_parse(utf8, &reader);
    reader.finish();
    return properties;
}

}  // namespace alm::resource2
