#!/usr/bin/env bash
# Sets up a fresh Debian machine for alm_utils (installing only the packages that are missing),
# then configures, builds and runs the whole test suite. Exits non-zero on any failure.
#
#   scripts/test.sh                                  # RelWithDebInfo build in build/
#   scripts/test.sh --sanitize=address,undefined     # its own build directory, build-asan/
#   scripts/test.sh --sanitize=thread                # build-tsan/
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/deps.sh

sanitize=""
build_dir=""
for arg in "$@"; do
    case "$arg" in
        --sanitize=*) sanitize="${arg#--sanitize=}" ;;
        --build-dir=*) build_dir="${arg#--build-dir=}" ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done
if [[ -z "$build_dir" ]]; then
    case "$sanitize" in
        "") build_dir=build ;;
        *thread*) build_dir=build-tsan ;;
        *) build_dir=build-asan ;;
    esac
fi

alm_install_packages "${ALM_BUILD_PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DALM_SANITIZE="$sanitize" -DALM_BUILD_BENCHMARKS=OFF -DALM_BUILD_EXAMPLES=ON
cmake --build "$build_dir" --parallel "$jobs"

# Sanitizer reports fail the test that produced them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --timeout 600
