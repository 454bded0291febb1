#include "service/Scheduling.hpp"

#include <functional>
#include <future>
#include <stdexcept>
#include <utility>

#include <boost/function.hpp>

#include "platform/Environment.hpp"
#include "platform/MainThreadDispatcher.hpp"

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

// Queues `task` on the current interpreter's main-thread dispatcher. Without a dispatcher the
// handle reports the failure and the task is destroyed without having run.
platform::DispatchHandle dispatchOnMainThread(CallTask const& task) {
    platform::DispatchOptions const options{
        platform::makeDiscardingSink(), platform::DequeueMode::Deferred, platform::makeRequestId()};
    std::shared_ptr<platform::Interpreter> const interpreter = platform::currentInterpreter();
    platform::DispatcherAccess access = platform::dispatcherFor(interpreter, options);
    if (!access) {
        return platform::unavailableDispatchHandle();
    }
    platform::DispatchRequest request{std::make_unique<boost::function<void()>>(task),
                                      "packaged_task", "service/IServiceConnector",
                                      std::move(access.output), std::move(access.error)};
    return access.dispatcher->enqueueTask(std::move(request), options, options.requestId);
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
        // The call could not be queued; it is reported rather than silently lost.
        detail::reportSchedulingFailure(callback, std::current_exception());
    }
}

void IServiceConnector::scheduleOnMainThread(std::shared_ptr<IServiceConnector> self,
                                             std::string const& name, json const& args,
                                             ServiceCallback callback,
                                             std::shared_ptr<OperationStatus> op) {
    if (op) {
        op->setIsMainThreadOperation(true);
    }
    detail::CallTask const task{std::move(self), name, args, std::move(callback), std::move(op)};
    // Nothing waits for the task: the handle is dropped at once.
    detail::dispatchOnMainThread(task);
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
