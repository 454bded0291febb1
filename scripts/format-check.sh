#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as the committed .clang-format says (clang-format
# 14, the version whose output the files follow); prints clang-format's complaints and exits
# non-zero when one differs. With --fix, formats them in place instead.
#
#   scripts/format-check.sh          # check (what CI runs first)
#   scripts/format-check.sh --fix    # rewrite the files that differ
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
alm_install_packages clang-format-14

mode=(--dry-run --Werror)
case "${1-}" in
    "") ;;
    --fix) mode=(-i) ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
esac

git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' |
    xargs -0 --no-run-if-empty clang-format-14 "${mode[@]}" ||
    { echo "format check FAILED: run scripts/format-check.sh --fix (clang-format 14)" >&2; exit 1; }
[[ ${#mode[@]} -eq 1 ]] || echo "format check passed"
