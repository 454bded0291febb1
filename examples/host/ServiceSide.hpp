// The service side of the example: it makes the calls, one after the other, the way a service's
// requests reach a component, and tells the view how each ended.
//
//     ServiceSide side(connector, {{"info", {}}, {"analyze", {{"files", 8}}}}, view, log);
//     side.advance();                                 // makes the first call
//     while (!side.finished()) {
//         dispatcher->runFor([&] { return side.answered() || interrupted; }, 50ms);
//         if (interrupted)
//             if (auto id = side.stop()) alm::OperationManager::get()->cancelOperation(*id);
//         side.advance();                             // shows an answer, makes the next call
//     }
//
// Each call gets an operation from alm::createOperationForService and goes through
// alm::callAsync, which returns at once whether the connector answers on a worker thread (which
// would keep a plain serviceCall's caller until the work is done) or on the main thread (which
// needs the main loop to serve the dispatcher). So the main loop itself makes the calls and
// stays responsive: it serves the dispatcher, takes Ctrl-C and redraws while a call runs.
//
// All members are called from one thread, the host's main loop.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Views.hpp"
#include "alm/ForwardingOptions.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/utils/Logger.hpp"

namespace example {

class ServiceSide {
  public:
    struct Call {
        std::string name;
        alm::json args;
    };

    /// `connector`, `view` and `log` must outlive the last advance(). Each call's operation is
    /// bound to the connector with `forwarding`.
    ServiceSide(std::shared_ptr<alm::IServiceConnector> connector, std::vector<Call> calls,
                ServiceView& view, alm::utils::Logger& log, alm::ForwardingOptions forwarding = {});

    /// Shows how the call under way ended, once it has been answered, and then makes the next
    /// call, unless all are done or stop() was called. Never blocks and never throws: a call that
    /// cannot be made counts as failed.
    void advance() noexcept;

    /// Whether the call under way has been answered (advance() then shows it).
    [[nodiscard]] bool answered() const;

    /// Asks for no further call, and returns the identifier of the operation of the call under
    /// way, if any, for the caller to cancel.
    std::optional<boost::uuids::uuid> stop();

    /// Whether every call has ended, or the one under way when stop() was called.
    [[nodiscard]] bool finished() const { return m_finished; }
    /// Whether stop() was called.
    [[nodiscard]] bool stopped() const { return m_stopRequested; }
    /// Whether some call failed (a cancelled call does not count).
    [[nodiscard]] bool anyFailed() const { return m_anyFailed; }

  private:
    struct UnderWay {
        std::string call;
        std::shared_ptr<alm::OperationStatus> op;
        std::future<alm::IServiceConnector::ServiceResponse> answer;
        CallOutcome outcome;
    };

    void startCall(Call const& call);
    void finishCall();

    std::shared_ptr<alm::IServiceConnector> const m_connector;
    std::vector<Call> const m_calls;
    ServiceView& m_view;
    alm::utils::Logger& m_log;
    alm::ForwardingOptions const m_forwarding;

    std::size_t m_next = 0;
    std::optional<UnderWay> m_current;
    bool m_stopRequested = false;
    bool m_finished = false;
    bool m_anyFailed = false;
};

}  // namespace example
