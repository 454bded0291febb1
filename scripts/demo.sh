#!/usr/bin/env bash
# Sets up a fresh Debian machine for alm_utils (installing only the packages that are missing),
# builds the example host and runs it: two service calls, the second a four-second analysis on a
# worker thread shown as a live progress bar with its notifications and result. Ctrl-C cancels
# the analysis. Arguments go to the program:
#
#   scripts/demo.sh                  # the default calls, "info" and "analyze"
#   scripts/demo.sh --json           # every event as one JSON line instead of the bar
#   scripts/demo.sh --help           # the options and exit statuses
#
# The build shares build/ with scripts/test.sh; its log is build/demo-build.log, and the host's
# diagnostic log goes to build/alm_example_host.log.
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/deps.sh

alm_install_packages "${ALM_BUILD_PACKAGES[@]}"

build_dir=build
mkdir -p "$build_dir"
echo "building the example host (log: $build_dir/demo-build.log)"
if ! { cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALM_SANITIZE= \
             -DALM_BUILD_BENCHMARKS=OFF -DALM_BUILD_EXAMPLES=ON &&
       cmake --build "$build_dir" --parallel "$(nproc)" --target alm_example_host; } \
       >"$build_dir/demo-build.log" 2>&1; then
    cat "$build_dir/demo-build.log" >&2
    echo "the build failed" >&2
    exit 1
fi

exec "$build_dir/examples/alm_example_host" --log-file="$build_dir/alm_example_host.log" "$@"
