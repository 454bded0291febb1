#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; prints Google Benchmark's output and then the
# table of ratios ours/peer. Extra arguments go to the benchmark (e.g. --benchmark_filter=utf).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
alm_install_packages "${ALM_BUILD_PACKAGES[@]}" "${ALM_BENCH_PACKAGES[@]}"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DALM_BUILD_TESTS=OFF \
      -DALM_BUILD_EXAMPLES=OFF -DALM_BUILD_BENCHMARKS=ON
cmake --build build-bench --parallel "$(nproc)" --target alm_bench
build-bench/bench/alm_bench "$@"
