#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; prints Google Benchmark's output and then the
# table of ratios ours/peer. Extra arguments go to the benchmark (e.g. --benchmark_filter=utf);
# a leading --jobs N (or -jN, default ALM_JOBS or the number of processors) limits the build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
alm_leading_jobs_options "$@"
shift "$alm_jobs_taken"
alm_install_packages "${ALM_BUILD_PACKAGES[@]}" "${ALM_BENCH_PACKAGES[@]}"

# The "bench" preset of CMakePresets.json: build-bench/.
alm_configure --preset bench
cmake --build --preset bench --parallel "$alm_jobs"
"$alm_build_dir/bench/alm_bench" "$@"
# The asynchronous file output's percentiles and memory, a program of its own (bench/README.md).
# ALM_BENCH_OVERLOAD=full runs the 10 s overload; the default runs it for 2 s.
if [[ ${ALM_BENCH_OVERLOAD:-short} == full ]]; then
    "$alm_build_dir/bench/async_file/alm_async_file_bench"
else
    "$alm_build_dir/bench/async_file/alm_async_file_bench" --short
fi
