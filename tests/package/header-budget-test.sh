#!/usr/bin/env bash
# Tests the header budget check of scripts/header-cost.sh on a scratch copy of the public headers:
# an untouched header passes against the committed budget; a header that grows by an include, a
# header the budget does not list and a header that does not compile alone each fail, with a
# message that names the header; --add-missing then gives the new header a budget.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
tool="$repo/scripts/header-cost.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A fresh copy of both header trees and of the committed budget for each case.
scratch() {
    rm -rf "$work/tree" "$work/budget.txt"
    mkdir -p "$work/tree/src/platform"
    cp -r "$repo/include" "$work/tree/include"
    cp -r "$repo/src/platform/include" "$work/tree/src/platform/include"
    cp "$repo/tests/package/header-budget.txt" "$work/budget.txt"
}

# run <header> <change to the scratch tree (a shell command run in it)>: the check's status and
# output for that header after the change.
run() {
    local header=$1 change=$2
    scratch
    (cd "$work/tree" && eval "$change")
    set +e
    output=$("$tool" --check --jobs 2 --source-dir="$work/tree" --budget="$work/budget.txt" \
             --header="$header" 2>&1)
    status=$?
    set -e
}

# name | header | change | exit status | expected text in the output
cases=(
    "untouched header|alm/ForwardingOptions.hpp|true|0|ok   alm/ForwardingOptions.hpp"
    "header grown by an include|alm/ForwardingOptions.hpp|sed -i 's,^namespace alm {,#include <thread>\n&,' include/alm/ForwardingOptions.hpp|1|FAIL alm/ForwardingOptions.hpp costs"
    "platform header grown|alm/platform/Unicode.hpp|sed -i 's,^#include <string>,#include <map>\n&,' src/platform/include/alm/platform/Unicode.hpp|1|FAIL alm/platform/Unicode.hpp costs"
    "header without a budget|alm/NewFamily.hpp|printf '#pragma once\n#include <string>\n' >include/alm/NewFamily.hpp|1|FAIL alm/NewFamily.hpp has no budget"
    "header that needs another first|alm/Broken.hpp|printf '#pragma once\nstd::string broken();\n' >include/alm/Broken.hpp|1|FAIL alm/Broken.hpp does not compile on its own"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name header change expected_status expected_text <<<"$entry"
    run "$header" "$change"
    [[ $status -eq $expected_status ]] || fail "$name: exit status $status, expected $expected_status: $output"
    grep -qF -- "$expected_text" <<<"$output" || fail "$name: no \"$expected_text\" in: $output"
done

# --add-missing gives the new header a budget and keeps every other entry as it was.
scratch
printf '#pragma once\n#include <string>\n' >"$work/tree/include/alm/NewFamily.hpp"
"$tool" --add-missing --source-dir="$work/tree" --budget="$work/budget.txt" \
        --header=alm/NewFamily.hpp >/dev/null
grep -q '^alm/NewFamily.hpp [0-9][0-9]*$' "$work/budget.txt" || fail "--add-missing wrote no budget"
diff <(grep -v NewFamily "$work/budget.txt") "$repo/tests/package/header-budget.txt" >/dev/null ||
    fail "--add-missing changed other entries"
"$tool" --check --source-dir="$work/tree" --budget="$work/budget.txt" --header=alm/NewFamily.hpp \
    >/dev/null 2>&1 || fail "the new header fails its new budget"

if [[ $failures -gt 0 ]]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "header budget check: all cases pass"
