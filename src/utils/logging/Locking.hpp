// Locking of the mutexes that span a whole record.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace alm::utils::detail {

// Locks `mutex`, first trying for a short while before sleeping in lock(). A record holds its
// output's mutex for well under a microsecond, so a thread that finds it taken usually gets it
// sooner by retrying than by a sleep and a wake-up, which cost several microseconds each and
// make the waiting threads queue up behind one another.
inline void lockBriefly(std::mutex& mutex) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (mutex.try_lock()) {
            return;
        }
        __builtin_ia32_pause();
    }
    mutex.lock();
}

// Locks `mutex` unless another thread keeps it for longer than `patience`; returns whether it
// did. For a thread that already holds a lock of the same kind, where waiting without end could
// close a circle of threads each waiting for the other's.
inline bool lockWithin(std::mutex& mutex, std::chrono::milliseconds patience) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (mutex.try_lock()) {
            return true;
        }
        __builtin_ia32_pause();
    }
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

}  // namespace alm::utils::detail
