// UTF-8 <-> UTF-16 conversion used wherever user-visible text (UTF-16) meets JSON, log text or
// file names (UTF-8).
//
// Both functions are pure and thread-safe. Valid input converts losslessly, so
//     utf8ToUtf16(utf16ToUtf8(text)) == text
// for every valid UTF-16 text, and the reverse for every valid UTF-8 text.
//
// Invalid input never throws:
// - utf16ToUtf8: a lone surrogate (a high surrogate not followed by a low one, or a low surrogate
//   on its own) is written as the three-byte form of its code unit (0xED 0xA0..0xBF 0x80..0xBF,
//   "WTF-8"). That byte sequence is not valid UTF-8, so a strict consumer such as the JSON
//   library's serializer rejects it instead of silently storing a replacement character.
// - utf8ToUtf16: every maximal ill-formed subsequence (a stray continuation byte, a truncated
//   sequence, an overlong form, an encoded surrogate, a value above U+10FFFF) becomes one U+FFFD
//   REPLACEMENT CHARACTER, following the Unicode recommendation for replacement.
#pragma once

#include <string>
#include <string_view>

#include "alm/platform/Export.hpp"

namespace platform {

/// Converts UTF-8 text to UTF-16; ill-formed sequences become U+FFFD (see above).
ALM_PLATFORM_API std::u16string utf8ToUtf16(std::string_view text);

/// Converts UTF-16 text to UTF-8; lone surrogates are kept as ill-formed three-byte forms.
ALM_PLATFORM_API std::string utf16ToUtf8(std::u16string_view text);

/// Converts UTF-16 text to UTF-8 that is always valid: each lone surrogate becomes U+FFFD. For
/// text that must go into JSON or another strict UTF-8 format whatever its source.
ALM_PLATFORM_API std::string utf16ToValidUtf8(std::u16string_view text);

}  // namespace platform
