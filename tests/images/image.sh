# Board images for tests/images/run.sh, made from a root of tests/vm/roots.sh (for the board's
# architecture, under qemu-user) that holds what the package depends on, made again only when
# the package's Depends change. Over that root, for each package, the package is installed by
# apt as a board's user does it (its dependencies already there, nothing downloaded), the
# test's fixtures added, and the whole packed into an ext4 disk image with mke2fs -d (no loop
# mount), with the kernel and initramfs taken from its /boot.
# The sourcing script sets SCRIPT_NAME and sources scripts/lib.sh, tests/vm/roots.sh and
# scripts/chroots.sh (package_names) first.
# shellcheck shell=bash

IMAGE_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC2034 # read by the sourcing script
IMAGES_CACHE=$ROOTS_CACHE/images

# The key of a cached image: what made it, as text.
tree_key() {
    printf '%s\n' "$@" | sha256sum | cut -d' ' -f1
}

# Whether DIR holds a finished image made from KEY.
is_current() {
    [ -f "$1/.complete" ] && [ "$(cat "$1/.complete")" = "$2" ]
}

# Everything mounted below ROOT but ROOT itself (an overlay that stays).
unmount_inside() {
    local target
    while read -r target; do
        [ "$target" = "$1" ] && continue
        umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
    done < <(mounts_below "$1")
}

# What the test adds to an image, besides the package: the webcam plugged in at boot and the
# checks as units started at boot, a unit of the package's unit's form for the bare Qt window,
# the drivers and their settings, the waits for the camera and the screen as long as the
# emulated board needs (a generator's drop-ins), and the results share.
IMAGE_FIXTURES=(guest/webcam.sh guest/guest.sh guest/sandbox-probe.sh guest/camsnap-test-camera.service
    guest/camsnap-test.service guest/modules-load.conf guest/modprobe.conf
    guest/device-wait-emulated.conf guest/device-wait-generator)
TEST_LIB=/usr/local/lib/camsnap-test

# The webcam's picture: vivid's 100% colour bars (tests/vm/vivid.h) in the other order, so that
# neither camera's picture passes for the other's.
webcam_frame() {
    local yuv y u v row='' pair
    for yuv in "16 128 128" "40 239 109" "81 90 239" "106 201 221" "144 54 34" "168 165 16" \
        "209 16 146" "234 128 128"; do
        read -r y u v <<<"$yuv"
        for ((pair = 0; pair < 40; pair++)); do
            row+=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' "$y" "$u" "$y" "$v")
        done
    done
    for ((pair = 0; pair < 480; pair++)); do
        printf '%b' "$row"
    done
}

# A unit of the same form as the package's camsnap.service, with its own description and
# program.
derived_unit() {
    local unit=$1 description=$2 exec=$3
    sed -e "s|^Description=.*|Description=$description|" -e "s|^ExecStart=.*|ExecStart=$exec|" \
        "$unit"
}

# The package's own tests as the source package has them (debian/tests and what they source),
# run on the board with their programs built for it.
PACKAGE_TEST_FILES=(debian/tests/control debian/tests/viewer debian/tests/no-camera debian/tests/units
    tests/autopkgtest/lib.sh scripts/lib.sh)

install_package_tests() {
    local tree=$1 programs=$2 file
    for file in "${PACKAGE_TEST_FILES[@]}"; do
        install -D "$IMAGE_HERE/../../$file" "$tree$TEST_LIB/source/$file"
    done
    mkdir -p "$tree$TEST_LIB/autopkgtest"
    cp -a "$programs/." "$tree$TEST_LIB/autopkgtest/"
}

