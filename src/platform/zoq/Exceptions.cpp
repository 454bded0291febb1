/*
 * Throws the cast-failure message it is given, moved into a platform exception typed on that
 * message.
 */
#include "alm/zoq/Exceptions.hpp"

#include <utility>

#include "alm/platform/Exceptions.hpp"

namespace zoq {

void reportException(messages::CannotCastIncompatibleTypes id) {
    throw platform::MessageIdException<messages::CannotCastIncompatibleTypes>(std::move(id));
}

}  // namespace zoq
