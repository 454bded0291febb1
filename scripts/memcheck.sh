#!/usr/bin/env bash
# Runs every test executable of an existing build under valgrind memcheck; fails on any memory
# error or leak. Stress tests (names containing "Stress") are left out: under valgrind's
# serialized threads they prove nothing that the ThreadSanitizer run does not, at many times
# the cost.
#
#   scripts/memcheck.sh [build-dir]     # default: build (made by scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
alm_install_packages valgrind

build_dir="${1:-build}"
[[ -d "$build_dir/tests" ]] || { echo "no test build in $build_dir; run scripts/test.sh first" >&2; exit 2; }

status=0
while IFS= read -r test_binary; do
    echo "== valgrind $test_binary"
    if ! valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
            --errors-for-leak-kinds=definite,indirect --track-origins=yes \
            --suppressions=tests/valgrind.supp \
            "$test_binary" --gtest_filter='-*Stress*' --gtest_brief=1; then
        echo "memcheck failed: $test_binary" >&2
        status=1
    fi
done < <(find "$build_dir/tests" -type f -name 'alm_*_tests' -perm -u+x | sort)
exit $status
