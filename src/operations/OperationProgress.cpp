/*
 * Builds and compares the event values that SharedOperationState::emitProgress sends to listeners,
 * and turns event types into text.
 */
#include "alm/OperationProgress.hpp"

namespace alm {

std::string toString(OperationUpdateEventType type) {
    switch (type) {
        case OperationUpdateEventType::INVALID:
            return "INVALID";
        case OperationUpdateEventType::START:
            return "START";
        case OperationUpdateEventType::PROGRESS:
            return "PROGRESS";
        case OperationUpdateEventType::CANCELED:
            return "CANCELED";
        case OperationUpdateEventType::END:
            return "END";
    }
    // Reached only by a value that matches no case, such as one cast from an integer; yields an
    // empty string.
    return {};
}

OperationProgress::OperationProgress(boost::uuids::uuid const& id_,
                                     OperationUpdateEventType const& type_, double const& progress_,
                                     std::u16string const& message_)
    : id(id_), type(type_), progress(progress_), message(message_) {}

// Progress is compared exactly: ten additions of 0.1 give 0.9999999999999999, unequal to 1.0, and
// a NaN progress makes an event unequal even to itself.
bool OperationProgress::operator==(OperationProgress const& other) const {
    return id == other.id && type == other.type && progress == other.progress &&
           message == other.message;
}

}  // namespace alm
