// resource2::decode on arbitrary UTF-16 text: only the JSON library's exceptions may come out,
// and a decoded map re-encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "alm/resource2/IResource.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    alm::resource2::PropertyMap map;
    try {
        map = alm::resource2::decode(text);
    } catch (nlohmann::json::exception const&) {
        return 0;
    }
    // Decoded values come from valid UTF-8, so encoding them must succeed and round-trip.
    if (alm::resource2::decode(alm::resource2::encode(map)) != map) {
        std::abort();
    }
    return 0;
}
