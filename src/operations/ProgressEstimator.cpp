#include "alm/ProgressEstimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace alm {

namespace {

// The defaults: a change of pace shows within seconds in a long run (the weight of what came
// before halves every 3 s) and within a few percent in a short one (it also halves with every
// 2 % of the whole), while single updates of an uneven pace still average out over several.
constexpr double DEFAULT_HALF_LIFE_SECONDS = 3.0;
constexpr double DEFAULT_PROGRESS_HALF_LIFE = 0.02;

// The evidence an estimate of the time left must rest on: progress of at least 1 % of the whole
// and at least one increase after the first update, the last at least 0.5 s after it. Measured
// on simulated runs of 1 s to 1000 s with 200 updates (a steady pace; a start that reports
// 0.01 % in its first 55 % of the time, as a scan that lists its files first; 2 % in the first
// 20 %; a stall of 30 % of the time; a burst of 30 % at once; ten coarse steps), the first
// estimate was off by a factor of up to 5,500 without the rule and at most 71 with it (the
// listing scan of 1 s; 1.3 for the same scan over 1000 s), and the steady pace is exact from the
// first estimate either way. The cost is the wait: 0.5 s, or 1 % of a long run (72 s of a 2 h
// one). A rule of 5 % would bring the short scans to a factor of 7 but wait 6 minutes in a 2 h
// run; requiring a second increase only delayed the estimate (ten coarse steps: from 10 % to
// 20 % of the run). The progress counted is the total taken, not the part since the first update:
// the work an estimator follows starts at 0 as a rule, and the estimator keeps no first value.
constexpr double MIN_PROGRESS_FOR_ESTIMATE = 0.01;
constexpr double MIN_SECONDS_FOR_ESTIMATE = 0.5;

double requirePositive(double value, char const* what) {
    if (!std::isfinite(value) || value <= 0.0) {
        throw std::invalid_argument(std::string("alm::ProgressEstimator: ") + what +
                                    " must be finite and greater than 0");
    }
    return value;
}

// The time from `from` to `to`, 0 when `to` is not later. `to - from` would overflow between time
// points far apart (a difference of the clock's extremes does not fit its signed tick count), so
// the later tick count minus the earlier one is taken as unsigned: it is in [1, 2^64 - 1] and
// exact modulo 2^64.
double secondsBetween(ProgressEstimator::Clock::time_point from,
                      ProgressEstimator::Clock::time_point to) {
    if (to <= from) {
        return 0.0;
    }
    std::uint64_t const ticks = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                                static_cast<std::uint64_t>(from.time_since_epoch().count());
    using Ticks = std::chrono::duration<double, ProgressEstimator::Clock::period>;
    return std::chrono::duration_cast<ProgressEstimator::Seconds>(Ticks(static_cast<double>(ticks)))
        .count();
}

}  // namespace

ProgressEstimator::ProgressEstimator()
    : ProgressEstimator(Seconds(DEFAULT_HALF_LIFE_SECONDS), DEFAULT_PROGRESS_HALF_LIFE) {}

ProgressEstimator::ProgressEstimator(Seconds halfLife, double progressHalfLife)
    : m_halfLife(requirePositive(halfLife.count(), "the half-life")),
      m_progressHalfLife(requirePositive(progressHalfLife, "the progress half-life")) {}

void ProgressEstimator::update(double progress, Clock::time_point now) {
    if (!std::isfinite(progress)) {
        return;
    }
    if (!m_started) {
        m_started = true;
        m_first = now;
        m_last = now;
        m_progress = progress;
        return;
    }
    if (!(progress > m_progress)) {
        return;
    }
    double const seconds = secondsBetween(m_last, now);
    double const increase = progress - m_progress;
    // What came before loses weight with the time and with the progress of this increase. The
    // sums are kept as such (not as an average of rates), so that every increase counts by its
    // size and time, however the updates are spaced.
    double const keep = std::exp2(-(seconds / m_halfLife + increase / m_progressHalfLife));
    m_weightedProgress = m_weightedProgress * keep + increase;
    m_weightedSeconds = m_weightedSeconds * keep + seconds;
    m_weightedIncreases = m_weightedIncreases * keep + 1.0;
    m_progress = progress;
    m_last = std::max(m_last, now);
}

double ProgressEstimator::rate() const {
    return m_weightedSeconds > 0.0 ? m_weightedProgress / m_weightedSeconds : 0.0;
}

std::optional<ProgressEstimator::Seconds> ProgressEstimator::remaining(
    Clock::time_point now) const {
    if (!m_started) {
        return std::nullopt;
    }
    if (m_progress >= 1.0) {
        return Seconds(0.0);
    }
    bool const enoughEvidence = m_weightedIncreases > 0.0 &&
                                m_progress >= MIN_PROGRESS_FOR_ESTIMATE &&
                                secondsBetween(m_first, m_last) >= MIN_SECONDS_FOR_ESTIMATE;
    double const currentRate = rate();
    if (!enoughEvidence || !(currentRate > 0.0)) {
        return std::nullopt;
    }
    // The usual interval between increases decides when waiting becomes a stall.
    double const usualInterval = m_weightedSeconds / m_weightedIncreases;
    double const waited = secondsBetween(m_last, now);
    double const atLastIncrease = (1.0 - m_progress) / currentRate;
    double const countedDown = std::max(0.0, atLastIncrease - std::min(waited, usualInterval));
    double const stalled = std::max(0.0, waited - usualInterval);
    return Seconds(countedDown + stalled);
}

ProgressEstimator::Seconds ProgressEstimator::elapsed(Clock::time_point now) const {
    return Seconds(m_started ? secondsBetween(m_first, now) : 0.0);
}

void ProgressEstimator::reset() {
    *this = ProgressEstimator(Seconds(m_halfLife), m_progressHalfLife);
}

}  // namespace alm
