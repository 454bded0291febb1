// The process-wide registry of main operations, keyed by their identifier.
//
// The registry creates main operations, lets any component cancel one by identifier, cancels in
// one sweep every operation whose work runs on the application's main thread, and forgets an
// operation by itself when the operation is destroyed. It never owns an operation: the code
// that created it keeps it alive, and the registry holds weak references only.
//
//     auto op = alm::OperationManager::get()->createOperation(1, false);
//     boost::uuids::uuid id = op->getMainId();
//     // ... on any thread:
//     alm::OperationManager::get()->cancelOperation(id);   // the work sees op->getCanceled()
//     op.reset();                                          // END, then the entry is removed
//
// Threading: every member may be called from any thread. One registry lock guards the entries;
// no member takes it twice, and it is never held together with an operation's tree lock except
// that cancelOperation() runs the tree's CANCELED listeners (and stop callbacks) under it: those
// listeners must not call the registry. They may release other registered operations: the
// removal that such a destruction makes on the same thread finds the lock held by this thread and
// does not take it again. The registry itself never lets go of the last reference to an operation
// while it holds its lock.
//
// Lifetime: get() returns the instance owned by a static, destroyed with the other statics at
// process end. An operation may outlive the registry it was created by (for example one released
// by a static object or an at-exit handler after the registry's static is gone): its destruction
// then reaches nothing, because the operation's destruction listener refers to the registry only
// through a weak handle that the registry's destructor revokes.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "alm/Export.hpp"
// Complete, since callers drive the operations this registry hands out.
#include "alm/OperationStatus.hpp"

namespace alm {

namespace detail {
struct RegistryHandle;
}

/// The registry of main operations; reach the process-wide one through get().
class ALM_API OperationManager {
  public:
    /// An empty registry.
    OperationManager();

    OperationManager(OperationManager const&) = delete;
    OperationManager& operator=(OperationManager const&) = delete;

    /// Revokes the handle held by the destruction listeners of the operations created here
    /// (waiting for a removal that runs at this moment on another thread); operations that live
    /// on no longer reach this registry.
    ~OperationManager();

    /// The process-wide registry, built on the first call (thread-safe) and owned by a static
    /// shared pointer; every call returns a copy of it. Called after that static has been
    /// destroyed at process end, it returns a new registry owned only by the result, so late
    /// callers keep working instead of touching a destroyed object.
    static std::shared_ptr<OperationManager> get();

    /// Creates a main operation with OperationStatus::create(weight, ...), registers it under
    /// its identifier (an entry that exists for it already is kept) and returns it. The
    /// operation removes its entry when it is destroyed. Throws what
    /// OperationStatus::create() throws; nothing is registered then.
    std::shared_ptr<OperationStatus> createOperation(unsigned long const& weight,
                                                     bool isBackgroundMainThreadOperation);

    /// Cancels the registered operation `id`: its cancel() result when it is alive (true when
    /// this call cancelled the tree), false when there is no entry or the operation is gone.
    /// The CANCELED listeners run under the registry lock and must not call the registry; they
    /// may release the last reference to another operation registered here (see below).
    bool cancelOperation(boost::uuids::uuid const& id);

    /// Forgets `id`; true if there was an entry. The operation itself is not touched. Called on
    /// a thread that runs cancelOperation()'s listeners under this registry's lock (an
    /// operation those listeners released is destroyed), it erases without locking again.
    bool removeOperation(boost::uuids::uuid const& id);

    /// Forgets every entry; the operations are not touched.
    void clear();

    /// The number of entries.
    [[nodiscard]] unsigned long getNumOperations() const;

    /// Cancels, outside the registry lock, every registered operation that is alive and whose
    /// work runs on the application's main thread. The results are ignored.
    void cancelBackgroundMainThreadOperations();

    /// Main identifier to operation. Guarded by `mutex`; exposed for inspection.
    std::unordered_map<boost::uuids::uuid, std::weak_ptr<OperationStatus>> operations;
    /// The registry lock (not recursive).
    mutable std::mutex mutex;

  private:
    std::shared_ptr<detail::RegistryHandle> handle;
};

}  // namespace alm
