// Operations released after the process-wide registry has been destroyed at process end: one by
// a static object, one by an at-exit handler. Both are registered before the registry's static
// comes into being, so both run after it is gone. The program must end cleanly (exit status 0,
// no sanitizer report); a destruction that reached the destroyed registry would be a
// use-after-free.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "alm/OperationManager.hpp"
#include "alm/OperationStatus.hpp"

namespace {

std::weak_ptr<alm::OperationManager> g_registry;
std::shared_ptr<alm::OperationStatus> g_releasedAtExit;
bool g_endSent = false;
bool g_noticeSent = false;

[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "registry_teardown: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

void watch(alm::OperationStatus& op) {
    op.onUpdate([](alm::OperationProgress const& e) {
        g_endSent = g_endSent || e.type == alm::OperationUpdateEventType::END;
    });
    op.onAboutToDestroy([](boost::uuids::uuid const&) { g_noticeSent = true; });
}

void releaseLate(std::shared_ptr<alm::OperationStatus>& op, char const* who) {
    if (!g_registry.expired()) {
        fail("the registry is still alive; the test would prove nothing");
    }
    // The weak reference keeps the registry's storage; let it go, so that an access to the
    // destroyed registry is an access to freed memory.
    g_registry.reset();
    g_endSent = false;
    g_noticeSent = false;
    op.reset();
    if (!g_endSent || !g_noticeSent) {
        fail(who);
    }
}

void releaseAtExit() {
    releaseLate(g_releasedAtExit, "at-exit release did not send END and the notice");

    // A registry asked for after teardown still works, on its own.
    auto const late = alm::OperationManager::get();
    auto op = late->createOperation(1, true);
    if (late->getNumOperations() != 1 || !late->cancelOperation(op->getMainId())) {
        fail("a registry asked for after teardown does not work");
    }
    op.reset();
    if (late->getNumOperations() != 0) {
        fail("a registry asked for after teardown keeps a destroyed operation");
    }
}

struct LateOwner {
    std::shared_ptr<alm::OperationStatus> op;
    std::shared_ptr<alm::OperationStatus> child;
    ~LateOwner() {
        releaseLate(op, "static release did not send END and the notice");
        child.reset();  // outlives its parent; ends quietly
        std::puts("registry_teardown: ok");
    }
};

}  // namespace

int main() {
    static LateOwner owner;       // destroyed after the registry's static
    std::atexit(&releaseAtExit);  // runs after the registry's static is destroyed

    auto const registry = alm::OperationManager::get();
    g_registry = registry;
    owner.op = registry->createOperation(1, false);
    owner.child = owner.op->createSubOperation(1, 1);
    owner.op->start();
    watch(*owner.op);
    g_releasedAtExit = registry->createOperation(2, true);
    watch(*g_releasedAtExit);
    if (registry->getNumOperations() != 2) {
        fail("operations were not registered");
    }
    return 0;
}
