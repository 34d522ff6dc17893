# Read by cpack before it packages: a Debian package needs dpkg-shlibdeps (dpkg-dev) for its
# Depends and `file` to find the binaries to give it; without them cpack would go on.
if(CPACK_GENERATOR STREQUAL "DEB")
    foreach(tool dpkg-shlibdeps file)
        # On PATH, as cpack's own look-up would need it.
        find_program(CAMSNAP_FOUND_${tool} ${tool}
            NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH)
        if(NOT CAMSNAP_FOUND_${tool})
            message(FATAL_ERROR "camsnap: '${tool}' is missing, so the package would have no "
                                "dependencies: install the packages dpkg-dev and file")
        endif()
    endforeach()
endif()
