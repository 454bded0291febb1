// The main-thread dispatcher of the host's interpreter: a queue of tasks that any thread may fill
// and that only the interpreter's main thread empties.
//
// The host installs one dispatcher for its interpreter and serves it from the main thread, either
// by running what is pending or by running tasks until a condition holds or a deadline passes.
// Any thread queues work through the dispatcher it finds for the current interpreter:
//
//     auto interpreter = platform::declareInterpreter();              // on the main thread
//     auto dispatcher = platform::MainThreadDispatcher::install(*interpreter);
//
//     platform::DispatchOptions options{platform::makeDiscardingSink(),
//                                       platform::DequeueMode::Deferred,
//                                       platform::makeRequestId()};
//     platform::DispatcherAccess access =                              // on any thread
//         platform::dispatcherFor(platform::currentInterpreter(), options);
//     if (access) {
//         platform::DispatchRequest request{
//             std::make_unique<boost::function<void()>>([] { work(); }), "packaged_task",
//             "demo", access.output, access.error};
//         access.dispatcher->enqueueTask(std::move(request), options, options.requestId);
//     }
//
//     dispatcher->runUntil([&] { return done; }, deadline);           // on the main thread
//
// Guarantees: each task runs once, in the order queued, on the main thread only (where
// isMainContextActive() is true while the interpreter is declared). A task that throws does not
// stop the queue: its exception goes to the task's future and a line naming it to the task's
// error sink. A closed dispatcher refuses new tasks. Dropping a DispatchHandle neither waits for
// its task nor cancels it. Tasks that are still queued when the dispatcher is destroyed are
// destroyed without running; their futures then report a broken promise.
//
// enqueueTask, dispatcherFor and the queries may be called from any thread; runPending and
// runUntil only from the main thread (they throw std::logic_error elsewhere).
#pragma once

// Durations and the steady clock only: libstdc++'s <chrono> adds the calendar, time zones and
// formatting.
#if __has_include(<bits/chrono.h>)
#include <bits/chrono.h>
#else
#include <chrono>
#endif
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/function.hpp>

#include "alm/platform/Environment.hpp"
#include "alm/platform/Export.hpp"

namespace platform {

/// An output stream shared between the code that makes it and the code that writes to it.
using OutputSink = std::shared_ptr<std::ostream>;

/// A new sink over a stream buffer that discards everything written to it.
ALM_PLATFORM_API OutputSink makeDiscardingSink();

/// When a task queued from the main thread itself runs.
enum class DequeueMode : int {
    /// Queued from the main thread, the task runs at once, inside enqueueTask; queued from any
    /// other thread it waits for the main thread like a Deferred task.
    Immediate = 0,
    /// The task always waits in the queue until the main thread next serves the dispatcher.
    Deferred = 1,
};

/// Identifies one queued task.
struct RequestId {
    std::uint64_t value = 0;  ///< 0 for no task; makeRequestId() never gives it
    /// Same value.
    friend bool operator==(RequestId, RequestId) = default;
};

/// A fresh request id, unique in the process and never 0. Thread-safe.
ALM_PLATFORM_API RequestId makeRequestId();

/// How one task is to be dispatched.
struct DispatchOptions {
    /// Where error output produced for the task goes; null means the dispatcher's own.
    OutputSink errorSink;
    /// When a task queued from the main thread runs.
    DequeueMode dequeueMode = DequeueMode::Deferred;
    /// The task's id, made with makeRequestId(); the caller passes it on as enqueueTask's `id`.
    RequestId requestId;
};

/// One task handed to the dispatcher, with labels that name it in error output.
struct DispatchRequest {
    std::unique_ptr<boost::function<void()>> task;  ///< the work; must hold a callable
    std::string kind;    ///< what sort of task it is, for example "packaged_task"
    std::string origin;  ///< who queued it
    OutputSink output;   ///< null means the dispatcher's own
    OutputSink error;    ///< null means the dispatcher's own
};

class MainThreadDispatcher;

/// Refers to a task queued on a dispatcher; empty when nothing was queued.
class ALM_PLATFORM_API TaskReference {
  public:
    TaskReference() = default;
    /// Refers to the task queued under `id` on `dispatcher`; empty when `id` is 0.
    TaskReference(std::weak_ptr<MainThreadDispatcher> dispatcher, RequestId id)
        : m_dispatcher(std::move(dispatcher)), m_id(id) {}

    /// Whether the reference names no task (its id is 0).
    [[nodiscard]] bool empty() const noexcept { return m_id.value == 0; }
    /// The id the task was queued under.
    [[nodiscard]] RequestId requestId() const noexcept { return m_id; }
    /// The dispatcher, or null when it is gone or the reference is empty.
    [[nodiscard]] std::shared_ptr<MainThreadDispatcher> dispatcher() const {
        return m_dispatcher.lock();
    }
    /// Whether the task still waits in its dispatcher's queue.
    [[nodiscard]] bool isPending() const;

  private:
    std::weak_ptr<MainThreadDispatcher> m_dispatcher;
    RequestId m_id;
};

/// What enqueueTask gives back: the task's completion and a reference to the queued task.
struct DispatchHandle {
    /// Ready once the task has run; holds the task's exception if it threw.
    std::future<void> completion;
    /// The queued task; empty when nothing was queued.
    TaskReference task;
};

/// The failure held by the handle of work for which no dispatcher was available.
class ALM_PLATFORM_API NoDispatcherError : public std::runtime_error {
  public:
    NoDispatcherError();
};

/// Thrown by enqueueTask once the dispatcher has been closed.
class ALM_PLATFORM_API DispatcherClosedError : public std::runtime_error {
  public:
    DispatcherClosedError();
};

/// A handle for work that could not be queued: its future already holds a NoDispatcherError and
/// its task reference is empty.
ALM_PLATFORM_API DispatchHandle unavailableDispatchHandle();

/// What dispatcherFor finds: the dispatcher (null when there is none) and the sinks for its tasks.
struct DispatcherAccess {
    std::shared_ptr<MainThreadDispatcher> dispatcher;  ///< null when there is none
    OutputSink output;                                 ///< the dispatcher's output sink
    OutputSink error;  ///< the error sink of the options, else the dispatcher's own

