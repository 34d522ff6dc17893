#!/usr/bin/env bash
# The Debian 13 packages on emulated boards that run Debian 13, as a board's user has them:
# for arm64 (qemu-system-aarch64 -M virt, Cortex-A72, Debian's arm64 kernel), armhf
# (qemu-system-arm -M virt, Cortex-A15, Debian's armmp-lpae kernel: 32-bit throughout) and
# riscv64 (qemu-system-riscv64 -M virt, OpenSBI, RV64GC with the vector extension, Debian's
# riscv64 kernel), a root made by mmdebstrap, the package installed into it by apt with its
# dependencies from the archive and camsnap.service enabled, on a virtio disk, booted from its
# own /boot with systemd as init. Two boots per board, the second with the screen's driver kept
# back: tests/images/guest/guest.sh gathers what the service did, and tests/images/tst_images
# judges it here.
# The roots are tests/vm/roots.sh's (roots/trixie-ARCH-board), the images are cached in
# ${CAMSNAP_TEST_CACHE:-/var/cache/camsnap-tests}/images/trixie-ARCH/, keyed by what they are
# made of; the results and console logs go to HOST_BUILD_DIR/images/.
# Usage: tests/images/run.sh DEB_DIR   (holding camsnap_*~deb13u1_ARCH.deb for each board)
#   HOST_BUILD_DIR (default build): the host build tree that holds tests/images/tst_images;
#   IMAGES_ARCHS (default "arm64 armhf riscv64"): the boards, any of the three.
# Exit status: tst_images's (0 = all passed); non-zero on any failure or timeout.
# Needs root (mmdebstrap, chroot, binfmt_misc): it runs itself through sudo otherwise.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
# shellcheck source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"
SCRIPT_NAME=images
# A board image's systemd takes about 100 s to its checks under TCG.
VM_BOOT_TIMEOUT=${VM_BOOT_TIMEOUT:-300}
# shellcheck source=../vm/vm.sh
source "$SOURCE_DIR/tests/vm/vm.sh"
# shellcheck source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"
# shellcheck source=image.sh
source "$HERE/image.sh"

RELEASE=trixie
PIPELINES=()
read -r -a ARCHS <<<"${IMAGES_ARCHS:-arm64 armhf riscv64}"
HOST_PACKAGES=(mmdebstrap e2fsprogs xz-utils)
# What a board image holds besides the base system and the kernel (finish_board_root);
# camsnap and its dependencies come later. zstd is the initramfs' compressor, as Debian's
# configuration names it (gzip, without it, takes minutes more under qemu-user).
BOARD_PACKAGES=(systemd-sysv udev kmod initramfs-tools zstd v4l-utils)
INSTALL_TIMEOUT=900
# A boot and its checks take about five minutes under TCG, more on a machine of two cores.
BOARD_TIMEOUT=${IMAGES_BOARD_TIMEOUT:-1500}

# The board's kernel, after its disk's driver is named in initramfs-tools' modules: the disk is
# virtio's, whose driver Debian's initramfs leaves out here. So the initramfs, which takes
# minutes to make under qemu-user, is made once, by the kernel's own installation, as the last
# of mmdebstrap's hooks: initramfs-tools, included in the root, must own its modules file first.
finish_board_root() {
    local root=$1 arch=$2 kernel
    case "$arch" in
    arm64) kernel=linux-image-arm64 ;;
    armhf) kernel=linux-image-armmp-lpae ;;
    riscv64) kernel=linux-image-riscv64 ;;
    esac
    printf '%s\n' virtio_blk >>"$root/etc/initramfs-tools/modules"
    root_apt "$root" install "$kernel"
}

# This machine's package that holds a board's emulator.
emulator_package() {
    case "$1" in
    arm64 | armhf) echo qemu-system-arm ;;
    riscv64) echo qemu-system-misc ;;
    *) die "no board for $1 (arm64, armhf or riscv64)" ;;
    esac
}

