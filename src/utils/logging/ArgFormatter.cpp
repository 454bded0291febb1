/*
 * Stores indexed and named arguments and expands templates with them. A raw template is scanned on
 * each call, while a parsed one is scanned once in assign and then only has its pieces replayed.
 * Both routes read keys the same way and collect views of the texts before copying them to the
 * output in one go.
 */
#include "alm/utils/ArgFormatter.hpp"

#include "utils/logging/Expansion.hpp"

namespace alm::utils {

using detail::KeyReading;
using detail::readKey;
using detail::scanTemplate;

// --- arguments ------------------------------------------------------------------------------

void ArgFormatter::addIndexedArgument(std::string value) {
    indexedArguments.push_back(std::move(value));
}

void ArgFormatter::addNamedArgument(std::string name, std::string value) {
    namedArguments.insert_or_assign(std::move(name), std::move(value));
}

// Assigning into the existing entry lets a repeated name reuse the storage of its old value.
void ArgFormatter::setNamedArgument(std::string_view name, std::string_view value) {
    namedArguments[std::string(name)].assign(value);
}

void ArgFormatter::clear() noexcept {
    namedArguments.clear();
    indexedArguments.clear();
}

// The pointer refers into the map, so it is valid only until that argument is removed or the map
// cleared; null means no such name.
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
        // The writer stores its count and length back into texts only when destroyed, so this
        // block must close before appendTo reads them.
        detail::TextParts::Writer parts(texts);
        scanTemplate(format, [&](std::string_view literal, std::string_view key) {
            if (!literal.empty()) {
                parts.push_back(literal);
            }
            if (!key.empty()) {
                // For "{{x}}" the key is "{x}": it is written itself, followed by the value of an
                // argument named "{x}", if there is one.
                KeyReading const reading = readKey(key);
                detail::expandKey(parts, key, detail::nameTag(key), reading.doubled,
                                  reading.numbered, reading.position, arguments);
            }
        });
    }
    // The collected views must not point into out, whose buffer may move when it grows here.
    texts.appendTo(out);
}

void ArgFormatter::formatTo(std::string& out, Template const& format) const {
    detail::expand(out, format, detail::FormatterLookup(*this));
}

void ArgFormatter::Template::assign(std::string_view text) {
    m_text.assign(text);
    m_pieces.clear();
    // Scanning the stored copy, not the caller's text, makes the pointer differences below valid
    // offsets into m_text. "a{0}b" gives a piece with literal at 0 and key at 2, then a keyless
    // one with literal at 4.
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
