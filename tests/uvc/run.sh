#!/usr/bin/env bash
# Runs tst_uvc against uvcvideo, the kernel's driver of USB webcams, in a small VM: Debian's
# kernel under QEMU with vhci-hcd and uvcvideo, this machine's root shared read-only so that
# the viewer, the emulated webcam (uvccam, a USB/IP server) and the test run unchanged, and
# Debian's usbip tool unpacked (never installed). The kernel and the tool are kept under
# ${CAMSNAP_TEST_CACHE:-/var/cache/camsnap-tests}/uvc/RELEASE-ARCH.
# With the two ARM build trees as well, the same table runs on the emulated arm64 board for
# the arm64 and armhf packages afterwards (tests/uvc/board.sh).
# Usage: tests/uvc/run.sh BUILD_DIR [ARM64_BUILD_DIR ARMHF_BUILD_DIR]
#   (BUILD_DIR: the host's build tree holding camsnap and tests/uvc; the ARM trees as
#   tests/arm/run.sh leaves them)
# Exit status: 0 when every guest test passed; non-zero on any failure or timeout.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib.sh
source "$HERE/../../scripts/lib.sh"
SCRIPT_NAME=uvc
# shellcheck source=../vm/vm.sh
source "$HERE/../vm/vm.sh"

VM_PACKAGES=(qemu-system-x86 busybox-static v4l-utils xz-utils xvfb xauth)
# By file name; what they depend on is added.
MODULES=(vhci-hcd uvcvideo 9p 9pnet_virtio virtio_pci overlay)
INSTALL_TIMEOUT=900
# Under TCG a boot takes 5 to 10 s and the twelve scenarios about a minute and a half.
TEST_TIMEOUT=${UVC_TEST_TIMEOUT:-300}
VM_TIMEOUT=$((VM_BOOT_TIMEOUT + TEST_TIMEOUT + 30))
CACHE=$TEST_CACHE/uvc

install_packages() {
    step "checking the VM's packages: ${VM_PACKAGES[*]}"
    ensure_packages_within "$INSTALL_TIMEOUT" "${VM_PACKAGES[@]}"
}

# What init.sh and guest.sh read: the guest side runs in the host's shell.
write_guest_conf() {
    local conf=$1 build_dir=$2 results=$3 usbip_tree=$4
    {
        print_guest_settings /bin/sh "$HERE/guest.sh" "$results" \
            "$build_dir/tests/uvc/tst_uvc" "$TEST_TIMEOUT"
        printf 'UVC_CAMERA=%q\n' "$build_dir/tests/uvc/uvccam"
        printf 'UVC_USBIP=%q\n' "$usbip_tree/usr/sbin/usbip"
    } >"$conf"
}

amd64_vm() {
    local build_dir work cache results kernel tree usbip_tree qemu_status=0
    build_dir=$(cd "$1" && pwd)
    [ -x "$build_dir/camsnap" ] || die "no camsnap in $build_dir"
    [ -x "$build_dir/tests/uvc/tst_uvc" ] || die "no tests/uvc/tst_uvc in $build_dir"
    [ -x "$build_dir/tests/uvc/uvccam" ] || die "no tests/uvc/uvccam in $build_dir"
    work=$build_dir/uvc
    results=$work/results
    fresh_results "$work"

    install_packages
    kernel=$(resolve_kernel amd64)
    # Keyed by the kernel's package (release and version) and architecture.
    cache=$CACHE/$kernel
    mkdir -p "$cache"
    fetch_package "$cache" "$kernel"
    fetch_package "$cache" usbip
    tree=$(package_tree "$cache" "$kernel")
    usbip_tree=$(package_tree "$cache" usbip)
    stage_initramfs "$work/initramfs" /bin/busybox "$(modules_dir "$tree")" "${MODULES[@]}"
    write_guest_conf "$work/initramfs/vm/guest.conf" "$build_dir" "$results" "$usbip_tree"
    pack_initramfs "$work/initramfs" "$work/initramfs.gz"
    boot amd64 "$tree" "$work/initramfs.gz" "$work/console.log" "$results" "$VM_TIMEOUT" ||
        qemu_status=$?
    report "$results" "$work/console.log" tst_uvc.txt || return $?
    [ "$qemu_status" -eq 0 ] || die "QEMU ended with status $qemu_status"
}

main() {
    [ $# -eq 1 ] || [ $# -eq 3 ] || die "usage: $0 BUILD_DIR [ARM64_BUILD_DIR ARMHF_BUILD_DIR]"
    [ $# -eq 3 ] || {
        amd64_vm "$1"
        return
    }
    local status=0 board_status=0
    # Each machine in a process of its own: a failure on one still lets the other run.
    "$HERE/run.sh" "$1" || status=$?
    "$HERE/board.sh" "$2" "$3" || board_status=$?
    step "uvcvideo suite: amd64 status $status, arm64 board status $board_status," \
        "wall time $(elapsed "$VM_START") s"
    [ "$status" -eq 0 ] && [ "$board_status" -eq 0 ]
}

trap stop_vm EXIT
main "$@"
