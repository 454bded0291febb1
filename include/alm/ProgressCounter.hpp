// Progress by amounts: a count from 0 to a total (files scanned, bytes copied), booked into an
// operation tree in a fixed number of steps.
//
// Work that knows how many units it has books each unit with advance() instead of making one
// sub-operation per unit. The counter is an ordinary part of the tree: a transient child of
// `parent` (createTransientSubOperation(weightInParent)) with `steps` children of weight 1 under
// it, made by one createSubOperations(steps, 1, 1) call. Child i (from 0) books, with progress(),
// in order, once the count reaches floor((i + 1) * total / steps). So the tree's total after any
// count is, bit for bit, that of the same tree built by hand with the same children booked, and
// the tree hears at most `steps` PROGRESS events from the counter however large `total` is.
//
//     alm::ProgressCounter files(op, paths.size());   // a child of op weighing 1, 100 steps
//     for (auto const& path : paths) {
//         scan(path);
//         files.advance();                              // any thread
//     }
//     files.finish();                                   // books what is left (skipped files)
//
// - advance() may be called from any number of threads at once. A call that crosses no step is
//   wait-free: a few loads and a store while one thread does all the advancing, one atomic
//   addition once others advance too (the first of them makes one system call, a process-wide
//   memory barrier, and the others wait for it that once). A call that crosses steps books them
//   under the counter's lock, in order, and returns once every step up to its count has been
//   booked (unless the call comes from a listener of a booking of the same counter on the same
//   thread: that booking then books it too, before it returns). Booking calls progress() on the
//   step's node, so a listener of START must not advance the counter past a step either.
// - A count past `total` is clamped: done() never exceeds `total`.
// - A listener exception from a booking reaches the caller of advance() or finish(); the step
//   whose booking threw is booked (or, if it had booked, passed over) by the next call.
// - Destroying the counter before the count reaches `total` books nothing more; its nodes stay
//   in the tree, owned by `parent`, and end with it like any other node.
//
// A counter is neither copied nor moved: the threads that advance it refer to it.
#pragma once

#include <cstdint>
#include <memory>

#include "alm/Export.hpp"

namespace alm {

class OperationStatus;

/// A child of an operation whose progress follows a count (see the opening of this header).
class ALM_API ProgressCounter {
  public:
    /// A child of `parent` weighing `weightInParent`, whose progress follows a count from 0 to
    /// `total` in `steps` bookings (steps clamped to 1..total; total 0 is one step, booked by
    /// finish()). Throws std::invalid_argument when `parent` is null, and what
    /// createTransientSubOperation() and createSubOperations() throw (std::bad_weak_ptr,
    /// std::bad_alloc); a transient child made before the failure stays in `parent`, unbooked.
    ProgressCounter(std::shared_ptr<OperationStatus> const& parent, std::uint64_t total,
                    unsigned long weightInParent = 1, unsigned steps = 100);

    /// Books nothing; see the opening of this header.
    ~ProgressCounter();

    ProgressCounter(ProgressCounter const&) = delete;
    ProgressCounter& operator=(ProgressCounter const&) = delete;

    /// Adds `amount` to the count (clamped at the total) and books the steps it reaches. Any
    /// thread; wait-free when no step is crossed. Listener exceptions of a booking propagate.
    void advance(std::uint64_t amount = 1);

    /// Sets the count to the total and books every step not booked yet, in order. Listener
    /// exceptions of a booking propagate; a later call books the rest.
    void finish();

    /// The count so far, at most the total.
    [[nodiscard]] std::uint64_t done() const noexcept;

    /// The total given at construction.
    [[nodiscard]] std::uint64_t total() const noexcept;

    /// The number of bookings, `steps` after clamping.
    [[nodiscard]] unsigned steps() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace alm
