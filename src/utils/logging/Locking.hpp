// Locking of the mutexes that span a whole record, and how long the record path waits for them.
#pragma once

#include <pthread.h>

#include <atomic>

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

// A lock for sections of well under a microsecond that one thread usually has to itself: taken
// with one compare-and-swap and given back with one exchange, inline, where a pthread mutex adds
// a call and its checks of the mutex's kind each way (about a hundred instructions for the two).
// A thread that finds it taken retries a little, then sleeps on the lock's word
// (std::atomic::wait, a futex) until the holder gives it back. Not recursive; Lockable, for
// std::lock_guard and std::unique_lock.
class BriefLock {
  public:
    void lock() noexcept {
        if (!try_lock()) {
            lockContended();
        }
    }
    bool try_lock() noexcept {
        int state = FREE;
        return m_state.compare_exchange_strong(state, LOCKED, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (m_state.exchange(FREE, std::memory_order_release) == CONTENDED) {
            m_state.notify_one();
        }
    }

  private:
    // FREE, LOCKED, or CONTENDED: taken, and a thread may sleep waiting for it.
    static constexpr int FREE = 0;
    static constexpr int LOCKED = 1;
    static constexpr int CONTENDED = 2;

    void lockContended() noexcept {
        for (int attempt = 0; attempt < 64; ++attempt) {
            __builtin_ia32_pause();
            if (m_state.load(std::memory_order_relaxed) == FREE && try_lock()) {
                return;
            }
        }
        // Marked CONTENDED from here on, so that the holder's unlock wakes a sleeper; a thread
        // that takes the lock this way leaves the mark, and its own unlock wakes the next one.
        int state = m_state.exchange(CONTENDED, std::memory_order_acquire);
        while (state != FREE) {
            m_state.wait(CONTENDED, std::memory_order_relaxed);
            state = m_state.exchange(CONTENDED, std::memory_order_acquire);
        }
    }

    std::atomic<int> m_state{FREE};
};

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
