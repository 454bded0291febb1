// What the record path reads of the configuration's own making: the time text of log records,
// viewed without building a string of its own, and the configuration while it exists.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "alm/utils/LoggerConfig.hpp"

namespace alm::utils::detail {

// The current time as LoggerConfig::generateTime() gives it, a view of the calling thread's
// text for the current second: valid until the thread's next call.
std::string_view currentTimeText() noexcept;
// The same, with the moment read in `now`.
std::string_view currentTimeText(std::chrono::system_clock::time_point& now) noexcept;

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
