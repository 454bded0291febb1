// The estimator of rate and time left, driven by a synthetic clock: accuracy at a constant pace
// and after a change of pace, stalls, ignored updates, and the edges of its answers.
#include "alm/ProgressEstimator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using alm::ProgressEstimator;
using Clock = ProgressEstimator::Clock;
using Seconds = ProgressEstimator::Seconds;

Clock::time_point const T0 = Clock::time_point() + std::chrono::hours(1);

Clock::time_point at(double seconds) {
    return T0 + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

double remainingAt(ProgressEstimator const& estimator, double seconds) {
    auto const left = estimator.remaining(at(seconds));
    EXPECT_TRUE(left.has_value()) << "at " << seconds << " s";
    return left ? left->count() : std::nan("");
}

// The evidence an estimate needs: 1 % of the whole, over increases spanning 0.5 s.
constexpr double EVIDENCE_PROGRESS = 0.01;
constexpr double EVIDENCE_SECONDS = 0.5;

// A pseudo-random spacing factor from 0.5 to 1.5, the same on every run.
double jitter(int step) {
    return 0.5 + static_cast<double>((step * 7919) % 1000) / 1000.0;
}

struct Pace {
    char const* name;
    double runSeconds;  // at the first pace
    int steps;          // updates over the whole run at the first pace
    bool uneven;        // spacing of the updates varies by a factor of 3
};

std::vector<Pace> const paces = {
    {"1 s run, 100 updates", 1.0, 100, false},
    {"10 s run, 50 updates", 10.0, 50, false},
    {"10 s run, 1000 uneven updates", 10.0, 1000, true},
    {"100 s run, 200 updates", 100.0, 200, false},
    {"1000 s run, 100 uneven updates", 1000.0, 100, true},
    {"2 h run, 5000 updates", 7200.0, 5000, false},
};

TEST(ProgressEstimator, ConstantPaceIsEstimatedWithin5PercentOnceATenthIsDone) {
    for (Pace const& pace : paces) {
        SCOPED_TRACE(pace.name);
        double const rate = 1.0 / pace.runSeconds;
        double const interval = pace.runSeconds / pace.steps;
        ProgressEstimator estimator;
        estimator.update(0.0, at(0.0));
        double t = 0.0;
        for (int step = 1;; ++step) {
            double const next = t + interval * (pace.uneven ? jitter(step) : 1.0);
            if (!pace.uneven && rate * t >= 0.1 && t >= EVIDENCE_SECONDS && rate * next < 1.0) {
                // Between two updates the estimate counts down with the clock.
                double const mid = (t + next) / 2.0;
                double const truth = (1.0 - rate * mid);
                EXPECT_NEAR(remainingAt(estimator, mid), truth / rate, 0.05 * truth / rate)
                    << "between updates at " << mid << " s";
            }
            t = next;
            double const progress = rate * t;
            if (progress >= 1.0) {
                break;
            }
            estimator.update(progress, at(t));
            if (progress >= 0.1 && t >= EVIDENCE_SECONDS) {
                double const truth = (1.0 - progress) / rate;
                ASSERT_NEAR(remainingAt(estimator, t), truth, 0.05 * truth) << "at " << t << " s";
                ASSERT_NEAR(estimator.rate(), rate, 1e-6 * rate);  // the clock counts nanoseconds
            }
        }
        EXPECT_NEAR(estimator.elapsed(at(t)).count(), t, 1e-6);
    }
}

// Runs of several shapes, fed an update every `interval` seconds and asked at every update and
// halfway between: no estimate until 1 % is done over increases spanning 0.5 s, and then one at
// every question; at a steady pace every estimate is within a factor of 2 of the truth.
TEST(ProgressEstimator, NoEstimateBeforeThereIsEvidenceForIt) {
    struct Shape {
        char const* name;
        double runSeconds;
        double interval;
        std::function<double(double)> progressAt;  // of the time since the start
        bool steady;
    };
    auto steady = [](double run) { return [run](double t) { return t / run; }; };
    std::vector<Shape> const shapes{
        {"steady 2 s", 2.0, 0.01, steady(2.0), true},
        {"steady 10 s, coarse updates", 10.0, 0.7, steady(10.0), true},
        {"steady 2 h", 7200.0, 5.0, steady(7200.0), true},
        {"steady 0.4 s, done before any estimate", 0.4, 0.01, steady(0.4), true},
        // A scan that lists its files for 1.1 s (0.01 % booked), then books the rest in 0.9 s.
        {"slow start", 2.0, 0.01,
         [](double t) { return t < 1.1 ? 1e-4 * t / 1.1 : 1e-4 + (1.0 - 1e-4) * (t - 1.1) / 0.9; },
         false},
        // 30 % at 1 % per second, 60 s without progress, then the rest at the same pace.
        {"stall", 160.0, 0.5,
         [](double t) { return t < 30.0   ? t / 100.0
                               : t < 90.0 ? 0.3
                                          : 0.3 + (t - 90.0) / 100.0; },
         false},
        // Half of the whole in the first 0.1 s (work found done already), then 10 s for the rest.
        {"burst", 10.1, 0.05, [](double t) { return t < 0.1 ? 5.0 * t : 0.5 + (t - 0.1) / 20.0; },
         false},
    };
    for (Shape const& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ProgressEstimator estimator;
        estimator.update(0.0, at(0.0));
        double lastIncrease = 0.0;
        double progress = 0.0;
        int estimates = 0;
        auto ask = [&](double t) {
            auto const left = estimator.remaining(at(t));
            bool const evidence = progress >= EVIDENCE_PROGRESS && lastIncrease >= EVIDENCE_SECONDS;
            ASSERT_EQ(left.has_value(), evidence) << "at " << t << " s, progress " << progress;
            if (left && shape.steady) {
                ++estimates;
                double const truth = shape.runSeconds - t;
                EXPECT_LE(left->count(), 2.0 * truth) << "at " << t << " s";
                EXPECT_GE(left->count(), 0.5 * truth) << "at " << t << " s";
            }
        };
        for (double t = shape.interval; t < shape.runSeconds - 1e-9; t += shape.interval) {
            ask(t - shape.interval / 2.0);
            double const next = shape.progressAt(t);
            if (next > progress) {
                progress = next;
                lastIncrease = t;
            }
            estimator.update(next, at(t));
            ask(t);
        }
        if (shape.steady && shape.runSeconds > 1.0) {
            EXPECT_GT(estimates, 0);
        }
    }
}

TEST(ProgressEstimator, ChangedPaceIsEstimatedWithin10PercentATenthLater) {
    struct Change {
        double at;      // progress where the pace changes
        double factor;  // new rate / old rate
    };
    for (Pace const& pace : paces) {
        for (Change const change : {Change{0.2, 0.5}, Change{0.5, 0.5}, Change{0.7, 0.5},
                                    Change{0.3, 2.0}, Change{0.5, 0.25}}) {
            SCOPED_TRACE(testing::Message()
                         << pace.name << ", rate x" << change.factor << " at " << change.at);
            double const rate = 1.0 / pace.runSeconds;
            double const newRate = rate * change.factor;
            double const changedAt = change.at / rate;
            ProgressEstimator estimator;
            estimator.update(0.0, at(0.0));
            double t = 0.0;
            double progress = 0.0;
            for (int step = 1; progress < 1.0; ++step) {
                double const spacing =
                    pace.runSeconds / pace.steps * (pace.uneven ? jitter(step) : 1.0);
                t += progress < change.at ? spacing : spacing * rate / newRate;
                progress = t <= changedAt ? rate * t : change.at + newRate * (t - changedAt);
                if (progress >= 1.0) {
                    break;
                }
                estimator.update(progress, at(t));
                if (progress >= change.at + 0.1 && t >= EVIDENCE_SECONDS) {
                    double const truth = (1.0 - progress) / newRate;
                    ASSERT_NEAR(remainingAt(estimator, t), truth, 0.1 * truth)
                        << "at " << t << " s, progress " << progress;
                }
            }
        }
    }
}

TEST(ProgressEstimator, StallMakesTheTimeLeftGrowAndThenLowersTheRate) {
    ProgressEstimator estimator;
    for (int i = 0; i <= 50; ++i) {
        estimator.update(0.01 * i, at(i));  // 1 % per second, up to 50 % at 50 s
    }
    EXPECT_NEAR(remainingAt(estimator, 50.0), 50.0, 1e-6);
    double previous = remainingAt(estimator, 51.0);
    for (double t : {52.0, 55.0, 60.0, 80.0, 200.0}) {
        double const left = remainingAt(estimator, t);
        EXPECT_GT(left, previous) << "at " << t << " s";
        previous = left;
    }
    EXPECT_GT(remainingAt(estimator, 80.0), 50.0);

    // Progress comes again after the stall: the long interval counts.
    estimator.update(0.51, at(200.0));
    EXPECT_LT(estimator.rate(), 0.01 / 10.0);
    EXPECT_GT(remainingAt(estimator, 200.0), 49.0 * 10.0);
}

TEST(ProgressEstimator, ProgressThatDoesNotIncreaseIsIgnored) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    for (double const ignored : {0.3, 0.2, 0.0, -1.0, nan, inf, -inf}) {
        SCOPED_TRACE(ignored);
        ProgressEstimator estimator;
        estimator.update(0.1, at(0.0));
        estimator.update(0.2, at(1.0));
        estimator.update(0.3, at(2.0));
        double const rate = estimator.rate();
        double const left = remainingAt(estimator, 2.5);
        estimator.update(ignored, at(2.2));
        EXPECT_EQ(estimator.rate(), rate);
        EXPECT_EQ(remainingAt(estimator, 2.5), left);
        // The next increase is measured from the last one that counted.
        estimator.update(0.4, at(3.0));
        EXPECT_DOUBLE_EQ(estimator.rate(), 0.1);
    }

    // Not finite as the very first value: the start is still to come.
    ProgressEstimator estimator;
    estimator.update(nan, at(0.0));
    estimator.update(0.5, at(5.0));
    EXPECT_EQ(estimator.elapsed(at(6.0)), Seconds(1.0));
}

