#!/usr/bin/env bash
# The Debian 13 packages on emulated boards that run Debian 13, as a board's user has them:
# for arm64 (qemu-system-aarch64 -M virt, Cortex-A72, Debian's arm64 kernel), armhf
# (qemu-system-arm -M virt, Cortex-A15, Debian's armmp-lpae kernel: 32-bit throughout) and
# riscv64 (qemu-system-riscv64 -M virt, OpenSBI, RV64GC with the vector extension, Debian's
# riscv64 kernel), a root made by mmdebstrap, the package installed into it by apt with its
# dependencies from the archive and camsnap.service enabled, on a virtio disk, booted from its
# own /boot with systemd as init. Two boots per board, the second with the screen's driver kept
# back, and on the power-cut board (arm64) one more, after a power cut: tests/images/guest/guest.sh
# gathers what the service did, and tests/images/tst_images judges it here. Each board has a
# camsnap repository of its own as its mirror, published here with scripts/publish.sh and a
# throwaway key, and newer versions published into it when the board asks.
# The roots are tests/vm/roots.sh's (roots/trixie-ARCH-board), the images are cached in
# ${CAMSNAP_TEST_CACHE:-/var/cache/camsnap-tests}/images/trixie-ARCH/, keyed by what they are
# made of; the results and console logs go to HOST_BUILD_DIR/images/.
# Usage: tests/images/run.sh [--make-only] DEB_DIR   (holding camsnap_*~deb13u1_ARCH.deb for
#   each board); --make-only makes the roots, programs and images (or finds them current) and
#   boots nothing, so that a run can make them beside other suites.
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
# shellcheck source=../../scripts/chroots.sh
source "$SOURCE_DIR/scripts/chroots.sh"
# shellcheck source=image.sh
source "$HERE/image.sh"
# shellcheck source=../repo/lib.sh
source "$SOURCE_DIR/tests/repo/lib.sh"

