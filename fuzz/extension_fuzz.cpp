// makeGenericExtension on arbitrary text: one leading dot at most is removed, nothing else is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alm/utils/Utilities.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::string const result = alm::utils::makeGenericExtension(input);
    std::size_t const expected = (!input.empty() && input.front() == '.') ? size - 1 : size;
    if (result.size() != expected) {
        std::abort();
    }
    return 0;
}
