# Shared by tests/vm/run.sh (amd64), tests/board/run.sh (arm64) and tests/images/run.sh (every
# board): Debian 12's kernel of an architecture and other packages fetched and unpacked (never
# installed), an initramfs of a busybox, init.sh and the kernel's modules in dependency order,
# QEMU booting it with this machine's root shared read-only over 9p and a results directory
# shared back; and QEMU booting any kernel and initramfs (run_vm), as the board images do.
# The sourcing script sets SCRIPT_NAME (its messages' prefix) and sources scripts/lib.sh first.
# shellcheck shell=bash

VM_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VM_DOWNLOAD_TIMEOUT=${VM_DOWNLOAD_TIMEOUT:-600}
VM_BOOT_TIMEOUT=${VM_BOOT_TIMEOUT:-120}
# A guest's processors (-smp); a suite that runs guests side by side on fewer processors than
# their vCPUs may give each guest one.
VM_PROCESSORS=${VM_PROCESSORS:-2}
VM_START=$(now)
QEMU_PID=

# The versioned kernel package that linux-image-ARCH points to, as ARCH's package.
kernel_package() {
    apt-cache depends "linux-image-$1:$1" 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1
}

# Prints the versioned kernel package of ARCH, reading the package lists again if need be.
resolve_kernel() {
    local arch=$1 package
    package=$(kernel_package "$arch" || true)
    if [ -z "$package" ]; then
        step "updating the package lists to find linux-image-$arch" >&2
        as_root timeout "$VM_DOWNLOAD_TIMEOUT" apt-get update -qq >&2
        package=$(kernel_package "$arch" || true)
    fi
    [ -n "$package" ] || die "apt-cache knows no package behind linux-image-$arch"
    printf '%s\n' "$package"
}

# The directory a package is unpacked into: NAME, or NAME_ARCH for NAME:ARCH.
package_tree() {
    printf '%s\n' "$1/${2/:/_}"
}

# The downloaded .deb of PACKAGE (NAME, or NAME:ARCH for NAME_VERSION_ARCH.deb); a download
# cut short is thrown away.
downloaded_deb() {
    local dir=$1 name=${2%%:*} suffix="" deb
    [[ "$2" == *:* ]] && suffix=_${2#*:}
    for deb in "$dir/$name"_*"$suffix".deb; do
        if [ -f "$deb" ] && dpkg-deb --info "$deb" >/dev/null 2>&1; then
            printf '%s\n' "$deb"
            return 0
        fi
        rm -f "$deb"
    done
    return 1
}

# Downloads are kept outside the work tree, so that a fresh checkout fetches nothing again.
VM_DOWNLOADS=$TEST_CACHE/downloads

download_package() {
    local package=$1 options=()
    if [ ! -w "$VM_DOWNLOADS" ]; then
        as_root mkdir -p "$VM_DOWNLOADS"
        as_root chown "$(id -u):$(id -g)" "$VM_DOWNLOADS"
    fi
    downloaded_deb "$VM_DOWNLOADS" "$package" >/dev/null && return 0
    step "downloading $package"
    # As root apt drops to _apt, who may not reach the download directory.
    [ "$(id -u)" -eq 0 ] && options=(-o APT::Sandbox::User=root)
    (cd "$VM_DOWNLOADS" && timeout "$VM_DOWNLOAD_TIMEOUT" apt-get download -qq "${options[@]}" "$package")
    downloaded_deb "$VM_DOWNLOADS" "$package" >/dev/null || die "apt-get download left no $package"
}

# lib/modules/VERSION inside an unpacked kernel, wherever the package put it.
modules_dir() {
    local dir
    for dir in "$1"/lib/modules/* "$1"/usr/lib/modules/*; do
        [ -d "$dir" ] && { printf '%s\n' "$dir"; return 0; }
    done
    return 1
}

# Downloaded and unpacked once, never installed. A kernel's package ships no modules.dep:
# busybox makes one.
fetch_package() {
    local dir=$1 package=$2 tree partial moddir
    tree=$(package_tree "$dir" "$package")
    partial=$tree.partial
    [ -d "$tree" ] && return 0
    download_package "$package"
    step "unpacking $package into $tree"
    rm -rf "$partial"
    timeout 300 dpkg-deb -x "$(downloaded_deb "$VM_DOWNLOADS" "$package")" "$partial"
    case "$package" in
    linux-image-*)
        moddir=$(modules_dir "$partial") || die "no modules in $package"
        timeout 300 busybox depmod -b "${moddir%/lib/modules/*}" "${moddir##*/}"
        ;;
    esac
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

# xz-packed modules are beyond busybox's unxz: unpacked here.
copy_module() {
    local source=$1 target=$2
    case "$source" in
    *.ko.xz) xz -dc "$source" >"$target" ;;
    *.ko) cp "$source" "$target" ;;
    *) die "cannot unpack module $source" ;;
    esac
}

