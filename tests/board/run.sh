#!/usr/bin/env bash
# The board's packages on an emulated ARM board: Debian 12's arm64 kernel under
# qemu-system-aarch64 (virt, Cortex-A72, TCG), virtio-gpu's framebuffer, the kernel's vivid
# camera, this machine's root shared read-only (its multiarch libraries serve both ARM
# architectures); tests/board/tst_board runs there against the viewers of the arm64 and armhf
# packages on Qt's linuxfb platform. Kernel, busybox, v4l2-ctl and fc-cache are fetched and
# unpacked, never installed.
# Usage: tests/board/run.sh ARM64_BUILD_DIR ARMHF_BUILD_DIR DEB_DIR
#   (the build trees as tests/arm/run.sh arm64|armhf leaves them; DEB_DIR holds the release's
#   Debian 12 packages, camsnap_*~deb12u1_ARCH.deb, whose libraries are this machine's)
# Exit status: the guest test's (0 = all passed); non-zero on any failure or timeout.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
LIB="$SOURCE_DIR/scripts/lib.sh"
# shellcheck source=../../scripts/lib.sh
source "$LIB"
SCRIPT_NAME=board
# shellcheck source=../vm/vm.sh
source "$SOURCE_DIR/tests/vm/vm.sh"

HOST_PACKAGES=(qemu-system-arm qemu-user busybox-static xz-utils)
# For the guest, unpacked: its busybox, v4l2-ctl with the libraries the board's Qt does not
# bring, and the 32-bit fc-cache.
GUEST_PACKAGES=(busybox-static:arm64 v4l-utils:arm64 libv4l-0:arm64 libv4lconvert0:arm64
    libv4l2rds0:arm64 fontconfig:armhf)
V4L2_LIBRARIES=(libv4l-0:arm64 libv4lconvert0:arm64 libv4l2rds0:arm64)
# By file name; what they depend on is added. The framebuffer comes before the camera.
MODULES=(virtio_pci 9pnet_virtio 9p overlay virtio-gpu vivid)
INSTALL_TIMEOUT=900
# The scenarios take about 40 s under TCG.
TEST_TIMEOUT=${BOARD_TEST_TIMEOUT:-240}
VM_TIMEOUT=$((VM_BOOT_TIMEOUT + TEST_TIMEOUT + 30))

install_packages() {
    step "checking the board suite's packages: ${HOST_PACKAGES[*]}"
    ensure_packages_within "$INSTALL_TIMEOUT" "${HOST_PACKAGES[@]}"
}

# apt knows the ARM architectures' packages only once dpkg has them (tests/arm adds them too).
add_architectures() {
    local arch added=
    for arch in arm64 armhf; do
        dpkg --print-foreign-architectures | grep -qx "$arch" && continue
        step "adding the $arch architecture to dpkg"
        as_root dpkg --add-architecture "$arch"
        added=1
    done
    [ -z "$added" ] || as_root timeout "$VM_DOWNLOAD_TIMEOUT" apt-get update -qq
}

# The one Debian 12 camsnap_*~deb12u1_ARCH.deb of the release in DEB_DIR: the board shares this
# machine's root, and so its libraries.
package_of() {
    local deb_dir=$1 arch=$2 debs
    mapfile -t debs < <(compgen -G "$deb_dir/camsnap_*~deb12u1_$arch.deb" || true)
    [ "${#debs[@]}" -eq 1 ] || die "want one camsnap_*~deb12u1_$arch.deb in $deb_dir," \
        "found ${#debs[@]}: run scripts/release.sh --tree $deb_dir"
    printf '%s\n' "${debs[0]}"
}

# The viewer as the package installs it, unpacked afresh.
unpack_viewer() {
    local deb=$1 root=$2
    step "unpacking $(basename "$deb") into $root"
    rm -rf "$root"
    dpkg-deb -x "$deb" "$root"
    [ -x "$root/usr/bin/camsnap" ] || die "no usr/bin/camsnap in $deb"
}

# Programs of an ARM build tree brought up to date (a no-op on a warm tree): the test from the
# arm64 tree, the bare window of the benchmark from both.
build_guest_programs() {
    local build_dir=$1 toolchain=$2 log=$1/board-build.log
    shift 2
    grep -q "^CMAKE_TOOLCHAIN_FILE:.*$toolchain" "$build_dir/CMakeCache.txt" 2>/dev/null ||
        die "$build_dir is no build tree for $toolchain: make it with tests/arm/run.sh"
    step "building $* in $build_dir"
    timeout 300 cmake -S "$SOURCE_DIR" -B "$build_dir" >/dev/null
    timeout 900 cmake --build "$build_dir" --parallel "$(nproc)" --target "$@" \
        >"$log" 2>&1 || { cat "$log"; die "building $* failed"; }
}

