# 64-bit ARM boards (Debian arm64): crossbuild-essential-arm64, qt6-base-dev:arm64, qemu-user.
set(CAMSNAP_TARGET_TRIPLET aarch64-linux-gnu)
set(CAMSNAP_TARGET_PROCESSOR aarch64)
set(CAMSNAP_TARGET_EMULATOR qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake")
