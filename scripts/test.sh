#!/usr/bin/env bash
# Sets up a fresh Debian machine for alm_utils (installing only the packages that are missing),
# then configures, builds and runs the whole test suite. Exits non-zero on any failure.
#
#   scripts/test.sh                                  # RelWithDebInfo build in build/
#   scripts/test.sh --sanitize=address,undefined     # its own build directory, build-asan/
#   scripts/test.sh --sanitize=thread                # build-tsan/
#   scripts/test.sh --jobs 4                         # at most 4 build jobs and tests at once
#
# ALM_JOBS in the environment sets the default number of jobs (else the number of processors).
# On a terminal the build and the tests each show their progress on one line (elsewhere a line per
# build step and per test); the output of a test that fails is printed in full.
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/deps.sh

sanitize=""
build_dir=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --sanitize=*) sanitize="${1#--sanitize=}" ;;
        --build-dir=*) build_dir="${1#--build-dir=}" ;;
        --jobs | -j) alm_set_jobs "${2-}"; shift ;;
        --jobs=*) alm_set_jobs "${1#--jobs=}" ;;
        -j*) alm_set_jobs "${1#-j}" ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done
if [[ -z "$build_dir" ]]; then
    case "$sanitize" in
        "") build_dir=build ;;
        *thread*) build_dir=build-tsan ;;
        *) build_dir=build-asan ;;
    esac
fi

alm_install_packages "${ALM_BUILD_PACKAGES[@]}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DALM_SANITIZE="$sanitize" -DALM_BUILD_BENCHMARKS=OFF -DALM_BUILD_EXAMPLES=ON
cmake --build "$build_dir" --parallel "$alm_jobs"

# Sanitizer reports fail the test that produced them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
# --progress: on a terminal one line that counts the tests, and the output of those that fail.
ctest --test-dir "$build_dir" --output-on-failure --progress --parallel "$alm_jobs" --timeout 600
