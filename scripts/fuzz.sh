#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each one for a bounded time on a copy of its committed seed corpus. Exits non-zero on a finding.
#
#   scripts/fuzz.sh            # every target, 60 seconds each
#   scripts/fuzz.sh 10 unicode # only alm_fuzz_unicode, 10 seconds
#   scripts/fuzz.sh --jobs 2   # a leading --jobs N (or -jN) limits the build jobs
#
# ALM_FUZZ_SEED fixes libFuzzer's random seed (CI sets it, so that a slower machine explores a
# prefix of what a faster one with the same seed explored); unset, every run draws a new seed.
# ALM_JOBS sets the default number of build jobs (else the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
alm_leading_jobs_options "$@"
shift "$alm_jobs_taken"

seconds="${1:-60}"
shift || true
alm_install_packages "${ALM_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

# The "fuzz" preset of CMakePresets.json: clang, the sanitizers, build-fuzz/.
alm_configure --preset fuzz
build_dir=$alm_build_dir
cmake --build --preset fuzz --parallel "$alm_jobs"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

# The fuzz runs' own sanitizer options, lighter than the test presets': a run spends its time on
# executions rather than on the checks of stack use after return and of string arguments.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
    echo "== fuzzing $target for ${seconds}s"
    mkdir -p "$work/$target" "$build_dir/artifacts"
    cp -r "fuzz/corpus/$target/." "$work/$target/"
    "$build_dir/fuzz/alm_fuzz_$target" -seed="${ALM_FUZZ_SEED:-0}" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" "$work/$target" \
        || { echo "fuzz target $target found a problem; reproducer in the log above" >&2; exit 1; }
done
