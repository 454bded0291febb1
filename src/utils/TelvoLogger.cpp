/*
 * Turns one set of dashboard diagnostics into a usage record: a fixed identity names the event,
 * key-value pairs carry the arguments, and the platform call's result goes back to the caller
 * unchanged.
 */
#include "alm/utils/TelvoLogger.hpp"

#include <cstdint>

#include "alm/platform/UsageData.hpp"

namespace alm::utils {

int TelvoLogger::logDashboardDiagnostics(logArgs const& args) {
    platform::UsageRecordIdentity identity;
    identity.product = "VV";
    identity.feature = "VV_DASHBOARD";
    identity.event = "VV_DASHBOARD_DIAGNOSTICS";

    platform::UsageData data;
    data.setKeyValue("operationId", args.operationId);
    data.setKeyValue("errorId", args.errorId);
    data.setKeyValue("parameters", args.parameters);
    // The braces refuse a narrowing conversion at compile time.
    data.setKeyValue("licenseState", std::int64_t{args.licenseState});

    return platform::logUsageData(identity, data, platform::UsageDataOptions());
}

}  // namespace alm::utils
