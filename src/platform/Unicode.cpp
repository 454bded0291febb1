// Hand-written conversions: the standard library's codecvt facets are deprecated and throw (or
// stop) on ill-formed input, and Boost.Locale's utf_to_utf drops ill-formed sequences silently.
// The behaviour documented in the header (U+FFFD per maximal ill-formed subpart; lone surrogates
// kept as ill-formed bytes) needs its own loop, which also gets an ASCII fast path.
#include "alm/platform/Unicode.hpp"

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;
constexpr std::uint64_t ASCII_MASK_8 = 0x8080808080808080ULL;
constexpr std::uint64_t ASCII_MASK_16 = 0xFF80FF80FF80FF80ULL;

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
    // A UTF-8 text never has fewer bytes than its UTF-16 form has code units.
    std::u16string out(text.size(), u'\0');
    char16_t* o = out.data();
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    auto const* const end = p + text.size();

    while (p < end) {
        while (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, sizeof chunk);
            if (chunk & ASCII_MASK_8) {
                break;
            }
            for (int i = 0; i < 8; ++i) {
                o[i] = p[i];
            }
            p += 8;
            o += 8;
        }
        if (p == end) {
            break;
        }

        unsigned const lead = *p;
        if (lead < 0x80) {
            *o++ = static_cast<char16_t>(lead);
            ++p;
            continue;
        }

        // Well-formed sequences: the lead byte fixes the length and the range of the second byte.
        int trailing = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        std::uint32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trailing = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trailing = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (lead == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trailing = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) {
                low = 0x90;  // no overlong forms
            } else if (lead == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            *o++ = REPLACEMENT;
            ++p;
            continue;
        }
        ++p;

        bool complete = true;
        for (int i = 0; i < trailing; ++i) {
            if (p == end || *p < low || *p > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
            low = 0x80;
            high = 0xBF;
        }
        if (!complete) {
            // The lead byte and the trailing bytes that fitted form one maximal subpart.
            *o++ = REPLACEMENT;
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(cp);
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

namespace {

// The UTF-16 to UTF-8 loop; `Repair` decides what a lone surrogate becomes.
template <bool Repair>
std::string fromUtf16(std::u16string_view text) {
    // At most three bytes per UTF-16 code unit (a surrogate pair is two units and four bytes).
    std::string out(text.size() * 3, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    char16_t const* p = text.data();
    char16_t const* const end = p + text.size();

    while (p < end) {
        while (end - p >= 4) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, sizeof chunk);
            if (chunk & ASCII_MASK_16) {
                break;
            }
            for (int i = 0; i < 4; ++i) {
                o[i] = static_cast<unsigned char>(p[i]);
            }
            p += 4;
            o += 4;
        }
        if (p == end) {
            break;
        }

        std::uint32_t const unit = *p++;
        if (unit < 0x80) {
            *o++ = static_cast<unsigned char>(unit);
        } else if (unit < 0x800) {
            *o++ = static_cast<unsigned char>(0xC0 | (unit >> 6));
            *o++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            std::uint32_t const cp = 0x10000 + ((unit - 0xD800) << 10) + (*p++ - 0xDC00U);
            *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
            *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else if (Repair && unit >= 0xD800 && unit <= 0xDFFF) {
            *o++ = 0xEF;  // U+FFFD
            *o++ = 0xBF;
            *o++ = 0xBD;
        } else {
            // Also the path of a lone surrogate, which thereby stays recognisably ill-formed.
            *o++ = static_cast<unsigned char>(0xE0 | (unit >> 12));
            *o++ = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) {
    return fromUtf16<false>(text);
}

std::string utf16ToValidUtf8(std::u16string_view text) {
    return fromUtf16<true>(text);
}

}  // namespace platform
