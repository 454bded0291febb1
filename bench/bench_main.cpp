// Runs every benchmark, then prints the table of ratios ours/peer for the registered pairs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.hpp"

namespace {

// Keeps the time per iteration of every run while the console reporter prints as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            // Aggregate rows (mean, median, standard deviation) and runs that ended in an error
            // stay out of the map, so a ratio rests on measured runs alone.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // With --benchmark_repetitions the fastest repetition stands for the pair.
                double const ns = run.GetAdjustedRealTime() *
                                  benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                  benchmark::GetTimeUnitMultiplier(run.time_unit);
                // The multipliers are units per second, so 2.5 us becomes 2.5 * 1e9 / 1e6 = 2500
                // ns. A repetition has the same name, so emplace leaves the earlier entry in place
                // and the minimum is taken below.
                auto const [slot, inserted] = m_nanoseconds.emplace(run.benchmark_name(), ns);
                if (!inserted && ns < slot->second) {
                    slot->second = ns;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> const& nanoseconds() const { return m_nanoseconds; }

  private:
    std::map<std::string, double> m_nanoseconds;
};

void printRatios(std::map<std::string, double> const& times) {
    std::printf("\n%-58s %12s %12s %7s %7s  %s\n", "pair", "ours (ns)", "peer (ns)", "ratio",
                "target", "met");
    for (auto const& [name, ours] : times) {
        // Searched for anywhere in the name, because the library appends run settings:
        // "x:ours/real_time/threads:8" pairs with "x:peer/real_time/threads:8".
        std::size_t const at = name.find(":ours");
        if (at == std::string::npos) {
            continue;
        }
        std::string peerName = name;
        peerName.replace(at, 5, ":peer");
        auto const peer = times.find(peerName);
        // A peer that was filtered out or failed has no entry, and a zero time cannot be a
        // divisor; such a pair gets no row.
        if (peer == times.end() || peer->second <= 0.0) {
            continue;
        }
        std::string label = name;
        label.erase(at, 5);
        // The printed label keeps the appended settings, while targets are registered under the
        // bare text before ":ours".
        std::string const base = name.substr(0, at);
        double const ratio = ours / peer->second;
        auto const target = alm::bench::targets().find(base);
        if (target != alm::bench::targets().end()) {
            std::printf("%-58s %12.1f %12.1f %7.2f %7.2f  %s\n", label.c_str(), ours, peer->second,
                        ratio, target->second, ratio <= target->second ? "yes" : "NO");
        } else {
            std::printf("%-58s %12.1f %12.1f %7.2f %7s\n", label.c_str(), ours, peer->second, ratio,
                        "-");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is a mistake.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Needs the completed map, hence after the run; a missed target prints NO but leaves the exit
    // status at 0.
    printRatios(reporter.nanoseconds());
    return 0;
}
