// Symbol export for libalm_utils.
//
// The library is built with hidden visibility; ALM_API marks the classes, functions and variables
// that belong to its programming interface. Internal helpers stay unmarked and are not exported.
#pragma once

/// Marks a class, function or variable as part of libalm_utils' programming interface (exported
/// from the shared library).
#define ALM_API __attribute__((visibility("default")))
