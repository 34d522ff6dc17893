# The viewer as a Debian package: cpack -G DEB in the build directory makes
# camsnap_<version>_<arch>.deb holding /usr/bin/camsnap and nothing else (simcam,
# xtools and the tests have no install rules).

set(CAMSNAP_PACKAGE_MAINTAINER "viewer developers <viewer@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME camsnap)
set(CPACK_PACKAGE_VENDOR "viewer developers")
set(CPACK_PACKAGE_CONTACT "${CAMSNAP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Camera snapshot viewer")
set(CPACK_PACKAGE_DESCRIPTION
    "Takes one frame from the V4L2 camera at /dev/video0 and shows it in a window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAMSNAP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The target's architecture, not the build machine's: cpack would ask dpkg,
# which answers amd64 in a cross build too.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    find_program(CAMSNAP_DPKG_ARCHITECTURE dpkg-architecture)
    if(CMAKE_LIBRARY_ARCHITECTURE AND CAMSNAP_DPKG_ARCHITECTURE)
        execute_process(
            COMMAND "${CAMSNAP_DPKG_ARCHITECTURE}" -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
            OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
            OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_QUIET)
    endif()
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        message(WARNING "No Debian architecture known for '${CMAKE_LIBRARY_ARCHITECTURE}' "
                        "(dpkg-dev missing?): cpack -G DEB will guess the build machine's")
    endif()
endif()

# dpkg-shlibdeps finds the binary's libraries in the target's multiarch directories,
# without relying on ld.so.conf naming them.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

include(CPack)