# The modules named (by file name) and what they depend on, numbered in loading order.
stage_modules() {
    local moddir=$1 staging=$2 module path index=0 file
    shift 2
    read_modules_dep "$moddir"
    for module in "$@"; do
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

# The initramfs's tree in STAGING: BUSYBOX (of the guest's architecture), init.sh, the modules.
# The caller then writes STAGING/vm/guest.conf (see init.sh) and packs it.
stage_initramfs() {
    local staging=$1 busybox=$2 moddir=$3
    shift 3
    step "staging the initramfs (busybox, $* and their dependencies)"
    rm -rf "$staging"
    mkdir -p "$staging"/{bin,dev,proc,sys,lower,rw,newroot,modules,vm}
    cp "$busybox" "$staging/bin/busybox"
    cp "$VM_HERE/init.sh" "$staging/init"
    chmod 0755 "$staging/init"
    stage_modules "$moddir" "$staging" "$@"
}

pack_initramfs() {
    local staging=$1 image=$2
    (cd "$staging" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$image"
}

# The settings every guest's init.sh reads, on stdout: the shell that runs SCRIPT (the shared
# root's, or /.vm/sh, the initramfs's own busybox for a root of another architecture), where
# results go, the test program and its time limit. A suite adds its own settings after them.
print_guest_settings() {
    local shell=$1 script=$2 results=$3 binary=$4 seconds=$5
    local path=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
    [ "$shell" = /.vm/sh ] && path=/.vm:$path
    printf 'GUEST_SHELL=%q\n' "$shell"
    printf 'GUEST_PATH=%q\n' "$path"
    printf 'GUEST_SCRIPT=%q\n' "$script"
    printf 'RESULTS_DIR=%q\n' "$results"
    printf 'TEST_BINARY=%q\n' "$binary"
    printf 'TEST_TIMEOUT=%q\n' "$seconds"
}

# The QEMU machine for a guest architecture: KVM only where it can run a stock kernel.
qemu_machine() {
    case "$1" in
    amd64)
        if [ -r /dev/kvm ] && [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then
            echo "qemu-system-x86_64 -accel kvm -cpu host"
        else
            echo "qemu-system-x86_64 -accel tcg -cpu max"
        fi
        ;;
    # -cpu max is about 3 times slower: its pointer authentication is emulated.
    arm64) echo "qemu-system-aarch64 -M virt -accel tcg,thread=multi -cpu cortex-a72" ;;
    # A 32-bit board throughout: ARMv7 with LPAE, as Debian's armmp-lpae kernel wants.
    armhf) echo "qemu-system-arm -M virt -accel tcg,thread=multi -cpu cortex-a15" ;;
    # QEMU's own OpenSBI as the firmware; the vector extension (RVV 1.0, 128-bit vectors) on, as
    # the boards that camsnap's vector row is for have it.
    riscv64)
        echo "qemu-system-riscv64 -M virt -accel tcg,thread=multi -bios default" \
            "-cpu rv64,v=true,vlen=128,vext_spec=v1.0"
        ;;
    *) die "no QEMU machine for $1" ;;
    esac
}

