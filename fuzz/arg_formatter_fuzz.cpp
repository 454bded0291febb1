// ArgFormatter on arbitrary templates and arguments: formatting never fails, and a template
// parsed once expands exactly as formatString does.
#include <cstdlib>

#include "FormatterInput.hpp"
#include "alm/utils/ArgFormatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    alm::fuzz::FormatterInput const input = alm::fuzz::splitFormatterInput(data, size);
    alm::utils::ArgFormatter formatter = alm::fuzz::makeFormatter(input);
    std::string const direct = formatter.formatString(input.format);
    std::string parsed;
    formatter.formatTo(parsed, alm::utils::ArgFormatter::Template(input.format));
    if (parsed != direct || formatter.formatString(input.format) != direct) {
        std::abort();
    }
    formatter.clear();
    (void)formatter.formatString(input.format);
    return 0;
}
