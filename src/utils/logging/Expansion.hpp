// The one template expander: how a template is read, and the texts it expands to with a set of
// arguments. ArgFormatter expands with its own arguments; the text outputs expand a record's
// message and line with the record's arguments, held elsewhere. Arguments offer
//     bool indexed(std::uint64_t position, std::string_view& value) const;
//     bool named(std::string_view name, std::uint64_t tag, std::string_view& value) const;
// and may offer instead of named
//     bool named(std::string_view name, std::uint64_t tag, std::string_view& value,
//                TextParts const*& texts) const;
// which may stand for an expansion collected before (texts set): a record's message in its line,
// written in place without first being put together on its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/ArgFormatter.hpp"

namespace alm::utils::detail {

// --- reading templates ----------------------------------------------------------------------

inline bool isBlank(char c) noexcept {
    // The white space std::stoll skips in the "C" locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the start of `key` as std::stoll does in base 10: optional white space, an optional sign,
// at least one digit; whatever follows the digits is ignored. Nothing when there is no number or
// it lies outside the 64-bit signed range. Written by hand because std::stoll reports both cases
// by exception and needs a NUL-terminated copy of the key.
inline std::optional<std::int64_t> leadingNumber(std::string_view key) noexcept {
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

inline KeyReading readKey(std::string_view key) noexcept {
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

// A name's tag: its length (capped at 255) in the top byte and its first seven bytes below,
// little-endian. Names that differ in length or start differ in tag, so most comparisons of names
// are one integer test.
constexpr std::uint64_t nameTag(std::string_view name) noexcept {
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < name.size() && i < 7; ++i) {
        packed |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
    }
    std::uint64_t const length = name.size() < 255 ? name.size() : 255;
    return packed | (length << 56);
}

// Copies `from` to `to`. Texts in templates and log records are mostly short, and a copy of a
// few bytes done inline beats a call to memcpy.
inline void copyText(char* to, std::string_view from) noexcept {
    std::size_t const n = from.size();
    char const* const source = from.data();
    if (n >= 16) {
        std::memcpy(to, source, n);
    } else if (n >= 8) {
        std::memcpy(to, source, 8);
        std::memcpy(to + n - 8, source + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, source, 4);
        std::memcpy(to + n - 4, source + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = source[i];
        }
    }
}

// A short list of texts on the stack; an expansion with more texts than it holds spills to the
// heap. The inline part is left uninitialized: only its first m_count entries are ever read.
class TextParts {
  public:
    TextParts() noexcept {}  // NOLINT: the inline storage stays uninitialized on purpose
    TextParts(TextParts const&) = delete;
    TextParts& operator=(TextParts const&) = delete;

    void push_back(std::string_view text) {
        m_total += text.size();
        if (m_count < INLINE) [[likely]] {
            m_inline[m_count++] = {text.data(), text.size()};
            return;
        }
        spill(text);
    }

    // Adds texts like push_back, with the count and the length kept in locals until it is
    // done: stores of the texts then need not be followed by reloads of the count.
    class Writer {
      public:
        explicit Writer(TextParts& parts) noexcept
            : m_parts(parts), m_count(parts.m_count), m_total(parts.m_total) {}
        ~Writer() {
            m_parts.m_count = m_count;
            m_parts.m_total = m_total;
        }
        Writer(Writer const&) = delete;
        Writer& operator=(Writer const&) = delete;

        void push_back(std::string_view text) {
            m_total += text.size();
            if (m_count < INLINE) [[likely]] {
                m_parts.m_inline[m_count++] = {text.data(), text.size()};
                return;
            }
            m_parts.m_count = m_count;
            m_parts.spill(text);
            m_count = m_parts.m_count;
        }
        // Adds every text of `other`, in order.
        void append(TextParts const& other) {
            other.forEach([this](std::string_view text) { push_back(text); });
        }

      private:
        TextParts& m_parts;
        std::size_t m_count;
        std::size_t m_total;
    };

    template <class Visit>
    void forEach(Visit&& visit) const {
        if (m_count <= INLINE) {
            for (std::size_t i = 0; i < m_count; ++i) {
                visit(std::string_view(m_inline[i].data, m_inline[i].size));
            }
        } else {
            for (std::string_view const text : m_spilled) {
                visit(text);
            }
        }
    }

    // Appends every text to `out`, or with `replace` puts them in place of its text: one resize
    // for them all (which fills only what `out` grows by), then plain copies.
    void appendTo(std::string& out, bool replace = false) const {
        std::size_t at = replace ? 0 : out.size();
        out.resize(at + m_total);
        char* const target = out.data();
        forEach([&](std::string_view text) {
            copyText(target + at, text);
            at += text.size();
        });
    }

  private:
    // Out of line, so that the usual push_back is inlined.
    [[gnu::noinline]] void spill(std::string_view text) {
        if (m_count == INLINE) {
            m_spilled.reserve(2 * INLINE);
            for (Text const& kept : m_inline) {
                m_spilled.emplace_back(kept.data, kept.size);
            }
        }
        m_spilled.push_back(text);
        ++m_count;
    }

    struct Text {
        char const* data;
        std::size_t size;
    };
    static constexpr std::size_t INLINE = 32;
    Text m_inline[INLINE];
    std::size_t m_count = 0;
    std::size_t m_total = 0;
    std::vector<std::string_view> m_spilled;
};

// Reads a parsed template's pieces (the friend of ArgFormatter::Template).
struct TemplateAccess {
    // Calls visit(literal, hasKey, key, tag, doubled, numbered, position) for each piece of
    // `format`, in order: its literal text, then its placeholder if it has one.
    template <class Visit>
    static void forEachPiece(ArgFormatter::Template const& format, Visit&& visit) {
        char const* const text = format.m_text.data();
        for (ArgFormatter::Template::Piece const& piece : format.m_pieces) {
            visit(std::string_view(text + piece.literalBegin, piece.literalLength), piece.hasKey,
                  std::string_view(text + piece.keyBegin, piece.keyLength), piece.keyTag,
                  piece.doubled, piece.numbered, piece.position);
        }
    }
};

// What one placeholder writes: with doubled braces the key itself; then the positional argument
// of a numbered key, or else the named argument; nothing for what is absent. `Parts` takes texts
// with push_back(std::string_view) and append(TextParts const&): a TextParts::Writer, or a fixed
// buffer where nothing may allocate.
template <class Parts, class Arguments>
void expandKey(Parts& parts, std::string_view key, std::uint64_t tag, bool doubled, bool numbered,
               std::uint64_t position, Arguments const& arguments) {
    if (doubled) {
        parts.push_back(key);
    }
    std::string_view value;
    bool found = false;
    if (numbered) {
        found = arguments.indexed(position, value);
    } else if constexpr (requires(TextParts const*& texts) {
                             arguments.named(key, tag, value, texts);
                         }) {
        TextParts const* texts = nullptr;
        found = arguments.named(key, tag, value, texts);
        if (texts != nullptr) {
            parts.append(*texts);
            return;
        }
    } else {
        found = arguments.named(key, tag, value);
    }
    if (found && !value.empty()) {
        parts.push_back(value);
    }
}

// Appends to `parts` the texts of the parsed template `format` expanded with `arguments`.
template <class Arguments>
void collect(TextParts& texts, ArgFormatter::Template const& format, Arguments const& arguments) {
    TextParts::Writer parts(texts);
    TemplateAccess::forEachPiece(
        format, [&](std::string_view literal, bool hasKey, std::string_view key, std::uint64_t tag,
                    bool doubled, bool numbered, std::uint64_t position) {
            if (!literal.empty()) {
                parts.push_back(literal);
            }
            if (hasKey) {
                expandKey(parts, key, tag, doubled, numbered, position, arguments);
            }
        });
}

// Appends the expansion of the parsed template `format` with `arguments` to `out`, or with
// `replace` puts it in place of the text of `out`.
template <class Arguments>
void expand(std::string& out, ArgFormatter::Template const& format, Arguments const& arguments,
            bool replace = false) {
    TextParts parts;
    collect(parts, format, arguments);
    parts.appendTo(out, replace);
}

// A formatter's own arguments, as the expander takes them.
class FormatterLookup {
  public:
    explicit FormatterLookup(ArgFormatter const& formatter) : m_formatter(formatter) {}
    bool indexed(std::uint64_t position, std::string_view& value) const noexcept {
        if (position >= m_formatter.indexedArguments.size()) {
            return false;
        }
        value = m_formatter.indexedArguments[position];
        return true;
    }
    bool named(std::string_view name, std::uint64_t /*tag*/, std::string_view& value) const {
        std::string const* const found = m_formatter.findNamedArgument(name);
        if (found == nullptr) {
            return false;
        }
        value = *found;
        return true;
    }

  private:
    ArgFormatter const& m_formatter;
};

}  // namespace alm::utils::detail
