// UTF conversions on arbitrary bytes: no crash on any input, exact round trips on valid text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alm/platform/Unicode.hpp"

namespace {

bool hasLoneSurrogate(std::u16string const& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t const c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return true;
            }
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const bytes(reinterpret_cast<char const*>(data), size);

    // Bytes as UTF-8: the UTF-16 result is always well formed, so it must survive a round trip.
    std::u16string const utf16 = platform::utf8ToUtf16(bytes);
    if (hasLoneSurrogate(utf16) || platform::utf8ToUtf16(platform::utf16ToUtf8(utf16)) != utf16) {
        std::abort();
    }

    // Bytes as UTF-16 code units: well-formed text round-trips exactly.
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    std::string const utf8 = platform::utf16ToUtf8(units);
    if (!hasLoneSurrogate(units) && platform::utf8ToUtf16(utf8) != units) {
        std::abort();
    }
    return 0;
}