install_fixtures() {
    local tree=$1 bare_window=$2 uvccam=$3 unit=$1/usr/lib/systemd/system/camsnap.service file
    [ -f "$unit" ] || die "the package installed no $unit"
    mkdir -p "$tree$TEST_LIB" "$tree/results"
    install -m 0755 "$IMAGE_HERE/guest/webcam.sh" "$IMAGE_HERE/guest/guest.sh" \
        "$IMAGE_HERE/guest/sandbox-probe.sh" "$bare_window" "$tree$TEST_LIB/"
    install -m 0755 "$uvccam" "$tree$TEST_LIB/uvccam"
    webcam_frame >"$tree$TEST_LIB/webcam.yuyv"
    install -m 0644 "$IMAGE_HERE/guest/device-wait-emulated.conf" "$tree$TEST_LIB/"
    mkdir -p "$tree/etc/systemd/system-generators"
    install -m 0755 "$IMAGE_HERE/guest/device-wait-generator" \
        "$tree/etc/systemd/system-generators/camsnap-test-device-wait"
    for file in camsnap-test-camera.service camsnap-test.service; do
        install -m 0644 "$IMAGE_HERE/guest/$file" "$tree/etc/systemd/system/"
        ln -sf "/etc/systemd/system/$file" "$tree/etc/systemd/system/multi-user.target.wants/$file"
    done
    derived_unit "$unit" "A bare Qt window on the screen" \
        "$TEST_LIB/$(basename "$bare_window") --with-bars -platform linuxfb" \
        >"$tree/etc/systemd/system/camsnap-bare-window.service"
    derived_unit "$unit" "What camsnap.service's sandbox allows" "$TEST_LIB/sandbox-probe.sh" \
        >"$tree/etc/systemd/system/camsnap-sandbox-probe.service"
    install -m 0644 "$IMAGE_HERE/guest/modules-load.conf" "$tree/etc/modules-load.d/camsnap-test.conf"
    install -m 0644 "$IMAGE_HERE/guest/modprobe.conf" "$tree/etc/modprobe.d/camsnap-test.conf"
    printf 'results /results 9p trans=virtio,version=9p2000.L,msize=262144 0 0\n' >>"$tree/etc/fstab"
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$tree/etc/machine-id"
    echo >>"$tree/etc/machine-id"
}

# Debian's usbip tool, which plugs the emulated webcam in; kbd, whose kbdinfo tells the
# console's mode; what the README's commands for the camsnap repository install (curl,
# ca-certificates, unattended-upgrades), for the board has no network; inotify-tools, whose
# inotifywait tells when dpkg unpacks; Xvfb, for the package's own tests.
IMAGE_TOOLS=(usbip kbd curl ca-certificates unattended-upgrades inotify-tools xvfb)

# What the board's root holds for DEB and the package's test programs (their Depends in the
# file PROGRAMS_DEPENDS), by name (the archive's versions are those they were built against),
# and the test's tools.
board_root_packages() {
    local deb=$1 programs_depends=$2
    {
        package_names "$(dpkg-deb -f "$deb" Depends), $(cat "$programs_depends")"
        printf '%s\n' "${IMAGE_TOOLS[@]}"
    } | sort -u
}

# The package installed into TREE as a board's user does it, with apt; then enabled. All it
# depends on is there already: apt downloads nothing.
install_package() {
    local tree=$1 release=$2 arch=$3 deb=$4 name log=$5
    name=$(basename "$deb")
    cp "$deb" "$tree/tmp/$name"
    mount_root "$tree" "$release" "$arch"
    step "apt-get install --no-install-recommends ./$name in the image, then systemctl enable camsnap"
    {
        root_apt "$tree" install "/tmp/$name" &&
            in_root "$tree" systemctl enable camsnap
    } >"$log" 2>&1 || { tail -n 30 "$log"; die "installing $name in the image failed"; }
    grep -E 'newly installed|additional disk space' "$log" || true
    rm -f "$tree/tmp/$name"
}

# The kernel in TREE's /boot: vmlinuz-*, or vmlinux-* where Debian ships it uncompressed
# (riscv64's, in the Image format that QEMU's -kernel takes).
board_kernel() {
    local kernel
    kernel=$({ compgen -G "$1/boot/vmlinuz-*" || compgen -G "$1/boot/vmlinux-*"; } | head -n 1)
    [ -n "$kernel" ] || die "no vmlinuz-* or vmlinux-* in $1/boot"
    printf '%s\n' "$kernel"
}

