// Pairs of benchmarks: "<label>:ours" and "<label>:peer" are measured in the same run, and the
// benchmark main prints the ratio ours/peer for each pair beside its target.
//
//     ALM_BENCH_TARGET("utf8->utf16 ascii 1KiB", 1.0);
//     BENCHMARK(ours)->Name("utf8->utf16 ascii 1KiB:ours");
//     BENCHMARK(peer)->Name("utf8->utf16 ascii 1KiB:peer");
#pragma once

#include <map>
#include <string>

namespace alm::bench {

/// Pair labels and the highest ratio ours/peer that meets the target.
inline std::map<std::string, double>& targets() {
    static std::map<std::string, double> table;
    return table;
}

struct TargetRegistration {
    TargetRegistration(char const* label, double ratio) { targets()[label] = ratio; }
};

}  // namespace alm::bench

#define ALM_BENCH_CONCAT_INNER(a, b) a##b
#define ALM_BENCH_CONCAT(a, b) ALM_BENCH_CONCAT_INNER(a, b)
#define ALM_BENCH_TARGET(label, ratio)                                                         \
    static ::alm::bench::TargetRegistration const ALM_BENCH_CONCAT(almBenchTarget_, __LINE__)( \
        label, ratio)
