// The example's connector: the component side of the service calls that the host answers.
//
// It answers two calls:
// - "analyze" {"files": N, "seconds": S}: a simulated analysis of N source files that lasts
//   about S seconds, run on a worker thread. It splits its operation into weighted and transient
//   sub-operations, books each piece's progress when the piece is done, updates the message
//   shown to the user and publishes notifications, one of them a warning. Its result is
//   {"files": N, "findings": F, "lines": L, "warnings": W}.
// - "info" {}: what the connector offers, answered on the host's main thread:
//   {"calls": ["analyze", "info"], "channel": "alm.example", "mainThread": true}.
// Any other name fails with std::invalid_argument. A call whose operation is cancelled stops
// with alm::OperationCanceled: the cancel wakes the work where it waits.
//
// Construct the connector after the logging outputs are registered: its logger takes its
// output states when it is built, which lets it log from the worker thread (Logger.hpp).
#pragma once

#include <memory>
#include <string>

#include "alm/IServiceConnector.hpp"
#include "alm/utils/Logger.hpp"

namespace example {

class AnalysisConnector : public alm::IServiceConnector {
  public:
    AnalysisConnector();

    /// "alm.example".
    [[nodiscard]] std::u16string eventChannel() const override;

    /// "analyze" runs on a new worker thread (the caller waits for it); every other call is
    /// queued for the host's main thread.
    void scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self, std::string const& name,
                             alm::json const& args, ServiceCallback callback,
                             std::shared_ptr<alm::OperationStatus> op) noexcept override;

    /// Runs the call `name` (see the header comment). A null `op` is replaced by an operation of
    /// its own, which nobody hears.
    alm::json serviceCallImpl(std::string const& name, alm::json const& args,
                              std::shared_ptr<alm::OperationStatus> op) override;

  private:
    alm::json analyze(alm::json const& args, alm::OperationStatus& op);
    alm::json info(alm::OperationStatus& op);

    alm::utils::Logger m_log;
};

/// Registers the catalogue texts of the connector's messages. A real component ships them in
/// its catalogue; the example registers them at start-up.
void registerAnalysisTexts();

}  // namespace example