RELEASE=trixie
PIPELINES=()
read -r -a ARCHS <<<"${IMAGES_ARCHS:-arm64 armhf riscv64}"
# The boards side by side on fewer processors than their vCPUs: one vCPU each takes less of the
# host than two (three boards on two processors: 844 s with one each, against 979 s with two).
[ "$(nproc)" -ge $((2 * ${#ARCHS[@]})) ] || VM_PROCESSORS=1
HOST_PACKAGES=(mmdebstrap e2fsprogs xz-utils qemu-utils "${REPO_TOOLS[@]}")
# The boards that also meet the mirrors gone wrong and the power cut, one each: the power cut's
# third boot goes to the fastest board under TCG (arm64), the mirrors to the one whose boots are
# then the shortest (riscv64), so that no board runs on long after the others.
MIRROR_BOARD=${IMAGES_MIRROR_BOARD:-riscv64}
POWER_CUT_BOARD=${IMAGES_POWER_CUT_BOARD:-arm64}
# Where a board's apt finds the camsnap repository: the host's mirror, a shared directory.
REPO_URL=file:///srv/camsnap-apt
GOOD_KEY=
OTHER_KEY=
PUBLISHER=
# What a board image holds besides the base system: its kernel (board_kernel_package), then
# what the package and its test programs depend on and the test's tools (board_root_packages);
# camsnap comes later. zstd is the initramfs' compressor, as Debian's configuration names it
# (gzip, without it, takes minutes more under qemu-user).
BOARD_PACKAGES=(systemd-sysv udev kmod initramfs-tools zstd v4l-utils)
INSTALL_TIMEOUT=900
# A boot and its checks take about five minutes under TCG, more on a machine of two cores.
BOARD_TIMEOUT=${IMAGES_BOARD_TIMEOUT:-2100}

# Debian's kernel package for the board.
board_kernel_package() {
    case "$1" in
    arm64) echo linux-image-arm64 ;;
    armhf) echo linux-image-armmp-lpae ;;
    riscv64) echo linux-image-riscv64 ;;
    esac
}

# The board's disk is virtio's, whose driver Debian's initramfs leaves out here: an
# initramfs-tools hook adds it, in place before the kernel's installation makes the initramfs,
# which takes minutes under qemu-user, once.
prepare_board_root() {
    local root=$1 hook=$1/etc/initramfs-tools/hooks/camsnap-board-disk
    mkdir -p "$(dirname "$hook")"
    # shellcheck disable=SC2016 # the hook's own argument
    printf '%s\n' '#!/bin/sh' '[ "$1" = prereqs ] && exit 0' \
        '. /usr/share/initramfs-tools/hook-functions' 'manual_add_modules virtio_blk' >"$hook"
    chmod 0755 "$hook"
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
# throwaway overlay of the release's builder root: the bare Qt window, against its Qt, the
# project's emulated USB webcam (tests/uvc/uvccam), and the test programs of the package's own
# tests (tests/autopkgtest: tst_e2e and the simulated camera), which a board under TCG would
# take too long to build. Their build trees are kept (IMAGES_CACHE/programs), with the sources'
# key, so that they are built again only when a source changed.
build_board_programs() {
    local out=$1 builder arch triplet programs=$IMAGES_CACHE/programs log key
    builder=$(ensure_root "$RELEASE" amd64 builder "${BUILDER_PACKAGES[@]}")
    overlay_root images-board-programs "$builder"
    mount_root "$OVERLAY_ROOT" "$RELEASE" amd64
    copy_checkout "$SOURCE_DIR" "$OVERLAY_ROOT/src"
    mkdir -p "$programs" "$OVERLAY_ROOT/build"
    mount --bind "$programs" "$OVERLAY_ROOT/build" || die "binding $programs into the builder failed"
    # A fresh checkout's files are all newer than a kept build: the test programs are built again
    # only when a source file or the builder changed.
    key=$( (cat "$builder/.complete" && cd "$SOURCE_DIR" && git ls-files -z -- '*.cpp' '*.h' \
        '*.cmake' '*CMakeLists.txt' | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1)
    for arch in "${ARCHS[@]}"; do
        triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
        step "building bench/bare_window.cpp and tests/uvc/uvccam for $arch against Debian 13"
        in_root "$OVERLAY_ROOT" sh -c "cd /src && $triplet-g++ -O2 -fPIC -o /build/bare_window-$arch \
            bench/bare_window.cpp \$($triplet-pkg-config --cflags --libs Qt6Widgets) &&
            $triplet-g++ -std=c++17 -O2 -o /build/uvccam-$arch tests/uvc/uvccam.cpp tests/uvc/usbip.cpp \
            tests/uvc/webcam.cpp" || die "building the board programs for $arch failed"
        cp "$programs/bare_window-$arch" "$programs/uvccam-$arch" "$out/"
        if [ "$(cat "$programs/autopkgtest-$arch.key" 2>/dev/null)" = "$key" ]; then
            step "the package's test programs (tests/autopkgtest) for $arch are current"
        else
            step "building the package's test programs (tests/autopkgtest) for $arch"
            rm -f "$programs/autopkgtest-$arch.key"
            log=$out/autopkgtest-$arch.log
            in_root "$OVERLAY_ROOT" sh -c "cmake -S /src/tests/autopkgtest -B /build/autopkgtest-$arch \
                -DCMAKE_TOOLCHAIN_FILE=/src/cmake/toolchains/$triplet.cmake \
                -DCAMSNAP_SHOT_DIR=/results/autopkgtest &&
                cmake --build /build/autopkgtest-$arch --parallel $(nproc)" >"$log" 2>&1 ||
                { tail -n 30 "$log"; die "building the package's test programs for $arch failed"; }
            printf '%s\n' "$key" >"$programs/autopkgtest-$arch.key"
        fi
        rm -rf "$out/autopkgtest-$arch"
        mkdir -p "$out/autopkgtest-$arch/simcam"
        cp "$programs/autopkgtest-$arch/tst_e2e" "$out/autopkgtest-$arch/"
        cp "$programs/autopkgtest-$arch/simcam/libsimcam.so" "$out/autopkgtest-$arch/simcam/"
        # What they need of the board's libraries, as a package's Depends: dpkg-shlibdeps wants
        # a debian/control to read.
        in_root "$OVERLAY_ROOT" sh -c "mkdir -p /tmp/shlibs/debian && cd /tmp/shlibs &&
            printf 'Source: camsnap-tests\n\nPackage: camsnap-tests\nArchitecture: any\n' >debian/control &&
            DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -e /build/autopkgtest-$arch/tst_e2e \
                -e /build/autopkgtest-$arch/simcam/libsimcam.so" |
            sed -n 's/^shlibs:Depends=//p' >"$out/autopkgtest-$arch.depends"
        [ -s "$out/autopkgtest-$arch.depends" ] || die "dpkg-shlibdeps found nothing for the test programs of $arch"
    done
    release_overlay
}

# One board's image, made or taken from the cache.
prepare_image() {
    local arch=$1 deb=$2 bare_window=$3 root programs packages=()
    programs=$(dirname "$bare_window")/autopkgtest-$arch
    mapfile -t packages < <(board_root_packages "$deb" "$programs.depends")
    root=$(ensure_root --prepare prepare_board_root "$RELEASE" "$arch" board "${BOARD_PACKAGES[@]}" \
        "$(board_kernel_package "$arch")" "${packages[@]}")
    make_image "$IMAGES_CACHE/$RELEASE-$arch" "$root" "$RELEASE" "$arch" "$deb" "$bare_window" \
        "$(dirname "$bare_window")/uvccam-$arch" "$programs"
}

# The maintainer's repository for a board, WORK/mirror-ARCH, which the board has as its mirror:
# the release published with this run's key, the README's commands as the board's user types
# them, and the newer versions that the board asks for later (WORK/newer-ARCH-N). For the mirror
# board, copies of it gone wrong that offer the first newer version.
prepare_mirror() {
    local arch=$1 deb_dir=$2 deb=$3 work=$4 n cases=''
    REPO_BASE=$work/mirror-$arch
    rm -rf "$REPO_BASE" "$work/newer-$arch"-*
    mkdir -p "$REPO_BASE"
    step "the camsnap repository for the $arch board, in $REPO_BASE"
    publish "$GOOD_KEY" "$REPO_BASE/good" "$deb_dir"
    for n in 1 2; do
        readme_commands "$n" >"$REPO_BASE/readme-$n.sh"
        newer_release "$deb" "$work/newer-$arch-$n" "+update$n" >/dev/null
    done
    if [ "$arch" = "$MIRROR_BOARD" ]; then
        copy_repo good other-key
        publish "$OTHER_KEY" "$REPO_BASE/other-key" "$work/newer-$arch-1"
        copy_repo good tampered
        publish "$GOOD_KEY" "$REPO_BASE/tampered" "$work/newer-$arch-1"
        tamper tampered "$(compgen -G "$work/newer-$arch-1/camsnap_*.deb")" "$deb"
        copy_repo good frozen
        publish --frozen "$GOOD_KEY" "$REPO_BASE/frozen" "$work/newer-$arch-1"
        cases+=" bad-mirrors"
    fi
    [ "$arch" != "$POWER_CUT_BOARD" ] || cases+=" power-cut"
    printf '%s\n' "$cases" >"$REPO_BASE/cases"
}

# The maintainer's side of a board's first boot: each newer version published when the board
# asks for it (RESULTS/publish/request-N), and the time from the first's publishing to its
# picture on the board's screen.
serve_publishing() {
    local arch=$1 results=$2 work=$3 n version published
    for n in 1 2; do
        until [ -e "$results/publish/request-$n" ]; do sleep 0.2; done
        version=$(dpkg-deb -f "$(compgen -G "$work/newer-$arch-$n/camsnap_*.deb")" Version)
        step "$arch: publishing camsnap $version"
        publish "$GOOD_KEY" "$work/mirror-$arch/good" "$work/newer-$arch-$n"
        published=$(now)
        : >"$results/publish/published-$n"
        [ "$n" = 1 ] || continue
        until [ -e "$results/publish/picture-1" ]; do sleep 0.2; done
        elapsed "$published" >"$results/publish/publishing-to-picture"
        step "$arch: camsnap $version, from its publishing to its picture on the board: $(cat "$results/publish/publishing-to-picture") s"
    done
}

# The board booted once from DISK (a -drive's file and format), its results shared back, with
# CMDLINE (may be empty) on the kernel's command line and QEMU_ARGS after QEMU's own.
boot_board() {
    local arch=$1 image=$IMAGES_CACHE/$RELEASE-$1/image results=$2 log=$3 extra_cmdline=$4
    local disk=$5 started
    shift 5
    rm -rf "$results"
    mkdir -p "$results"
    started=$(now)
    # The kernel's messages go to the screen's console too, as on a board.
    run_vm "$arch" "$image/kernel" "$image/initrd.img" \
        "console=tty0 root=/dev/vda rw panic=1 quiet${extra_cmdline:+ $extra_cmdline}" "$log" \
        "$BOARD_TIMEOUT" \
        -drive "$disk,if=none,id=root" \
        -device virtio-blk-pci,drive=root \
        -device virtio-gpu-pci,xres=1024,yres=768 \
        -virtfs "local,path=${results//,/,,},mount_tag=results,security_model=none,multidevs=remap" "$@" ||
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

stop_publishing() {
    [ -n "$PUBLISHER" ] || return 0
    kill "$PUBLISHER" 2>/dev/null || true
    wait "$PUBLISHER" 2>/dev/null || true
    PUBLISHER=
}

# One board: its image, then its boots and what it showed; run in a process of its own. The
# first boot meets the board's mirror; the power-cut board's is cut off by a power loss and goes
# on in a second boot from the disk as the cut left it.
board_pipeline() {
    local arch=$1 deb=$2 work=$3 image pristine disk mirror
    # A stopped run signals every process of it, and clean_up signals the pipelines again:
    # once this one is ending, the clean-up must not be cut short.
    trap 'trap "" INT TERM; stop_publishing; stop_vm; release_overlay' EXIT
    prepare_image "$arch" "$deb" "$work/bare_window-$arch"
    image=$IMAGES_CACHE/$RELEASE-$arch/image
    # Every boot starts from the image as it was made, but the power cut's next.
    pristine="file=$image/disk.img,format=raw,snapshot=on"
    disk=$pristine
    if [ "$arch" = "$POWER_CUT_BOARD" ]; then
        rm -f "$work/disk-$arch.qcow2"
        qemu-img create -q -f qcow2 -F raw -b "$image/disk.img" "$work/disk-$arch.qcow2"
        disk="file=$work/disk-$arch.qcow2,format=qcow2"
    fi
    mirror=(-virtfs "local,path=$work/mirror-$arch,mount_tag=mirror,security_model=none,readonly=on,multidevs=remap")
    # No request of an earlier run's may be taken for this one's.
    rm -rf "$work/results/$arch"
    serve_publishing "$arch" "$work/results/$arch" "$work" &
    PUBLISHER=$!
    boot_board "$arch" "$work/results/$arch" "$work/console-$arch.log" "" "$disk" "${mirror[@]}"
    stop_publishing
    if [ "$arch" = "$POWER_CUT_BOARD" ]; then
        boot_board "$arch" "$work/results/$arch/power-cut" "$work/console-$arch-power-cut.log" \
            camsnap_test=power-cut "$disk" "${mirror[@]}"
        rm -f "$work/disk-$arch.qcow2"
    fi
    # Booted again with the screen's driver kept back, loaded by the checks after the waits.
    boot_board "$arch" "$work/results/$arch/late" "$work/console-$arch-late.log" \
        "camsnap_test=late-screen modprobe.blacklist=virtio_gpu" "$pristine"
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
    [ -z "${GNUPGHOME:-}" ] || gpgconf --kill all 2>/dev/null || true
    hand_back
}

# One board's image alone, made (or found current).
image_pipeline() {
    local arch=$1 deb=$2 work=$3
    trap 'trap "" INT TERM; release_overlay' EXIT
    prepare_image "$arch" "$deb" "$work/bare_window-$arch"
}

# PIPELINE ARCH DEB WORK for each board, side by side, each in a process of its own whose output
# goes to WORK/ARCH-LOG_NAME.log and is shown once all have ended; DEB... are the boards'
# packages in ARCHS' order. Fails when one of them failed, with its status.
each_board() {
    local pipeline=$1 log_name=$2 work=$3 arch status=0
    shift 3
    local debs=("$@")
    for arch in "${!ARCHS[@]}"; do
        "$pipeline" "${ARCHS[$arch]}" "${debs[$arch]}" "$work" \
            >"$work/${ARCHS[$arch]}-$log_name.log" 2>&1 &
        PIPELINES+=("$!")
    done
    for arch in "${!ARCHS[@]}"; do
        wait "${PIPELINES[$arch]}" || status=$?
        sed "s/^/${ARCHS[$arch]}: /" "$work/${ARCHS[$arch]}-$log_name.log"
    done
    PIPELINES=()
    return "$status"
}

main() {
    run_as_root "$@"
    local make_only='' deb_dir host_build work arch package status=0 debs=()
    [ "${1:-}" != --make-only ] || { make_only=1 && shift; }
    [ $# -eq 1 ] || die "usage: $0 [--make-only] DEB_DIR"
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

    # Making the images leaves the host build tree alone, which other suites may be building.
    if [ -n "$make_only" ]; then
        ensure_packages_within "$INSTALL_TIMEOUT" mmdebstrap e2fsprogs
    else
        step "checking the image suite's packages: ${HOST_PACKAGES[*]}"
        ensure_packages_within "$INSTALL_TIMEOUT" "${HOST_PACKAGES[@]}"
        step "building tst_images in $host_build"
        timeout 600 cmake --build "$host_build" --target tst_images >"$work/build.log" 2>&1 ||
            { cat "$work/build.log"; die "building tst_images failed"; }
    fi

    # One run at a time uses the cached images.
    mkdir -p "$IMAGES_CACHE"
    exec 9>"$IMAGES_CACHE/.lock"
    flock -w 1800 9 || die "another run holds $IMAGES_CACHE/.lock"
    trap clean_up EXIT
    build_board_programs "$work"
    # The handlers belong to this shell: the processes of the boards below find them there.
    for arch in "${ARCHS[@]}"; do
        register_binfmt "$arch"
    done
    if [ -n "$make_only" ]; then
        each_board image_pipeline image "$work" "${debs[@]}" ||
            die "a board's image could not be made (status $?)"
        step "the boards' images ready in $(elapsed "$VM_START") s"
        return 0
    fi
    export GNUPGHOME=$work/gnupg
    rm -rf "$GNUPGHOME"
    mkdir -m 0700 "$GNUPGHOME"
    REPO_WORK=$work
    GOOD_KEY=$(make_key "camsnap test archive")
    OTHER_KEY=$(make_key "another archive")
    for arch in "${!ARCHS[@]}"; do
        prepare_mirror "${ARCHS[$arch]}" "$deb_dir" "${debs[$arch]}" "$work"
    done
    # Each board made (or taken from the cache) and booted.
    each_board board_pipeline boot "$work" "${debs[@]}" || status=$?
    remove_binfmt
    [ "$status" -eq 0 ] || die "a board could not be made or booted (status $status)"
    step "judging what the boards left (tests/images/tst_images)"
    IMAGES_RESULTS=$work/results IMAGES_ARCHS="${ARCHS[*]}" IMAGES_MIRROR_BOARD=$MIRROR_BOARD \
        IMAGES_POWER_CUT_BOARD=$POWER_CUT_BOARD timeout 300 \
        "$host_build/tests/images/tst_images" || status=$?
    step "image suite: status $status, wall time $(elapsed "$VM_START") s (results in $work)"
    return "$status"
}

main "$@"
