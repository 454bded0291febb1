// A record as the record path hands it whole to the library's own outputs: the texts of its
// header fields, message template and arguments, already converted.
#pragma once

#include <cstddef>
#include <string_view>

namespace alm::utils::detail {

struct RecordArgument {
    char const* name;  // null for a positional argument
    bool indexed;
    std::string_view value;
};

struct RecordView {
    std::string_view time;
    std::string_view level;
    std::string_view line;
    std::string_view function;
    std::string_view domain;
    std::string_view messageTemplate;
    RecordArgument const* arguments;
    std::size_t count;
};

}  // namespace alm::utils::detail
