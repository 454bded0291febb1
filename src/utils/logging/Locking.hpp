// Locking of the mutexes that span a whole record, and how long the record path waits for them.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>

namespace alm::utils::detail {

// How long a record waits for an output that another thread is inside. A record written from
// inside another (a stream buffer or a Boost.Log sink that logs) waits briefly: the other thread
// may in turn be waiting for the output this one is inside. Any other record waits far longer
// than any healthy output holds a record, and gives up only when the other thread is stuck, for
// example waiting for a host lock that this thread holds. A record given up on is dropped for
// that output and counted (LoggerConfig::droppedRecords).
constexpr std::chrono::milliseconds NESTED_PATIENCE{10};
constexpr std::chrono::milliseconds RECORD_PATIENCE{10000};

// Tries `mutex` for a short while. A record holds its output's mutex for well under a
// microsecond, so a thread that finds it taken usually gets it sooner by retrying than by a
// sleep and a wake-up, which cost several microseconds each and make the waiting threads queue
// up behind one another.
inline bool trySpinning(std::mutex& mutex) noexcept {
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (mutex.try_lock()) {
            return true;
        }
        __builtin_ia32_pause();
    }
    return false;
}

// Locks `mutex`, spinning a little before sleeping in lock().
inline void lockBriefly(std::mutex& mutex) {
    if (!trySpinning(mutex)) {
        mutex.lock();
    }
}

// Locks `mutex` unless another thread keeps it for longer than `patience`; returns whether it
// did. std::mutex is a pthread mutex, whose timed lock sleeps in the kernel as lock() does (the
// deadline is on the wall clock, which is what pthread_mutex_timedlock takes). Throws
// std::system_error when locking fails for any other reason.
inline bool lockWithin(std::mutex& mutex, std::chrono::milliseconds patience) {
    if (trySpinning(mutex)) {
        return true;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    auto const nanoseconds = std::chrono::nanoseconds(patience).count() + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    int const result = pthread_mutex_timedlock(mutex.native_handle(), &deadline);
    if (result == 0) {
        return true;
    }
    if (result == ETIMEDOUT) {
        return false;
    }
    throw std::system_error(result, std::system_category(), "lockWithin");
}

}  // namespace alm::utils::detail
