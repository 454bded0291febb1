#!/usr/bin/env bash
# What precompiling the service connector saves a component: builds a shared library of 20 files,
# each of which includes alm/IServiceConnector.hpp and defines a small connector, against the
# installed package through find_package(alm_utils), without and with
# target_precompile_headers(... <alm/IServiceConnector.hpp>), and prints the times (Release,
# Ninja): from clean with 1 and with N jobs, the mean time of one file, the precompilation itself
# and a rebuild after one file changed. The README's table comes from it.
#
#   scripts/pch-effect.sh [--prefix=<installed prefix>] [--jobs N] [--runs N]
#
# Without --prefix, the libraries of the "package" preset (build-package/) are built and installed
# into a temporary prefix first. --jobs: the parallel build (default 4); --runs: runs of each
# build, each printed (default 2).
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/deps.sh

prefix=""
runs=2
alm_jobs=4
while [[ $# -gt 0 ]]; do
    case "$1" in
        --prefix=*) prefix=$(realpath "${1#--prefix=}") ;;
        --runs=*) runs=${1#--runs=} ;;
        --jobs | -j) alm_set_jobs "${2-}"; shift ;;
        --jobs=*) alm_set_jobs "${1#--jobs=}" ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done

work=$(mktemp -d "${TMPDIR:-/tmp}/alm-pch-effect.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ -z $prefix ]]; then
    alm_configure --preset package >/dev/null
    cmake --build "$alm_build_dir" --parallel "$alm_jobs" >/dev/null
    prefix="$work/prefix"
    cmake --install "$alm_build_dir" --prefix "$prefix" >/dev/null
fi

project="$work/component"
mkdir -p "$project"
for i in $(seq -w 1 20); do
    cat >"$project/part$i.cpp" <<EOF
#include <memory>
#include <string>

#include <alm/IServiceConnector.hpp>

namespace component {

class Connector$i : public alm::IServiceConnector {
  public:
    std::u16string eventChannel() const override { return u"component-$i"; }
    alm::json serviceCallImpl(std::string const& name, alm::json const& args,
                              std::shared_ptr<alm::OperationStatus>) override {
        return {{"part", "$i"}, {"call", name}, {"args", args}};
    }
};

std::shared_ptr<alm::IServiceConnector> makeConnector$i() { return std::make_shared<Connector$i>(); }

}  // namespace component
EOF
done
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(component CXX)
set(CMAKE_CXX_STANDARD 20)
option(USE_PCH "precompile the connector header" OFF)
find_package(alm_utils 1.0 CONFIG REQUIRED)
file(GLOB parts part*.cpp)
add_library(component SHARED ${parts})
target_link_libraries(component PRIVATE alm::alm_utils)
if(USE_PCH)
    target_precompile_headers(component PRIVATE <alm/IServiceConnector.hpp>)
endif()
EOF

seconds_since() { echo "$(date +%s.%N) - $1" | bc; }

# build <dir> <jobs>: from clean; prints the total, the mean time of one file and the
# precompilation's time (from Ninja's log).
build() {
    local dir=$1 jobs=$2 start
    cmake --build "$dir" --target clean >/dev/null
    rm -f "$dir/.ninja_log"
    start=$(date +%s.%N)
    cmake --build "$dir" --parallel "$jobs" >/dev/null
    printf '%.1f s total, ' "$(seconds_since "$start")"
    awk 'NR > 1 && $4 ~ /part[0-9]+\.cpp\.o$/ { files += ($2 - $1) / 1000; n++ }
         NR > 1 && $4 ~ /\.gch$/ { pch = ($2 - $1) / 1000 }
         END { printf "%.2f s a file", files / n; if (pch) printf ", %.1f s precompiling", pch }' \
        "$dir/.ninja_log"
    echo
}

for pch in OFF ON; do
    cmake -S "$project" -B "$work/build-$pch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSE_PCH=$pch \
          -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
done
for ((run = 1; run <= runs; run++)); do
    for pch in OFF ON; do
        label=$([[ $pch == ON ]] && echo "with the precompiled connector" || echo "without")
        echo "run $run, $label, 1 job: $(build "$work/build-$pch" 1)"
        echo "run $run, $label, $alm_jobs jobs: $(build "$work/build-$pch" "$alm_jobs")"
    done
done
for pch in OFF ON; do
    label=$([[ $pch == ON ]] && echo "with the precompiled connector" || echo "without")
    touch "$project/part05.cpp"
    start=$(date +%s.%N)
    cmake --build "$work/build-$pch" --parallel 1 >/dev/null
    printf 'rebuild after editing one file, %s: %.1f s\n' "$label" "$(seconds_since "$start")"
done