TEST(ProgressEstimator, AnswersBeforeItKnowsAtTheEndAndAfterReset) {
    ProgressEstimator estimator;
    EXPECT_EQ(estimator.rate(), 0.0);
    EXPECT_FALSE(estimator.remaining(at(1.0)));
    EXPECT_EQ(estimator.elapsed(at(1.0)), Seconds(0.0));

    estimator.update(0.2, at(1.0));  // the start: nothing measured yet
    EXPECT_EQ(estimator.rate(), 0.0);
    EXPECT_FALSE(estimator.remaining(at(2.0)));
    EXPECT_EQ(estimator.elapsed(at(3.0)), Seconds(2.0));
    EXPECT_EQ(estimator.elapsed(at(0.0)), Seconds(0.0));  // before the start

    estimator.update(0.3, at(1.0));  // an increase that took no time tells no rate
    EXPECT_EQ(estimator.rate(), 0.0);
    EXPECT_FALSE(estimator.remaining(at(2.0)));

    estimator.update(0.5, at(3.0));  // 0.2 in 2 s, and the 0.1 before it counts, faded
    EXPECT_GT(estimator.rate(), 0.1);
    EXPECT_LT(estimator.rate(), 0.101);
    EXPECT_NEAR(remainingAt(estimator, 3.0), 0.5 / estimator.rate(), 1e-9);
    EXPECT_GT(remainingAt(estimator, 100.0), 5.0);  // stalled

    estimator.update(1.0, at(4.0));
    EXPECT_EQ(estimator.remaining(at(4.0)), Seconds(0.0));
    EXPECT_EQ(estimator.remaining(at(400.0)), Seconds(0.0));

    estimator.reset();
    EXPECT_EQ(estimator.rate(), 0.0);
    EXPECT_FALSE(estimator.remaining(at(5.0)));
    EXPECT_EQ(estimator.elapsed(at(5.0)), Seconds(0.0));
    estimator.update(0.0, at(5.0));
    estimator.update(0.5, at(6.0));
    EXPECT_DOUBLE_EQ(estimator.rate(), 0.5);

    // Done at once (a total may overshoot 1.0 by rounding): nothing is left.
    ProgressEstimator done;
    done.update(1.0 + 1e-12, at(0.0));
    EXPECT_EQ(done.remaining(at(0.0)), Seconds(0.0));
}

