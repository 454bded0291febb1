#include "alm/platform/MainThreadDispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <streambuf>

namespace platform {
namespace {

// A stream buffer that accepts and forgets every character.
class DiscardingBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(char const*, std::streamsize count) override { return count; }
};

// The stream owns its buffer, so one shared pointer keeps both alive.
class DiscardingStream : public std::ostream {
  public:
    DiscardingStream() : std::ostream(&m_buffer) {}

  private:
    DiscardingBuffer m_buffer;
};

// The text of the exception currently being handled, for error output.
std::string describeCurrentException() {
    try {
        throw;
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

OutputSink makeDiscardingSink() {
    return std::make_shared<DiscardingStream>();
}

RequestId makeRequestId() {
    static std::atomic<std::uint64_t> last{0};
    return RequestId{last.fetch_add(1) + 1};
}

bool TaskReference::isPending() const {
    auto const owner = m_dispatcher.lock();
    return owner && !empty() && owner->isPending(m_id);
}

NoDispatcherError::NoDispatcherError()
    : std::runtime_error("no main-thread dispatcher is available") {}

DispatcherClosedError::DispatcherClosedError()
    : std::runtime_error("the main-thread dispatcher is closed") {}

DispatchHandle unavailableDispatchHandle() {
    std::promise<void> failed;
    failed.set_exception(std::make_exception_ptr(NoDispatcherError()));
    return DispatchHandle{failed.get_future(), TaskReference()};
}

DispatcherAccess dispatcherFor(std::shared_ptr<Interpreter> const& interpreter,
                               DispatchOptions const& options) {
    DispatcherAccess access;
    if (!interpreter) {
        return access;
    }
    access.dispatcher = interpreter->dispatcher();
    if (access.dispatcher) {
        access.output = access.dispatcher->output();
        access.error = options.errorSink ? options.errorSink : access.dispatcher->error();
    }
    return access;
}

std::shared_ptr<MainThreadDispatcher> MainThreadDispatcher::install(Interpreter& interpreter,
                                                                    OutputSink output,
                                                                    OutputSink error) {
    auto dispatcher = std::make_shared<MainThreadDispatcher>(
        Token{}, interpreter.mainThread(), output ? std::move(output) : makeDiscardingSink(),
        error ? std::move(error) : makeDiscardingSink());
    // The replaced dispatcher is released here, outside the interpreter's lock.
    interpreter.setDispatcher(dispatcher);
    return dispatcher;
}

void MainThreadDispatcher::uninstall(Interpreter& interpreter) {
    interpreter.setDispatcher(nullptr);
}

MainThreadDispatcher::MainThreadDispatcher(Token, std::thread::id mainThread, OutputSink output,
                                           OutputSink error)
    : m_mainThread(mainThread), m_output(std::move(output)), m_error(std::move(error)) {}

MainThreadDispatcher::~MainThreadDispatcher() {
    // Queued tasks are destroyed without running, outside the lock: destroying a task may
    // release objects whose destructors queue more work.
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_queue);
    }
}

DispatchHandle MainThreadDispatcher::enqueueTask(DispatchRequest request, DispatchOptions options,
                                                 RequestId id) {
    if (!request.task || request.task->empty()) {
        throw std::invalid_argument("enqueueTask: the request holds no task");
    }
    if (!request.output) {
        request.output = m_output;
    }
    if (!request.error) {
        request.error = options.errorSink ? options.errorSink : m_error;
    }
    Entry entry{id, std::move(request), std::promise<void>()};
    DispatchHandle handle{entry.done.get_future(), TaskReference(weak_from_this(), id)};

    bool const runNow =
        options.dequeueMode == DequeueMode::Immediate && std::this_thread::get_id() == m_mainThread;
    bool closed = false;
    {
        std::lock_guard lock(m_mutex);
        closed = m_closed;
        if (!closed && !runNow) {
            m_queue.push_back(std::move(entry));
        }
    }
    if (closed) {
        // Thrown after the lock: the refused task is destroyed on the way out, and destroying it
        // may run code that uses this dispatcher.
        throw DispatcherClosedError();
    }
    if (runNow) {
        run(entry);
        return handle;
    }
    m_arrived.notify_all();
    return handle;
}

std::size_t MainThreadDispatcher::runPending() {
    requireMainThread("runPending");
    std::size_t waiting = 0;
    {
        std::lock_guard lock(m_mutex);
        waiting = m_queue.size();
    }
    std::size_t ran = 0;
    while (ran < waiting && runNext()) {
        ++ran;
    }
    return ran;
}

bool MainThreadDispatcher::runUntil(std::function<bool()> const& condition,
                                    std::chrono::steady_clock::time_point deadline) {
    requireMainThread("runUntil");
    // The condition may be changed by another thread without a task arriving, so an empty queue
    // is waited on in short slices rather than until the deadline.
    constexpr auto slice = std::chrono::milliseconds(2);
    for (;;) {
        if (condition()) {
            return true;
        }
        bool const ran = runNext();
        // Checked after every task too: tasks that keep arriving (or a task that queues itself
        // again) must not keep the main thread here past the deadline.
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return condition();
        }
        if (ran) {
            continue;
        }
        std::unique_lock lock(m_mutex);
        m_arrived.wait_until(lock, std::min(deadline, now + slice),
                             [this] { return !m_queue.empty(); });
    }
}

void MainThreadDispatcher::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

bool MainThreadDispatcher::isClosed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::size_t MainThreadDispatcher::pendingCount() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

bool MainThreadDispatcher::isPending(RequestId id) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [id](Entry const& entry) { return entry.id == id; });
}

void MainThreadDispatcher::requireMainThread(char const* operation) const {
    if (std::this_thread::get_id() != m_mainThread) {
        throw std::logic_error(std::string("MainThreadDispatcher::") + operation +
                               " called off the main thread");
    }
}

bool MainThreadDispatcher::runNext() {
    std::unique_lock lock(m_mutex);
    if (m_queue.empty()) {
        return false;
    }
    Entry entry = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    run(entry);
    return true;
}

void MainThreadDispatcher::run(Entry& entry) {
    try {
        (*entry.request.task)();
        entry.done.set_value();
    } catch (...) {
        std::exception_ptr const failure = std::current_exception();
        try {
            *entry.request.error << entry.request.origin << ": " << entry.request.kind
                                 << " failed: " << describeCurrentException() << '\n';
        } catch (...) {
            // A sink that throws must not stop the queue.
        }
        entry.done.set_exception(failure);
    }
    // The task (and what it holds) is released here, on the main thread.
    entry.request.task.reset();
}

}  // namespace platform
