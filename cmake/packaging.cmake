# What an install puts where: the program, its manual page, the systemd units and drop-ins, the
# udev rule, and the desktop entry with its icon and metadata. The Debian package (debian/) is
# made of exactly this install; debhelper adds the changelog and copyright, compresses the
# manual page and writes the maintainer scripts.

include(GNUInstallDirs)

install(FILES "${PROJECT_SOURCE_DIR}/docs/camsnap.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# The systemd unit, where Debian's packages put theirs (not GNUInstallDirs' multiarch libdir).
# Nothing enables it, since it takes over the screen (debian/rules).
# The unit names the program where the install puts it: /usr/bin in the package, /usr/local/bin
# for a source build's default prefix. The prefix is only known at install time (cmake --install
# --prefix may change what the configure said).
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
foreach(device IN ITEMS dev-video0 dev-fb0)
    install(FILES "${PROJECT_SOURCE_DIR}/docs/camsnap-device.conf"
        DESTINATION lib/systemd/system/${device}.device.d RENAME camsnap.conf)
endforeach()

# What a desktop needs to offer camsnap in its menus and software centre: the desktop entry, its
# icon in the hicolor theme (the SVG and the PNG sizes rendered from it, scripts/icons.sh) and
# the AppStream metadata. The entry's name is the id Qt gives the window (main.cpp).
set(CAMSNAP_DESKTOP_ID org.example.camsnap)
install(FILES "${PROJECT_SOURCE_DIR}/docs/${CAMSNAP_DESKTOP_ID}.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/docs/${CAMSNAP_DESKTOP_ID}.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${PROJECT_SOURCE_DIR}/docs/icons/${CAMSNAP_DESKTOP_ID}.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
foreach(size IN ITEMS 48 64 128 256)
    install(FILES "${PROJECT_SOURCE_DIR}/docs/icons/${CAMSNAP_DESKTOP_ID}-${size}.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
        RENAME ${CAMSNAP_DESKTOP_ID}.png)
endforeach()
