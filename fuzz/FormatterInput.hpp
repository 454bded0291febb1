// Splits a fuzz input into formatter arguments and a template, and builds the formatter:
// [indexed count][len][bytes]... [named count][name len][name][value len][value]... [template...]
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "alm/utils/ArgFormatter.hpp"

namespace alm::fuzz {

// The named arguments are kept twice: namedInOrder holds each pair as read, repeats included,
// while named holds one value per name, the last one read.
struct FormatterInput {
    std::vector<std::string> indexed;
    std::unordered_map<std::string, std::string> named;
    std::vector<std::pair<std::string, std::string>> namedInOrder;
    std::string format;
};

// Decodes from front to back and accepts input of any length: once the bytes run out, counts
// become 0 and texts empty.
inline FormatterInput splitFormatterInput(std::uint8_t const* data, std::size_t size) {
    FormatterInput input;
    std::size_t at = 0;
    auto take = [&](std::size_t maxLength) {
        // With maxLength 8, a length byte of 20 gives 20 % 9 = 2 characters, fewer if the input
        // ends first.
        std::size_t const length = at < size ? data[at++] % (maxLength + 1) : 0;
        std::string text;
        for (std::size_t i = 0; i < length && at < size; ++i) {
            text += static_cast<char>(data[at++]);
        }
        return text;
    };
    std::size_t const indexedCount = at < size ? data[at++] % 4 : 0;
    for (std::size_t i = 0; i < indexedCount; ++i) {
        input.indexed.push_back(take(8));
    }
    std::size_t const namedCount = at < size ? data[at++] % 4 : 0;
    for (std::size_t i = 0; i < namedCount; ++i) {
        std::string name = take(6);
        std::string value = take(8);
        // Copies, since the next line moves both strings away; a repeated name overwrites its
        // earlier value.
        input.named[name] = value;
        input.namedInOrder.emplace_back(std::move(name), std::move(value));
    }
    // at never passes size, so the subtraction cannot wrap; the template may be empty.
    input.format.assign(reinterpret_cast<char const*>(data) + at, size - at);
    return input;
}

/// A formatter holding the input's arguments, added in input order.
inline alm::utils::ArgFormatter makeFormatter(FormatterInput const& input) {
    alm::utils::ArgFormatter formatter;
    for (auto const& value : input.indexed) {
        formatter.addIndexedArgument(value);
    }
    for (auto const& [name, value] : input.namedInOrder) {
        formatter.addNamedArgument(name, value);
    }
    return formatter;
}

}  // namespace alm::fuzz
