#include "alm/utils/ArgFormatter.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace alm::utils {

namespace {

bool isBlank(char c) noexcept {
    // The white space std::stoll skips in the "C" locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the start of `key` as std::stoll does in base 10: optional white space, an optional sign,
// at least one digit; whatever follows the digits is ignored. Nothing when there is no number or
// it lies outside the 64-bit signed range. Written by hand because std::stoll reports both cases
// by exception and needs a NUL-terminated copy of the key.
std::optional<std::int64_t> leadingNumber(std::string_view key) noexcept {
    std::size_t i = 0;
    while (i < key.size() && isBlank(key[i])) {
        ++i;
    }
    bool negative = false;
    if (i < key.size() && (key[i] == '+' || key[i] == '-')) {
        negative = key[i] == '-';
        ++i;
    }
    if (i == key.size() || key[i] < '0' || key[i] > '9') {
        return std::nullopt;
    }
    // Accumulate the magnitude; the negative range reaches one further than the positive one.
    std::uint64_t const limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t magnitude = 0;
    for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
        auto const digit = static_cast<std::uint64_t>(key[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

void ArgFormatter::addIndexedArgument(std::string value) {
    indexedArguments.push_back(std::move(value));
}

ArgFormatter::NamedArgument* ArgFormatter::findSlot(std::string_view name) noexcept {
    for (std::size_t i = 0; i < namedCount; ++i) {
        if (namedArguments[i].name == name) {
            return &namedArguments[i];
        }
    }
    return nullptr;
}

ArgFormatter::NamedArgument& ArgFormatter::nextFreeSlot() {
    if (namedCount == namedArguments.size()) {
        namedArguments.emplace_back();
    }
    return namedArguments[namedCount];
}

void ArgFormatter::addNamedArgument(std::string name, std::string value) {
    if (NamedArgument* slot = findSlot(name)) {
        slot->value = std::move(value);
        return;
    }
    NamedArgument& slot = nextFreeSlot();
    slot.name = std::move(name);
    slot.value = std::move(value);
    ++namedCount;
}

void ArgFormatter::setNamedArgument(std::string_view name, std::string_view value) {
    if (NamedArgument* slot = findSlot(name)) {
        slot->value.assign(value);
        return;
    }
    NamedArgument& slot = nextFreeSlot();
    slot.name.assign(name);
    slot.value.assign(value);
    ++namedCount;
}

void ArgFormatter::clear() noexcept {
    namedCount = 0;
    indexedArguments.clear();
}

std::string const* ArgFormatter::findNamedArgument(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < namedCount; ++i) {
        if (namedArguments[i].name == name) {
            return &namedArguments[i].value;
        }
    }
    return nullptr;
}

std::string ArgFormatter::formatString(std::string const& format) const {
    std::string result;
    formatTo(result, format);
    return result;
}

void ArgFormatter::expandKey(std::string& out, std::string_view key) const {
    if (key.size() >= 2 && key.front() == '{' && key.back() == '}') {
        out.append(key);  // "{{name}}" writes "{name}"; the name lookup below normally finds none
    }
    if (std::optional<std::int64_t> const number = leadingNumber(key)) {
        // Taken as unsigned, so a negative position lies past every argument.
        auto const position = static_cast<std::uint64_t>(*number);
        if (position < indexedArguments.size()) {
            out.append(indexedArguments[position]);
        }
        return;
    }
    if (std::string const* value = findNamedArgument(key)) {
        out.append(*value);
    }
}

void ArgFormatter::formatTo(std::string& out, std::string_view format) const {
    out.reserve(out.size() + format.size());
    std::size_t depth = 0;
    std::size_t copyFrom = 0;  // start of the literal text not yet written
    std::size_t openAt = 0;    // the brace that opened the current placeholder
    for (std::size_t i = 0; i < format.size(); ++i) {
        char const c = format[i];
        if (c == '{') {
            if (depth == 0) {
                out.append(format.substr(copyFrom, i - copyFrom));
                copyFrom = i;
                openAt = i;
            }
            ++depth;
        } else if (c == '}') {
            if (depth > 1) {
                --depth;
            } else if (depth == 1) {
                depth = 0;
                std::string_view const key = format.substr(openAt + 1, i - openAt - 1);
                if (key.empty()) {
                    continue;  // "{}" stays in the pending literal text and is copied unchanged
                }
                expandKey(out, key);
                copyFrom = i + 1;
            }
            // A "}" outside any placeholder stays in the pending literal text.
        }
    }
    out.append(format.substr(copyFrom));
}

}  // namespace alm::utils
