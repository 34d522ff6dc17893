#!/usr/bin/env bash
# Runs tst_uvc against uvcvideo, the kernel's driver of USB webcams, in a small VM: Debian's
# kernel under QEMU with vhci-hcd and uvcvideo, this machine's root shared read-only so that
# the viewer, the emulated webcam (uvccam, a USB/IP server) and the test run unchanged, and
# Debian's usbip tool unpacked (never installed). The kernel and the tool are kept under
# ${CAMSNAP_TEST_CACHE:-/var/cache/camsnap-tests}/uvc/RELEASE-ARCH.
# The same VM then boots Debian 13's backported kernel (6.14 or later, where uvcvideo hands
# damaged frames on by default) for the rows that leave uvcvideo's nodrop as that kernel has
# it; its packages come through an apt of the suite's own (tests/apt/private.sh), never the
# machine's sources or apt configuration, and a mirror caught mid-sync is tried again.
# With the two ARM build trees as well, the same table runs on the emulated arm64 board for
# the arm64 and armhf packages afterwards (tests/uvc/board.sh).
# Usage: tests/uvc/run.sh BUILD_DIR [ARM64_BUILD_DIR ARMHF_BUILD_DIR DEB_DIR]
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
# shellcheck source=../vm/roots.sh
source "$HERE/../vm/roots.sh"

VM_PACKAGES=(qemu-system-x86 busybox-static v4l-utils xz-utils xvfb xauth)
# By file name; what they depend on is added.
MODULES=(vhci-hcd uvcvideo 9p 9pnet_virtio virtio_pci overlay)
INSTALL_TIMEOUT=900
# Under TCG a boot takes 5 to 10 s, the fourteen scenarios about a minute and a half, and the
# newer kernel's six about forty seconds.
TEST_TIMEOUT=${UVC_TEST_TIMEOUT:-300}
VM_TIMEOUT=$((VM_BOOT_TIMEOUT + TEST_TIMEOUT + 30))
CACHE=$TEST_CACHE/uvc
# The newer kernel: its suite, its metapackage, and its modules by file name (virtio_pci is
# built into it).
NEWER_SUITE=trixie-backports
NEWER_KERNEL=linux-image-amd64
NEWER_MODULES=(vhci-hcd uvcvideo 9p 9pnet_virtio overlay)
NEWER_APT=$CACHE/apt-$NEWER_SUITE

install_packages() {
    step "checking the VM's packages: ${VM_PACKAGES[*]}"
    ensure_packages_within "$INSTALL_TIMEOUT" "${VM_PACKAGES[@]}"
}

