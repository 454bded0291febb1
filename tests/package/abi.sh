#!/usr/bin/env bash
# The binary interface of a shared library (abigail-tools' abidw, from its debug information),
# compared with a committed baseline (abidiff), so that a change of a public class's size or
# layout, of a function's signature or of the exported functions is always deliberate.
#
#   abi.sh dump  <library> <baseline>   writes the ABI of <library> to <baseline>
#   abi.sh check <library> <baseline>   fails, with abidiff's report, on any difference
#
# The ABI holds the functions and variables of the library's own namespaces (the same selection
# as exported-symbols.sh) and every type they reach, down to the standard and Boost types inside
# the public classes; types that only the library's sources define are left out. The library
# must carry debug information (a RelWithDebInfo or Debug build). Locations, parameter names and
# paths are left out and types are identified by hashes, so that the baseline is the same for
# every build folder and a diff of it shows only what changed.
#
# ABIDW and ABIDIFF name the tools (default abidw and abidiff); ALM_ABI_HEADERS, a
# colon-separated list of folders, replaces the public header folders (include/ and
# src/platform/include/ of this repository).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
abidw_tool=${ABIDW:-abidw}
abidiff_tool=${ABIDIFF:-abidiff}

usage() {
    echo "usage: $0 dump <library> <baseline> | check <library> <baseline>" >&2
    exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/alm-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT

# abi <library> <out>: the library's ABI as abidw writes it.
abi() {
    local library=$1 out=$2 own
    [[ -f "$library" ]] || { echo "no library $library" >&2; return 1; }
    command -v "$abidw_tool" >/dev/null ||
        { echo "no $abidw_tool (Debian package abigail-tools, see scripts/deps.sh)" >&2; return 1; }
    local headers=() dir
    IFS=: read -r -a headers <<<"${ALM_ABI_HEADERS:-$root/include:$root/src/platform/include}"
    own=$("$here/exported-symbols.sh" own-namespace-regex)
    printf '[suppress_function]\n  symbol_name_not_regexp = %s\n  drop = yes\n' "$own" \
        >"$work/own.supp"
    printf '[suppress_variable]\n  symbol_name_not_regexp = %s\n  drop = yes\n' "$own" \
        >>"$work/own.supp"
    local header_options=()
    for dir in "${headers[@]}"; do header_options+=(--headers-dir "$dir"); done
    "$abidw_tool" --suppressions "$work/own.supp" "${header_options[@]}" \
        --drop-private-types --exported-interfaces-only --no-show-locs --no-corpus-path \
        --no-comp-dir-path --no-parameter-names --type-id-style hash \
        --out-file "$out" "$library"
    grep -q '<elf-symbol ' "$out" ||
        { echo "$library: abidw found no exported function or variable" >&2; return 1; }
}

dump() {
    local library=$1 baseline=$2
    abi "$library" "$work/new.abi"
    # The translation units are recorded by absolute path; relative to the source root, the
    # baseline reads the same from any clone (abidiff does not compare these paths).
    sed "s|path='${root}/|path='|g" "$work/new.abi" >"$baseline"
    echo "$baseline: $(grep -c '<elf-symbol ' "$baseline") functions and variables"
}

check() {
    local library=$1 baseline=$2 status=0
    [[ -f "$baseline" ]] || { echo "no ABI baseline $baseline (run scripts/update-abi.sh)" >&2; return 1; }
    abi "$library" "$work/built.abi"
    "$abidiff_tool" "$baseline" "$work/built.abi" >"$work/report" 2>&1 || status=$?
    if [[ $status -ne 0 ]]; then
        cat "$work/report" >&2
        echo "the ABI of $(basename "$library") differs from $baseline (abidiff status $status):" \
             "undo the change, or after a deliberate one run scripts/update-abi.sh" >&2
        return 1
    fi
    echo "$(basename "$library"): ABI as in $baseline"
}

[[ $# -eq 3 ]] || usage
case "$1" in
    dump) dump "$2" "$3" ;;
    check) check "$2" "$3" ;;
    *) usage ;;
esac