qemu_console() {
    case "$1" in
    amd64 | riscv64) echo ttyS0 ;;
    arm64 | armhf) echo ttyAMA0 ;;
    esac
}

# Run by the EXIT trap: an interrupted run leaves no VM behind.
stop_vm() {
    [ -n "$QEMU_PID" ] && kill "$QEMU_PID" 2>/dev/null
    return 0
}

# Boots ARCH's kernel from TREE with INITRAMFS under a timeout of SECONDS, the console in LOG,
# this machine's root shared read-only and RESULTS read-write; further arguments go to QEMU.
boot() {
    local arch=$1 tree=$2 initramfs=$3 log=$4 results=$5 seconds=$6 kernel
    shift 6
    kernel=$(compgen -G "$tree/boot/vmlinuz-*" | head -n 1)
    run_vm "$arch" "$kernel" "$initramfs" "panic=1 quiet" "$log" "$seconds" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=${results//,/,,},mount_tag=results,security_model=none,multidevs=remap" \
        "$@"
}

# Boots ARCH's KERNEL with INITRD and the command line APPEND (after the serial console) under a
# timeout of SECONDS, the console in LOG; further arguments go to QEMU. A console= in APPEND (the
# screen's, tty0) comes before the serial one, which stays /dev/console. Reports when the guest
# says it is up ("vm: boot done") and waits for it to power off.
run_vm() {
    local arch=$1 kernel=$2 initrd=$3 log=$5 seconds=$6 status=0 machine words word
    local consoles=() append=()
    read -r -a words <<<"$4"
    for word in "${words[@]}"; do
        case "$word" in
        console=*) consoles+=("$word") ;;
        *) append+=("$word") ;;
        esac
    done
    shift 6
    read -r -a machine <<<"$(qemu_machine "$arch")"
    step "booting the $arch VM (${machine[*]:1}, log in $log)"
    : >"$log"
    timeout -k 10 "$seconds" "${machine[@]}" -smp "$VM_PROCESSORS" -m 1024 \
        -kernel "$kernel" -initrd "$initrd" \
        -append "${consoles[*]} console=$(qemu_console "$arch") ${append[*]}" -no-reboot -nographic \
        -monitor none -serial "file:$log" -nic none "$@" </dev/null &
    QEMU_PID=$!
    wait_for_boot "$QEMU_PID" "$log"
    wait "$QEMU_PID" || status=$?
    QEMU_PID=
    [ "$status" -eq 124 ] && printf '%s: the guest overstayed %s s and was killed\n' \
        "$SCRIPT_NAME" "$seconds"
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
        if [ "$(elapsed "$started" | cut -d. -f1)" -ge "$VM_BOOT_TIMEOUT" ]; then
            printf '%s: no boot within %s s, stopping QEMU\n' "$SCRIPT_NAME" "$VM_BOOT_TIMEOUT"
            # timeout passes the signal on to QEMU.
            kill "$pid"
            return 0
        fi
        sleep 0.2
    done
}

# WORK, made if need be, with an empty WORK/results for the guest to fill.
fresh_results() {
    mkdir -p "$1"
    rm -rf "$1/results"
    mkdir -p "$1/results"
}

# The guest test's report (RESULTS/REPORT) and its status (RESULTS/status) as the status.
report() {
    local results=$1 log=$2 name=$3 status
    [ -f "$results/$name" ] && cat "$results/$name"
    status=$(cat "$results/status" 2>/dev/null || true)
    if ! [[ "$status" =~ ^[0-9]+$ ]]; then
        printf '%s: the guest left no test status; the console log ends:\n' "$SCRIPT_NAME"
        tail -n 60 "$log"
        step "FAILED without a test status, total time $(elapsed "$VM_START") s"
        return 1
    fi
    step "guest test status $status, total time $(elapsed "$VM_START") s"
    return "$status"
}