# The one camsnap_*~deb13u1_ARCH.deb in DEB_DIR.
package_of() {
    local dir=$1 arch=$2 debs
    mapfile -t debs < <(compgen -G "$dir/camsnap_*~deb13u1_$arch.deb" || true)
    [ "${#debs[@]}" -eq 1 ] || die "want one camsnap_*~deb13u1_$arch.deb in $dir, found ${#debs[@]}"
    printf '%s\n' "${debs[0]}"
}

# The programs the boards run besides the package, built by Debian 13's cross compilers in a
# throwaway overlay of the release's builder root: the bare Qt window, against its Qt, and the
# project's emulated USB webcam (tests/uvc/uvccam).
build_board_programs() {
    local out=$1 builder arch triplet
    builder=$(ensure_root "$RELEASE" amd64 builder "${BUILDER_PACKAGES[@]}")
    overlay_root images-board-programs "$builder"
    mount_root "$OVERLAY_ROOT" "$RELEASE" amd64
    mkdir -p "$OVERLAY_ROOT/src"
    cp "$SOURCE_DIR/bench/bare_window.cpp" "$SOURCE_DIR"/tests/uvc/{uvccam.cpp,usbip.cpp,usbip.h,webcam.cpp,webcam.h} \
        "$OVERLAY_ROOT/src/"
    for arch in "${ARCHS[@]}"; do
        triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
        step "building bench/bare_window.cpp and tests/uvc/uvccam for $arch against Debian 13"
        in_root "$OVERLAY_ROOT" sh -c "cd /src && $triplet-g++ -O2 -fPIC -o bare_window-$arch \
            bare_window.cpp \$($triplet-pkg-config --cflags --libs Qt6Widgets) &&
            $triplet-g++ -std=c++17 -O2 -o uvccam-$arch uvccam.cpp usbip.cpp webcam.cpp" ||
            die "building the board programs for $arch failed"
        cp "$OVERLAY_ROOT/src/bare_window-$arch" "$OVERLAY_ROOT/src/uvccam-$arch" "$out/"
    done
    release_overlay
}

# One board's image, made or taken from the cache.
prepare_image() {
    local arch=$1 deb=$2 bare_window=$3 root
    root=$(ensure_root --finish finish_board_root "$RELEASE" "$arch" board "${BOARD_PACKAGES[@]}")
    make_image "$IMAGES_CACHE/$RELEASE-$arch" "$root" "$RELEASE" "$arch" "$deb" "$bare_window" \
        "$(dirname "$bare_window")/uvccam-$arch"
}

# The board booted once, its results shared back; the image itself stays as it was (-snapshot).
# EXTRA_CMDLINE (optional) goes on the kernel's command line.
boot_board() {
    local arch=$1 image=$IMAGES_CACHE/$RELEASE-$1/image results=$2 log=$3 extra_cmdline=${4:-}
    local started
    rm -rf "$results"
    mkdir -p "$results"
    started=$(now)
    # The kernel's messages go to the screen's console too, as on a board.
    run_vm "$arch" "$image/kernel" "$image/initrd.img" \
        "console=tty0 root=/dev/vda rw panic=1 quiet${extra_cmdline:+ $extra_cmdline}" "$log" \
        "$BOARD_TIMEOUT" \
        -drive "file=$image/disk.img,format=raw,if=none,id=root,snapshot=on" \
        -device virtio-blk-pci,drive=root \
        -device virtio-gpu-pci,xres=1024,yres=768 \
        -virtfs "local,path=${results//,/,,},mount_tag=results,security_model=none,multidevs=remap" ||
        printf '%s: the %s board ended with status %s\n' "$SCRIPT_NAME" "$arch" "$?"
    step "$arch board: powered off after $(elapsed "$started") s of wall time"
}

# What a reader of the run wants to see of each board, besides the checks.
show_board() {
    local results=$1 arch=$2
    step "$arch: systemctl status camsnap, while the picture was shown"
    cat "$results/status.txt" 2>/dev/null || true
    step "$arch: journalctl -u camsnap"
    cat "$results/journal-unit.txt" 2>/dev/null || true
    step "$arch: systemctl status camsnap, after systemctl stop camsnap"
    cat "$results/status-stopped.txt" 2>/dev/null || true
}

