// Progress events of an operation tree.
//
// An OperationStatus tree sends an OperationProgress to its listeners whenever it starts,
// advances, changes its message, is cancelled or ends. `progress` is the tree's overall total at
// the moment the event was built (the sum of the shares booked so far, never clamped); `message`
// is set only for message updates.
//
//     op->onUpdate([](alm::OperationProgress const& e) {
//         std::cout << alm::toString(e.type) << " " << e.progress << "\n";   // "PROGRESS 0.5"
//     });
//
// Threading: a plain value; the usual rules for standard values apply.
#pragma once

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "alm/Export.hpp"

namespace alm {

/// The kind of a progress event. INVALID is never sent.
enum class OperationUpdateEventType : std::int32_t {
    INVALID = 0,
    START = 1,
    PROGRESS = 2,
    CANCELED = 3,
    END = 4,
};

/// "INVALID", "START", "PROGRESS", "CANCELED" or "END"; the empty string for any other value.
ALM_API std::string toString(OperationUpdateEventType type);

/// One progress event of an operation tree, as its listeners receive it.
class ALM_API OperationProgress {
  public:
    /// An event with the given fields, copied as they are.
    OperationProgress(boost::uuids::uuid const& id, OperationUpdateEventType const& type,
                      double const& progress, std::u16string const& message);

    /// All four fields equal; the progress values compare as doubles (NaN never equals, 0.0
    /// equals -0.0).
    bool operator==(OperationProgress const& other) const;

    /// The identifier of the tree that sent the event.
    boost::uuids::uuid id;
    /// What happened.
    OperationUpdateEventType type;
    /// The tree's overall total when the event was built (not clamped).
    double progress;
    /// The new message for a message update; empty otherwise.
    std::u16string message;
};

}  // namespace alm
