# CAMSNAP_DEBIAN_ARCH: the Debian architecture of the target (amd64, arm64, armhf), not the
# build machine's: dpkg would answer amd64 in a cross build too.
find_program(CAMSNAP_DPKG_ARCHITECTURE dpkg-architecture)
if(CMAKE_LIBRARY_ARCHITECTURE AND CAMSNAP_DPKG_ARCHITECTURE)
    execute_process(
        COMMAND "${CAMSNAP_DPKG_ARCHITECTURE}" -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
        OUTPUT_VARIABLE CAMSNAP_DEBIAN_ARCH
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
endif()
if(NOT CAMSNAP_DEBIAN_ARCH)
    message(WARNING "No Debian architecture known for '${CMAKE_LIBRARY_ARCHITECTURE}' "
                    "(dpkg-dev missing?): cpack -G DEB will guess the build machine's")
endif()
