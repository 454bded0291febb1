// How the model framework raises its errors.
//
//     zoq::reportException(zoq::messages::CannotCastIncompatibleTypes(u"zoq::Integer"));
//     // throws platform::MessageIdException<zoq::messages::CannotCastIncompatibleTypes>
//
// Catch the error as that type, as platform::UserFacingException or as std::exception.
#pragma once

#include "alm/platform/Export.hpp"
#include "alm/zoq/Messages.hpp"

namespace zoq {

/// Raises the cast error: a platform::MessageIdException over `id`.
[[noreturn]] ALM_PLATFORM_API void reportException(messages::CannotCastIncompatibleTypes id);

}  // namespace zoq
