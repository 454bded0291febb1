#!/usr/bin/env bash
# Sets up a fresh Debian machine for alm_utils (installing only the packages that are missing),
# builds the example host and runs it: two service calls, the second a four-second analysis on a
# worker thread shown as a live progress bar with its notifications and result. Ctrl-C cancels
# the analysis. Arguments go to the program:
#
#   scripts/demo.sh                  # the default calls, "info" and "analyze"
#   scripts/demo.sh --json           # every event as one JSON line instead of the bar
#   scripts/demo.sh --help           # the options and exit statuses
#   scripts/demo.sh --jobs 2 --json  # a leading --jobs N (or -jN) limits the build jobs
#
# ALM_JOBS in the environment sets the default number of build jobs (else the number of
# processors). The build shares build/ with scripts/test.sh; while it builds the script shows its
# step count on one line, and it prints nothing when everything is built. The build's log is
# build/demo-build.log, and the host's diagnostic log goes to build/alm_example_host.log.
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/deps.sh

alm_leading_jobs_options "$@"
shift "$alm_jobs_taken"

alm_install_packages "${ALM_BUILD_PACKAGES[@]}"

build_dir=build
build_log=$build_dir/demo-build.log
mkdir -p "$build_dir"
[[ -f "$build_dir/CMakeCache.txt" ]] || echo "configuring $build_dir (log: $build_log)"

# Copies the build's output to the log and shows the compile and link steps of the build tool
# ("[3/40] Building ..."): on a terminal as one line redrawn in place, otherwise as one line with
# the number of steps.
show_progress() {
    awk -v tty="$1" -v logfile="$build_log" '
        { print > logfile; fflush(logfile) }
        /^\[[0-9]+\/[0-9]+\] (Building|Linking)/ {
            split(substr($1, 2, length($1) - 2), step, "/")
            if (tty) {
                printf "\rbuilding the example host: step %d of %d", step[1], step[2]
                fflush()
            } else if (!shown) {
                print "building the example host: " step[2] " steps (log: " logfile ")"
            }
            shown = 1
        }
        END { if (tty && shown) printf "\n" }'
}
tty=0
[[ -t 1 ]] && tty=1
# The "default" preset of CMakePresets.json; this script names its folder, build/, for its logs.
if ! { cmake --preset default -B "$build_dir" &&
       cmake --build "$build_dir" --parallel "$alm_jobs" --target alm_example_host; } 2>&1 |
       show_progress "$tty"; then
    cat "$build_log" >&2
    echo "the build failed (log: $build_log)" >&2
    exit 1
fi

exec "$build_dir/examples/alm_example_host" --log-file="$build_dir/alm_example_host.log" "$@"
