// A recursive reader/writer lock.
//
// alm::RecursiveSharedMutex is a reader/writer lock over boost::shared_mutex that a thread may
// take again while it already holds it, in either mode:
//   - a writer may call lock() again, and may call lock_shared(), which then costs nothing and
//     changes nothing;
//   - a reader may call lock_shared() again and never waits for it, not even behind a writer
//     that is queued for the lock;
//   - a reader may call lock(): it is upgraded to the writer and, after its last unlock(), it is
//     a reader again with the shared levels it held before.
// The four operations carry the standard names, so std::unique_lock and std::shared_lock work:
//
//     alm::RecursiveSharedMutex mutex;
//     std::shared_lock reading(mutex);         // shared access
//     std::shared_lock again(mutex);           // recursive: returns at once
//     { std::unique_lock writing(mutex); }     // upgraded to the writer, then a reader again
//
// Threads: any thread may call any operation. Every thread gives back what it took, in the
// reverse order, from the thread that took it (a scoped lock must not cross threads).
//
// Per thread the lock moves between these states (n shared levels, d exclusive levels); only the
// moves marked * may wait:
//
//     state          lock()             unlock()                 lock_shared()  unlock_shared()
//     None           Exclusive(1) *     error                    Shared(1) *    error
//     Shared(n)      Upgraded(1) *      error                    Shared(n+1)    Shared(n-1)/None
//     Exclusive(d)   Exclusive(d+1)     Exclusive(d-1)/None      no effect      no effect
//     Upgraded(d)    Upgraded(d+1)      Upgraded(d-1)/Shared(n)  no effect      no effect
//
// Shared requests a thread makes while it is the writer are not recorded, so they must be given
// back while it is still the writer; an upgraded thread gives back all its exclusive levels
// before the shared levels it held before the upgrade.
//
// Waiting follows boost::shared_mutex: a thread waiting for exclusive access blocks first-time
// readers; a reader finishing an upgrade gets exclusive access before anybody else once the last
// other reader has gone. Waits are not interruption points of Boost.Thread.
//
// Costs: a recursive request takes no wait on the underlying lock. A writer's repeated requests
// touch only its own fields; a reader's take a short internal mutex for a linear search of the
// readers (held inline for up to 8 reading threads). Uncontended, on one x86-64 core, against
// boost::shared_mutex: a first-time lock_shared/unlock_shared pair costs about 1.2 times boost's,
// a recursive pair about 0.4 times boost's first-time pair, and lock/unlock about 1.1 times.
//
// Misuse that is reported (std::system_error; the lock is left as it was):
//   - unlock() by a thread that does not hold exclusive access: operation_not_permitted;
//   - unlock_shared() by a thread that holds no shared access (and is not the writer):
//     operation_not_permitted;
//   - lock() by a reader while another reader is upgrading: resource_deadlock_would_occur (each
//     would wait for the other's shared access);
//   - lock() by a reader while a thread that holds no shared access waits for exclusive access:
//     resource_deadlock_would_occur (that thread waits for the reader's shared access, and the
//     underlying upgrade waits for that thread);
//   - lock_shared() by a reader that already holds 2^31 - 1 shared levels:
//     resource_unavailable_try_again.
// After a resource_deadlock_would_occur the reader still holds its shared levels; it may give
// them back and ask again.
//
// Misuse that is not detected (the outcome is a deadlock or a wrong state):
//   - unlock_shared() by the writer without a matching lock_shared(): it is ignored, like every
//     shared request of the writer; in particular an upgraded writer cannot give back the shared
//     levels it held before the upgrade, they stay held;
//   - unlock_shared() after the last unlock() for a shared level taken while the thread was the
//     writer: if the thread held shared access before an upgrade, one of those levels goes
//     instead (otherwise it holds none and the call is refused as above);
//   - waits that involve other locks or what other threads do (lock-order inversions);
//   - destroying the lock while a thread holds it or waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/container/small_vector.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "alm/Export.hpp"

namespace alm {

/// A reader/writer lock that a thread may take again while it holds it, in either mode, and
/// that upgrades a reader to the writer; the file's description shows its states, costs and the
/// misuse it reports.
class ALM_API RecursiveSharedMutex {
  public:
    /// A lock that nobody holds. Throws boost::thread_resource_error when a primitive cannot be
    /// created.
    RecursiveSharedMutex();

    /// Must not run while any thread holds the lock or waits for it.
    ~RecursiveSharedMutex();

    RecursiveSharedMutex(RecursiveSharedMutex const&) = delete;
    RecursiveSharedMutex& operator=(RecursiveSharedMutex const&) = delete;

    /// Exclusive access for the calling thread. The writer returns at once with one more level.
    /// A reader is upgraded: it waits until no other thread holds shared access and keeps its
    /// shared levels for after its last unlock(). Anybody else waits until nobody holds the lock.
    /// Throws std::system_error (resource_deadlock_would_occur) when the caller is a reader and
    /// another reader is upgrading or a thread without shared access waits for exclusive access;
    /// boost::lock_error or boost::condition_error when a primitive fails.
    void lock();

    /// Gives back one level of exclusive access; after the last one an upgraded thread is a
    /// reader again, anybody else holds nothing. Throws std::system_error
    /// (operation_not_permitted) when the caller does not hold exclusive access.
    void unlock();

    /// Shared access for the calling thread. Does nothing for the writer; a reader returns at
    /// once with one more level; anybody else waits while a thread holds or waits for exclusive
    /// access. Throws std::system_error (resource_unavailable_try_again) when the reader's count
    /// would overflow; boost::lock_error or boost::condition_error when a primitive fails;
    /// std::bad_alloc when the readers list cannot grow.
    void lock_shared();

    /// Gives back one level of shared access. Does nothing for the writer. Throws
    /// std::system_error (operation_not_permitted) when the caller holds no shared access.
    void unlock_shared();

  private:
    // One per thread that holds shared access: how often it took it without giving it back.
    struct ReaderEntry {
        std::thread::id thread;
        std::int32_t count;
    };

    void upgrade();

    boost::shared_mutex m_lock;
    // Only the writer itself sets and clears it, and every thread only compares it with its own
    // id, so relaxed loads and stores are enough.
    std::atomic<std::thread::id> m_writer;
    std::int64_t m_writerDepth;
    // Set (under m_readersGuard) by a reader that starts an upgrade, so that a second reader
    // asking for exclusive access is refused instead of deadlocking; cleared by the upgraded
    // writer's last unlock() or by a refused upgrade.
    bool m_upgraded;
    boost::mutex m_readersGuard;
    boost::container::small_vector<ReaderEntry, 8> m_readers;
};

}  // namespace alm
