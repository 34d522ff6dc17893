#!/usr/bin/env bash
# Runs tst_vivid against the kernel's own virtual camera (vivid) in a small VM: Debian's
# kernel under QEMU, an initramfs of busybox and the needed modules, this machine's root
# shared read-only so that the viewer and the test run unchanged, results shared back.
# Usage: tests/vm/run.sh BUILD_DIR   (the build tree holding camsnap and tests/vm/tst_vivid)
# Exit status: the guest test's (0 = all passed); non-zero on any failure or timeout.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LIB="$HERE/../../scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib.sh
source "$LIB"

VM_PACKAGES=(qemu-system-x86 busybox-static v4l-utils xz-utils xvfb xauth)
# By file name; what they depend on is added.
MODULES=(vivid 9p 9pnet_virtio virtio_pci overlay)
INSTALL_TIMEOUT=900
DOWNLOAD_TIMEOUT=600
# Under TCG a boot takes 5 to 10 s and the scenarios about 20 s.
BOOT_TIMEOUT=120
TEST_TIMEOUT=${VM_TEST_TIMEOUT:-240}
VM_TIMEOUT=$((BOOT_TIMEOUT + TEST_TIMEOUT + 30))

START=$(date +%s.%N)
KERNEL_PACKAGE=
QEMU_PID=

elapsed() {
    local now
    now=$(date +%s.%N)
    awk -v a="$1" -v b="$now" 'BEGIN { printf "%.1f", b - a }'
}

die() {
    printf 'vm: %s\n' "$*" >&2
    exit 1
}

install_packages() {
    step "checking the VM's packages: ${VM_PACKAGES[*]}"
    # A function cannot run under timeout: a child shell brings the helpers along.
    # shellcheck disable=SC2016 # expanded by that child shell
    timeout "$INSTALL_TIMEOUT" bash -c 'source "$1"; shift; ensure_packages "$@"' \
        bash "$LIB" "${VM_PACKAGES[@]}"
}

# The versioned kernel package that linux-image-amd64 points to.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1
}

# Sets KERNEL_PACKAGE.
resolve_kernel() {
    KERNEL_PACKAGE=$(kernel_package || true)
    if [ -z "$KERNEL_PACKAGE" ]; then
        step "updating the package lists to find linux-image-amd64"
        as_root timeout "$DOWNLOAD_TIMEOUT" apt-get update -qq
        KERNEL_PACKAGE=$(kernel_package || true)
    fi
    [ -n "$KERNEL_PACKAGE" ] || die "apt-cache knows no package behind linux-image-amd64"
}

download_kernel() {
    local vm_dir=$1 package=$2 options=() deb
    # A download cut short is thrown away.
    for deb in "$vm_dir/${package}"_*.deb; do
        [ -f "$deb" ] && dpkg-deb --info "$deb" >/dev/null 2>&1 && return 0
        rm -f "$deb"
    done
    step "downloading $package"
    # As root apt drops to _apt, who may not reach the build tree.
    [ "$(id -u)" -eq 0 ] && options=(-o APT::Sandbox::User=root)
    (cd "$vm_dir" && timeout "$DOWNLOAD_TIMEOUT" apt-get download -qq "${options[@]}" "$package")
}

# lib/modules/VERSION inside an unpacked kernel, wherever the package put it.
modules_dir() {
    local dir
    for dir in "$1"/lib/modules/* "$1"/usr/lib/modules/*; do
        [ -d "$dir" ] && { printf '%s\n' "$dir"; return 0; }
    done
    return 1
}

# Unpacked once, never installed; the package ships no modules.dep, busybox makes one.
unpack_kernel() {
    local vm_dir=$1 package=$2 tree=$1/$2 partial=$1/$2.partial moddir
    [ -d "$tree" ] && return 0
    step "unpacking $package into $tree"
    rm -rf "$partial"
    timeout 300 dpkg-deb -x "$vm_dir/${package}"_*.deb "$partial"
    moddir=$(modules_dir "$partial") || die "no modules in $package"
    timeout 300 busybox depmod -b "${moddir%/lib/modules/*}" "${moddir##*/}"
    mv "$partial" "$tree"
}

# Depth first through modules.dep, so that each module comes after what it needs.
declare -A DEPS=() BY_NAME=() SEEN=()
ORDER=()

read_modules_dep() {
    local line path name
    while IFS= read -r line; do
        path=${line%%:*}
        DEPS[$path]=${line#*:}
        name=${path##*/}
        BY_NAME[${name%%.ko*}]=$path
    done <"$1/modules.dep"
}

visit_module() {
    local path=$1 dep
    [ -n "${SEEN[$path]:-}" ] && return 0
    SEEN[$path]=1
    for dep in ${DEPS[$path]}; do
        visit_module "$dep"
    done
    ORDER+=("$path")
}

# The kernel's xz-packed modules are beyond busybox's unxz: unpacked here.
copy_module() {
    local source=$1 target=$2
    case "$source" in
    *.ko.xz) xz -dc "$source" >"$target" ;;
    *.ko) cp "$source" "$target" ;;
    *) die "cannot unpack module $source" ;;
    esac
}

stage_modules() {
    local moddir=$1 staging=$2 module path index=0 file
    read_modules_dep "$moddir"
    for module in "${MODULES[@]}"; do
        path=${BY_NAME[$module]:-}
        [ -n "$path" ] || die "the kernel has no module $module"
        visit_module "$path"
    done
    for path in "${ORDER[@]}"; do
        index=$((index + 1))
        file=$(printf '%02d-%s.ko' "$index" "$(basename "${path%%.ko*}")")
        copy_module "$moddir/$path" "$staging/modules/$file"
        printf '%s\n' "$file" >>"$staging/modules/order"
    done
}