    /// Whether a dispatcher was found.
    explicit operator bool() const noexcept { return dispatcher != nullptr; }
};

/// The dispatcher of `interpreter` with its output sink, and the error sink of `options` (or the
/// dispatcher's own when the options name none). Reports none (a null dispatcher) when
/// `interpreter` is null or has no dispatcher installed. Never throws for a missing dispatcher.
ALM_PLATFORM_API DispatcherAccess dispatcherFor(std::shared_ptr<Interpreter> const& interpreter,
                                                DispatchOptions const& options);

/// The queue of tasks for one interpreter's main thread; see the header comment.
class ALM_PLATFORM_API MainThreadDispatcher
    : public std::enable_shared_from_this<MainThreadDispatcher> {
    struct Token {};

  public:
    /// Installs a new dispatcher for `interpreter`, served by its main thread, in place of any
    /// earlier one (whose queued tasks are dropped once nobody holds it). Null sinks stand for
    /// sinks that discard everything.
    static std::shared_ptr<MainThreadDispatcher> install(Interpreter& interpreter,
                                                         OutputSink output = {},
                                                         OutputSink error = {});

    /// Removes the dispatcher of `interpreter`, if any.
    static void uninstall(Interpreter& interpreter);

    /// Use install(); public only for std::make_shared.
    MainThreadDispatcher(Token, std::thread::id mainThread, OutputSink output, OutputSink error);
    ~MainThreadDispatcher();
    MainThreadDispatcher(MainThreadDispatcher const&) = delete;
    MainThreadDispatcher& operator=(MainThreadDispatcher const&) = delete;

    /// The only thread that runs tasks and may call runPending() and runUntil().
    [[nodiscard]] std::thread::id mainThread() const noexcept { return m_mainThread; }
    /// The output sink given to tasks whose request names none.
    [[nodiscard]] OutputSink const& output() const noexcept { return m_output; }
    /// The error sink given to tasks when neither their request nor their options name one.
    [[nodiscard]] OutputSink const& error() const noexcept { return m_error; }

    /// Queues `request` under `id` (see DequeueMode for `options.dequeueMode`) and returns its
    /// handle. Throws std::invalid_argument when the request holds no task or an empty one, and
    /// DispatcherClosedError after close(); nothing is queued then. A task run at once
    /// (Immediate mode on the main thread) has completed when this returns.
    DispatchHandle enqueueTask(DispatchRequest request, DispatchOptions options, RequestId id);

    /// Runs the tasks that were queued when the call began, in order, and returns how many ran.
    /// Tasks queued meanwhile wait for the next call. Throws std::logic_error off the main thread.
    std::size_t runPending();

    /// Runs tasks as they arrive until `condition()` holds or `deadline` passes, and returns
    /// whether the condition holds. The condition is checked before each task and at least every
    /// few milliseconds while the queue is empty, so it may also be made true by another thread;
    /// the deadline after each task, so tasks that keep arriving do not hold the call past it
    /// (a task that waits runs even when the deadline has passed already).
    /// Throws std::logic_error off the main thread; an exception of `condition` propagates.
    bool runUntil(std::function<bool()> const& condition,
                  std::chrono::steady_clock::time_point deadline);

    /// runUntil with a deadline `timeout` from now. A timeout beyond what the clock can represent
    /// waits without end (std::chrono::milliseconds::max()); one before its earliest time point
    /// gives a deadline that has already passed.
    bool runFor(std::function<bool()> const& condition, std::chrono::milliseconds timeout) {
        return runUntil(condition, deadlineAfter(std::chrono::steady_clock::now(), timeout));
    }

    /// Refuses all later tasks (a host shutting down closes its dispatcher). Tasks queued
    /// before still run when the main thread serves the queue.
    void close();

    /// Whether close() has been called.
    [[nodiscard]] bool isClosed() const;

    /// The number of tasks waiting in the queue.
    [[nodiscard]] std::size_t pendingCount() const;

    /// Whether the task queued under `id` still waits in the queue.
    [[nodiscard]] bool isPending(RequestId id) const;

  private:
    struct Entry {
        RequestId id;
        DispatchRequest request;
        std::promise<void> done;
    };

    // `now` + `timeout`, clamped to the clock's first and last time points where the sum would
    // overflow (the timeout in clock ticks, or the time point itself). By hand: <chrono> has no
    // saturating arithmetic, and the compiler's overflow checks are exact for any tick count.
    static std::chrono::steady_clock::time_point deadlineAfter(
        std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout) {
        using Clock = std::chrono::steady_clock;
        using Rep = Clock::duration::rep;
        constexpr Rep ticksPerMilli =
            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
        Rep ticks = 0;
        Rep sum = 0;
        if (__builtin_mul_overflow(timeout.count(), ticksPerMilli, &ticks) ||
            __builtin_add_overflow(now.time_since_epoch().count(), ticks, &sum)) {
            return timeout.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
        }
        return Clock::time_point(Clock::duration(sum));
    }

    void requireMainThread(char const* operation) const;
    bool runNext();
    void run(Entry& entry);

    std::thread::id const m_mainThread;
    OutputSink const m_output;
    OutputSink const m_error;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Entry> m_queue;
    bool m_closed = false;
};

}  // namespace platform
