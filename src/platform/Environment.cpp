#include "alm/platform/Environment.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "alm/platform/Unicode.hpp"

namespace platform {
namespace {

struct Context {
    std::mutex mutex;
    std::shared_ptr<Interpreter> interpreter;
    // Copies for the lock-free queries that run on every main-thread test.
    std::atomic<bool> present{false};
    std::atomic<std::thread::id> mainThread{};
};

Context& context() {
    // Never destroyed: queries may come from static destructors of other libraries.
    static auto* instance = new Context;
    return *instance;
}

}  // namespace

std::u16string getEnvironmentVariable(std::string const& name) {
    // getenv is safe against concurrent getenv; the process does not modify its environment
    // while the suite's threads run.
    char const* value = std::getenv(name.c_str());
    return value ? utf8ToUtf16(value) : std::u16string();
}

std::shared_ptr<MainThreadDispatcher> Interpreter::dispatcher() const {
    std::lock_guard lock(m_mutex);
    return m_dispatcher;
}

std::shared_ptr<MainThreadDispatcher> Interpreter::setDispatcher(
    std::shared_ptr<MainThreadDispatcher> dispatcher) {
    std::lock_guard lock(m_mutex);
    m_dispatcher.swap(dispatcher);
    return dispatcher;
}

std::shared_ptr<Interpreter> declareInterpreter(std::thread::id mainThread) {
    auto interpreter = std::make_shared<Interpreter>(mainThread);
    // The replaced interpreter (and the queued work of its dispatcher) is released after the
    // lock, since releasing it may run code that asks for the current interpreter.
    std::shared_ptr<Interpreter> replaced = interpreter;
    Context& c = context();
    {
        std::lock_guard lock(c.mutex);
        c.interpreter.swap(replaced);
        c.mainThread.store(mainThread);
        c.present.store(true);
    }
    return interpreter;
}

void withdrawInterpreter() {
    std::shared_ptr<Interpreter> released;
    Context& c = context();
    {
        std::lock_guard lock(c.mutex);
        released = std::move(c.interpreter);
        c.present.store(false);
        c.mainThread.store(std::thread::id());
    }
}

std::shared_ptr<Interpreter> currentInterpreter() {
    Context& c = context();
    std::lock_guard lock(c.mutex);
    return c.interpreter;
}

bool interpreterPresent() noexcept {
    return context().present.load();
}

bool isMainContextActive() noexcept {
    Context& c = context();
    return c.present.load() && c.mainThread.load() == std::this_thread::get_id();
}

}  // namespace platform
