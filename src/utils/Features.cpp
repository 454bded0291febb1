/*
 * Defines the feature switches as plain mutable globals with their start values; nothing here
 * synchronizes access to them.
 */
#include "alm/features/Features.hpp"

namespace alm::features {

bool ALMTransformToTree2 = false;
bool ALMKesqSymbolResolution = true;
bool ALMSymbolResolution = true;
bool ALMReportWorkflow = true;
bool ALMMultiModelUnit = true;
bool ALMComponents = true;
bool ALMProgressCancel = true;
bool DashboardReportArtifactsList = false;

}  // namespace alm::features
