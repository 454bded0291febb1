#!/usr/bin/env bash
# The programming interface that a shared library exports, as a sorted list of demangled names,
# compared with a committed list so that a change of the interface is always deliberate.
#
#   exported-symbols.sh list   <library>          prints the list
#   exported-symbols.sh check  <library> <list>   fails on a missing or an unexpected symbol
#   exported-symbols.sh update <library> <list>   rewrites <list> from <library>
#   exported-symbols.sh own-namespace-regex       prints the extended regular expression that
#                                                 picks the library's own mangled names
#
# What the list holds: the dynamic symbols the library defines in its own namespaces (alm,
# platform, zoq), with their type information, vtables, thunks, guard variables and function-local
# statics. Left out are
# - weak functions (nm type W): code of inline functions and templates from the headers, which
#   every user may emit for itself and which the library keeps only where the compiler happened
#   not to inline it, so it differs between build types;
# - everything outside those namespaces (std, boost, ...), such as standard templates instantiated
#   over the library's types.
# Whatever its kind, an exported symbol of a detail namespace of the library or one of the
# internal serialization helpers fails `check` and `update`: those must never leave the library.
#
# NM and CXXFILT name the tools (default nm and c++filt).
set -euo pipefail

nm_tool=${NM:-nm}
cxxfilt_tool=${CXXFILT:-c++filt}

# Mangled names whose outermost scope is one of the library's namespaces, with the prefixes of
# typeinfo (TI, TS), vtables (TV, TT), construction vtables (TC), thunks (Th, Tv, Tc), guard
# variables (GV), reference temporaries (GR), TLS functions (TH, TW) and local entities (Z).
own_namespace='^_Z(T[VTIS]|GV|GR|TH|TW|TC|Th[n0-9]+_|Tv[n0-9]+_[n0-9]+_|Tc([hv][n0-9_]+)+)?Z?N[rVKRO]*(3alm|8platform|3zoq)'
# Demangled names that are internal whatever the list says.
internal='(^|[^A-Za-z0-9_])(alm|platform|zoq)(::[A-Za-z0-9_]+)*::detail::|(^|[^A-Za-z0-9_])serialize(Value|ElementList|QualifiedElements)([^A-Za-z0-9_]|$)'

usage() {
    echo "usage: $0 list <library> | check <library> <list> | update <library> <list>" >&2
    exit 2
}

# Prints its argument as lines; nothing for an empty text.
lines() {
    if [[ -n "$1" ]]; then printf '%s\n' "$1"; fi
}

# "<type> <mangled name>" of every defined dynamic symbol, versions stripped.
defined_symbols() {
    [[ -f "$1" ]] || { echo "no library $1" >&2; return 1; }
    "$nm_tool" -D --defined-only "$1" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $2, $3 }'
}

# The list of a library (sorted, one demangled name a line).
public_list() {
    defined_symbols "$1" | awk -v own="$own_namespace" '$1 != "W" && $2 ~ own { print $2 }' |
        "$cxxfilt_tool" | LC_ALL=C sort -u
}

# Exported names that must stay internal, demangled.
internal_names() {
    defined_symbols "$1" | awk '{ print $2 }' | "$cxxfilt_tool" |
        { grep -E "$internal" || true; } | LC_ALL=C sort -u
}

# Fails, naming them, when internal names are exported.
require_no_internal_names() {
    local library=$1 names
    names=$(internal_names "$library")
    if [[ -n "$names" ]]; then
        echo "$library exports internal names (give them hidden visibility):" >&2
        sed 's/^/  ! /' <<<"$names" >&2
        return 1
    fi
}

# The committed list without its comment lines.
committed_list() {
    grep -v -e '^#' -e '^[[:space:]]*$' "$1" | LC_ALL=C sort -u
}

check() {
    local library=$1 list=$2 failed=0 built listed missing unexpected
    [[ -f "$list" ]] || { echo "no symbol list $list (run scripts/update-symbols.sh)" >&2; return 1; }
    built=$(public_list "$library")
    listed=$(committed_list "$list")
    require_no_internal_names "$library" || failed=1
    missing=$(LC_ALL=C comm -23 <(lines "$listed") <(lines "$built"))
    unexpected=$(LC_ALL=C comm -13 <(lines "$listed") <(lines "$built"))
    if [[ -n "$missing" ]]; then
        echo "public symbols missing from $library (listed in $list):" >&2
        sed 's/^/  - /' <<<"$missing" >&2
        failed=1
    fi
    if [[ -n "$unexpected" ]]; then
        echo "symbols exported by $library but not listed in $list (an internal helper that" \
             "lost its hidden visibility, or new public API: then run scripts/update-symbols.sh):" >&2
        sed 's/^/  + /' <<<"$unexpected" >&2
        failed=1
    fi
    if [[ $failed -eq 0 ]]; then
        echo "$(basename "$library"): $(lines "$built" | wc -l) exported symbols, as listed"
    fi
    return $failed
}

update() {
    local library=$1 list=$2 name built
    built=$(public_list "$library")
    require_no_internal_names "$library"
    name=$(basename "$library")
    name=${name%%.so*}.so
    {
        echo "# Exported symbols of $name (demangled), compared by the exported-symbols tests."
        echo "# Regenerate with scripts/update-symbols.sh after a deliberate change of the interface."
        lines "$built"
    } >"$list.tmp"
    mv "$list.tmp" "$list"
    echo "$list: $(committed_list "$list" | wc -l) symbols"
}

[[ $# -ge 1 ]] || usage
case "$1" in
    own-namespace-regex) [[ $# -eq 1 ]] || usage; echo "$own_namespace" ;;
    list) [[ $# -eq 2 ]] || usage; public_list "$2" ;;
    check) [[ $# -eq 3 ]] || usage; check "$2" "$3" ;;
    update) [[ $# -eq 3 ]] || usage; update "$2" "$3" ;;
    *) usage ;;
esac
