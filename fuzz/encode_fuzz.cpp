// resource2::encode / decode round trips on maps generated from the input: valid maps come back
// unchanged; maps with ill-formed text fail with the JSON library's type error 316 only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "alm/platform/Unicode.hpp"
#include "alm/resource2/IResource.hpp"

namespace {

bool validUtf16(std::u16string const& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t const c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Input layout: records of [key length][key bytes][value length in units][value units].
    alm::resource2::PropertyMap map;
    bool valid = true;
    std::size_t at = 0;
    while (at < size) {
        std::size_t const keyLength = data[at++] % 16;
        std::string key;
        for (std::size_t i = 0; i < keyLength && at < size; ++i) {
            key += static_cast<char>(data[at++]);
        }
        std::size_t const valueLength = at < size ? data[at++] % 16 : 0;
        std::u16string value;
        for (std::size_t i = 0; i < valueLength && at + 1 < size; ++i, at += 2) {
            value += static_cast<char16_t>(data[at] | (data[at + 1] << 8));
        }
        valid = valid && validUtf16(value) &&
                platform::utf8ToUtf16(key).find(u'\uFFFD') == std::u16string::npos &&
                key.find("\xEF\xBF\xBD") == std::string::npos;
        map[key] = value;
    }
    try {
        std::u16string const encoded = alm::resource2::encode(map);
        if (alm::resource2::decode(encoded) != map) {
            std::abort();
        }
    } catch (nlohmann::json::type_error const& e) {
        if (e.id != 316 || valid) {
            std::abort();
        }
    }
    return 0;
}
