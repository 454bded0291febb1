// Reporting of a service call that could not be scheduled.
#pragma once

#include <exception>

#include "alm/IServiceConnector.hpp"

namespace alm::detail {

/// Hands `callback` (when not empty) an error response holding `error`; swallows whatever the
/// callback throws.
void reportSchedulingFailure(IServiceConnector::ServiceCallback const& callback,
                             std::exception_ptr error) noexcept;

}  // namespace alm::detail