# What init.sh and guest.sh read: the guest side runs in the host's shell. DEFAULT_NODROP 1
# runs the rows that leave uvcvideo's nodrop as the kernel has it.
write_guest_conf() {
    local conf=$1 build_dir=$2 results=$3 usbip_tree=$4 default_nodrop=${5:-0}
    {
        print_guest_settings /bin/sh "$HERE/guest.sh" "$results" \
            "$build_dir/tests/uvc/tst_uvc" "$TEST_TIMEOUT"
        printf 'UVC_CAMERA=%q\n' "$build_dir/tests/uvc/uvccam"
        printf 'UVC_USBIP=%q\n' "$usbip_tree/usr/sbin/usbip"
        printf 'UVC_DEFAULT_NODROP=%q\n' "$default_nodrop"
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

# What the suite's lists kept from an earlier run say linux-image-amd64 depends on: nothing
# before the first update.
newer_kernel_depends() {
    private_apt "$NEWER_APT" apt-cache depends "$NEWER_KERNEL" 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}

# The versioned package behind the suite's linux-image-amd64 (its lists read again if need be),
# through an apt of the suite's own: its sources, lists and cache, the machine's keyring.
newer_kernel_package() {
    local package keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    private_apt_setup "$NEWER_APT" amd64 \
        "deb [signed-by=$keyring] $(debian_mirror) $NEWER_SUITE main"
    package=$(newer_kernel_depends || true)
    if [ -z "$package" ]; then
        step "reading $NEWER_SUITE's package list" >&2
        apt_with_retries "apt update of $NEWER_SUITE" private_apt "$NEWER_APT" \
            timeout "$VM_DOWNLOAD_TIMEOUT" apt-get update -qq >&2 ||
            die "cannot read $NEWER_SUITE's package list"
        package=$(newer_kernel_depends || true)
    fi
    [ -n "$package" ] || die "$NEWER_SUITE has no package behind $NEWER_KERNEL"
    printf '%s\n' "$package"
}

# The kernel package PACKAGE of the newer suite, unpacked once into TREE with what holds its
# image and modules (linux-binary-VERSION and linux-modules-VERSION from 6.19 on), the image
# linked where boot looks for it, and busybox's modules.dep.
fetch_newer_kernel() {
    local package=$1 tree=$2 version part deb moddir partial=$2.partial
    [ -d "$tree" ] && return 0
    version=${package#linux-image-}
    rm -rf "$partial"
    mkdir -p "$partial"
    for part in "$package" "linux-binary-$version" "linux-modules-$version"; do
        private_apt "$NEWER_APT" apt-cache show "$part" >/dev/null 2>&1 || continue
        step "downloading $part from $NEWER_SUITE"
        (cd "$NEWER_APT/cache/archives" &&
            apt_with_retries "apt download of $part" private_apt "$NEWER_APT" \
                timeout "$VM_DOWNLOAD_TIMEOUT" apt-get download -qq "$part") ||
            die "cannot download $part"
        deb=$(compgen -G "$NEWER_APT/cache/archives/${part}_*.deb" | head -n 1)
        timeout 300 dpkg-deb -x "$deb" "$partial"
    done
    moddir=$(modules_dir "$partial") || die "no modules in $package"
    mkdir -p "$partial/boot"
    [ -e "$partial/boot/vmlinuz-$version" ] || ln -s "../${moddir#"$partial"/}/vmlinuz" \
        "$partial/boot/vmlinuz-$version"
    [ -f "$partial/boot/vmlinuz-$version" ] || die "no kernel image in $package"
    timeout 300 busybox depmod -b "${moddir%/lib/modules/*}" "${moddir##*/}"
    mv "$partial" "$tree"
}

# The rows that rest on uvcvideo's own default, on the newer kernel.
newer_kernel_vm() {
    local build_dir work results package tree tools qemu_status=0
    build_dir=$(cd "$1" && pwd)
    work=$build_dir/uvc-newer
    results=$work/results
    fresh_results "$work"

    install_packages
    package=$(newer_kernel_package)
    tree=$CACHE/$NEWER_SUITE/$package
    mkdir -p "$CACHE/$NEWER_SUITE"
    fetch_newer_kernel "$package" "$tree"
    # Debian 12's usbip tool, kept beside Debian 12's kernel: the protocol is the kernel's own.
    tools=$CACHE/$(resolve_kernel amd64)
    mkdir -p "$tools"
    fetch_package "$tools" usbip
    stage_initramfs "$work/initramfs" /bin/busybox "$(modules_dir "$tree")" "${NEWER_MODULES[@]}"
    write_guest_conf "$work/initramfs/vm/guest.conf" "$build_dir" "$results" \
        "$(package_tree "$tools" usbip)" 1
    pack_initramfs "$work/initramfs" "$work/initramfs.gz"
    boot amd64 "$tree" "$work/initramfs.gz" "$work/console.log" "$results" "$VM_TIMEOUT" ||
        qemu_status=$?
    report "$results" "$work/console.log" tst_uvc.txt || return $?
    [ "$qemu_status" -eq 0 ] || die "QEMU ended with status $qemu_status"
}

main() {
    [ $# -eq 1 ] || [ $# -eq 4 ] || die "usage: $0 BUILD_DIR [ARM64_BUILD_DIR ARMHF_BUILD_DIR DEB_DIR]"
    [ $# -eq 4 ] || {
        local older newer
        # Each kernel in a subshell of its own (staging the modules keeps state), outside any
        # test of its status, so that errexit holds inside it.
        set +e
        (
            set -e
            trap stop_vm EXIT
            amd64_vm "$1"
        )
        older=$?
        (
            set -e
            trap stop_vm EXIT
            newer_kernel_vm "$1"
        )
        newer=$?
        set -e
        step "uvcvideo suite, amd64: Debian 12's kernel status $older, $NEWER_SUITE's status $newer"
        [ "$older" -eq 0 ] && [ "$newer" -eq 0 ]
        return
    }
    local status=0 board_status=0
    # Each machine in a process of its own: a failure on one still lets the other run.
    "$HERE/run.sh" "$1" || status=$?
    "$HERE/board.sh" "$2" "$3" "$4" || board_status=$?
    step "uvcvideo suite: amd64 status $status, arm64 board status $board_status," \
        "wall time $(elapsed "$VM_START") s"
    [ "$status" -eq 0 ] && [ "$board_status" -eq 0 ]
}

trap stop_vm EXIT
main "$@"
