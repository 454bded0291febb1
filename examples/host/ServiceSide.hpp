// The service side of the example: it makes the calls, one after the other, from a thread of
// its own, the way a service's requests reach a component, and tells the view how each ended.
//
//     ServiceSide side(connector, {{"info", {}}, {"analyze", {{"files", 8}}}}, view, log);
//     std::thread thread([&] { side.run(); });
//     // main loop: serve the dispatcher until side.finished(); on Ctrl-C:
//     if (auto id = side.stop()) alm::OperationManager::get()->cancelOperation(*id);
//
// Each call gets an operation from alm::createOperationForService and goes through the
// asynchronous serviceCall. A call answered on a worker thread keeps the calling thread until it
// is done, and a call answered on the main thread needs the main loop to run: so the calls are
// made here, never from the main loop.
//
// run() runs on one thread; stop(), finished() and the results may be asked from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Views.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/utils/Logger.hpp"

namespace example {

class ServiceSide {
  public:
    struct Call {
        std::string name;
        alm::json args;
    };

    /// `connector`, `view` and `log` must outlive run(). Each call's operation is bound to the
    /// connector with `forwarding`.
    ServiceSide(std::shared_ptr<alm::IServiceConnector> connector, std::vector<Call> calls,
                ServiceView& view, alm::utils::Logger& log, alm::ForwardingOptions forwarding = {});

    /// Makes the calls in order, each after the previous one has ended, until all are done or
    /// stop() was called. Never throws: a call that cannot be made counts as failed.
    void run() noexcept;

    /// Asks run() to make no further call, and returns the identifier of the operation of the
    /// call under way, if any, for the caller to cancel.
    std::optional<boost::uuids::uuid> stop();

    /// Whether run() has returned.
    [[nodiscard]] bool finished() const { return m_finished.load(); }
    /// Whether stop() was called.
    [[nodiscard]] bool stopped() const;
    /// Whether some call failed (a cancelled call does not count).
    [[nodiscard]] bool anyFailed() const { return m_anyFailed.load(); }

  private:
    std::shared_ptr<alm::OperationStatus> nextOperation();
    CallOutcome makeCall(Call const& call, std::shared_ptr<alm::OperationStatus> op);

    std::shared_ptr<alm::IServiceConnector> const m_connector;
    std::vector<Call> const m_calls;
    ServiceView& m_view;
    alm::utils::Logger& m_log;
    alm::ForwardingOptions const m_forwarding;

    mutable std::mutex m_mutex;  // guards the two below
    bool m_stopRequested = false;
    std::optional<boost::uuids::uuid> m_current;

    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_anyFailed{false};
};

}  // namespace example
