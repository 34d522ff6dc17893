# Shared part of the Debian cross toolchains: the including file sets
# CAMSNAP_TARGET_TRIPLET, CAMSNAP_TARGET_PROCESSOR and CAMSNAP_TARGET_EMULATOR.
#
# Debian's multiarch packages (qt6-base-dev:arm64 and so on) put the target's
# libraries and CMake packages under /usr/lib/<triplet>, next to the host's, so
# the "sysroot" is / and CMAKE_LIBRARY_ARCHITECTURE picks the right directory.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${CAMSNAP_TARGET_PROCESSOR}")
set(CMAKE_LIBRARY_ARCHITECTURE "${CAMSNAP_TARGET_TRIPLET}")

set(CMAKE_C_COMPILER "/usr/bin/${CAMSNAP_TARGET_TRIPLET}-gcc")
set(CMAKE_CXX_COMPILER "/usr/bin/${CAMSNAP_TARGET_TRIPLET}-g++")

# The cross C library and headers live here; everything else is multiarch under /usr.
set(CMAKE_FIND_ROOT_PATH "/usr/${CAMSNAP_TARGET_TRIPLET}" "/")
# Programs (moc, uic) are the host's; libraries, headers and packages the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's Qt is a native build of each architecture, so it needs no QT_HOST_PATH:
# the target's Qt6CoreTools names /usr/lib/qt6/libexec/moc, and that file is the
# host's moc (qt6-base-dev-tools is Multi-Arch: foreign).

# pkg-config of the target: only the target's .pc files.
set(PKG_CONFIG_EXECUTABLE "/usr/bin/${CAMSNAP_TARGET_TRIPLET}-pkg-config" CACHE FILEPATH
    "pkg-config for the target")

# ctest runs the test programs under qemu-user (package qemu-user, or the -static
# names of qemu-user-static); -L / because the target's loader and libraries are
# installed multiarch under / (-L /usr/<triplet> hangs at the first new thread).
find_program(CAMSNAP_QEMU NAMES "${CAMSNAP_TARGET_EMULATOR}" "${CAMSNAP_TARGET_EMULATOR}-static")
if(CAMSNAP_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CAMSNAP_QEMU};-L;/" CACHE STRING
        "Runs target programs on the build machine")
endif()