write_guest_conf() {
    local conf=$1 build_dir=$2 results=$3
    {
        printf 'RESULTS_DIR=%q\n' "$results"
        printf 'GUEST_SCRIPT=%q\n' "$HERE/guest.sh"
        printf 'TEST_BINARY=%q\n' "$build_dir/tests/vm/tst_vivid"
        printf 'TEST_TIMEOUT=%q\n' "$TEST_TIMEOUT"
    } >"$conf"
}

build_initramfs() {
    local vm_dir=$1 moddir=$2 build_dir=$3 results=$4 staging=$1/initramfs
    step "building the initramfs (busybox, ${MODULES[*]} and their dependencies)"
    rm -rf "$staging"
    mkdir -p "$staging"/{bin,dev,proc,sys,lower,rw,newroot,modules}
    cp /bin/busybox "$staging/bin/busybox"
    cp "$HERE/init.sh" "$staging/init"
    chmod 0755 "$staging/init"
    write_guest_conf "$staging/guest.conf" "$build_dir" "$results"
    stage_modules "$moddir" "$staging"
    (cd "$staging" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$vm_dir/initramfs.gz"
}

# KVM only where it can run a stock kernel; TCG otherwise.
accel_options() {
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then
        echo "-accel kvm -cpu host"
    else
        echo "-accel tcg -cpu max"
    fi
}

# Run by the EXIT trap: an interrupted run leaves no VM behind.
stop_vm() {
    [ -n "$QEMU_PID" ] && kill "$QEMU_PID" 2>/dev/null
    return 0
}

alive() {
    local state
    # A zombie still answers kill -0: its state tells.
    { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null && [ "$state" != Z ]
}

# Starts QEMU under a timeout, reports when the guest is up, waits for it to power off.
boot() {
    local tree=$1 vm_dir=$2 results=$3 log=$2/console.log status=0 accel
    read -r -a accel <<<"$(accel_options)"
    step "booting the VM (${accel[1]}, log in $log)"
    : >"$log"
    timeout -k 10 "$VM_TIMEOUT" qemu-system-x86_64 "${accel[@]}" -smp 2 -m 1024 \
        -kernel "$tree"/boot/vmlinuz-* -initrd "$vm_dir/initramfs.gz" \
        -append "console=ttyS0 panic=1 quiet" -no-reboot -nographic -monitor none \
        -serial "file:$log" -nic none \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=${results//,/,,},mount_tag=results,security_model=none,multidevs=remap" \
        </dev/null &
    QEMU_PID=$!
    wait_for_boot "$QEMU_PID" "$log"
    wait "$QEMU_PID" || status=$?
    QEMU_PID=
    [ "$status" -eq 124 ] && printf 'vm: the guest overstayed %s s and was killed\n' "$VM_TIMEOUT"
    return "$status"
}

wait_for_boot() {
    local pid=$1 log=$2 started
    started=$(date +%s.%N)
    while alive "$pid"; do
        if grep -q '^vm: boot done' "$log"; then
            step "guest up after $(elapsed "$started") s"
            return 0
        fi
        if [ "$(elapsed "$started" | cut -d. -f1)" -ge "$BOOT_TIMEOUT" ]; then
            printf 'vm: no boot within %s s, stopping QEMU\n' "$BOOT_TIMEOUT"
            # timeout passes the signal on to QEMU.
            kill "$pid"
            return 0
        fi
        sleep 0.2
    done
}

report() {
    local results=$1 log=$2 status
    [ -f "$results/tst_vivid.txt" ] && cat "$results/tst_vivid.txt"
    status=$(cat "$results/status" 2>/dev/null || true)
    if ! [[ "$status" =~ ^[0-9]+$ ]]; then
        printf 'vm: the guest left no test status; the console log ends:\n'
        tail -n 60 "$log"
        step "FAILED without a test status, total time $(elapsed "$START") s"
        return 1
    fi
    step "guest test status $status, total time $(elapsed "$START") s"
    return "$status"
}

main() {
    [ $# -eq 1 ] || die "usage: $0 BUILD_DIR"
    local build_dir vm_dir results tree moddir qemu_status=0
    build_dir=$(cd "$1" && pwd)
    [ -x "$build_dir/camsnap" ] || die "no camsnap in $build_dir"
    [ -x "$build_dir/tests/vm/tst_vivid" ] || die "no tests/vm/tst_vivid in $build_dir"
    vm_dir=$build_dir/vm
    results=$vm_dir/results
    mkdir -p "$vm_dir"
    rm -rf "$results"
    mkdir -p "$results"

    install_packages
    resolve_kernel
    download_kernel "$vm_dir" "$KERNEL_PACKAGE"
    unpack_kernel "$vm_dir" "$KERNEL_PACKAGE"
    tree=$vm_dir/$KERNEL_PACKAGE
    moddir=$(modules_dir "$tree")
    build_initramfs "$vm_dir" "$moddir" "$build_dir" "$results"
    boot "$tree" "$vm_dir" "$results" || qemu_status=$?
    report "$results" "$vm_dir/console.log" || return $?
    [ "$qemu_status" -eq 0 ] || die "QEMU ended with status $qemu_status"
}

trap stop_vm EXIT
main "$@"
