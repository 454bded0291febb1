// A deliberately plain second implementation of the argument-template grammar, written only to
// check the library's ArgFormatter against it in a differential fuzz target. It favours being
// obviously right over being fast: it follows the scanning rules step by step and converts
// numbers with std::stoll itself.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace alm::fuzz {

inline std::string referenceFormat(std::string const& format,
                                   std::vector<std::string> const& indexed,
                                   std::unordered_map<std::string, std::string> const& named) {
    std::string result;
    std::size_t copyFrom = 0;
    std::size_t openAt = 0;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char const c = format[i];
        if (c == '{') {
            if (depth == 0) {
                result += format.substr(copyFrom, i - copyFrom);
                copyFrom = i;
                openAt = i;
            }
            ++depth;
        } else if (c == '}') {
            if (depth > 1) {
                --depth;
            } else if (depth == 1) {
                depth = 0;
                std::string const key = format.substr(openAt + 1, i - openAt - 1);
                if (key.empty()) {
                    continue;  // "{}" stays in the pending literal text
                }
                if (key.size() >= 2 && key.front() == '{' && key.back() == '}') {
                    result += key;
                }
                bool numeric = false;
                long long number = 0;
                try {
                    number = std::stoll(key);
                    numeric = true;
                } catch (std::invalid_argument const&) {
                } catch (std::out_of_range const&) {
                }
                if (numeric) {
                    auto const position = static_cast<unsigned long long>(number);
                    if (position < indexed.size()) {
                        result += indexed[position];
                    }
                } else {
                    auto const found = named.find(key);
                    if (found != named.end()) {
                        result += found->second;
                    }
                }
                copyFrom = i + 1;
            }
        }
    }
    result += format.substr(copyFrom);
    return result;
}

}  // namespace alm::fuzz