TEST(ProgressEstimator, TimeThatGoesBackCountsAsNone) {
    // An increase stamped before the last one counts as one that took no time.
    ProgressEstimator back;
    ProgressEstimator same;
    for (ProgressEstimator* e : {&back, &same}) {
        e->update(0.0, at(10.0));
        e->update(0.1, at(11.0));
    }
    back.update(0.2, at(5.0));
    same.update(0.2, at(11.0));
    EXPECT_EQ(back.rate(), same.rate());
    EXPECT_GT(back.rate(), 0.1);
    EXPECT_EQ(back.remaining(at(11.5)), same.remaining(at(11.5)));
    EXPECT_EQ(back.elapsed(at(12.0)), Seconds(2.0));
}

TEST(ProgressEstimator, ExtremeTimePointsDoNotOverflow) {
    // The clock's extremes are further apart than its signed tick count can hold.
    auto const min = Clock::time_point::min();
    auto const max = Clock::time_point::max();
    double const span = std::chrono::duration_cast<Seconds>(
                            std::chrono::duration<double, Clock::period>(18446744073709551615.0))
                            .count();  // 2^64 - 1 ticks

    ProgressEstimator early;
    early.update(0.0, at(0.0));
    EXPECT_EQ(early.elapsed(min), Seconds(0.0));  // before the start
    ProgressEstimator fromMin;
    fromMin.update(0.0, min);
    EXPECT_DOUBLE_EQ(fromMin.elapsed(max).count(), span);

    // Time going back from max to min counts as none; forward from min to max is the span.
    ProgressEstimator back;
    back.update(0.0, max);
    back.update(0.5, min);
    EXPECT_EQ(back.rate(), 0.0);
    EXPECT_FALSE(back.remaining(min));
    ProgressEstimator forward;
    forward.update(0.0, min);
    forward.update(0.5, max);
    EXPECT_DOUBLE_EQ(forward.rate(), 0.5 / span);
    ASSERT_TRUE(forward.remaining(max));
    EXPECT_TRUE(std::isfinite(forward.remaining(max)->count()));
    EXPECT_EQ(forward.remaining(min), forward.remaining(max));  // no time waited either way
}

TEST(ProgressEstimator, HalfLivesMustBeFiniteAndPositive) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    for (double const bad : {0.0, -1.0, nan, inf}) {
        EXPECT_THROW(ProgressEstimator(Seconds(bad), 0.03), std::invalid_argument) << bad;
        EXPECT_THROW(ProgressEstimator(Seconds(3.0), bad), std::invalid_argument) << bad;
    }
    // A longer memory smooths more: right after a change it is further from the new pace.
    ProgressEstimator quick(Seconds(1.0), 0.01);
    ProgressEstimator slow(Seconds(100.0), 1.0);
    for (ProgressEstimator* e : {&quick, &slow}) {
        e->update(0.0, at(0.0));
        e->update(0.4, at(40.0));
        e->update(0.45, at(50.0));  // half the pace
    }
    EXPECT_LT(std::abs(quick.rate() - 0.005), std::abs(slow.rate() - 0.005));
}

}  // namespace
