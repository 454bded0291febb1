#include "ServiceSide.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "alm/CallAsync.hpp"
#include "alm/Cancellation.hpp"
#include "alm/platform/Unicode.hpp"

namespace example {

namespace {

using Response = alm::IServiceConnector::ServiceResponse;

// How a call that failed ended: cancelled (its work stopped with alm::OperationCanceled) or
// failed (any other exception), with the text to show.
void describeFailure(std::exception_ptr const& error, CallOutcome& outcome) {
    try {
        std::rethrow_exception(error);
    } catch (alm::OperationCanceled const& e) {
        outcome.status = CallOutcome::Status::Canceled;
        outcome.text = platform::utf16ToUtf8(e.messageText());
    } catch (std::exception const& e) {
        outcome.status = CallOutcome::Status::Failed;
        outcome.text = e.what();
    } catch (...) {
        outcome.status = CallOutcome::Status::Failed;
        outcome.text = "unknown error";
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

void ServiceSide::advance() noexcept {
    try {
        if (answered()) {
            try {
                finishCall();
            } catch (std::exception const& e) {
                m_anyFailed = true;
                ALM_LOG_ERROR(m_log, "calls", "Cannot show how the call ended: {0}", e.what());
            }
        }
        while (!m_current && !m_finished) {
            if (m_stopRequested || m_next == m_calls.size()) {
                m_finished = true;
                break;
            }
            Call const& call = m_calls[m_next++];
            try {
                startCall(call);
            } catch (std::exception const& e) {
                m_anyFailed = true;
                ALM_LOG_ERROR(m_log, "calls", "Cannot make the call {0}: {1}", call.name, e.what());
            }
        }
    } catch (...) {
        // Not even the failure could be logged: no further call.
        m_anyFailed = true;
        m_current.reset();
        m_finished = true;
    }
}

bool ServiceSide::answered() const {
    return m_current &&
           m_current->answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::optional<boost::uuids::uuid> ServiceSide::stop() {
    m_stopRequested = true;
    if (!m_current) {
        return std::nullopt;
    }
    return m_current->op->getMainId();
}

void ServiceSide::startCall(Call const& call) {
    UnderWay current;
    current.call = call.name;
    // A registered operation whose progress and notifications become the connector's events.
    current.op = alm::createOperationForService(m_connector, 1, false, m_forwarding);
    current.outcome.call = call.name;
    current.outcome.operationId = boost::uuids::to_string(current.op->getMainId());
    m_view.callStarted(call.name, current.outcome.operationId);
    ALM_LOG_INFO(m_log, "calls", "Calling {0} under operation {1}", call.name,
                 current.outcome.operationId);
    // Returns at once; the future brings the response, exactly once, whichever thread answers.
    current.answer = alm::callAsync(m_connector, call.name, call.args, current.op);
    m_current = std::move(current);
}

void ServiceSide::finishCall() {
    UnderWay current = std::move(*m_current);
    m_current.reset();
    Response response = current.answer.get();

    // A call that failed or was cancelled leaves its operation started: end it here, so that
    // every call's events close with END before its outcome is shown.
    current.op->end();
    current.op.reset();  // the registry forgets the operation once its last owner lets go

    CallOutcome& outcome = current.outcome;
    if (!response.error) {
        outcome.status = CallOutcome::Status::Succeeded;
        outcome.text = std::move(response.result);
        ALM_LOG_INFO(m_log, "calls", "{0} answered {1}", current.call, outcome.text);
    } else {
        describeFailure(response.error, outcome);
        if (outcome.status == CallOutcome::Status::Canceled) {
            ALM_LOG_INFO(m_log, "calls", "{0} was cancelled", current.call);
        } else {
            m_anyFailed = true;
            ALM_LOG_ERROR(m_log, "calls", "{0} failed: {1}", current.call, outcome.text);
        }
    }
    m_view.callFinished(outcome);
}

}  // namespace example
