#!/usr/bin/env bash
# Checks the library as its users get it. In a release build of its own (build-package/):
# 1. installs into a temporary prefix and checks what is there: every public header, both shared
#    libraries with their SONAME and links, libalm_utils finding libalm_platform by itself;
# 2. configures, builds and runs the consumer project (tests/package/consumer) against that
#    prefix through find_package(alm_utils) only, then builds and runs its program once more
#    with the compiler and pkg-config alone;
# 3. builds the Debian package with CPack, checks its contents and builds and runs the consumer
#    against the package's files unpacked into a temporary root;
# 4. with --docs, builds the API reference and fails on any Doxygen warning (an undocumented
#    public name, for example).
# Exits non-zero on any failure.
#
#   scripts/package-check.sh [--docs] [--build-dir=<dir>] [--keep]
#                            (--keep: leave the temporary folder and say where it is)
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/deps.sh

build_dir=build-package
keep=0
docs=OFF
for arg in "$@"; do
    case "$arg" in
        --docs) docs=ON ;;
        --build-dir=*) build_dir="${arg#--build-dir=}" ;;
        --keep) keep=1 ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done

# dpkg-shlibdeps (dpkg-dev) and file are what CPack's Debian generator needs.
if declare -p ALM_PACKAGING_PACKAGES &>/dev/null; then
    packaging_packages=("${ALM_PACKAGING_PACKAGES[@]}")
else
    packaging_packages=(dpkg-dev file)
fi
if [[ $docs == ON ]]; then
    packaging_packages+=(doxygen)
fi
alm_install_packages "${ALM_BUILD_PACKAGES[@]}" "${packaging_packages[@]}"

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

jobs=$(nproc)
if [[ $jobs -gt 8 ]]; then jobs=8; fi

step "release build in $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DALM_SANITIZE= -DALM_BUILD_TESTS=OFF -DALM_BUILD_BENCHMARKS=OFF -DALM_BUILD_EXAMPLES=OFF \
      -DALM_BUILD_DOCS=$docs -DALM_DOCS_WARNINGS_AS_ERRORS=$docs -DALM_INSTALL=ON >/dev/null
cmake --build "$build_dir" --parallel "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
major=${version%%.*}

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
# shellcheck disable=SC2046  # the flags are meant to be split
"${CXX:-c++}" -std=c++20 -o "$work/consumer-pkg-config" tests/package/consumer/main.cpp \
    $(pkg-config --cflags alm_utils) $(pkg-config --libs alm_utils)
LD_LIBRARY_PATH="$pc_libdir" "$work/consumer-pkg-config" ||
    fail "pkg-config: the consumer failed"

step "Debian package"
(cd "$build_dir" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' -print -quit)
[[ -n "$deb" ]] || fail "cpack made no .deb"
dpkg-deb --field "$deb" Package Version Depends
contents=$(dpkg-deb --contents "$deb")
grep -q '/usr/include/alm/Export.hpp$' <<<"$contents" || fail "deb: no headers"
grep -q '/usr/include/platform/Export.hpp$' <<<"$contents" || fail "deb: no platform headers"
dpkg-deb --extract "$deb" "$work/root"
check_tree "$work/root/usr" deb
cmake_consumer "$work/root/usr" deb
cp "$deb" "$build_dir/"

if [[ $docs == ON ]]; then
    step "API reference"
    cmake --build "$build_dir" --target docs || fail "docs: Doxygen warnings (see above)"
fi

echo "package check passed: $(basename "$deb") in $build_dir"
