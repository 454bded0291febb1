#include "alm/ProgressCounter.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// The thread that advances a counter first owns it: it adds with a plain load and store of a
// count only it writes (an atomic read-modify-write, which other threads would need, costs
// several times as much and dominates a call). The first other thread to advance ends the
// ownership for good, and from then on every thread adds to a shared count with fetch_add. To end
// it safely that thread makes the kernel run a full memory barrier on every thread of the process
// (membarrier, the asymmetric barrier of liburcu and folly): afterwards each of the owner's
// additions either is visible to all, or is one whose last check sees that the ownership has
// ended, and that addition then checks its steps again (reached()). Without membarrier
// (an old kernel, a sandbox) no thread owns a counter.
constexpr std::uintptr_t UNOWNED = 0;
constexpr std::uintptr_t ENDING = 1;  // ownership being ended: the barrier is under way
constexpr std::uintptr_t SHARED = 2;  // no owner: every thread uses fetch_add

// A live thread's own address (its thread pointer, read from a register); a thread that starts
// after another ended may get the same one, which is harmless: the earlier one adds no more.
std::uintptr_t currentThread() noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
}

bool processBarrierAvailable() noexcept {
    static bool const available = [] {
        long const commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               (commands & MEMBARRIER_CMD_GLOBAL) != 0 &&
               syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return available;
}

// A full memory barrier on every running thread of the process, when this call returns.
void processBarrier() noexcept {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
        return;
    }
    // Not registered in this process (a child after fork(), say): register and try again, else
    // use the global barrier, which needs no registration and waits longer.
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
        return;
    }
    syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
}

}  // namespace

struct alignas(64) ProgressCounter::State {
    // The count is ownCount + sharedCount. ownCount is written by the owner alone (never past
    // the total), sharedCount by every other adder and by finish().
    std::atomic<std::uint64_t> ownCount{0};
    std::atomic<std::uint64_t> sharedCount{0};
    // The count at which the next unbooked step is due (NEVER while only finish() books).
    std::atomic<std::uint64_t> nextThreshold{NEVER};
    // The owning thread (see currentThread()), or UNOWNED, ENDING, SHARED.
    std::atomic<std::uintptr_t> owner{UNOWNED};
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

    // Neither part exceeds the total by more than one total per adding thread (see
    // PLAIN_ADD_LIMIT), so the sum does not wrap.
    [[nodiscard]] std::uint64_t count() const noexcept {
        return ownCount.load() + sharedCount.load();
    }

    // Once every step has booked the count is at or past the total, so lowering the shared part
    // to the total only takes back what was added beyond it.
    void clampAfterLastStep() noexcept {
        if (sharedCount.load() > total) {
            sharedCount.store(total);
        }
    }

    // Books, in order, every step whose threshold the count has reached. Called with `mutex`
    // held. The count is read again before each step, so amounts added meanwhile (also from a
    // listener of these very bookings) are booked here too.
    void bookReached() {
        for (unsigned i = booked.load(std::memory_order_relaxed); i < steps;) {
            if (threshold(i) > count()) {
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

    // An addition that may have reached a step. The read-modify-write of the shared part (which
    // adds nothing) pairs the owner's plain addition with the other threads' fetch_add: it reads
    // the latest shared part, and a fetch_add after it sees the owner's part.
    void reached() {
        sharedCount.fetch_add(0);
        if (booked.load(std::memory_order_acquire) == steps) {
            clampAfterLastStep();
            return;
        }
        bookUnderLock();
    }

    // Makes the calling thread the owner, or ends another thread's ownership; returns once the
    // counter is owned by this thread (true) or shared (false).
    bool settleOwnership(std::uintptr_t self) {
        for (;;) {
            std::uintptr_t current = owner.load(std::memory_order_acquire);
            if (current == self) {
                return true;
            }
            if (current == SHARED) {
                return false;
            }
            if (current == ENDING) {
                // Once per counter, for as long as one membarrier call takes.
                std::this_thread::yield();
                continue;
            }
            std::uintptr_t const next = current == UNOWNED ? self : ENDING;
            if (owner.compare_exchange_strong(current, next)) {
                if (next == self) {
                    return true;
                }
                processBarrier();
                owner.store(SHARED, std::memory_order_release);
                return false;
            }
        }
    }

    void addShared(std::uint64_t amount) {
        // Read before the addition, so that the load does not wait for it. The threshold only
        // grows, so an earlier value can only send this call to reached() for nothing, never let
        // it miss a step; and a value above the count means every step below it has booked.
        std::uint64_t const due = nextThreshold.load(std::memory_order_acquire);
        amount = std::min(amount, total);
        std::uint64_t after = 0;
        if (!saturating) {
            after = sharedCount.fetch_add(amount) + amount + ownCount.load();
        } else {
            // Never owned, so the shared part is the whole count; it stops at the total.
            std::uint64_t current = sharedCount.load();
            do {
                after = current + std::min(amount, total - std::min(current, total));
            } while (after != current && !sharedCount.compare_exchange_weak(current, after));
        }
        if (after >= due) {
            reached();
        }
    }
};

ProgressCounter::ProgressCounter(std::shared_ptr<OperationStatus> const& parent,
                                 std::uint64_t total, unsigned long weightInParent, unsigned steps)
    : m_state(std::make_unique<State>()) {
    if (!parent) {
        throw std::invalid_argument("ProgressCounter: the parent operation is null");
    }
    State& state = *m_state;
    state.total = total;
    state.saturating = total > PLAIN_ADD_LIMIT;
    // At most one step per unit, at least one; a total of 0 is a single step that finish() books.
    state.steps =
        total == 0 ? 1U : static_cast<unsigned>(std::clamp<std::uint64_t>(steps, 1, total));
    state.nextThreshold = total == 0 ? NEVER : state.threshold(0);
    // Large totals add with a compare-and-swap on the shared part alone.
    if (state.saturating || !processBarrierAvailable()) {
        state.owner = SHARED;
    }
    state.node = parent->createTransientSubOperation(weightInParent);
    state.children = state.node->createSubOperations(state.steps, 1, 1);
}

ProgressCounter::~ProgressCounter() = default;

void ProgressCounter::advance(std::uint64_t amount) {
    State& state = *m_state;
    std::uintptr_t const self = currentThread();
    if (state.owner.load(std::memory_order_relaxed) == self) {
        // The owner's addition: plain loads and a store, no read-modify-write.
        std::uint64_t const due = state.nextThreshold.load(std::memory_order_acquire);
        std::uint64_t const own = state.ownCount.load(std::memory_order_relaxed);
        std::uint64_t const after = own + std::min(amount, state.total - own);
        state.ownCount.store(after, std::memory_order_relaxed);
        // Keeps the checks below after the store in the program's order, which is what the
        // barrier of settleOwnership() relies on.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (after + state.sharedCount.load(std::memory_order_relaxed) < due &&
            state.owner.load(std::memory_order_relaxed) == self) {
            return;
        }
        state.reached();
        return;
    }
    if (state.settleOwnership(self)) {
        advance(amount);  // now as the owner
        return;
    }
    state.addShared(amount);
}

void ProgressCounter::finish() {
    State& state = *m_state;
    // The count is at least the total from here on; done() clamps what is beyond.
    state.sharedCount.store(state.total);
    state.bookUnderLock();
}

std::uint64_t ProgressCounter::done() const noexcept {
    return std::min(m_state->count(), m_state->total);
}

std::uint64_t ProgressCounter::total() const noexcept {
    return m_state->total;
}

unsigned ProgressCounter::steps() const noexcept {
    return m_state->steps;
}

}  // namespace alm