# The host has 64-bit fontconfig caches, and a 32-bit fontconfig rescans every font without
# its own (about 12 s under emulation): fontconfig:armhf's fc-cache makes them, under qemu-arm,
# into a private directory that a small fonts.conf names before the system's. It writes only
# where no valid cache is found: forced (-f) while the private directory has none.
armhf_font_caches() {
    local dir=$1 fc_tree=$2 started force=()
    started=$(date +%s.%N)
    mkdir -p "$dir/cache"
    cat >"$dir/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <cachedir>$dir/cache</cachedir>
  <include ignore_missing="no">/etc/fonts/fonts.conf</include>
</fontconfig>
EOF
    compgen -G "$dir/cache/*-le32*.cache-*" >/dev/null || force=(-f)
    FONTCONFIG_FILE=$dir/fonts.conf timeout 300 qemu-arm -L / "$fc_tree/usr/bin/fc-cache" \
        "${force[@]}"
    compgen -G "$dir/cache/*-le32*.cache-*" >/dev/null || die "fc-cache made no 32-bit caches"
    step "32-bit fontconfig caches in $dir/cache, $(elapsed "$started") s"
}

library_path() {
    local dir=$1 package paths=()
    for package in "${V4L2_LIBRARIES[@]}"; do
        paths+=("$(package_tree "$dir" "$package")/usr/lib/aarch64-linux-gnu")
    done
    local IFS=:
    printf '%s\n' "${paths[*]}"
}

# What init.sh and guest.sh read: the guest side runs in the initramfs's busybox (/.vm).
write_guest_conf() {
    local conf=$1 work=$2 arm64_build=$3 armhf_build=$4 results=$5
    {
        print_guest_settings /.vm/sh "$HERE/guest.sh" "$results" \
            "$arm64_build/tests/board/tst_board" "$TEST_TIMEOUT"
        printf 'BOARD_CAMSNAP_ARM64=%q\n' "$work/camsnap-arm64/usr/bin/camsnap"
        printf 'BOARD_CAMSNAP_ARMHF=%q\n' "$work/camsnap-armhf/usr/bin/camsnap"
        printf 'BOARD_BARE_WINDOW_ARM64=%q\n' "$arm64_build/bench/bare_window"
        printf 'BOARD_BARE_WINDOW_ARMHF=%q\n' "$armhf_build/bench/bare_window"
        printf 'BOARD_ARMHF_FONTCONFIG=%q\n' "$work/fontconfig-armhf/fonts.conf"
        printf 'V4L2_CTL=%q\n' "$(package_tree "$work" v4l-utils:arm64)/usr/bin/v4l2-ctl"
        printf 'V4L2_CTL_LIBRARY_PATH=%q\n' "$(library_path "$work")"
    } >"$conf"
}

# The figures, from the guest test's report (printed above in full).
summarise() {
    step "launch to picture under emulation"
    grep -E 'launch to picture|ratio' "$1/tst_board.txt" 2>/dev/null |
        sed 's/^QINFO *: TestBoard::/    /' || true
}

main() {
    [ $# -eq 3 ] || die "usage: $0 ARM64_BUILD_DIR ARMHF_BUILD_DIR DEB_DIR"
    local arm64_build armhf_build deb_dir work results kernel tree package status=0 qemu_status=0
    arm64_build=$(cd "$1" && pwd)
    armhf_build=$(cd "$2" && pwd)
    deb_dir=$(cd "$3" && pwd)
    work=$arm64_build/board
    results=$work/results
    mkdir -p "$work"
    rm -rf "$results"
    mkdir -p "$results"

    install_packages
    add_architectures
    build_guest_programs "$arm64_build" aarch64 tst_board bare_window
    build_guest_programs "$armhf_build" arm-linux-gnueabihf bare_window
    unpack_viewer "$(package_of "$deb_dir" arm64)" "$work/camsnap-arm64"
    unpack_viewer "$(package_of "$deb_dir" armhf)" "$work/camsnap-armhf"
    kernel=$(resolve_kernel arm64)
    for package in "$kernel" "${GUEST_PACKAGES[@]}"; do
        fetch_package "$work" "$package"
    done
    armhf_font_caches "$work/fontconfig-armhf" "$(package_tree "$work" fontconfig:armhf)"

    tree=$(package_tree "$work" "$kernel")
    stage_initramfs "$work/initramfs" "$(package_tree "$work" busybox-static:arm64)/bin/busybox" \
        "$(modules_dir "$tree")" "${MODULES[@]}"
    write_guest_conf "$work/initramfs/vm/guest.conf" "$work" "$arm64_build" "$armhf_build" \
        "$results"
    pack_initramfs "$work/initramfs" "$work/initramfs.gz"
    boot arm64 "$tree" "$work/initramfs.gz" "$work/console.log" "$results" "$VM_TIMEOUT" \
        -device virtio-gpu-pci,xres=1024,yres=768 || qemu_status=$?
    report "$results" "$work/console.log" tst_board.txt || status=$?
    summarise "$results"
    step "board suite: status $status, wall time $(elapsed "$VM_START") s (screens in $results)"
    [ "$status" -eq 0 ] || return "$status"
    [ "$qemu_status" -eq 0 ] || die "QEMU ended with status $qemu_status"
}

# Sourced by another suite on the board, it brings only its settings and functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    trap stop_vm EXIT
    main "$@"
fi
