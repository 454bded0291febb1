// Environment variables and the host's interpreter context.
//
// A host application that embeds the interpreter declares it once, from its main thread, and
// withdraws it before the main thread goes away:
//
//     platform::declareInterpreter();               // this thread is the main thread
//     assert(platform::isMainContextActive());
//     ...
//     platform::withdrawInterpreter();
//
// Without a declared interpreter, interpreterPresent() and isMainContextActive() are false.
// An interpreter may carry the main-thread dispatcher that its main thread serves
// (alm/platform/MainThreadDispatcher.hpp installs it). All functions are safe to call from any
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "alm/platform/Export.hpp"

namespace platform {

/// The value of an environment variable as UTF-16 text; empty when it is not set.
ALM_PLATFORM_API std::u16string getEnvironmentVariable(std::string const& name);

class MainThreadDispatcher;

/// The host's interpreter: its identity, the thread that runs its main context and the
/// main-thread dispatcher installed for it (if any).
class ALM_PLATFORM_API Interpreter {
  public:
    /// An interpreter whose main context runs on `mainThread`.
    explicit Interpreter(std::thread::id mainThread) : m_mainThread(mainThread) {}
    Interpreter(Interpreter const&) = delete;
    Interpreter& operator=(Interpreter const&) = delete;

    /// The thread that runs the interpreter's main context.
    [[nodiscard]] std::thread::id mainThread() const noexcept { return m_mainThread; }

    /// The dispatcher installed for this interpreter, or null.
    [[nodiscard]] std::shared_ptr<MainThreadDispatcher> dispatcher() const;

    /// Installs `dispatcher` (null removes it) and returns the one it replaces. Use
    /// MainThreadDispatcher::install rather than calling this directly.
    std::shared_ptr<MainThreadDispatcher> setDispatcher(
        std::shared_ptr<MainThreadDispatcher> dispatcher);

  private:
    std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    std::shared_ptr<MainThreadDispatcher> m_dispatcher;
};

/// Declares the host's interpreter, whose main context runs on `mainThread`, and returns it.
/// A second declaration replaces the first.
ALM_PLATFORM_API std::shared_ptr<Interpreter> declareInterpreter(
    std::thread::id mainThread = std::this_thread::get_id());

/// Withdraws the declared interpreter (if any).
ALM_PLATFORM_API void withdrawInterpreter();

/// The declared interpreter, or null.
ALM_PLATFORM_API std::shared_ptr<Interpreter> currentInterpreter();

/// Whether a host interpreter is present in the process.
ALM_PLATFORM_API bool interpreterPresent() noexcept;

/// Whether the calling thread runs the interpreter's main context (false without interpreter).
ALM_PLATFORM_API bool isMainContextActive() noexcept;

}  // namespace platform
