#!/usr/bin/env bash
# Runs tst_vivid against the kernel's own virtual camera (vivid) in a small VM: Debian's
# kernel under QEMU, an initramfs of busybox and the needed modules, this machine's root
# shared read-only so that the viewer and the test run unchanged, results shared back.
# Usage: tests/vm/run.sh BUILD_DIR   (the build tree holding camsnap and tests/vm/tst_vivid)
# Exit status: the guest test's (0 = all passed); non-zero on any failure or timeout.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LIB="$HERE/../../scripts/lib.sh"
# shellcheck source=../../scripts/lib.sh
source "$LIB"
SCRIPT_NAME=vm
# shellcheck source=vm.sh
source "$HERE/vm.sh"

VM_PACKAGES=(qemu-system-x86 busybox-static v4l-utils xz-utils xvfb xauth)
# By file name; what they depend on is added.
MODULES=(vivid 9p 9pnet_virtio virtio_pci overlay)
INSTALL_TIMEOUT=900
# Under TCG a boot takes 5 to 10 s and the scenarios about 20 s.
TEST_TIMEOUT=${VM_TEST_TIMEOUT:-240}
VM_TIMEOUT=$((VM_BOOT_TIMEOUT + TEST_TIMEOUT + 30))

install_packages() {
    step "checking the VM's packages: ${VM_PACKAGES[*]}"
    ensure_packages_within "$INSTALL_TIMEOUT" "${VM_PACKAGES[@]}"
}

# What init.sh and guest.sh read: the guest side runs in the host's bash.
write_guest_conf() {
    local conf=$1 build_dir=$2 results=$3
    {
        print_guest_settings /bin/bash "$HERE/guest.sh" "$results" \
            "$build_dir/tests/vm/tst_vivid" "$TEST_TIMEOUT"
    } >"$conf"
}

main() {
    [ $# -eq 1 ] || die "usage: $0 BUILD_DIR"
    local build_dir vm_dir results kernel tree qemu_status=0
    build_dir=$(cd "$1" && pwd)
    [ -x "$build_dir/camsnap" ] || die "no camsnap in $build_dir"
    [ -x "$build_dir/tests/vm/tst_vivid" ] || die "no tests/vm/tst_vivid in $build_dir"
    vm_dir=$build_dir/vm
    results=$vm_dir/results
    mkdir -p "$vm_dir"
    rm -rf "$results"
    mkdir -p "$results"

    install_packages
    kernel=$(resolve_kernel amd64)
    fetch_package "$vm_dir" "$kernel"
    tree=$(package_tree "$vm_dir" "$kernel")
    stage_initramfs "$vm_dir/initramfs" /bin/busybox "$(modules_dir "$tree")" "${MODULES[@]}"
    write_guest_conf "$vm_dir/initramfs/vm/guest.conf" "$build_dir" "$results"
    pack_initramfs "$vm_dir/initramfs" "$vm_dir/initramfs.gz"
    boot amd64 "$tree" "$vm_dir/initramfs.gz" "$vm_dir/console.log" "$results" "$VM_TIMEOUT" ||
        qemu_status=$?
    report "$results" "$vm_dir/console.log" tst_vivid.txt || return $?
    [ "$qemu_status" -eq 0 ] || die "QEMU ended with status $qemu_status"
}

trap stop_vm EXIT
main "$@"
