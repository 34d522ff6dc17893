# 32-bit ARM boards with hardware floating point (Debian armhf):
# crossbuild-essential-armhf, qt6-base-dev:armhf, qemu-user.
set(CAMSNAP_TARGET_TRIPLET arm-linux-gnueabihf)
set(CAMSNAP_TARGET_PROCESSOR arm)
set(CAMSNAP_TARGET_EMULATOR qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake")