# One board: its image, then its boot and what it showed; run in a process of its own.
board_pipeline() {
    local arch=$1 deb=$2 work=$3
    # A stopped run signals every process of it, and clean_up signals the pipelines again:
    # once this one is ending, the clean-up must not be cut short.
    trap 'trap "" INT TERM; stop_vm; release_overlay' EXIT
    prepare_image "$arch" "$deb" "$work/bare_window-$arch"
    boot_board "$arch" "$work/results/$arch" "$work/console-$arch.log"
    # Booted again with the screen's driver kept back, loaded by the checks after the waits.
    boot_board "$arch" "$work/results/$arch/late" "$work/console-$arch-late.log" \
        "camsnap_test=late-screen modprobe.blacklist=virtio_gpu"
    show_board "$work/results/$arch" "$arch"
}

# Run by the EXIT trap: no VM, overlay or binfmt_misc handler of this run stays (each board's
# process ends its own).
clean_up() {
    local pid
    # A killed pipeline's status is no failure of the clean-up, which must go on to the end.
    for pid in "${PIPELINES[@]}"; do
        kill "$pid" 2>/dev/null || continue
        wait "$pid" || true
    done
    release_overlay
    remove_binfmt
    hand_back
}

main() {
    [ $# -eq 1 ] || die "usage: $0 DEB_DIR"
    run_as_root "$@"
    local deb_dir host_build work arch package status=0 debs=()
    deb_dir=$(cd "$1" && pwd)
    host_build=$(cd "${HOST_BUILD_DIR:-$SOURCE_DIR/build}" && pwd)
    work=$host_build/images
    mkdir -p "$work"
    HAND_BACK+=("$work")
    trap hand_back EXIT
    for arch in "${ARCHS[@]}"; do
        package=$(emulator_package "$arch")
        printf '%s\n' "${HOST_PACKAGES[@]}" | grep -qxF "$package" || HOST_PACKAGES+=("$package")
        debs+=("$(package_of "$deb_dir" "$arch")")
    done

    step "checking the image suite's packages: ${HOST_PACKAGES[*]}"
    ensure_packages_within "$INSTALL_TIMEOUT" "${HOST_PACKAGES[@]}"
    step "building tst_images in $host_build"
    timeout 600 cmake --build "$host_build" --target tst_images >"$work/build.log" 2>&1 ||
        { cat "$work/build.log"; die "building tst_images failed"; }

    # One run at a time uses the cached images.
    mkdir -p "$IMAGES_CACHE"
    exec 9>"$IMAGES_CACHE/.lock"
    flock -w 1800 9 || die "another run holds $IMAGES_CACHE/.lock"
    trap clean_up EXIT
    build_board_programs "$work"
    # The handlers belong to this shell: the boards' pipelines below find them there.
    for arch in "${ARCHS[@]}"; do
        register_binfmt "$arch"
    done
    # The boards side by side, each made (or taken from the cache) and booted in its own process.
    for arch in "${!ARCHS[@]}"; do
        board_pipeline "${ARCHS[$arch]}" "${debs[$arch]}" "$work" >"$work/${ARCHS[$arch]}.log" 2>&1 &
        PIPELINES+=("$!")
    done
    for arch in "${!ARCHS[@]}"; do
        wait "${PIPELINES[$arch]}" || status=$?
        sed "s/^/${ARCHS[$arch]}: /" "$work/${ARCHS[$arch]}.log"
    done
    PIPELINES=()
    remove_binfmt
    [ "$status" -eq 0 ] || die "a board could not be made or booted (status $status)"
    step "judging what the boards left (tests/images/tst_images)"
    IMAGES_RESULTS=$work/results IMAGES_ARCHS="${ARCHS[*]}" timeout 300 \
        "$host_build/tests/images/tst_images" || status=$?
    step "image suite: status $status, wall time $(elapsed "$VM_START") s (results in $work)"
    return "$status"
}

main "$@"
