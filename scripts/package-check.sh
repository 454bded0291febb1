#!/usr/bin/env bash
# Checks the library as its users get it. First, without a build: every public header compiles on
# its own and costs no more preprocessed lines than its budget (scripts/header-cost.sh --check,
# tests/package/header-budget.txt). Then, in a RelWithDebInfo build of its own (build-package/):
# 1. compares the binary interface of both libraries with the committed baseline
#    (tests/package/abi/, abidw and abidiff): a changed size or layout of a public class fails;
# 2. installs into a temporary prefix and checks what is there: every public header, both shared
#    libraries with their SONAME and links, libalm_utils finding libalm_platform by itself;
# 3. configures, builds and runs the consumer project (tests/package/consumer) against that
#    prefix through find_package(alm_utils) only, then builds its program once more with the
#    compiler and pkg-config alone, as the README shows (with an rpath to the prefix), and runs it
#    without LD_LIBRARY_PATH;
# 4. builds the Debian package with CPack, checks its contents (the libraries stripped, their
#    debug information in the -dbgsym package), prints its sizes and builds and runs the consumer
#    against the package's files unpacked into a temporary root;
# 5. builds the libraries alone with the "release" preset, as the README's installation section
#    shows, installs them with `cmake --install ... --strip` into a temporary prefix and checks
#    that each installed library is stripped and under 2 MB;
# 6. with --docs, builds the API reference and fails on any Doxygen warning (an undocumented
#    public name, for example).
# Exits non-zero on any failure.
#
#   scripts/package-check.sh [--docs] [--build-dir=<dir>] [--keep] [--jobs N]
#                            (--keep: leave the temporary folder and say where it is;
#                             --jobs N: at most N build jobs, default ALM_JOBS or the number of
#                             processors, at most 8)
#   scripts/package-check.sh --update-abi    (what scripts/update-abi.sh runs: builds, then
#                                             rewrites the ABI baseline instead of comparing)
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/deps.sh

build_dir=""
keep=0
docs=OFF
update_abi=0
[[ -n ${ALM_JOBS-} || $alm_jobs -le 8 ]] || alm_set_jobs 8
while [[ $# -gt 0 ]]; do
    case "$1" in
        --docs) docs=ON ;;
        --build-dir=*) build_dir="${1#--build-dir=}" ;;
        --keep) keep=1 ;;
        --update-abi) update_abi=1 ;;
        --jobs | -j) alm_set_jobs "${2-}"; shift ;;
        --jobs=*) alm_set_jobs "${1#--jobs=}" ;;
        -j*) alm_set_jobs "${1#-j}" ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done

# dpkg-shlibdeps (dpkg-dev) and file are what CPack's Debian generator needs, abidw and abidiff
# (abigail-tools) what the ABI check needs, doxygen what --docs needs.
alm_install_packages "${ALM_BUILD_PACKAGES[@]}" "${ALM_PACKAGING_PACKAGES[@]}"

source_dir=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/alm-package-check.XXXXXX")
if [[ $keep -eq 0 ]]; then
    trap 'rm -rf "$work"' EXIT
else
    echo "temporary folder: $work"
fi

step() { echo "== $*"; }
fail() {
    echo "package check FAILED: $*" >&2
    exit 1
}

jobs=$alm_jobs

step "public headers: each compiles alone, within its budget of preprocessed lines"
scripts/header-cost.sh --check --jobs "$jobs" >"$work/header-check.log" 2>&1 || {
    cat "$work/header-check.log" >&2
    fail "public headers (see above; scripts/header-cost.sh prints the costs)"
}
tail -1 "$work/header-check.log"

# With debug information: CPack moves it to the -dbgsym package, and abidw reads the ABI from it.
# The "package" preset of CMakePresets.json (build-package/ unless --build-dir names another).
configure_args=(--preset package)
[[ -n $build_dir ]] && configure_args+=(-B "$build_dir")
step "RelWithDebInfo build in ${build_dir:-build-package}"
alm_configure "${configure_args[@]}" -DALM_BUILD_DOCS=$docs -DALM_DOCS_WARNINGS_AS_ERRORS=$docs \
              --no-warn-unused-cli >/dev/null
build_dir=$alm_build_dir
cmake --build "$build_dir" --parallel "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
major=${version%%.*}

