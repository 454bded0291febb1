// How an operation bound to a service connector forwards its progress events.
//
// By default every progress event of the tree becomes one "OperationUpdate" event. A component
// that books many small steps can ask for its bookings to be thinned out instead:
//
//     alm::ForwardingOptions options;
//     options.minProgressInterval = std::chrono::milliseconds(50);
//     auto op = alm::createOperationForService(connector, 1, false, options);
//     // or: connector->bindOperationStatusEventsToService(connector, op, options);
//
// With an interval, START, CANCELED and END are forwarded at once, and so is a PROGRESS event
// that carries a new status text (a non-empty message that differs from the last non-empty
// message forwarded for the tree). Every other PROGRESS event (a booking, whose message is
// empty; a repeated text; a message set to the empty text) is forwarded only when at least the
// interval has passed since the tree's last forwarded event of any type, and is otherwise dropped
// before its payload is built. Events of any other type are forwarded at once. Notifications are
// never dropped. A dropped booking's total reaches the service side with the next forwarded
// event (END carries the final total). Each binding keeps its own record of what it forwarded,
// under a lock of its own, so any number of threads may book in the tree at once. An interval of
// 0 (or less) forwards every event, exactly as a binding without options does.
#pragma once

// Durations and clocks only: libstdc++'s <chrono> adds the calendar, time zones and formatting
// (some 36,000 more lines in every file that includes this header).
#if __has_include(<bits/chrono.h>)
#include <bits/chrono.h>
#else
#include <chrono>
#endif

namespace alm {

/// Options of the binding of an operation to a service connector.
struct ForwardingOptions {
    /// The least time between a forwarded event of the tree and a forwarded booking after it
    /// (see the header comment). 0: every event is forwarded.
    std::chrono::milliseconds minProgressInterval{0};
};

}  // namespace alm
