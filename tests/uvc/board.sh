#!/usr/bin/env bash
# The uvcvideo suite on the emulated arm64 board: tests/board's machine (Debian 12's arm64
# kernel under qemu-system-aarch64, virtio-gpu's framebuffer, this machine's root shared
# read-only) with vhci-hcd and uvcvideo in place of vivid, Debian's usbip tool for arm64
# unpacked, and tst_uvc of the arm64 build tree driving the viewers of the arm64 and armhf
# packages on linuxfb. Downloads stay under ${CAMSNAP_TEST_CACHE:-/var/cache/camsnap-tests}/uvc.
# Usage: tests/uvc/board.sh ARM64_BUILD_DIR ARMHF_BUILD_DIR DEB_DIR
#   (as for tests/board/run.sh: the build trees and the release's Debian 12 packages)
# Exit status: the guest test's (0 = all passed); non-zero on any failure or timeout.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

UVC_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The board suite's settings and functions (its packages, viewers, font caches).
# shellcheck source=../board/run.sh
source "$UVC_HERE/../board/run.sh"
SCRIPT_NAME=uvc-board

# By file name; what they depend on is added. The framebuffer comes before the camera.
MODULES=(virtio_pci 9pnet_virtio 9p overlay virtio-gpu vhci-hcd uvcvideo)
# The tool, and the udev library it needs, of the board's architecture.
USBIP_PACKAGES=(usbip:arm64 libudev1:arm64)
# Both packages through the table take about six minutes under TCG.
TEST_TIMEOUT=${UVC_BOARD_TEST_TIMEOUT:-720}
VM_TIMEOUT=$((VM_BOOT_TIMEOUT + TEST_TIMEOUT + 30))
CACHE=$TEST_CACHE/uvc

# What init.sh and guest.sh read: the guest side runs in the initramfs's busybox (/.vm).
write_uvc_guest_conf() {
    local conf=$1 work=$2 cache=$3 arm64_build=$4 results=$5
    {
        print_guest_settings /.vm/sh "$UVC_HERE/guest.sh" "$results" \
            "$arm64_build/tests/uvc/tst_uvc" "$TEST_TIMEOUT"
        printf 'UVC_BOARD=1\n'
        printf 'UVC_CAMERA=%q\n' "$arm64_build/tests/uvc/uvccam"
        printf 'UVC_USBIP=%q\n' "$(package_tree "$cache" usbip:arm64)/usr/sbin/usbip"
        printf 'UVC_USBIP_LIBRARY_PATH=%q\n' \
            "$(package_tree "$cache" libudev1:arm64)/usr/lib/aarch64-linux-gnu"
        printf 'BOARD_CAMSNAP_ARM64=%q\n' "$work/camsnap-arm64/usr/bin/camsnap"
        printf 'BOARD_CAMSNAP_ARMHF=%q\n' "$work/camsnap-armhf/usr/bin/camsnap"
        printf 'BOARD_ARMHF_FONTCONFIG=%q\n' "$work/fontconfig-armhf/fonts.conf"
        printf 'V4L2_CTL=%q\n' "$(package_tree "$cache" v4l-utils:arm64)/usr/bin/v4l2-ctl"
        printf 'V4L2_CTL_LIBRARY_PATH=%q\n' "$(library_path "$cache")"
    } >"$conf"
}

uvc_board_main() {
    [ $# -eq 3 ] || die "usage: $0 ARM64_BUILD_DIR ARMHF_BUILD_DIR DEB_DIR"
    local arm64_build armhf_build deb_dir work cache results kernel tree package qemu_status=0
    arm64_build=$(cd "$1" && pwd)
    armhf_build=$(cd "$2" && pwd)
    deb_dir=$(cd "$3" && pwd)
    work=$arm64_build/uvc
    results=$work/results
    fresh_results "$work"

    install_packages
    add_architectures
    build_guest_programs "$arm64_build" aarch64 tst_uvc uvccam
    unpack_viewer "$(package_of "$deb_dir" arm64)" "$work/camsnap-arm64"
    unpack_viewer "$(package_of "$deb_dir" armhf)" "$work/camsnap-armhf"
    kernel=$(resolve_kernel arm64)
    # Keyed by the kernel's package (release and version) and architecture.
    cache=$CACHE/${kernel/:/_}
    mkdir -p "$cache"
    for package in "$kernel" "${GUEST_PACKAGES[@]}" "${USBIP_PACKAGES[@]}"; do
        fetch_package "$cache" "$package"
    done
    armhf_font_caches "$work/fontconfig-armhf" "$(package_tree "$cache" fontconfig:armhf)"

    tree=$(package_tree "$cache" "$kernel")
    stage_initramfs "$work/initramfs" "$(package_tree "$cache" busybox-static:arm64)/bin/busybox" \
        "$(modules_dir "$tree")" "${MODULES[@]}"
    write_uvc_guest_conf "$work/initramfs/vm/guest.conf" "$work" "$cache" "$arm64_build" \
        "$results"
    pack_initramfs "$work/initramfs" "$work/initramfs.gz"
    boot arm64 "$tree" "$work/initramfs.gz" "$work/console.log" "$results" "$VM_TIMEOUT" \
        -device virtio-gpu-pci,xres=1024,yres=768 || qemu_status=$?
    report "$results" "$work/console.log" tst_uvc.txt || return $?
    [ "$qemu_status" -eq 0 ] || die "QEMU ended with status $qemu_status"
}

trap stop_vm EXIT
uvc_board_main "$@"
