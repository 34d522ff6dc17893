# 64-bit RISC-V boards (Debian riscv64, from Debian 13 on; the baseline is rv64gc):
# crossbuild-essential-riscv64, qt6-base-dev:riscv64, pkgconf:riscv64, qemu-user.
set(CAMSNAP_TARGET_TRIPLET riscv64-linux-gnu)
set(CAMSNAP_TARGET_PROCESSOR riscv64)
set(CAMSNAP_TARGET_EMULATOR qemu-riscv64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake")
