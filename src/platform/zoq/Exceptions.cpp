#include "zoq/Exceptions.hpp"

#include <utility>

#include "platform/Exceptions.hpp"

namespace zoq {

void reportException(messages::CannotCastIncompatibleTypes id) {
    throw platform::MessageIdException<messages::CannotCastIncompatibleTypes>(std::move(id));
}

}  // namespace zoq
