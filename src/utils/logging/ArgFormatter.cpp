#include "alm/utils/ArgFormatter.hpp"

#include "utils/logging/Expansion.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace alm::utils {

namespace {

bool isBlank(char c) noexcept {
    // The white space std::stoll skips in the "C" locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the start of `key` as std::stoll does in base 10: optional white space, an optional sign,
// at least one digit; whatever follows the digits is ignored. Nothing when there is no number or
// it lies outside the 64-bit signed range. Written by hand because std::stoll reports both cases
// by exception and needs a NUL-terminated copy of the key.
std::optional<std::int64_t> leadingNumber(std::string_view key) noexcept {
    std::size_t i = 0;
    while (i < key.size() && isBlank(key[i])) {
        ++i;
    }
    bool negative = false;
    if (i < key.size() && (key[i] == '+' || key[i] == '-')) {
        negative = key[i] == '-';
        ++i;
    }
    if (i == key.size() || key[i] < '0' || key[i] > '9') {
        return std::nullopt;
    }
    // Accumulate the magnitude; the negative range reaches one further than the positive one.
    std::uint64_t const limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t magnitude = 0;
    for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
        auto const digit = static_cast<std::uint64_t>(key[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

struct KeyReading {
    bool doubled = false;
    bool numbered = false;
    std::uint64_t position = 0;  // a negative number, taken as unsigned, lies past every argument
};

KeyReading readKey(std::string_view key) noexcept {
    KeyReading reading;
    reading.doubled = key.size() >= 2 && key.front() == '{' && key.back() == '}';
    if (std::optional<std::int64_t> const number = leadingNumber(key)) {
        reading.numbered = true;
        reading.position = static_cast<std::uint64_t>(*number);
    }
    return reading;
}

// Splits `format` into literal text and placeholders: calls emit(literal, key) for the text
// before each placeholder with its key, and emit(rest, "") for the text after the last one.
// "{}" and an unterminated placeholder stay literal text.
template <class Emit>
void scanTemplate(std::string_view format, Emit&& emit) {
    char const* const text = format.data();
    std::size_t const size = format.size();
    std::size_t copyFrom = 0;  // start of the literal text not yet handed out
    std::size_t next = 0;
    while (next < size) {
        // Outside a placeholder only "{" matters (a "}" there is literal text), so jump to it.
        void const* const brace = std::memchr(text + next, '{', size - next);
        if (brace == nullptr) {
            break;
        }
        auto const openAt = static_cast<std::size_t>(static_cast<char const*>(brace) - text);
        std::size_t depth = 1;
        std::size_t closeAt = openAt + 1;
        for (; closeAt < size; ++closeAt) {
            if (text[closeAt] == '{') {
                ++depth;
            } else if (text[closeAt] == '}' && --depth == 0) {
                break;
            }
        }
        if (closeAt == size) {
            break;  // unterminated: copied unchanged from its "{" on
        }
        std::string_view const key(text + openAt + 1, closeAt - openAt - 1);
        if (!key.empty()) {
            emit(format.substr(copyFrom, openAt - copyFrom), key);
            copyFrom = closeAt + 1;
        }
        next = closeAt + 1;
    }
    emit(format.substr(copyFrom), std::string_view());
}

}  // namespace

// --- arguments ------------------------------------------------------------------------------

void ArgFormatter::addIndexedArgument(std::string value) {
    indexedArguments.push_back(std::move(value));
}

void ArgFormatter::addNamedArgument(std::string name, std::string value) {
    namedArguments.insert_or_assign(std::move(name), std::move(value));
}

void ArgFormatter::setNamedArgument(std::string_view name, std::string_view value) {
    namedArguments[std::string(name)].assign(value);
}

void ArgFormatter::clear() noexcept {
    namedArguments.clear();
    indexedArguments.clear();
}

std::string const* ArgFormatter::findNamedArgument(std::string_view name) const {
    if (namedArguments.empty()) {
        return nullptr;
    }
    // The map's hash takes only std::string keys; short names stay in the string's own buffer.
    auto const found = namedArguments.find(std::string(name));
    return found != namedArguments.end() ? &found->second : nullptr;
}

// --- expansion ------------------------------------------------------------------------------

std::string ArgFormatter::formatString(std::string const& format) const {
    std::string result;
    formatTo(result, format);
    return result;
}

void ArgFormatter::formatTo(std::string& out, std::string_view format) const {
    // The template's pieces as they are scanned, each expanded as a parsed template's is.
    detail::TextParts texts;
    detail::FormatterLookup const arguments(*this);
    {
        detail::TextParts::Writer parts(texts);
        scanTemplate(format, [&](std::string_view literal, std::string_view key) {
            if (!literal.empty()) {
                parts.push_back(literal);
            }
            if (!key.empty()) {
                KeyReading const reading = readKey(key);
                detail::expandKey(parts, key, detail::nameTag(key), reading.doubled,
                                  reading.numbered, reading.position, arguments);
            }
        });
    }
    texts.appendTo(out);
}

void ArgFormatter::formatTo(std::string& out, Template const& format) const {
    detail::expand(out, format, detail::FormatterLookup(*this));
}

void ArgFormatter::Template::assign(std::string_view text) {
    m_text.assign(text);
    m_pieces.clear();
    std::string_view const own = m_text;
    scanTemplate(own, [&](std::string_view literal, std::string_view key) {
        Piece piece;
        piece.literalBegin = static_cast<std::size_t>(literal.data() - own.data());
        piece.literalLength = literal.size();
        if (!key.empty()) {
            KeyReading const reading = readKey(key);
            piece.hasKey = true;
            piece.keyBegin = static_cast<std::size_t>(key.data() - own.data());
            piece.keyLength = key.size();
            piece.keyTag = detail::nameTag(key);
            piece.doubled = reading.doubled;
            piece.numbered = reading.numbered;
            piece.position = reading.position;
        }
        m_pieces.push_back(piece);
    });
}

}  // namespace alm::utils
