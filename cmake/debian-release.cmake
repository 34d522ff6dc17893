# The Debian release whose libraries the package is built against, and the package version
# that follows from it. One upstream version built for several releases is told apart the way
# Debian does it: 0.3.0~deb12u1 for Debian 12, 0.3.0~deb13u1 for Debian 13. A board upgraded
# from 12 to 13 then upgrades camsnap too, and both sort below a plain 0.3.0.
# The release is read from the target's root: the sysroot of a cross build, else this machine
# (whose multiarch libraries a cross build links).

function(camsnap_os_release_field file field result)
    set(${result} "" PARENT_SCOPE)
    if(EXISTS "${file}")
        file(STRINGS "${file}" lines REGEX "^${field}=")
        if(lines)
            string(REGEX REPLACE "^${field}=\"?([^\"]*)\"?$" "\\1" value "${lines}")
            set(${result} "${value}" PARENT_SCOPE)
        endif()
    endif()
endfunction()

set(camsnap_os_release "${CMAKE_SYSROOT}/etc/os-release")
if(NOT EXISTS "${camsnap_os_release}")
    set(camsnap_os_release /usr/lib/os-release)
endif()
camsnap_os_release_field("${camsnap_os_release}" ID camsnap_os_id)
set(camsnap_release "")
set(CAMSNAP_DEBIAN_CODENAME "")
if(camsnap_os_id STREQUAL "debian")
    # Testing and unstable have no VERSION_ID: they get the plain version.
    camsnap_os_release_field("${camsnap_os_release}" VERSION_ID camsnap_release)
    camsnap_os_release_field("${camsnap_os_release}" VERSION_CODENAME CAMSNAP_DEBIAN_CODENAME)
endif()

if(camsnap_release MATCHES "^[0-9]+$")
    set(CAMSNAP_PACKAGE_VERSION "${PROJECT_VERSION}~deb${camsnap_release}u1")
else()
    set(CAMSNAP_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
if(NOT CAMSNAP_DEBIAN_CODENAME)
    set(CAMSNAP_DEBIAN_CODENAME unstable)
endif()
set(CAMSNAP_DEBIAN_RELEASE "${camsnap_release}")
message(STATUS "Debian package version: ${CAMSNAP_PACKAGE_VERSION}")
