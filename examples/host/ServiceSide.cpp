#include "ServiceSide.hpp"

#include <exception>
#include <future>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

namespace example {

namespace {

using Response = alm::IServiceConnector::ServiceResponse;

std::string errorText(std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

ServiceSide::ServiceSide(std::shared_ptr<alm::IServiceConnector> connector, std::vector<Call> calls,
                         ServiceView& view, alm::utils::Logger& log,
                         alm::ForwardingOptions forwarding)
    : m_connector(std::move(connector)),
      m_calls(std::move(calls)),
      m_view(view),
      m_log(log),
      m_forwarding(forwarding) {}

void ServiceSide::run() noexcept {
    try {
        for (Call const& call : m_calls) {
            try {
                std::shared_ptr<alm::OperationStatus> op = nextOperation();
                if (!op) {
                    break;  // stopped: no further call
                }
                CallOutcome const outcome = makeCall(call, std::move(op));
                if (outcome.status == CallOutcome::Status::Failed) {
                    m_anyFailed = true;
                }
                m_view.callFinished(outcome);
            } catch (std::exception const& e) {
                m_anyFailed = true;
                ALM_LOG_ERROR(m_log, "calls", "Cannot make the call {0}: {1}", call.name, e.what());
            }
        }
    } catch (...) {
        m_anyFailed = true;  // not even the failure could be logged
    }
    m_finished = true;
}

std::optional<boost::uuids::uuid> ServiceSide::stop() {
    std::lock_guard const lock(m_mutex);
    m_stopRequested = true;
    return m_current;
}

bool ServiceSide::stopped() const {
    std::lock_guard const lock(m_mutex);
    return m_stopRequested;
}

std::shared_ptr<alm::OperationStatus> ServiceSide::nextOperation() {
    // Under the lock, so that stop() either comes first (no call is made) or finds the new
    // operation to cancel.
    std::lock_guard const lock(m_mutex);
    if (m_stopRequested) {
        return nullptr;
    }
    // A registered operation whose progress and notifications become the connector's events.
    auto op = alm::createOperationForService(m_connector, 1, false, m_forwarding);
    m_current = op->getMainId();
    return op;
}

CallOutcome ServiceSide::makeCall(Call const& call, std::shared_ptr<alm::OperationStatus> op) {
    CallOutcome outcome;
    outcome.call = call.name;
    outcome.operationId = boost::uuids::to_string(op->getMainId());
    m_view.callStarted(call.name, outcome.operationId);
    ALM_LOG_INFO(m_log, "calls", "Calling {0} under operation {1}", call.name, outcome.operationId);

    // The callback runs once, on the thread that answers the call; the promise brings the
    // response here. A call that is dropped unanswered breaks the promise.
    auto promise = std::make_shared<std::promise<Response>>();
    std::future<Response> answer = promise->get_future();
    m_connector->serviceCall(
        m_connector, call.name, call.args,
        [promise](Response&& response) { promise->set_value(std::move(response)); }, op);
    Response response;
    try {
        response = answer.get();
    } catch (std::future_error const&) {
        response.error = std::current_exception();
    }

    {
        std::lock_guard const lock(m_mutex);
        m_current.reset();
    }
    // A call that failed or was cancelled leaves its operation started: end it here, so that
    // every call's events close with END before its outcome is shown.
    op->end();
    bool const canceled = op->getCanceled();
    op.reset();  // the registry forgets the operation once its last owner lets go

    if (!response.error) {
        outcome.status = CallOutcome::Status::Succeeded;
        outcome.text = std::move(response.result);
        ALM_LOG_INFO(m_log, "calls", "{0} answered {1}", call.name, outcome.text);
    } else if (canceled) {
        outcome.status = CallOutcome::Status::Canceled;
        outcome.text = errorText(response.error);
        ALM_LOG_INFO(m_log, "calls", "{0} was cancelled", call.name);
    } else {
        outcome.status = CallOutcome::Status::Failed;
        outcome.text = errorText(response.error);
        ALM_LOG_ERROR(m_log, "calls", "{0} failed: {1}", call.name, outcome.text);
    }
    return outcome;
}

}  // namespace example
