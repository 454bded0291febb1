# CPack: one Debian package with the shared libraries, the public headers and the CMake and
# pkg-config package files (`cpack -G DEB` in the build folder).
#
# The package installs under /usr whatever CMAKE_INSTALL_PREFIX is. Its dependencies are the
# shared libraries found by dpkg-shlibdeps plus the development packages that the headers and the
# package files need.
#
# The libraries ship stripped; their debug information goes to a second package,
# alm-utils-dbgsym (a .ddeb, files under /usr/lib/debug/.build-id/), which gdb and other tools
# find by the libraries' build IDs. Package a build with debug information (RelWithDebInfo, the
# default build type) so that the second package has something to carry.

set(CPACK_PACKAGE_NAME "alm-utils")
set(CPACK_PACKAGE_VENDOR "alm_utils developers")
set(CPACK_PACKAGE_CONTACT "alm_utils developers" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "C++20 shared libraries libalm_utils and libalm_platform with their headers, CMake package
files (find_package(alm_utils)) and pkg-config file (alm_utils).")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# CPack strips the files itself when it splits off the debug package; stripping them before
# (CPACK_STRIP_FILES) would leave nothing to split off.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_GENERATOR "DEB")

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for the two libraries of the package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libboost-dev (>= ${ALM_BOOST_VERSION})")
foreach(_alm_component IN LISTS ALM_BOOST_COMPONENTS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
           ", libboost-${_alm_component}-dev (>= ${ALM_BOOST_VERSION})")
endforeach()
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", nlohmann-json3-dev (>= ${ALM_NLOHMANN_JSON_VERSION})")

include(CPack)
