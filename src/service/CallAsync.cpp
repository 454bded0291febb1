#include "alm/CallAsync.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "alm/Cancellation.hpp"
#include "alm/platform/Exceptions.hpp"

namespace alm {
namespace {

using Response = IServiceConnector::ServiceResponse;

Response errorResponse(std::exception_ptr error) {
    return Response{std::string(), std::move(error)};
}

// A call whose operation is cancelled before it is handed to the connector is not made: the host
// cancelled while the call was being set up and expects nothing to run, and there is no work yet
// that could honour the cancel. It ends as a call cancelled by its work does.
bool canceledBeforeHandOver(std::shared_ptr<OperationStatus> const& op) {
    return op && op->getCanceled();
}

Response canceledResponse() noexcept {
    try {
        return errorResponse(std::make_exception_ptr(OperationCanceled(operations::Canceled{})));
    } catch (...) {
        return errorResponse(std::current_exception());
    }
}

// The state of one call: the promise, the first response offered, and whether the helper thread
// is done with its references. The promise is kept until both are in, so that a caller who sees
// the future ready knows that callAsync holds nothing of the call any more.
class AsyncCall {
  public:
    std::future<Response> future() { return m_promise.get_future(); }

    // The first response wins; later ones are ignored.
    void offer(Response&& response) noexcept {
        std::unique_lock lock(m_mutex);
        if (m_response) {
            return;
        }
        m_response = std::move(response);
        fulfilIfComplete(lock);
    }

    void helperFinished() noexcept {
        std::unique_lock lock(m_mutex);
        m_helperFinished = true;
        fulfilIfComplete(lock);
    }

  private:
    void fulfilIfComplete(std::unique_lock<std::mutex>& lock) noexcept {
        if (!m_response || !m_helperFinished || m_fulfilled) {
            return;
        }
        m_fulfilled = true;
        Response response = std::move(*m_response);
        lock.unlock();
        // Only this caller got here, and the promise's shared state exists since the promise was
        // made, so setting the value cannot fail.
        m_promise.set_value(std::move(response));
    }

    std::mutex m_mutex;
    std::promise<Response> m_promise;
    std::optional<Response> m_response;
    bool m_helperFinished = false;
    bool m_fulfilled = false;
};

// Shared by every copy of the call's callback. When the last copy goes, the connector can no
// longer answer: a call that got no response by then was dropped, and says so.
class Responder {
  public:
    Responder(std::shared_ptr<AsyncCall> call, std::string name)
        : m_call(std::move(call)), m_name(std::move(name)) {}
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;

    ~Responder() { m_call->offer(errorResponse(droppedError())); }

    void answer(Response&& response) const noexcept { m_call->offer(std::move(response)); }

  private:
    std::exception_ptr droppedError() const noexcept {
        try {
            return std::make_exception_ptr(
                platform::MessageIdException<service::CallDropped>(service::CallDropped(m_name)));
        } catch (...) {
            return std::current_exception();
        }
    }

    std::shared_ptr<AsyncCall> m_call;
    std::string m_name;
};

// What the helper thread runs: the call through the connector's own scheduling, after which it
// lets go of everything before it reports that it has finished.
struct Helper {
    std::shared_ptr<AsyncCall> call;
    std::shared_ptr<IServiceConnector> connector;
    std::string name;
    json args;
    IServiceConnector::ServiceCallback callback;
    std::shared_ptr<OperationStatus> op;

    void operator()() {
        {
            std::shared_ptr<IServiceConnector> const self = std::move(connector);
            std::string const callName = std::move(name);
            json const callArgs = std::move(args);
            IServiceConnector::ServiceCallback answer = std::move(callback);
            std::shared_ptr<OperationStatus> callOp = std::move(op);
            if (canceledBeforeHandOver(callOp)) {
                answer(canceledResponse());  // cancelled since callAsync looked
            } else {
                self->serviceCall(self, callName, callArgs, std::move(answer), std::move(callOp));
            }
        }
        call->helperFinished();
    }
};

}  // namespace

std::future<IServiceConnector::ServiceResponse> callAsync(
    std::shared_ptr<IServiceConnector> connector, std::string name, json args,
    std::shared_ptr<OperationStatus> op) {
    auto const call = std::make_shared<AsyncCall>();
    std::future<Response> answer = call->future();
    if (!connector) {
        call->offer(errorResponse(
            std::make_exception_ptr(std::invalid_argument("callAsync: no connector"))));
        call->helperFinished();
        return answer;
    }
    if (canceledBeforeHandOver(op)) {
        call->offer(canceledResponse());
        call->helperFinished();
        return answer;
    }
    auto const responder = std::make_shared<Responder const>(call, name);
    // This copy outlives a helper that cannot be started, so that the failure to start it, not
    // the dropped callback, is the response.
    IServiceConnector::ServiceCallback const callback = [responder](Response&& response) {
        responder->answer(std::move(response));
    };
    try {
        // A thread of its own for each call: the connector's scheduling may keep the thread that
        // calls it until the work is done, and a pool would let such calls wait for each other.
        std::thread(Helper{call, std::move(connector), std::move(name), std::move(args), callback,
                           std::move(op)})
            .detach();
    } catch (...) {
        call->offer(errorResponse(std::current_exception()));
        call->helperFinished();
    }
    return answer;
}

}  // namespace alm
