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
    return operation->cancel();
}

bool OperationManager::removeOperation(boost::uuids::uuid const& id) {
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
