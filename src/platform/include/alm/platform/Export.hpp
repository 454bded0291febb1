// Symbol export for the platform stand-in library.
//
// The library is built with hidden visibility; ALM_PLATFORM_API marks the classes and functions
// that callers may use. Classes whose type information crosses the library boundary (exceptions
// caught by callers, classes with virtual functions) must carry it too.
#pragma once

/// Marks a class, function or variable as part of the platform library's programming interface
/// (exported from the shared library).
#define ALM_PLATFORM_API __attribute__((visibility("default")))
