// Symbol export for libalm_utils.
//
// The library is built with hidden visibility; ALM_API marks the classes, functions and variables
// that belong to its programming interface. Internal helpers stay unmarked and are not exported.
#pragma once

#define ALM_API __attribute__((visibility("default")))
