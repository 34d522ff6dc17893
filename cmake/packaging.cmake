# camsnap as a Debian package: cpack -G DEB in the build directory makes
# camsnap_<version>_<arch>.deb holding the program, its manual page, the changelog and the
# copyright file (simcam, xtools and the tests have no install rules).

include(GNUInstallDirs)

set(CAMSNAP_PACKAGE_MAINTAINER "camsnap developers <camsnap@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

# Debian wants the manual page and the changelog compressed, without a time stamp, so that
# the same sources give the same package.
function(camsnap_gzip source output)
    add_custom_command(OUTPUT "${output}"
        COMMAND gzip -9 -n -c "${source}" > "${output}"
        DEPENDS "${source}"
        COMMENT "Compressing ${source}"
        VERBATIM)
endfunction()

set(CAMSNAP_PACKAGE_FILES "${CMAKE_CURRENT_BINARY_DIR}/package")
include("${CMAKE_CURRENT_LIST_DIR}/debian-release.cmake")

# The shipped changelog opens with an entry for this release's build, as Debian's own
# rebuilds do, so that the package's version is the changelog's. The entry is dated at the
# build, or at SOURCE_DATE_EPOCH when that is set, so that the same sources can still give
# the same package.
file(READ "${PROJECT_SOURCE_DIR}/docs/changelog" CAMSNAP_CHANGELOG)
string(TIMESTAMP CAMSNAP_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(CAMSNAP_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
    set(CAMSNAP_BUILD_CHANGELOG "${CAMSNAP_CHANGELOG}")
else()
    set(CAMSNAP_BUILD_CHANGELOG "camsnap (${CAMSNAP_PACKAGE_VERSION}) ${CAMSNAP_DEBIAN_CODENAME}; urgency=medium

  * camsnap ${PROJECT_VERSION} built for Debian ${CAMSNAP_DEBIAN_RELEASE} (${CAMSNAP_DEBIAN_CODENAME}).

 -- ${CAMSNAP_PACKAGE_MAINTAINER}  ${CAMSNAP_BUILD_DATE}

${CAMSNAP_CHANGELOG}")
endif()
file(WRITE "${CAMSNAP_PACKAGE_FILES}/changelog.new" "${CAMSNAP_BUILD_CHANGELOG}")
configure_file("${CAMSNAP_PACKAGE_FILES}/changelog.new" "${CAMSNAP_PACKAGE_FILES}/changelog" COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/changelog")

camsnap_gzip("${PROJECT_SOURCE_DIR}/docs/camsnap.1" "${CAMSNAP_PACKAGE_FILES}/camsnap.1.gz")
camsnap_gzip("${CAMSNAP_PACKAGE_FILES}/changelog" "${CAMSNAP_PACKAGE_FILES}/changelog.gz")
add_custom_target(camsnap_package_docs ALL
    DEPENDS "${CAMSNAP_PACKAGE_FILES}/camsnap.1.gz" "${CAMSNAP_PACKAGE_FILES}/changelog.gz")

# The licence in Debian's machine-readable copyright format, made from LICENSE: its text
# indented by one space, an empty line written as " .".
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" CAMSNAP_LICENSE_LINES)
list(FILTER CAMSNAP_LICENSE_LINES INCLUDE REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" CAMSNAP_COPYRIGHT "${CAMSNAP_LICENSE_LINES}")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" CAMSNAP_LICENSE_TEXT)
# Only the permission notice and the disclaimer go into the License paragraph.
string(REGEX REPLACE "^.*\n\n(Permission is hereby granted)" "\\1" CAMSNAP_LICENSE_TEXT
    "${CAMSNAP_LICENSE_TEXT}")
string(STRIP "${CAMSNAP_LICENSE_TEXT}" CAMSNAP_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" CAMSNAP_LICENSE_TEXT "${CAMSNAP_LICENSE_TEXT}")
string(REPLACE "\n" "\n " CAMSNAP_LICENSE_TEXT "${CAMSNAP_LICENSE_TEXT}")
file(WRITE "${CAMSNAP_PACKAGE_FILES}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: camsnap

Files: *
Copyright: ${CAMSNAP_COPYRIGHT}
License: Expat

License: Expat
 ${CAMSNAP_LICENSE_TEXT}
")

install(FILES "${CAMSNAP_PACKAGE_FILES}/camsnap.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CAMSNAP_PACKAGE_FILES}/changelog.gz" "${CAMSNAP_PACKAGE_FILES}/copyright"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/camsnap")

# The systemd unit, where Debian's packages put theirs (not GNUInstallDirs' multiarch libdir),
# with the maintainer scripts that dh_installsystemd --no-enable would write: systemd reads the
# unit when the package is installed, and nothing enables it, since it takes over the screen.
# The unit names the program where the install puts it: /usr/bin in the package, /usr/local/bin
# for a source build's default prefix. The prefix is only known at install time (cpack installs
# into /usr whatever the configure said).
install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/docs/camsnap.service\" camsnap_unit)
    string(REPLACE \"ExecStart=/usr/bin/camsnap \"
        \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/camsnap \" camsnap_unit
        \"\${camsnap_unit}\")
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/unit/camsnap.service\" \"\${camsnap_unit}\")
    file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/unit/camsnap.service\"
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
install(FILES "${PROJECT_SOURCE_DIR}/docs/camsnap-setup.service" DESTINATION lib/systemd/system)
# The tag that gives the camera and the screen their device units, and the bound on the wait
# for each.
install(FILES "${PROJECT_SOURCE_DIR}/docs/camsnap.rules" DESTINATION lib/udev/rules.d
    RENAME 70-camsnap.rules)
install(FILES "${PROJECT_SOURCE_DIR}/docs/camsnap.lintian-overrides"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME camsnap)
foreach(device IN ITEMS dev-video0 dev-fb0)
    install(FILES "${PROJECT_SOURCE_DIR}/docs/camsnap-device.conf"
        DESTINATION lib/systemd/system/${device}.device.d RENAME camsnap.conf)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/postinst"
    "${PROJECT_SOURCE_DIR}/cmake/debian/prerm" "${PROJECT_SOURCE_DIR}/cmake/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A stripped binary still carries the compilers' .comment and .note; Debian drops them too.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(
            COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/camsnap\"
            RESULT_VARIABLE camsnap_objcopy_status)
        if(NOT camsnap_objcopy_status EQUAL 0)
            message(FATAL_ERROR \"objcopy could not remove .comment from camsnap\")
        endif()
    endif()")

set(CPACK_PACKAGE_NAME camsnap)
set(CPACK_PACKAGE_VERSION "${CAMSNAP_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "camsnap developers")
set(CPACK_PACKAGE_CONTACT "${CAMSNAP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "camera snapshot viewer for embedded Linux boards")
set(CPACK_PACKAGE_DESCRIPTION
"camsnap opens the Video4Linux2 camera at /dev/video0, prints the camera's
identity, capabilities and pixel formats, and takes exactly one 640x480 YUYV
frame through memory-mapped streaming buffers.

It shows that frame in a fixed 640x480 picture in a Qt window until the window
is closed, and releases the camera before the window appears. It runs on an
X11 or Wayland desktop and, on boards without either, on the Linux framebuffer
(-platform linuxfb).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAMSNAP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without these tools cpack would still write a package, with no dependencies at all.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-checks.cmake")

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${CAMSNAP_DEBIAN_ARCH}")
endif()

# dpkg-shlibdeps finds the binary's libraries in the target's multiarch directories,
# without relying on ld.so.conf naming them.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

include(CPack)
