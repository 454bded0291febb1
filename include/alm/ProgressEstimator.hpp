// Rate and time left of a piece of work, estimated from its progress as it is reported.
//
// Hosts that draw a progress bar feed an estimator with the total progress of an operation (for
// example the `progress` of every OperationProgress event, or of every "OperationUpdate"
// payload) and the time it was seen, and ask it for the current rate and the time left:
//
//     alm::ProgressEstimator eta;
//     op->onUpdate([&](alm::OperationProgress const& e) {
//         eta.update(e.progress, std::chrono::steady_clock::now());  // under the bar's lock
//     });
//     if (auto left = eta.remaining(std::chrono::steady_clock::now())) show(left->count());
//
// How it estimates:
// - The rate is a weighted average over the increases of progress seen so far: the sum of the
//   increases divided by the sum of the times they took, where every earlier increase loses
//   half its weight with each `halfLife` of time and with each `progressHalfLife` of progress
//   that followed it. So recent progress counts more than old: a change of pace shows within a
//   few seconds, and in a short run within a few percent of the whole. At a constant pace the
//   estimate is exact, however unevenly the updates come.
// - No estimate before there is evidence for one: remaining() stays empty until the progress
//   taken is at least 1 % of the whole and it has increased at least once after the first
//   update, the last increase at least 0.5 s after the first update. An estimate made from the
//   first sliver of a run (a scan that lists its files before it books anything) may be off by
//   a factor of thousands. With the rule a steady pace is estimated exactly from the first
//   estimate on; after a start slower than the rest the first estimates are still too long and
//   come right as the early progress loses its weight.
// - Progress that does not increase (a repeated total, one that goes back, as events of
//   different threads may arrive out of order, or a value that is not finite) is ignored.
// - Between updates the time left counts down, as if the work went on at the estimated rate.
//   Once the next increase is later than the usual interval between increases, the work is taken
//   to be held up: every further second without progress adds a second to the time left, so a
//   stall makes the estimate grow as time passes. When progress comes again, the stall is part
//   of the interval it took and lowers the rate.
//
// An estimator is a plain value without a lock: a host that feeds it from several threads (events
// arrive on whichever thread advances the operation) must serialize the calls itself.
#pragma once

// Durations and clocks only: libstdc++'s <chrono> adds the calendar, time zones and formatting
// (some 36,000 more lines in every file that includes this header).
#if __has_include(<bits/chrono.h>)
#include <bits/chrono.h>
#else
#include <chrono>
#endif
#include <optional>

#include "alm/Export.hpp"

namespace alm {

/// Estimates the rate of a piece of work and the time it has left from the progress reported so
/// far (see the opening of this header for how).
class ALM_API ProgressEstimator {
  public:
    /// The clock of the time points the estimator is fed and asked with.
    using Clock = std::chrono::steady_clock;
    /// Durations in seconds, as the estimator reports them.
    using Seconds = std::chrono::duration<double>;

    /// An estimator whose earlier progress loses half its weight every 3 s and with every 2 % of
    /// the whole that follows it.
    ProgressEstimator();

    /// An estimator with the given half-lives. Throws std::invalid_argument unless both are
    /// finite and greater than 0.
    ProgressEstimator(Seconds halfLife, double progressHalfLife);

    /// Takes the total progress (a fraction of the whole, 1.0 when done) seen at `now`. The first
    /// call sets where the estimate starts (elapsed() counts from it); later calls count only
    /// when `progress` is greater than the greatest value taken so far. Time that goes back
    /// counts as none.
    void update(double progress, Clock::time_point now);

    /// The estimated rate as a fraction of the whole per second, as of the last increase; 0 until
    /// progress has increased over a measurable time.
    [[nodiscard]] double rate() const;

    /// The estimated time left at `now`: 0 once the progress taken has reached 1.0, empty while
    /// the rate is unknown or the estimate would rest on too little (under 1 % of the whole, or
    /// increases spanning less than 0.5 s since the first update), otherwise as described in the
    /// header comment.
    [[nodiscard]] std::optional<Seconds> remaining(Clock::time_point now) const;

    /// The time from the first update to `now` (0 before the first update, or for an earlier
    /// `now`).
    [[nodiscard]] Seconds elapsed(Clock::time_point now) const;

    /// Forgets everything taken, keeping the half-lives, to estimate another piece of work.
    void reset();

  private:
    double m_halfLife;          // seconds
    double m_progressHalfLife;  // fraction of the whole
    bool m_started = false;
    Clock::time_point m_first{};
    Clock::time_point m_last{};  // when the last increase was seen
    double m_progress = 0.0;     // the greatest progress taken
    double m_weightedProgress = 0.0;
    double m_weightedSeconds = 0.0;
    double m_weightedIncreases = 0.0;
};

}  // namespace alm
