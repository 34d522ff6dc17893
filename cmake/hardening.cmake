# The hardening flags Debian builds its packages with (stack protector, fortified C library
# calls, read-only relocations bound at start-up), taken from dpkg-buildflags for the target:
# what hardening=+all adds to hardening=-all, so that its -O and -g do not override ours.
# A package build gets them from debhelper instead (debian/rules turns this off).

option(CAMSNAP_HARDENING "Build with Debian's hardening flags (needs dpkg-buildflags)" ON)
find_program(CAMSNAP_DPKG_BUILDFLAGS dpkg-buildflags)
find_program(CAMSNAP_DPKG_ARCHITECTURE dpkg-architecture)

# The flags differ between architectures (branch protection, control-flow protection): a cross
# build asks for its target's, which dpkg-buildflags would not guess from the build machine.
function(camsnap_debian_arch result)
    set(${result} "" PARENT_SCOPE)
    if(CMAKE_LIBRARY_ARCHITECTURE AND CAMSNAP_DPKG_ARCHITECTURE)
        execute_process(
            COMMAND "${CAMSNAP_DPKG_ARCHITECTURE}" -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
            OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        set(${result} "${arch}" PARENT_SCOPE)
    endif()
endfunction()

function(camsnap_buildflags_added kind result)
    set(host_arch)
    camsnap_debian_arch(debian_arch)
    if(debian_arch)
        set(host_arch "DEB_HOST_ARCH=${debian_arch}")
    endif()
    foreach(setting +all -all)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env ${host_arch} DEB_BUILD_MAINT_OPTIONS=hardening=${setting}
                    "${CAMSNAP_DPKG_BUILDFLAGS}" --get ${kind}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
        endif()
        separate_arguments(flags_${setting} UNIX_COMMAND "${flags}")
    endforeach()
    list(REMOVE_ITEM flags_+all ${flags_-all})
    set(${result} ${flags_+all} PARENT_SCOPE)
endfunction()

function(camsnap_harden)
    if(NOT CAMSNAP_HARDENING)
        return()
    endif()
    # A warning would scroll past and leave the binary unhardened.
    if(NOT CAMSNAP_DPKG_BUILDFLAGS)
        message(FATAL_ERROR "dpkg-buildflags is missing, so camsnap would be built without "
                            "Debian's hardening flags: install the package dpkg-dev (or "
                            "configure with -DCAMSNAP_HARDENING=OFF)")
    endif()
    camsnap_buildflags_added(CPPFLAGS cppflags)
    camsnap_buildflags_added(CXXFLAGS cxxflags)
    camsnap_buildflags_added(LDFLAGS ldflags)
    foreach(target ${ARGN})
        # _FORTIFY_SOURCE only works in optimised code, and says so in every unit otherwise.
        target_compile_options(${target} PRIVATE ${cxxflags} $<$<NOT:$<CONFIG:Debug>>:${cppflags}>)
        target_link_options(${target} PRIVATE ${ldflags})
    endforeach()
endfunction()
