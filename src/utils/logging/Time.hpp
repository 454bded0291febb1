// The time text of log records, appended without building a string of its own.
#pragma once

#include <string>

namespace alm::utils::detail {

// Appends the current time as LoggerConfig::generateTime() gives it.
void appendCurrentTime(std::string& out);

}  // namespace alm::utils::detail
