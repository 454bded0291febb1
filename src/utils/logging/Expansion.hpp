// Template expansion shared by ArgFormatter and the text outputs, which expand the same parsed
// templates with arguments held elsewhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/ArgFormatter.hpp"

namespace alm::utils {

// A short list of texts on the stack; a template with more parts than it holds spills to the heap.
// The inline part is left uninitialized: only its first m_count entries are ever read.
struct ArgFormatter::Parts {
    Parts() noexcept {}  // NOLINT: the inline storage stays uninitialized on purpose
    Parts(Parts const&) = delete;
    Parts& operator=(Parts const&) = delete;

    void push_back(std::string_view text) {
        m_total += text.size();
        if (m_count < INLINE) {
            m_inline[m_count++] = {text.data(), text.size()};
            return;
        }
        if (m_count == INLINE) {
            m_spilled.reserve(2 * INLINE);
            for (Text const& kept : m_inline) {
                m_spilled.emplace_back(kept.data, kept.size);
            }
        }
        m_spilled.push_back(text);
        ++m_count;
    }

    // The length of all texts together.
    [[nodiscard]] std::size_t total() const noexcept { return m_total; }

    // Appends every text of `other`, in order.
    void append(Parts const& other) {
        other.forEach([this](std::string_view text) { push_back(text); });
    }

    // Appends the texts that the parsed template `format` expands to with `arguments`.
    template <class Arguments>
    void collect(Template const& format, Arguments const& arguments);

    // Calls visit(literal, hasKey, key, tag, doubled, numbered, position) for each piece of the
    // parsed template `format`, in order: its literal text, then its placeholder if it has one.
    template <class Visit>
    static void forEachPiece(Template const& format, Visit&& visit) {
        char const* const text = format.m_text.data();
        for (Template::Piece const& piece : format.m_pieces) {
            visit(std::string_view(text + piece.literalBegin, piece.literalLength), piece.hasKey,
                  std::string_view(text + piece.keyBegin, piece.keyLength), piece.keyTag,
                  piece.doubled, piece.numbered, piece.position);
        }
    }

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

  private:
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

namespace detail {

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

}  // namespace detail

// Arguments whose named() can stand for a whole expansion that was collected before (a record's
// message in its line): then `spliced` is set and its texts are written in place of a value.
template <class Arguments, class Parts>
concept SplicesParts = requires(Arguments const& arguments, std::string_view& value,
                                Parts const*& spliced) {
    arguments.named(std::string_view(), std::uint64_t{0}, value, spliced);
};

// What one placeholder writes: with doubled braces the key itself; then the positional argument
// of a numbered key, or else the named argument; nothing for what is absent.
template <class Arguments>
void ArgFormatter::pushKey(Parts& parts, std::string_view key, std::uint64_t tag, bool doubled,
                           bool numbered, std::uint64_t position, Arguments const& arguments) {
    if (doubled) {
        parts.push_back(key);
    }
    std::string_view value;
    bool found = false;
    if (numbered) {
        found = arguments.indexed(position, value);
    } else if constexpr (SplicesParts<Arguments, Parts>) {
        Parts const* spliced = nullptr;
        found = arguments.named(key, tag, value, spliced);
        if (spliced != nullptr) {
            parts.append(*spliced);
            return;
        }
    } else {
        found = arguments.named(key, tag, value);
    }
    if (found && !value.empty()) {
        parts.push_back(value);
    }
}

template <class Arguments>
void ArgFormatter::Parts::collect(Template const& format, Arguments const& arguments) {
    char const* const text = format.m_text.data();
    for (Template::Piece const& piece : format.m_pieces) {
        // The pieces were cut from this very text, so no bounds need checking.
        if (piece.literalLength != 0) {
            push_back(std::string_view(text + piece.literalBegin, piece.literalLength));
        }
        if (piece.hasKey) {
            pushKey(*this, std::string_view(text + piece.keyBegin, piece.keyLength), piece.keyTag,
                    piece.doubled, piece.numbered, piece.position, arguments);
        }
    }
}

template <class Arguments>
void ArgFormatter::expandWith(std::string& out, Template const& format,
                              Arguments const& arguments) {
    Parts parts;
    parts.collect(format, arguments);
    appendParts(out, parts);
}

}  // namespace alm::utils
