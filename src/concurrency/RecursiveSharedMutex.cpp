#include "alm/RecursiveSharedMutex.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <boost/thread/lock_guard.hpp>

// Interruption: Boost's pthread shared_mutex disables Boost.Thread interruption itself in each of
// its operations that can wait (lock, lock_shared, lock_upgrade, unlock_upgrade_and_lock), and the
// readers guard's lock is no interruption point, so no wait here is one. Disabling it once more
// around those calls would add two thread-data lookups to every first-time request (about a fifth
// of its cost). Boost's v2 shared_mutex does not disable it, hence the check below.
#if defined(BOOST_THREAD_V2_SHARED_MUTEX) || !defined(BOOST_THREAD_PLATFORM_PTHREAD)
#error "RecursiveSharedMutex relies on boost::shared_mutex waits that are not interruption points"
#endif

namespace alm {

namespace {

[[noreturn]] void fail(std::errc code, char const* what) {
    throw std::system_error(std::make_error_code(code), what);
}

}  // namespace

RecursiveSharedMutex::RecursiveSharedMutex() : m_writer(), m_writerDepth(0), m_upgraded(false) {}

RecursiveSharedMutex::~RecursiveSharedMutex() = default;

void RecursiveSharedMutex::lock() {
    std::thread::id const self = std::this_thread::get_id();
    if (m_writer.load(std::memory_order_relaxed) == self) {
        ++m_writerDepth;
        return;
    }
    bool reader = false;
    {
        boost::lock_guard<boost::mutex> guard(m_readersGuard);
        reader = std::any_of(m_readers.begin(), m_readers.end(),
                             [self](ReaderEntry const& entry) { return entry.thread == self; });
        if (reader) {
            // The flag is claimed here, under the guard, rather than after the underlying upgrade
            // ownership is obtained: that way two readers asking at once cannot both get past
            // this point, and the second one is told instead of waiting for the first forever.
            if (m_upgraded) {
                fail(std::errc::resource_deadlock_would_occur,
                     "alm::RecursiveSharedMutex::lock: another reader is being upgraded");
            }
            m_upgraded = true;
        }
    }
    if (reader) {
        upgrade();
    } else {
        m_lock.lock();
    }
    m_writer.store(self, std::memory_order_relaxed);
    m_writerDepth = 1;
}

void RecursiveSharedMutex::upgrade() {
    // boost::shared_mutex::lock_upgrade waits while a thread waits for exclusive access. Such a
    // thread holds no shared access (a reader would be upgrading, refused above) and waits for
    // this reader's shared hold, so waiting here could never end. try_lock_upgrade fails exactly
    // then: nobody else holds upgrade ownership (the flag) and no writer exists (we read).
    bool owned = false;
    try {
        owned = m_lock.try_lock_upgrade();
    } catch (...) {
        boost::lock_guard<boost::mutex> guard(m_readersGuard);
        m_upgraded = false;
        throw;
    }
    if (!owned) {
        {
            boost::lock_guard<boost::mutex> guard(m_readersGuard);
            m_upgraded = false;
        }
        fail(std::errc::resource_deadlock_would_occur,
             "alm::RecursiveSharedMutex::lock: a reader cannot be upgraded while another thread "
             "waits for exclusive access");
    }
    // The upgrade ownership counts as a shared hold, so the thread's own one can go; the reader
    // entry stays, with its count, for the downgrade in unlock().
    m_lock.unlock_shared();
    m_lock.unlock_upgrade_and_lock();
}

void RecursiveSharedMutex::unlock() {
    if (m_writer.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        fail(std::errc::operation_not_permitted,
             "alm::RecursiveSharedMutex::unlock: the calling thread does not hold exclusive "
             "access");
    }
    if (--m_writerDepth > 0) {
        return;
    }
    m_writer.store(std::thread::id(), std::memory_order_relaxed);
    // No reader can read the flag now: every reader that asks for an upgrade holds shared access,
    // which nobody has while we hold exclusive access.
    if (m_upgraded) {
        m_upgraded = false;
        m_lock.unlock_and_lock_shared();
    } else {
        m_lock.unlock();
    }
}

void RecursiveSharedMutex::lock_shared() {
    std::thread::id const self = std::this_thread::get_id();
    if (m_writer.load(std::memory_order_relaxed) == self) {
        return;
    }
    {
        boost::lock_guard<boost::mutex> guard(m_readersGuard);
        for (ReaderEntry& entry : m_readers) {
            if (entry.thread == self) {
                if (entry.count == std::numeric_limits<std::int32_t>::max()) {
                    fail(std::errc::resource_unavailable_try_again,
                         "alm::RecursiveSharedMutex::lock_shared: too many shared levels");
                }
                ++entry.count;
                return;
            }
        }
        m_readers.push_back(ReaderEntry{self, 1});
    }
    try {
        m_lock.lock_shared();
    } catch (...) {
        // Leave no entry behind for a hold that was never obtained.
        boost::lock_guard<boost::mutex> guard(m_readersGuard);
        auto const found =
            std::find_if(m_readers.begin(), m_readers.end(),
                         [self](ReaderEntry const& entry) { return entry.thread == self; });
        if (found != m_readers.end()) {
            *found = m_readers.back();
            m_readers.pop_back();
        }
        throw;
    }
}

void RecursiveSharedMutex::unlock_shared() {
    std::thread::id const self = std::this_thread::get_id();
    if (m_writer.load(std::memory_order_relaxed) == self) {
        return;
    }
    {
        boost::lock_guard<boost::mutex> guard(m_readersGuard);
        auto const found =
            std::find_if(m_readers.begin(), m_readers.end(),
                         [self](ReaderEntry const& entry) { return entry.thread == self; });
        if (found == m_readers.end()) {
            fail(std::errc::operation_not_permitted,
                 "alm::RecursiveSharedMutex::unlock_shared: the calling thread holds no shared "
                 "access");
        }
        if (found->count > 1) {
            --found->count;
            return;
        }
        *found = m_readers.back();
        m_readers.pop_back();
    }
    m_lock.unlock_shared();
}

}  // namespace alm
