#include "alm/OperationManager.hpp"

#include <atomic>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "alm/OperationStatus.hpp"

namespace alm {

namespace detail {

// What an operation's destruction listener knows of its registry. The listener holds it weakly,
// and the registry's destructor clears `registry` under the exclusive lock, so a listener either
// finds the registry alive for the whole of its removal or finds nothing. A weak reference to
// the registry itself would not do: a registry that no shared pointer owns (one built on the
// stack) could not hand one out.
struct RegistryHandle {
    explicit RegistryHandle(OperationManager* registry_) : registry(registry_) {}

    std::shared_mutex mutex;
    OperationManager* registry;
};

}  // namespace detail

namespace {

// Set once the process-wide instance has been destroyed. A plain atomic flag has a trivial
// destructor, so it can still be read by code that runs later in the process's teardown.
std::atomic<bool> g_instanceDestroyed{false};

struct ProcessRegistry {
    std::shared_ptr<OperationManager> instance = std::make_shared<OperationManager>();
    ~ProcessRegistry() { g_instanceDestroyed.store(true); }
};

// The registries whose lock this thread holds while it runs an operation's listeners (CANCELED
// listeners and stop callbacks, in cancelOperation), as a chain through the stack frames of the
// calls that hold them: a listener may cancel an operation of another registry in turn. Such a
// listener may release the last reference to another registered operation; that operation's
// destruction listener then finds its registry here and removes the entry without taking the
// registry's handle or its lock (which would take the handle after the registry lock, against
// the order kept everywhere else, and the registry lock twice).
struct HeldRegistryLock;
thread_local HeldRegistryLock* t_heldRegistryLocks = nullptr;

struct HeldRegistryLock {
    HeldRegistryLock(OperationManager* registry_, detail::RegistryHandle const* handle_)
        : registry(registry_), handle(handle_), outer(t_heldRegistryLocks) {
        t_heldRegistryLocks = this;
    }
    ~HeldRegistryLock() { t_heldRegistryLocks = outer; }
    HeldRegistryLock(HeldRegistryLock const&) = delete;
    HeldRegistryLock& operator=(HeldRegistryLock const&) = delete;

    OperationManager* registry;
    detail::RegistryHandle const* handle;
    HeldRegistryLock* outer;
};

HeldRegistryLock const* heldLockOf(detail::RegistryHandle const* handle) {
    for (HeldRegistryLock const* held = t_heldRegistryLocks; held != nullptr; held = held->outer) {
        if (held->handle == handle) {
            return held;
        }
    }
    return nullptr;
}

}  // namespace

OperationManager::OperationManager() : handle(std::make_shared<detail::RegistryHandle>(this)) {}

OperationManager::~OperationManager() {
    std::unique_lock<std::shared_mutex> lock(handle->mutex);
    handle->registry = nullptr;
}

std::shared_ptr<OperationManager> OperationManager::get() {
    if (g_instanceDestroyed.load()) {
        return std::make_shared<OperationManager>();
    }
    static ProcessRegistry processRegistry;
    return processRegistry.instance;
}

std::shared_ptr<OperationStatus> OperationManager::createOperation(
    unsigned long const& weight, bool isBackgroundMainThreadOperation) {
    // Declared before the lock is taken, so that if anything below throws, the operation (whose
    // destruction calls removeOperation) is released only after the lock.
    std::shared_ptr<OperationStatus> operation =
        OperationStatus::create(weight, isBackgroundMainThreadOperation);
    operation->onAboutToDestroy(
        [weakHandle = std::weak_ptr<detail::RegistryHandle>(handle)](boost::uuids::uuid const& id) {
            std::shared_ptr<detail::RegistryHandle> const target = weakHandle.lock();
            if (!target) {
                return;
            }
            // This thread holds the registry's lock in cancelOperation: the registry is alive
            // for the whole call, and the removal takes no lock.
            if (HeldRegistryLock const* const held = heldLockOf(target.get())) {
                held->registry->removeOperation(id);
                return;
            }
            std::shared_lock<std::shared_mutex> lock(target->mutex);
            if (target->registry != nullptr) {
                target->registry->removeOperation(id);
            }
        });
    {
        std::lock_guard<std::mutex> lock(mutex);
        operations.try_emplace(operation->getMainId(), operation);
    }
    return operation;
}

bool OperationManager::cancelOperation(boost::uuids::uuid const& id) {
    // Outlives the lock: if this turns out to be the last reference, the operation's destruction
    // (which takes the registry lock) happens after the lock has been released.
    std::shared_ptr<OperationStatus> operation;
    std::lock_guard<std::mutex> lock(mutex);
    auto const found = operations.find(id);
    if (found == operations.end()) {
        return false;
    }
    operation = found->second.lock();
    if (!operation) {
        return false;
    }
    // No iterator into `operations` is used from here on, so a removal made by the listeners
    // (see removeOperation) may erase any entry, this one included.
    HeldRegistryLock const held(this, handle.get());
    return operation->cancel();
}

bool OperationManager::removeOperation(boost::uuids::uuid const& id) {
    if (heldLockOf(handle.get()) != nullptr) {
        // Reached from a listener that cancelOperation runs on this thread under the lock (the
        // listener released another registered operation): the entries are ours already.
        return operations.erase(id) > 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return operations.erase(id) > 0;
}

void OperationManager::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    operations.clear();
}

unsigned long OperationManager::getNumOperations() const {
    std::lock_guard<std::mutex> lock(mutex);
    return operations.size();
}

void OperationManager::cancelBackgroundMainThreadOperations() {
    auto const snapshot = [this] {
        std::lock_guard<std::mutex> lock(mutex);
        return operations;
    }();
    for (auto const& [id, weakOperation] : snapshot) {
        if (std::shared_ptr<OperationStatus> const operation = weakOperation.lock()) {
            if (operation->getIsBackgroundMainThreadOperation()) {
                operation->cancel();
            }
        }
    }
}

}  // namespace alm
