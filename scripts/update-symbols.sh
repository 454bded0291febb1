#!/usr/bin/env bash
# Rewrites the committed lists of exported symbols (tests/package/symbols/) from a build, after a
# deliberate change of the libraries' programming interface; review the diff before committing.
#
#   scripts/update-symbols.sh                # the build in build/ (configured first if missing)
#   scripts/update-symbols.sh <build-dir>
#   scripts/update-symbols.sh --jobs 2 [<build-dir>]   # at most 2 build jobs (default ALM_JOBS or
#                                                      # the number of processors)
#
# The build must be an ordinary one (no ALM_SANITIZE) with tests enabled. The script fails,
# writing nothing, when a library exports a detail-namespace name or an internal serialization
# helper.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
alm_leading_jobs_options "$@"
shift "$alm_jobs_taken"

build_dir=${1:-build}
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    alm_configure --preset default -B "$build_dir"
fi
if grep -Eq '^ALM_SANITIZE:[A-Z]+=.+' "$build_dir/CMakeCache.txt"; then
    echo "$build_dir is a sanitizer build; use an ordinary one" >&2
    exit 2
fi
cmake --build "$build_dir" --parallel "$alm_jobs" --target update-symbols
git --no-pager diff --stat -- tests/package/symbols/ || true
