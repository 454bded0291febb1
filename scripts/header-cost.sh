#!/usr/bin/env bash
# What including each public header costs a user's translation unit: every header of the library
# (include/alm/**) and of the platform (src/platform/include/alm/**) compiled alone, in a file that
# includes nothing else, as a user's build compiles it (g++ -std=c++20 -O2, the definitions the
# CMake targets hand on).
#
#   scripts/header-cost.sh [--runs N]     # the table, sorted by cost: seconds (best of N runs,
#                                         # default 3), preprocessed lines, the header's floor
#                                         # (the cost of what scripts/header-floors.txt says its
#                                         # declarations hold by value) and how far it is above
#                                         # it, the heaviest headers each one pulls in from
#                                         # outside the library
#   scripts/header-cost.sh --markdown     # the same table in Markdown (docs/header-costs.md)
#   scripts/header-cost.sh --check        # each header compiles alone, warnings as errors, and
#                                         # its preprocessed line count is within its budget
#   scripts/header-cost.sh --update       # rewrites the budget file from what is measured now
#   scripts/header-cost.sh --add-missing  # adds budgets for headers the file does not list yet,
#                                         # keeping the others
#
# Options: --jobs N (parallel compiles for --check, --update and --add-missing; default ALM_JOBS
# or the number of processors; the timed table always compiles one file at a time, so that the
# seconds are comparable), --budget=<file> (default tests/package/header-budget.txt),
# --source-dir=<dir> (a tree with include/ and src/platform/include/, default this checkout),
# --header=<alm/...hpp> (only that header; may be repeated). CXX chooses the compiler (default g++;
# the budgets are g++ 12's counts with Debian 12's libstdc++, Boost and nlohmann-json).
#
# Preprocessed line counts do not depend on the machine's load, so they are what the budget holds.
# A budget is the count measured when it was written plus a margin (1% and 200 lines), so that a
# comment or a small declaration fits and a new standard or Boost header does not. Exits non-zero
# when a header does not compile alone, is over its budget or has none.
set -euo pipefail

cd "$(dirname "$0")/.."
repo=$PWD
source scripts/deps.sh

mode=table
runs=3
markdown=0
budget="$repo/tests/package/header-budget.txt"
floors="$repo/scripts/header-floors.txt"
source_dir=$repo
only=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --check) mode=check ;;
        --update) mode=update ;;
        --add-missing) mode=add-missing ;;
        --markdown) markdown=1 ;;
        --runs) runs=${2-}; shift ;;
        --runs=*) runs=${1#--runs=} ;;
        --budget=*) budget=$(realpath -m "${1#--budget=}") ;;
        --source-dir=*) source_dir=$(realpath "${1#--source-dir=}") ;;
        --header=*) only+=("${1#--header=}") ;;
        --jobs | -j) alm_set_jobs "${2-}"; shift ;;
        --jobs=*) alm_set_jobs "${1#--jobs=}" ;;
        -j*) alm_set_jobs "${1#-j}" ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs needs a positive integer, not \"$runs\"" >&2; exit 2; }

cxx=${CXX:-g++}
roots=("$source_dir/include" "$source_dir/src/platform/include")
# What a user's compile sees: both include folders and the definitions alm::platform makes public.
flags=(-std=c++20 -O2 -DBOOST_LOG_DYN_LINK -DBOOST_ALL_DYN_LINK)
for root in "${roots[@]}"; do flags+=(-I "$root"); done