# The board's disk, an ext4 file system made from TREE without mounting anything, and its
# kernel and initramfs, taken from its /boot.
pack_image() {
    local tree=$1 dir=$2 megabytes
    megabytes=$(($(du -sm --one-file-system "$tree" | cut -f1) * 13 / 10 + 256))
    step "mke2fs -d: a ${megabytes} MB ext4 disk image of $tree"
    cp "$(board_kernel "$tree")" "$dir/kernel"
    cp "$(compgen -G "$tree/boot/initrd.img-*" | head -n 1)" "$dir/initrd.img"
    rm -f "$dir/disk.img"
    truncate -s "${megabytes}M" "$dir/disk.img"
    timeout 600 mke2fs -q -t ext4 -L camsnap-root -d "$tree" "$dir/disk.img"
}

# The package again under higher versions (VERSION+test1, then +test2), for the upgrades on the
# running board: the same files and maintainer scripts, only its Version: raised, into DIR.
upgrade_fixtures() {
    local deb=$1 dir=$2 version suffix work
    version=$(dpkg-deb -f "$deb" Version)
    work=$(mktemp -d)
    mkdir -p "$dir"
    for suffix in +test1 +test2; do
        dpkg-deb -R "$deb" "$work/$suffix"
        sed -i "s/^Version: .*/Version: $version$suffix/" "$work/$suffix/DEBIAN/control"
        dpkg-deb -b "$work/$suffix" "$dir/" >/dev/null
    done
    rm -rf "$work"
}

# The image of ROOT (of RELEASE and ARCH) with DEB, its upgrades and the fixtures in DIR, cached:
# made again when the root, the package, the bare window, the webcam or the fixtures change.
make_image() {
    local dir=$1 root=$2 release=$3 arch=$4 deb=$5 bare_window=$6 uvccam=$7 programs=$8 key started
    local fixture file inputs=()
    mkdir -p "$dir"
    for fixture in "${IMAGE_FIXTURES[@]}"; do
        inputs+=("$(sha256sum <"$IMAGE_HERE/$fixture")")
    done
    for file in "${PACKAGE_TEST_FILES[@]}"; do
        inputs+=("$(sha256sum <"$IMAGE_HERE/../../$file")")
    done
    inputs+=("$(cd "$programs" && find . -type f -print0 | sort -z | xargs -0 sha256sum)")
    key=$(tree_key "$(cat "$root/.complete")" "$(sha256sum <"$deb")" \
        "$(sha256sum <"$bare_window")" "$(sha256sum <"$uvccam")" "${inputs[@]}" \
        "$(declare -f make_image install_package install_fixtures install_package_tests webcam_frame \
            derived_unit pack_image board_kernel upgrade_fixtures)")
    is_current "$dir/image" "$key" && { step "image $dir/image is current"; return 0; }
    started=$(now)
    remove_tree "$dir/image"
    mkdir -p "$dir/image"
    overlay_root "image-$release-$arch" "$root"
    install_package "$OVERLAY_ROOT" "$release" "$arch" "$deb" "$dir/image/image.log"
    unmount_inside "$OVERLAY_ROOT"
    # apt on the running board installs only the package, whose dependencies are there: without
    # the archive's package lists it need not parse them, which takes it a minute under TCG.
    find "$OVERLAY_ROOT/var/lib/apt/lists" -mindepth 1 -maxdepth 1 -type f -delete
    # Nor can it reach Debian's archive: the camsnap repository, reached as files, is its only
    # source.
    rm -f "$OVERLAY_ROOT/etc/apt/sources.list"
    install_fixtures "$OVERLAY_ROOT" "$bare_window" "$uvccam"
    install_package_tests "$OVERLAY_ROOT" "$programs"
    # Installed again on the running board by the checks.
    install -m 0644 "$deb" "$OVERLAY_ROOT$TEST_LIB/"
    upgrade_fixtures "$deb" "$OVERLAY_ROOT$TEST_LIB/upgrades"
    pack_image "$OVERLAY_ROOT" "$dir/image"
    release_overlay
    printf '%s\n' "$key" >"$dir/image/.complete"
    step "image $dir/image made in $(elapsed "$started") s"
}
