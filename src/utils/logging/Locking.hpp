// Locking of the mutexes that span a whole record.
#pragma once

#include <mutex>

namespace alm::detail {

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

}  // namespace alm::detail
