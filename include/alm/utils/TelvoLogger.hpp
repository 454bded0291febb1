// The dashboard diagnostics record: one usage-data record that says which operation met which
// problem, sent to the platform's usage-data service.
//
//     alm::utils::TelvoLogger::logArgs args{u"notifyUser", u"Disk full", {}, 3};
//     int status = alm::utils::TelvoLogger::logDashboardDiagnostics(args);  // 0: sent
//
// The record is identified as "VV", "VV_DASHBOARD", "VV_DASHBOARD_DIAGNOSTICS" and holds the keys
// "operationId", "errorId", "parameters" and "licenseState", in that order. TelvoLogger keeps no
// state; it may be used from any thread.
#pragma once

#include <string>
#include <vector>

#include "alm/Export.hpp"

namespace alm::utils {

/// Sends dashboard diagnostics records; static members only.
class ALM_API TelvoLogger {
  public:
    /// What a diagnostics record reports.
    struct logArgs {
        std::u16string operationId;              ///< what was being done
        std::u16string errorId;                  ///< which problem was met
        std::vector<std::u16string> parameters;  ///< further values, in order
        int licenseState = 0;                    ///< reported unchanged
    };

    /// Sends the dashboard diagnostics record of `args` with default sending options and returns
    /// the usage-data service's status unchanged (0 when the record was taken; see
    /// alm/platform/UsageData.hpp). Exceptions of the service (for example from one of its
    /// subscribers) reach the caller.
    static int logDashboardDiagnostics(logArgs const& args);
};

}  // namespace alm::utils
