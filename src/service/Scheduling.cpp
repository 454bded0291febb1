#include "service/Scheduling.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>

#include <boost/function.hpp>

#include "alm/platform/Exceptions.hpp"
#include "alm/service/Messages.hpp"

#include "alm/platform/Environment.hpp"
#include "alm/platform/MainThreadDispatcher.hpp"

namespace alm::detail {
namespace {

// One scheduled call, holding copies of everything it needs; `self` keeps the connector alive.
// It has internal linkage, so that the thread and function wrappers built over it stay out of
// the library's exported symbols.
struct CallTask {
    std::shared_ptr<IServiceConnector> self;
    std::string name;
    json args;
    IServiceConnector::ServiceCallback callback;
    std::shared_ptr<OperationStatus> op;

    // Runs the synchronous call and hands its result, or its exception, to the callback. Throws
    // std::bad_function_call when the callback is empty, and whatever the callback throws while
    // handling an error response.
    void operator()() const;
};

void CallTask::operator()() const {
    try {
        if (!self) {
            // Only the schedulers called directly can get here without a connector.
            throw std::invalid_argument("service call without a connector");
        }
        json const value = self->serviceCall(name, args, op);
        IServiceConnector::ServiceResponse response{value.dump(-1, ' ', false), nullptr};
        if (!callback) {
            throw std::bad_function_call();
        }
        callback(std::move(response));
        return;
    } catch (...) {
        IServiceConnector::ServiceResponse response{std::string(), std::current_exception()};
        if (!callback) {
            throw std::bad_function_call();
        }
        callback(std::move(response));
    }
}

// The main-thread form of a call: one object shared by every copy of the dispatcher's function
// object, so that it can tell whether the call ran. A call that is destroyed without having run
// and without having been settled otherwise (the dispatcher went away with the call still in its
// queue) answers its callback with MainThreadQueueClosed, so that every accepted call ends in
// exactly one callback.
class QueuedCall {
  public:
    explicit QueuedCall(CallTask task) : m_task(std::move(task)) {}
    QueuedCall(QueuedCall const&) = delete;
    QueuedCall& operator=(QueuedCall const&) = delete;

    ~QueuedCall() {
        if (settle()) {
            reportSchedulingFailure(m_task.callback, queueClosedError(m_task.name));
        }
    }

    // Runs the call task unless the call was settled before; throws what the task throws.
    void run() {
        if (settle()) {
            m_task();
        }
    }

    // Marks the call as taken care of; true for the one caller that settled it.
    bool settle() noexcept { return !m_settled.exchange(true); }

  private:
    static std::exception_ptr queueClosedError(std::string const& name) noexcept {
        try {
            return std::make_exception_ptr(
                platform::MessageIdException<service::MainThreadQueueClosed>(
                    service::MainThreadQueueClosed(name)));
        } catch (...) {
            return std::current_exception();
        }
    }

    CallTask m_task;
    std::atomic<bool> m_settled{false};
};

// What the dispatcher holds and copies: a handle on the shared call.
struct MainThreadTask {
    std::shared_ptr<QueuedCall> call;
    void operator()() const { call->run(); }
};

// Queues `call` on the current interpreter's main-thread dispatcher. Returns false when there is
// no dispatcher (nothing was queued); throws what the dispatcher throws.
bool dispatchOnMainThread(std::shared_ptr<QueuedCall> const& call) {
    platform::DispatchOptions const options{
        platform::makeDiscardingSink(), platform::DequeueMode::Deferred, platform::makeRequestId()};
    std::shared_ptr<platform::Interpreter> const interpreter = platform::currentInterpreter();
    platform::DispatcherAccess access = platform::dispatcherFor(interpreter, options);
    if (!access) {
        return false;
    }
    platform::DispatchRequest request{
        std::make_unique<boost::function<void()>>(MainThreadTask{call}), "packaged_task",
        "service/IServiceConnector", std::move(access.output), std::move(access.error)};
    // Nothing waits for the task: the handle is dropped at once.
    access.dispatcher->enqueueTask(std::move(request), options, options.requestId);
    return true;
}

}  // namespace

void reportSchedulingFailure(IServiceConnector::ServiceCallback const& callback,
                             std::exception_ptr error) noexcept {
    if (!callback) {
        return;
    }
    try {
        callback(IServiceConnector::ServiceResponse{std::string(), std::move(error)});
    } catch (...) {
        // Nothing is left to tell: the callback itself failed on the error response.
    }
}

}  // namespace alm::detail

namespace alm {

void IServiceConnector::scheduleServiceCall(std::shared_ptr<IServiceConnector> self,
                                            std::string const& name, json const& args,
                                            ServiceCallback callback,
                                            std::shared_ptr<OperationStatus> op) noexcept {
    try {
        scheduleOnMainThread(self, name, args, callback, op);
    } catch (...) {
        // Copying the arguments failed; the call is reported rather than silently lost.
        detail::reportSchedulingFailure(callback, std::current_exception());
    }
}

void IServiceConnector::scheduleOnMainThread(std::shared_ptr<IServiceConnector> self,
                                             std::string const& name, json const& args,
                                             ServiceCallback callback,
                                             std::shared_ptr<OperationStatus> op) noexcept {
    std::shared_ptr<detail::QueuedCall> call;
    try {
        if (op) {
            op->setIsMainThreadOperation(true);
        }
        call = std::make_shared<detail::QueuedCall>(
            detail::CallTask{std::move(self), name, args, callback, std::move(op)});
        if (!detail::dispatchOnMainThread(call)) {
            // No dispatcher: the call is dropped without a callback, and `op` is never started.
            call->settle();
        }
    } catch (...) {
        // The dispatcher refused the call (or the arguments could not be copied). Settling first
        // keeps the call from running later and from reporting a second time when it goes.
        if (!call || call->settle()) {
            detail::reportSchedulingFailure(callback, std::current_exception());
        }
    }
}

void IServiceConnector::scheduleOnAnyThread(std::shared_ptr<IServiceConnector> self,
                                            std::string const& name, json const& args,
                                            ServiceCallback callback,
                                            std::shared_ptr<OperationStatus> op) noexcept {
    try {
        if (op) {
            op->setIsMainThreadOperation(false);
        }
        detail::CallTask task{std::move(self), name, args, callback, std::move(op)};
        // Dropping the future joins the worker thread, so this waits for the whole call; what
        // escapes the task is discarded with the future.
        std::future<void> const finished = std::async(std::launch::async, std::move(task));
    } catch (...) {
        // No worker thread could be started (or the arguments could not be copied).
        detail::reportSchedulingFailure(callback, std::current_exception());
    }
}

}  // namespace alm