libraries=("$build_dir/src/libalm_utils.so.$version" "$build_dir/src/platform/libalm_platform.so.$version")
if [[ $update_abi -eq 1 ]]; then
    step "rewriting the ABI baseline in tests/package/abi/"
    for library in "${libraries[@]}"; do
        name=$(basename "$library")
        tests/package/abi.sh dump "$library" "tests/package/abi/${name%%.so*}.abi"
    done
    git --no-pager diff --stat -- tests/package/abi/ || true
    exit 0
fi

step "ABI compared with tests/package/abi/"
for library in "${libraries[@]}"; do
    name=$(basename "$library")
    tests/package/abi.sh check "$library" "tests/package/abi/${name%%.so*}.abi" ||
        fail "ABI: $name differs from its baseline (see above)"
done

# check_tree <root> <label>: the headers, libraries and package files under an install root.
check_tree() {
    local root=$1 label=$2 libdir header lib
    libdir=$(dirname "$(find "$root" -name "libalm_utils.so.$version" -print -quit)")
    [[ -f "$libdir/libalm_utils.so.$version" ]] || fail "$label: no libalm_utils.so.$version"
    for header in $(cd include && find . -name '*.hpp') \
                  $(cd src/platform/include && find . -name '*.hpp'); do
        [[ -f "$root/include/$header" ]] || fail "$label: header ${header#./} not installed"
    done
    for lib in alm_utils alm_platform; do
        [[ -f "$libdir/lib$lib.so.$version" ]] || fail "$label: no lib$lib.so.$version"
        [[ "$(readlink "$libdir/lib$lib.so.$major")" == "lib$lib.so.$version" ]] ||
            fail "$label: lib$lib.so.$major does not link to lib$lib.so.$version"
        [[ "$(readlink "$libdir/lib$lib.so")" == "lib$lib.so.$major" ]] ||
            fail "$label: lib$lib.so does not link to lib$lib.so.$major"
        grep -qF "Library soname: [lib$lib.so.$major]" <<<"$(readelf -d "$libdir/lib$lib.so.$version")" ||
            fail "$label: lib$lib.so.$version has no SONAME lib$lib.so.$major"
    done
    # Found beside libalm_utils, not through the environment or the system's folders.
    grep -qF "libalm_platform.so.$major => $libdir/" \
        <<<"$(env -u LD_LIBRARY_PATH ldd "$libdir/libalm_utils.so.$major")" ||
        fail "$label: libalm_utils does not find libalm_platform beside itself"
    [[ -f "$libdir/cmake/alm_utils/alm_utilsConfig.cmake" ]] || fail "$label: no CMake package"
    [[ -f "$libdir/cmake/alm_utils/alm_utilsConfigVersion.cmake" ]] || fail "$label: no version file"
    [[ -f "$libdir/pkgconfig/alm_utils.pc" ]] || fail "$label: no alm_utils.pc"
    echo "$label: headers, libraries, SONAMEs and package files in place ($libdir)"
}

# cmake_consumer <prefix> <label>: the consumer project through find_package only.
cmake_consumer() {
    local prefix=$1 label=$2 dir
    dir="$work/consumer-$label"
    cmake -S tests/package/consumer -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
          -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >/dev/null
    grep -q "^alm_utils_DIR:PATH=$prefix/" "$dir/CMakeCache.txt" ||
        fail "$label: find_package(alm_utils) did not use $prefix"
    cmake --build "$dir" --parallel "$jobs" || fail "$label: the consumer does not build"
    env -u LD_LIBRARY_PATH "$dir/consumer" || fail "$label: the CMake-built consumer failed"
}

step "install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
check_tree "$prefix" install

step "consumer through find_package(alm_utils)"
cmake_consumer "$prefix" install

step "consumer through pkg-config"
pc_dir=$(dirname "$(find "$prefix" -name alm_utils.pc -print -quit)")
export PKG_CONFIG_PATH="$pc_dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
[[ "$(pkg-config --modversion alm_utils)" == "$version" ]] || fail "pkg-config: wrong version"
pc_libdir=$(pkg-config --variable=libdir alm_utils)
[[ "$(cd "$pc_libdir" && pwd)" == "$(cd "$(dirname "$pc_dir")" && pwd)" ]] ||
    fail "pkg-config: libdir $pc_libdir is not where the libraries are"
