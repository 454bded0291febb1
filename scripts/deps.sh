# Package lists, the installer and the build-job option shared by the project's scripts (sourced,
# not run).

# abigail-tools: abidw and abidiff, for the ABI baseline that scripts/package-check.sh compares
# and its tool's test.
ALM_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                    libboost-dev libboost-thread-dev libboost-log-dev nlohmann-json3-dev
                    abigail-tools)
ALM_BENCH_PACKAGES=(libspdlog-dev libfmt-dev libboost-locale-dev)
ALM_PACKAGING_PACKAGES=(dpkg-dev file doxygen)

# alm_install_packages <package>...: apt-get installs those of the packages that are missing.
# Prints one line for the set (nothing when all are there); apt-get's own output goes to a log
# file (ALM_DEPS_LOG, default build/deps-install.log), printed only when the installation fails.
alm_install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    local log=${ALM_DEPS_LOG:-build/deps-install.log}
    mkdir -p "$(dirname "$log")"
    echo "installing ${missing[*]} (log: $log)"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    if ! {
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
            $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
                "${missing[@]}"
    } >"$log" 2>&1; then
        cat "$log" >&2
        echo "installing ${missing[*]} failed (log: $log)" >&2
        return 1
    fi
}

# The number of parallel build jobs of the scripts that build: ALM_JOBS in the environment, else
# the number of processors; the scripts' "--jobs N" (or "-jN") option sets it with alm_set_jobs.
alm_set_jobs() {
    if [[ ! ${1-} =~ ^[1-9][0-9]*$ ]]; then
        echo "the number of build jobs must be a positive integer, not \"${1-}\"" >&2
        exit 2
    fi
    alm_jobs=$1
}
alm_set_jobs "${ALM_JOBS:-$(nproc)}"

# alm_leading_jobs_options <arguments>...: takes the leading "--jobs N", "--jobs=N", "-j N" and
# "-jN" options of a script whose other arguments go elsewhere (to a program, say), and sets
# alm_jobs_taken to how many arguments they were, for the script to shift them away:
#
#     alm_leading_jobs_options "$@"
#     shift "$alm_jobs_taken"
alm_leading_jobs_options() {
    alm_jobs_taken=0
    while [[ $# -gt 0 ]]; do
        case "$1" in
            --jobs | -j) alm_set_jobs "${2-}"; shift; alm_jobs_taken=$((alm_jobs_taken + 1)) ;;
            --jobs=*) alm_set_jobs "${1#--jobs=}" ;;
            -j*) alm_set_jobs "${1#-j}" ;;
            *) return 0 ;;
        esac
        shift
        alm_jobs_taken=$((alm_jobs_taken + 1))
    done
}

# alm_configure <cmake arguments>...: configures a build (normally "--preset <name>" with the
# settings of CMakePresets.json, where each build configuration is written once), printing CMake's
# output, and sets alm_build_dir to the folder it configured (the preset's, or the one given with
# -B).
alm_configure() {
    local output
    output=$(mktemp)
    if ! cmake "$@" | tee "$output"; then
        rm -f "$output"
        return 1
    fi
    alm_build_dir=$(sed -n 's/^-- Build files have been written to: //p' "$output" | tail -n 1)
    rm -f "$output"
    [[ -n $alm_build_dir ]] || { echo "cmake $* named no build folder" >&2; return 1; }
}
