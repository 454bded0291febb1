// What the record path reads of the configuration's own making: the time text of log records,
// viewed without building a string of its own, and the configuration while it exists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "alm/utils/LoggerConfig.hpp"

namespace alm::utils::detail {

// The current time as LoggerConfig::generateTime() gives it, a view of the calling thread's
// text for the current second: valid until the thread's next call.
std::string_view currentTimeText() noexcept;
// The same, with the moment read in `now`.
std::string_view currentTimeText(std::chrono::system_clock::time_point& now) noexcept;
// The same, copied into `text` (whole, a copy of a fixed size); returns its length.
std::size_t currentTimeText(std::chrono::system_clock::time_point& now, char (&text)[48]) noexcept;

// The text of a whole second, kept so that a date is worked out once a second.
struct SecondText {
    std::int64_t seconds = INT64_MIN;
    std::size_t length = 0;
    char text[48] = {};
};

// The text of a moment to the millisecond, in UTC, as file outputs write it:
// "2001-09-09|01:46:40.123", or with `iso` "2001-09-09T01:46:40.123Z". The caller keeps the
// text of the last whole second in `clock` (one per thread, or per writer); the view is into
// `clock`, valid until its next use. Allocates nothing and takes no lock: a crash handler uses
// it with a fresh `clock`.
std::string_view millisecondText(std::chrono::system_clock::time_point time, bool iso,
                                 SecondText& clock) noexcept;

// The configuration once built and until destroyed, else null: what LoggerConfig::get() returns
// once it has been called, read without the call (and its one-time initialization check).
extern std::atomic<LoggerConfig*> g_liveConfig;

inline LoggerConfig* liveConfig() {
    if (LoggerConfig* const config = g_liveConfig.load(std::memory_order_acquire)) {
        return config;
    }
    return LoggerConfig::get();
}

}  // namespace alm::utils::detail