# The README's command: the rpath lets the program find the libraries of a prefix outside the
# system's folders without LD_LIBRARY_PATH.
# shellcheck disable=SC2046  # the flags are meant to be split
"${CXX:-c++}" -std=c++20 -o "$work/consumer-pkg-config" tests/package/consumer/main.cpp \
    $(pkg-config --cflags --libs alm_utils) -Wl,-rpath,"$(pkg-config --variable=libdir alm_utils)"
env -u LD_LIBRARY_PATH "$work/consumer-pkg-config" ||
    fail "pkg-config: the consumer failed"

step "Debian package"
(cd "$build_dir" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' -print -quit)
ddeb=$(find "$work/deb" -maxdepth 1 -name '*-dbgsym_*.ddeb' -print -quit)
[[ -n "$deb" ]] || fail "cpack made no .deb"
[[ -n "$ddeb" ]] || fail "cpack made no -dbgsym .ddeb"
dpkg-deb --field "$deb" Package Version Depends
contents=$(dpkg-deb --contents "$deb")
grep -q '/usr/include/alm/Export.hpp$' <<<"$contents" || fail "deb: no headers"
grep -q '/usr/include/alm/platform/Export.hpp$' <<<"$contents" || fail "deb: no platform headers"
dpkg-deb --extract "$deb" "$work/root"
dpkg-deb --extract "$ddeb" "$work/dbgsym"
check_tree "$work/root/usr" deb
# Stripped libraries, each with its debug information in the -dbgsym package under its build ID.
for lib in alm_utils alm_platform; do
    file=$(find "$work/root" -name "lib$lib.so.$version" -print -quit)
    [[ "$(file -b "$file")" == *", stripped"* ]] || fail "deb: lib$lib.so.$version is not stripped"
    build_id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *//p')
    [[ -n "$build_id" ]] || fail "deb: lib$lib.so.$version has no build ID"
    debug="$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
    [[ -f "$debug" ]] || fail "dbgsym: no debug information for lib$lib.so.$version"
    readelf -S "$debug" | grep -q '\.debug_info' ||
        fail "dbgsym: ${debug#"$work/dbgsym"} holds no .debug_info"
done
kib() { echo "$(( ($(stat -c %s "$1") + 1023) / 1024 ))"; }
echo "sizes: $(basename "$deb") $(kib "$deb") KiB, installed $(dpkg-deb --field "$deb" Installed-Size) KiB;" \
     "$(basename "$ddeb") $(kib "$ddeb") KiB, installed $(dpkg-deb --field "$ddeb" Installed-Size) KiB"
cmake_consumer "$work/root/usr" deb
cp "$deb" "$ddeb" "$build_dir/"

# The README's library-only install: the release preset without tests, benchmarks or examples,
# in a folder of its own (a build-release/ of the developer's stays as it is), installed stripped.
step "release build installed with --strip"
release_dir="$work/release"
cmake --preset release -B "$release_dir" -DALM_BUILD_TESTS=OFF -DALM_BUILD_BENCHMARKS=OFF \
      -DALM_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$release_dir" --parallel "$jobs" >/dev/null
cmake --install "$release_dir" --prefix "$work/release-prefix" --strip >/dev/null
check_tree "$work/release-prefix" release
max_bytes=$((2 * 1024 * 1024))
sizes=()
for lib in alm_utils alm_platform; do
    file=$(find "$work/release-prefix" -name "lib$lib.so.$version" -print -quit)
    [[ "$(file -b "$file")" == *", stripped"* ]] || fail "release: lib$lib.so.$version is not stripped"
    bytes=$(stat -c %s "$file")
    [[ $bytes -lt $max_bytes ]] || fail "release: lib$lib.so.$version is $bytes bytes, not under 2 MB"
    sizes+=("lib$lib.so.$version $(kib "$file") KiB")
done
echo "release install: ${sizes[0]}, ${sizes[1]} (each under 2 MB)"

if [[ $docs == ON ]]; then
    step "API reference"
    cmake --build "$build_dir" --target docs || fail "docs: Doxygen warnings (see above)"
fi

echo "package check passed: $(basename "$deb") and $(basename "$ddeb") in $build_dir"
