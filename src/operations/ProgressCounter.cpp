#include "alm/ProgressCounter.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "alm/OperationStatus.hpp"

namespace alm {

namespace {

constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

// Up to this total the count is kept with a plain fetch_add of amounts clamped to the total: the
// count can then overshoot the total by at most one total per thread inside advance() at that
// moment, far from wrapping. Larger totals add with a compare-and-swap that stops at the total.
constexpr std::uint64_t PLAIN_ADD_LIMIT = std::uint64_t{1} << 40;

// The counters whose steps this thread is booking right now, innermost first. A listener of
// such a booking that advances the same counter leaves its steps to that booking (which reads
// the count again before each step) instead of waiting for a lock its own thread holds.
struct BookingScope {
    explicit BookingScope(void const* booking) : counter(booking), outer(innermost) {
        innermost = this;
    }
    ~BookingScope() { innermost = outer; }
    BookingScope(BookingScope const&) = delete;
    BookingScope& operator=(BookingScope const&) = delete;

    static bool active(void const* counter) noexcept {
        for (BookingScope const* scope = innermost; scope != nullptr; scope = scope->outer) {
            if (scope->counter == counter) {
                return true;
            }
        }
        return false;
    }

    void const* counter;
    BookingScope* outer;
    static thread_local BookingScope* innermost;
};

thread_local BookingScope* BookingScope::innermost = nullptr;

}  // namespace

struct alignas(64) ProgressCounter::State {
    // Written by every advance(); read with it.
    std::atomic<std::uint64_t> count{0};
    // The count at which the next unbooked step is due (NEVER while only finish() books).
    std::atomic<std::uint64_t> nextThreshold{NEVER};
    std::uint64_t total = 0;
    bool saturating = false;
    unsigned steps = 1;
    // Steps booked so far; only the holder of `mutex` raises it.
    std::atomic<unsigned> booked{0};
    std::mutex mutex;
    std::shared_ptr<OperationStatus> node;
    std::vector<std::shared_ptr<OperationStatus>> children;

    // floor((i + 1) * total / steps) without a 128-bit product: with total = q * steps + r,
    // it is (i + 1) * q + floor((i + 1) * r / steps), and (i + 1) * r < steps^2 < 2^64.
    [[nodiscard]] std::uint64_t threshold(unsigned i) const noexcept {
        std::uint64_t const q = total / steps;
        std::uint64_t const r = total % steps;
        std::uint64_t const n = std::uint64_t{i} + 1;
        return n * q + n * r / steps;
    }

    // Once every step has booked the count is at or past the total, so storing the total only
    // takes back what was added beyond it.
    void clampAfterLastStep() noexcept {
        if (count.load() > total) {
            count.store(total);
        }
    }

    // Books, in order, every step whose threshold the count has reached. Called with `mutex`
    // held. The count is read again before each step, so amounts added meanwhile (also from a
    // listener of these very bookings) are booked here too.
    void bookReached() {
        for (unsigned i = booked.load(std::memory_order_relaxed); i < steps;) {
            if (threshold(i) > count.load()) {
                return;
            }
            // A node that booked already (its PROGRESS listener threw last time) books nothing
            // and sends nothing again.
            children[i]->progress();
            ++i;
            booked.store(i, std::memory_order_release);
            nextThreshold.store(i < steps ? threshold(i) : total, std::memory_order_release);
        }
        clampAfterLastStep();
    }

    // Takes the lock and books what the count has reached, unless this thread is already doing
    // so further up its stack.
    void bookUnderLock() {
        if (BookingScope::active(this)) {
            return;
        }
        std::lock_guard const lock(mutex);
        BookingScope const scope(this);
        bookReached();
    }
};



ProgressCounter::ProgressCounter(std::shared_ptr<OperationStatus> const& parent,
                                 std::uint64_t total, unsigned long weightInParent,
                                 unsigned steps)
    : m_state(std::make_unique<State>()) {
    if (!parent) {
        throw std::invalid_argument("ProgressCounter: the parent operation is null");
    }
    State& state = *m_state;
    state.total = total;
    state.saturating = total > PLAIN_ADD_LIMIT;
    // At most one step per unit, at least one; a total of 0 is a single step that finish() books.
    state.steps = total == 0 ? 1U
                             : static_cast<unsigned>(std::clamp<std::uint64_t>(steps, 1, total));
    state.nextThreshold = total == 0 ? NEVER : state.threshold(0);
    state.node = parent->createTransientSubOperation(weightInParent);
    state.children = state.node->createSubOperations(state.steps, 1, 1);
}

ProgressCounter::~ProgressCounter() = default;

void ProgressCounter::advance(std::uint64_t amount) {
    State& state = *m_state;
    amount = std::min(amount, state.total);
    std::uint64_t after = 0;
    if (!state.saturating) {
        after = state.count.fetch_add(amount) + amount;
    } else {
        std::uint64_t current = state.count.load();
        do {
            after = current + std::min(amount, state.total - std::min(current, state.total));
        } while (after != current && !state.count.compare_exchange_weak(current, after));
    }
    if (after < state.nextThreshold.load(std::memory_order_acquire)) {
        return;
    }
    if (state.booked.load(std::memory_order_acquire) == state.steps) {
        state.clampAfterLastStep();
        return;
    }
    state.bookUnderLock();
}

void ProgressCounter::finish() {
    State& state = *m_state;
    state.count.store(state.total);
    state.bookUnderLock();
}

std::uint64_t ProgressCounter::done() const noexcept {
    return std::min(m_state->count.load(std::memory_order_acquire), m_state->total);
}

std::uint64_t ProgressCounter::total() const noexcept {
    return m_state->total;
}

unsigned ProgressCounter::steps() const noexcept {
    return m_state->steps;
}

}  // namespace alm
