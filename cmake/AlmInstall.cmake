# Install rules: the public headers of both libraries, the two shared libraries with their SONAME
# links, the CMake package (alm::alm_utils, alm::platform) and a pkg-config file.
#
# Headers are installed as whole folders, so a new header under include/ or
# src/platform/include/ is installed without an edit here.

include(CMakePackageConfigHelpers)

set(ALM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/alm_utils" CACHE STRING
    "Where the CMake package files go, relative to the install prefix")
set(ALM_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Where the pkg-config file goes, relative to the install prefix")

# Inside the build the platform is known as alm::platform (an alias); installed it has that name.
set_target_properties(alm_platform PROPERTIES EXPORT_NAME platform)

# Both libraries are installed side by side; libalm_utils finds libalm_platform beside itself, so
# that an install in any prefix works without LD_LIBRARY_PATH even for a program that does not
# link the platform library itself (as with --as-needed).
set_target_properties(alm_utils PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS alm_utils alm_platform
    EXPORT alm_utilsTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        COMPONENT Runtime
        NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/" "${PROJECT_SOURCE_DIR}/src/platform/include/"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    COMPONENT Development
    FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")

install(EXPORT alm_utilsTargets
    NAMESPACE alm::
    FILE alm_utilsTargets.cmake
    DESTINATION "${ALM_INSTALL_CMAKEDIR}"
    COMPONENT Development)

list(JOIN ALM_BOOST_COMPONENTS " " ALM_BOOST_COMPONENTS_TEXT)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/alm_utilsConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/alm_utilsConfig.cmake"
    INSTALL_DESTINATION "${ALM_INSTALL_CMAKEDIR}")
# The SONAME carries the major version, so any 1.x satisfies a request for 1.y with y <= x.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/alm_utilsConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/alm_utilsConfig.cmake"
              "${PROJECT_BINARY_DIR}/alm_utilsConfigVersion.cmake"
    DESTINATION "${ALM_INSTALL_CMAKEDIR}"
    COMPONENT Development)

# pkg-config file. Its prefix is found from the file's own place (${pcfiledir}), so the same file
# serves `cmake --install --prefix <any>`, a staged install and the Debian package.
function(_alm_pc_dir out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()

if(IS_ABSOLUTE "${ALM_INSTALL_PKGCONFIGDIR}")
    set(ALM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH _alm_pc_up "/prefix/${ALM_INSTALL_PKGCONFIGDIR}" "/prefix")
    string(REGEX REPLACE "/+$" "" _alm_pc_up "${_alm_pc_up}")
    set(ALM_PC_PREFIX "\${pcfiledir}/${_alm_pc_up}")
endif()
_alm_pc_dir(ALM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
_alm_pc_dir(ALM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

# Boost has no pkg-config files of its own: its libraries are spelled out, with -L/-I only when
# Boost is not where the compiler looks anyway.
set(ALM_PC_LIBS_BOOST "")
get_target_property(_alm_boost_lib Boost::thread LOCATION)
get_filename_component(_alm_boost_libdir "${_alm_boost_lib}" DIRECTORY)
if(NOT _alm_boost_libdir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    string(APPEND ALM_PC_LIBS_BOOST " -L${_alm_boost_libdir}")
endif()
foreach(_alm_component IN LISTS ALM_BOOST_COMPONENTS)
    string(APPEND ALM_PC_LIBS_BOOST " -lboost_${_alm_component}")
endforeach()

set(ALM_PC_CFLAGS_EXTRA "")
get_target_property(_alm_boost_includes Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
foreach(_alm_dir IN LISTS _alm_boost_includes)
    if(NOT _alm_dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
        string(APPEND ALM_PC_CFLAGS_EXTRA " -I${_alm_dir}")
    endif()
endforeach()
# The definitions both targets hand to their users (BOOST_LOG_DYN_LINK, ...).
foreach(_alm_target IN ITEMS alm_platform alm_utils)
    get_target_property(_alm_defs ${_alm_target} INTERFACE_COMPILE_DEFINITIONS)
    if(NOT _alm_defs)
        continue()
    endif()
    foreach(_alm_def IN LISTS _alm_defs)
        string(APPEND ALM_PC_CFLAGS_EXTRA " -D${_alm_def}")
    endforeach()
endforeach()

configure_file("${CMAKE_CURRENT_LIST_DIR}/alm_utils.pc.in" "${PROJECT_BINARY_DIR}/alm_utils.pc"
               @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/alm_utils.pc"
    DESTINATION "${ALM_INSTALL_PKGCONFIGDIR}"
    COMPONENT Development)
