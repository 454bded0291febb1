// Feature switches of the suite.
//
// Plain exported bool variables, set to their defaults during static initialization. The library
// itself reads none of them; the suite's components read them and may change them, before their
// threads start using them (there is no synchronization):
//
//     if (alm::features::ALMProgressCancel) offerCancelButton();
#pragma once

#include "alm/Export.hpp"

namespace alm::features {

ALM_API extern bool ALMTransformToTree2;           ///< initially false
ALM_API extern bool ALMKesqSymbolResolution;       ///< initially true
ALM_API extern bool ALMSymbolResolution;           ///< initially true
ALM_API extern bool ALMReportWorkflow;             ///< initially true
ALM_API extern bool ALMMultiModelUnit;             ///< initially true
ALM_API extern bool ALMComponents;                 ///< initially true
ALM_API extern bool ALMProgressCancel;             ///< initially true
ALM_API extern bool DashboardReportArtifactsList;  ///< initially false

}  // namespace alm::features
