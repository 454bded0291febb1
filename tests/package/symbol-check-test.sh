#!/usr/bin/env bash
# Tests exported-symbols.sh on nm output of a known shape (fixtures/nm-public.txt): what the list
# keeps and drops, and that `check` and `update` fail on a missing, an unexpected or an internal
# symbol.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tool="$here/exported-symbols.sh"
fixture="$here/fixtures/nm-public.txt"
expected="$here/fixtures/nm-public.expected"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A stand-in for nm that prints the file given as the library.
printf '#!/bin/sh\nfor a; do f=$a; done\ncat "$f"\n' >"$work/nm"
chmod +x "$work/nm"
export NM="$work/nm"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Own namespaces are kept with their typeinfo, vtables, thunks, guard variables and local statics;
# weak functions, std and boost instantiations, look-alike namespaces and C names are dropped.
if ! diff -u "$expected" <("$tool" list "$fixture"); then
    fail "list of $fixture differs from $expected"
fi

# name | change to the committed list | extra nm line | exit status | expected output
cases=(
    "matching list|||0|exported symbols, as listed"
    "missing public symbol|+alm::utils::removed()||1|  - alm::utils::removed()"
    "unexpected symbol|-alm::Derived::counter()||1|  + alm::Derived::counter()"
    "detail namespace, even weak||0 W _ZN3alm6detail6leakedEv|1|  ! alm::detail::leaked()"
    "serialization helper, even listed|+alm::serializeValue(int)|0 T _ZN3alm14serializeValueEi|1|  ! alm::serializeValue(int)"
    "nested detail namespace||0 T _ZN8platform3zoo6detail3fooEv|1|  ! platform::zoo::detail::foo()"
    "helper in a type's name||0 V _ZTIN3alm6detail4HelpE|1|  ! typeinfo for alm::detail::Help"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name change extra status message <<<"$row"
    cp "$expected" "$work/list"
    case "$change" in
        +*) echo "${change#+}" >>"$work/list" ;;
        -*) grep -vxF -e "${change#-}" "$expected" >"$work/list" ;;
    esac
    cp "$fixture" "$work/lib.so"
    [[ -z "$extra" ]] || echo "$extra" >>"$work/lib.so"
    set +e
    output=$("$tool" check "$work/lib.so" "$work/list" 2>&1)
    actual=$?
    set -e
    if [[ $actual -ne $status ]]; then
        fail "$name: exit status $actual, expected $status; output:"$'\n'"$output"
    elif ! grep -qF -e "$message" <<<"$output"; then
        fail "$name: no line \"$message\" in:"$'\n'"$output"
    fi
done

# update writes a list that check accepts, and writes nothing when internal names are exported.
cp "$fixture" "$work/lib.so"
if ! "$tool" update "$work/lib.so" "$work/updated" >/dev/null ||
    ! "$tool" check "$work/lib.so" "$work/updated" >/dev/null; then
    fail "update: the written list is not accepted by check"
fi
echo "0 T _ZN3alm6detail20serializeElementListEv" >>"$work/lib.so"
rm -f "$work/refused"
if "$tool" update "$work/lib.so" "$work/refused" >/dev/null 2>&1 || [[ -e "$work/refused" ]]; then
    fail "update: wrote a list although internal names are exported"
fi

if [[ $failures -ne 0 ]]; then
    exit 1
fi
echo "exported-symbols.sh behaves on the fixture"
