# Package lists and the installer shared by the project's scripts (sourced, not run).

ALM_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                    libboost-dev libboost-thread-dev libboost-log-dev nlohmann-json3-dev)
ALM_BENCH_PACKAGES=(libspdlog-dev libfmt-dev libboost-locale-dev)
ALM_PACKAGING_PACKAGES=(dpkg-dev file doxygen)

# alm_install_packages <package>...: apt-get installs those of the packages that are missing.
alm_install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
