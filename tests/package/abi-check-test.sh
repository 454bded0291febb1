#!/usr/bin/env bash
# Tests abi.sh on a small library built here with debug information: `check` accepts the library
# its baseline was dumped from and a change that only the library's sources see, and fails on a
# public class that grew a private member, on a changed signature and on a new public function.
#
# CXX names the compiler (default c++).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tool="$here/abi.sh"
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/include/alm"
export ALM_ABI_HEADERS="$work/include"

# build <name> <private members> <declarations> <definitions> <source-only members>: lib<name>.so
# with a public class alm::Probe.
build() {
    cat >"$work/include/alm/Probe.hpp" <<EOF
#pragma once
namespace alm {
class __attribute__((visibility("default"))) Probe {
  public:
    Probe();
    virtual ~Probe();
    $3
  private:
    $2
};
}  // namespace alm
EOF
    cat >"$work/probe.cpp" <<EOF
#include "alm/Probe.hpp"
namespace {
struct Internal {
    $5
};
}  // namespace
namespace alm {
Probe::Probe() : m_value(Internal{}.a) {}
Probe::~Probe() = default;
$4
}  // namespace alm
EOF
    "$cxx" -std=c++20 -g -O1 -shared -fPIC -fvisibility=hidden -I"$work/include" \
        -o "$work/lib$1.so" "$work/probe.cpp"
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

members="int m_value;"
declarations="int twice(int x) const;"
definitions="int Probe::twice(int x) const { return 2 * x + m_value; }"
internal="int a = 1;"
build base "$members" "$declarations" "$definitions" "$internal"
"$tool" dump "$work/libbase.so" "$work/base.abi" >/dev/null

# name | private members | declarations | definitions | source-only members | exit status |
# expected output
cases=(
    "same library|$members|$declarations|$definitions|$internal|0|ABI as in"
    "source-only type grew|$members|$declarations|$definitions|$internal long b[4] = {};|0|ABI as in"
    "private member added|$members long m_extra = 0;|$declarations|$definitions|$internal|1|type size changed"
    "parameter type changed|$members|int twice(long x) const;|int Probe::twice(long x) const { return 2 * int(x); }|$internal|1|twice(long int)"
    "public function added|$members|$declarations static int added();|$definitions int Probe::added() { return 3; }|$internal|1|1 Added function"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name case_members case_declarations case_definitions case_internal status message \
        <<<"$row"
    build changed "$case_members" "$case_declarations" "$case_definitions" "$case_internal"
    set +e
    output=$("$tool" check "$work/libchanged.so" "$work/base.abi" 2>&1)
    actual=$?
    set -e
    if [[ $actual -ne $status ]]; then
        fail "$name: exit status $actual, expected $status; output:"$'\n'"$output"
    elif ! grep -qF -e "$message" <<<"$output"; then
        fail "$name: no \"$message\" in:"$'\n'"$output"
    fi
done

if [[ $failures -ne 0 ]]; then
    exit 1
fi
echo "abi.sh behaves on the probe library"
