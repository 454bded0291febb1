// ArgFormatter against a deliberately plain second implementation of the template grammar.
#include <cstdio>
#include <cstdlib>

#include "FormatterInput.hpp"
#include "alm/utils/ArgFormatter.hpp"
#include "reference/ReferenceFormatter.hpp"

// The formatter is given each named pair in turn, the reference only the last value per name, so
// for a repeated name they agree only if the later value wins in the formatter.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    alm::fuzz::FormatterInput const input = alm::fuzz::splitFormatterInput(data, size);
    alm::utils::ArgFormatter formatter = alm::fuzz::makeFormatter(input);
    std::string const ours = formatter.formatString(input.format);
    std::string const expected =
        alm::fuzz::referenceFormat(input.format, input.indexed, input.named);
    if (ours != expected) {
        // %s stops at the first NUL, so texts that differ only after one print alike.
        std::fprintf(stderr, "template [%s]\nours     [%s]\nexpected [%s]\n", input.format.c_str(),
                     ours.c_str(), expected.c_str());
        std::abort();
    }
    return 0;
}
