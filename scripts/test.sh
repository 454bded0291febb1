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

# The build's settings are those of a preset in CMakePresets.json (default: build/, asan:
# build-asan/, tsan: build-tsan/); another list of sanitizers builds in the folder of the nearest
# preset with that list in place of the preset's.
case "$sanitize" in
    "") preset=default ;;
    *thread*) preset=tsan ;;
    *) preset=asan ;;
esac
configure_args=(--preset "$preset")
[[ -n "$build_dir" ]] && configure_args+=(-B "$build_dir")
case "$preset:$sanitize" in
    default: | asan:address,undefined | tsan:thread) ;;
    *) configure_args+=(-DALM_SANITIZE="$sanitize") ;;
esac

alm_install_packages "${ALM_BUILD_PACKAGES[@]}"

alm_configure "${configure_args[@]}"
build_dir=$alm_build_dir
cmake --build "$build_dir" --parallel "$alm_jobs"

# The test preset sets the sanitizers' runtime options (a report fails the test that produced it),
# the output of failing tests and the time limit. --progress: on a terminal one line that counts
# the tests.
ctest --preset "$preset" --test-dir "$build_dir" --progress --parallel "$alm_jobs"