headers=()
if [[ ${#only[@]} -gt 0 ]]; then
    headers=("${only[@]}")
else
    for root in "${roots[@]}"; do
        while IFS= read -r header; do headers+=("$header"); done \
            < <(cd "$root" && find alm -name '*.hpp' | LC_ALL=C sort)
    done
fi
[[ ${#headers[@]} -gt 0 ]] || { echo "no public headers under ${roots[*]}" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/alm-header-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

key() { echo "${1//\//_}"; }

# measure_lines <header>: preprocesses a file that includes only <header> and writes its line
# count to $work/<key>.lines, or the compiler's messages to $work/<key>.err.
measure_lines() {
    local header=$1 k
    k=$(key "$header")
    printf '#include "%s"\n' "$header" >"$work/$k.cpp"
    if "$cxx" "${flags[@]}" -E "$work/$k.cpp" -o "$work/$k.i" 2>"$work/$k.err"; then
        wc -l <"$work/$k.i" >"$work/$k.lines"
    fi
}

# compile_alone <header>: the header alone compiles, warnings as errors (messages to <key>.err).
compile_alone() {
    local header=$1 k
    k=$(key "$header")
    printf '#include "%s"\n' "$header" >"$work/$k.cpp"
    "$cxx" "${flags[@]}" -Wall -Wextra -Wpedantic -Werror -fsyntax-only "$work/$k.cpp" \
        2>>"$work/$k.err" || echo failed >"$work/$k.failed"
}

# run_parallel <function> <header>...: at most $alm_jobs at once.
run_parallel() {
    local fn=$1 header
    shift
    for header in "$@"; do
        while [[ $(jobs -rp | wc -l) -ge $alm_jobs ]]; do wait -n || true; done
        "$fn" "$header" &
    done
    wait
}

# heaviest <preprocessed file>: the three headers from outside the library (the standard library,
# Boost, nlohmann-json, ...) included directly by one of its own headers that bring the most
# lines, as "name lines" pairs. Line markers "# <n> "<file>" 1" enter an included file and
# "... 2" return to the one that included it; every output line counts for the files open then.
heaviest() {
    awk -v roots="${roots[*]}" '
        BEGIN { n = split(roots, r, " ") }
        function own(f,   i) { for (i = 1; i <= n; i++) if (index(f, r[i] "/") == 1) return 1; return 0 }
        function short(f,   i) {
            sub(/.*\/include\/c\+\+\/[0-9]+\//, "", f); sub(/^\/usr\/include\//, "", f)
            return f
        }
        /^# [0-9]+ "/ {
            file = $3; gsub(/"/, "", file)
            flag1 = ($4 == "1"); flag2 = ($4 == "2" || $5 == "2")
            if (flag1) { depth++; stack[depth] = file; count[depth] = 0 }
            else if (flag2 && depth > 0) {
                c = count[depth]; f = stack[depth]; depth--
                count[depth] += c
                if (depth > 0 && own(stack[depth]) && !own(f) && c > total[f]) total[f] = c
            }
            count[depth]++
            next
        }
        { count[depth]++ }
        END { for (f in total) print total[f], short(f) }
    ' "$1" | sort -rn | head -3 | awk '{ printf "%s%s %dk", sep, $2, ($1 + 500) / 1000; sep = ", " }'
}

# best_seconds <header> [floor]: the fastest of $runs compiles (-c) of the file including <header>
# (or, with "floor", of the file including its floor).
best_seconds() {
    local k best="" s start end i
    k=$(key "$1")${2:+.$2}
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s.%N)
        "$cxx" "${flags[@]}" -c "$work/$k.cpp" -o "$work/$k.o"
        end=$(date +%s.%N)
        s=$(echo "$end - $start" | bc)
        if [[ -z $best ]] || (($(echo "$s < $best" | bc))); then best=$s; fi
    done
    printf '%.2f' "$best"
}

read_budget() {
    declare -gA budget_of=()
    [[ -f $budget ]] || return 0
    local name value
    while read -r name value; do
        [[ -z $name || $name == \#* ]] && continue
        budget_of[$name]=$value
    done <"$budget"
}

write_budget() {
    local header lines
    {
        echo "# Preprocessed lines that including each public header may cost (g++ -std=c++20 -E of a"
        echo "# file that includes only that header): the count when measured plus 1% and 200 lines."
        echo "# Checked by scripts/header-cost.sh --check (from scripts/package-check.sh); rewrite it"
        echo "# with scripts/header-cost.sh --update, or add new headers with --add-missing."
        for header in "${!budget_of[@]}"; do echo "$header ${budget_of[$header]}"; done | LC_ALL=C sort
    } >"$budget"
}

measured_or_fail() {
    local header=$1 k
    k=$(key "$header")
    if [[ ! -f "$work/$k.lines" ]]; then
        echo "$header does not preprocess:" >&2
        cat "$work/$k.err" >&2
        return 1
    fi
    cat "$work/$k.lines"
}

case $mode in
    check)
        run_parallel measure_lines "${headers[@]}"
        run_parallel compile_alone "${headers[@]}"
        read_budget
        [[ -f $budget ]] || { echo "no budget file $budget (write it with scripts/header-cost.sh --update)" >&2; exit 1; }
        failures=0
        declare -A seen=()
        for header in "${headers[@]}"; do
            k=$(key "$header")
            seen[$header]=1
            if [[ -f "$work/$k.failed" ]]; then
                echo "FAIL $header does not compile on its own:" >&2
                sed 's/^/    /' "$work/$k.err" >&2
                failures=$((failures + 1))
                continue
            fi
            lines=$(cat "$work/$k.lines")
            limit=${budget_of[$header]-}
            if [[ -z $limit ]]; then
                echo "FAIL $header has no budget in ${budget#"$repo"/} ($lines preprocessed lines);" \
                     "add it with scripts/header-cost.sh --add-missing" >&2
                failures=$((failures + 1))
            elif ((lines > limit)); then
                echo "FAIL $header costs $lines preprocessed lines, over its budget of $limit;" \
                     "include less (see scripts/header-cost.sh --header=$header), or raise the" \
                     "budget on purpose with scripts/header-cost.sh --update" >&2
                failures=$((failures + 1))
            else
                echo "ok   $header $lines of $limit lines"
            fi
        done
        if [[ ${#only[@]} -eq 0 ]]; then
            for header in "${!budget_of[@]}"; do
                if [[ -z ${seen[$header]-} ]]; then
                    echo "FAIL ${budget#"$repo"/} lists $header, which is no longer a public header;" \
                         "rewrite it with scripts/header-cost.sh --update" >&2
                    failures=$((failures + 1))
                fi
            done
        fi
        if ((failures > 0)); then
            echo "header check FAILED: $failures problem(s) (see above)" >&2
            exit 1
        fi
        echo "header check passed: ${#headers[@]} public headers compile alone, each within its budget"
        ;;
    update | add-missing)
        run_parallel measure_lines "${headers[@]}"
        if [[ $mode == add-missing || ${#only[@]} -gt 0 ]]; then read_budget; else declare -gA budget_of=(); fi
        added=0
        for header in "${headers[@]}"; do
            [[ $mode == add-missing && -n ${budget_of[$header]-} ]] && continue
            lines=$(measured_or_fail "$header")
            budget_of[$header]=$((lines + lines / 100 + 200))
            added=$((added + 1))
        done
        write_budget
        echo "${budget#"$repo"/}: $added budget(s) written"
        ;;
    table)
        declare -A floor_includes=() floor_reason=()
        if [[ -f $floors ]]; then
            while IFS='|' read -r name reason includes; do
                [[ -z $name || $name == \#* ]] && continue
                floor_reason[$name]=$reason
                floor_includes[$name]=$includes
            done <"$floors"
        fi
        rows=()
        for header in "${headers[@]}"; do
            measure_lines "$header"
            lines=$(measured_or_fail "$header")
            seconds=$(best_seconds "$header")
            floor_lines="" floor_seconds="" above=""
            if [[ -n ${floor_includes[$header]-} ]]; then
                k=$(key "$header")
                for include in ${floor_includes[$header]}; do echo "#include $include"; done \
                    >"$work/$k.floor.cpp"
                "$cxx" "${flags[@]}" -E "$work/$k.floor.cpp" -o "$work/$k.floor.i"
                floor_lines=$(wc -l <"$work/$k.floor.i")
                floor_seconds=$(best_seconds "$header" floor)
                above="$(( (lines - floor_lines) * 100 / floor_lines ))%"
            fi
            rows+=("$seconds|$lines|$header|$floor_seconds|$floor_lines|$above|$(heaviest "$work/$(key "$header").i")")
        done
        if [[ $markdown -eq 1 ]]; then
            echo "| header | seconds | preprocessed lines | floor: seconds | floor: lines | above its floor | heaviest headers it pulls in (thousands of lines) |"
            echo "|---|---:|---:|---:|---:|---:|---|"
        else
            printf '%-38s %7s %7s %6s %7s %6s  %s\n' header seconds lines floor-s floor above \
                "heaviest headers it pulls in (k lines)"
        fi
        printf '%s\n' "${rows[@]}" | sort -t'|' -k1,1gr -k2,2nr |
            while IFS='|' read -r seconds lines header floor_seconds floor_lines above heavy; do
                if [[ $markdown -eq 1 ]]; then
                    printf '| `%s` | %s | %s | %s | %s | %s | %s |\n' "$header" "$seconds" "$lines" \
                        "${floor_seconds:-}" "${floor_lines:-}" "${above:-}" "$heavy"
                else
                    printf '%-38s %7s %7s %6s %7s %6s  %s\n' "$header" "$seconds" "$lines" \
                        "${floor_seconds:--}" "${floor_lines:--}" "${above:--}" "$heavy"
                fi
            done
        if [[ $markdown -eq 1 && ${#floor_reason[@]} -gt 0 ]]; then
            echo
            echo "| header | what holds it up (its floor) | the floor's includes |"
            echo "|---|---|---|"
            for header in "${headers[@]}"; do
                [[ -n ${floor_reason[$header]-} ]] || continue
                printf '| `%s` | %s | `%s` |\n' "$header" "${floor_reason[$header]}" \
                    "${floor_includes[$header]}"
            done
        fi
        ;;
esac
