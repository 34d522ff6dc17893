#!/usr/bin/env bash
# Installs the amd64 package with apt into a minimal Debian 12 root, as a user would on a
# fresh system, and runs the installed camsnap there once end to end against the simulated
# camera (tst_e2e's "working camera" row, on the host's Xvfb).
# The root is kept in BUILD_DIR/debroot between runs; each run purges the previous install
# and what it pulled in, so apt resolves the dependencies afresh (from its cache).
# Usage: tests/install/run.sh BUILD_DIR   (after tests/arm/package.sh amd64 BUILD_DIR)
# Needs root (debootstrap, chroot, mounts): it runs itself through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=install
# shellcheck source-path=SCRIPTDIR source=../arm/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../arm/common.sh"

SUITE=bookworm
DEBOOTSTRAP_TIMEOUT=1200
APT_TIMEOUT=1200
ROOT=
IN_ROOT=()

# The host's Debian archive: the first URI of a bookworm source.
debian_mirror() {
    local sources=/etc/apt/sources.list.d/debian.sources
    if [ -f "$sources" ]; then
        awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ && uri { print uri; exit }' \
            "$sources"
    elif [ -f /etc/apt/sources.list ]; then
        awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list
    fi
}

# Everything mounted below the root, deepest first.
mounts_below() {
    awk -v root="$1" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts |
        sort -r
}

unmount_all() {
    local target
    [ -n "$ROOT" ] || return 0
    while read -r target; do
        umount -l "$target" 2>/dev/null || true
    done < <(mounts_below "$ROOT")
}

# A root is only ever removed with nothing mounted in it, and never across file systems.
remove_root() {
    unmount_all
    [ -z "$(mounts_below "$ROOT")" ] || die "$ROOT still has mounts; not removing it"
    rm -rf --one-file-system "$ROOT"
}

make_root() {
    local mirror
    [ -f "$ROOT/.complete" ] && return 0
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || die "no bookworm source in this machine's apt configuration"
    [ -e "$ROOT" ] && { step "removing the unfinished root $ROOT"; remove_root; }
    step "debootstrap --variant=minbase $SUITE into $ROOT (from $mirror)"
    timeout "$DEBOOTSTRAP_TIMEOUT" debootstrap --variant=minbase "$SUITE" "$ROOT" "$mirror" \
        >"$ROOT.debootstrap.log" 2>&1 || { tail -n 30 "$ROOT.debootstrap.log"; die "debootstrap failed"; }
    # The same archives as this machine, updates and security included.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        cp /etc/apt/sources.list.d/debian.sources "$ROOT/etc/apt/sources.list.d/"
        rm -f "$ROOT/etc/apt/sources.list"
    fi
    touch "$ROOT/.complete"
}

# Fresh proc, sysfs and devpts; the root keeps its own device nodes from debootstrap.
mount_root() {
    cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
    mount -t proc proc "$ROOT/proc"
    mount -t sysfs sys "$ROOT/sys"
    mkdir -p "$ROOT/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$ROOT/dev/pts"
}

installed_in_root() {
    # shellcheck disable=SC2016 # dpkg's own format, not the shell's
    "${IN_ROOT[@]}" dpkg-query -W -f='${db:Status-Status}' camsnap 2>/dev/null | grep -qx installed
}

# Back to the bare root: the last install and everything it pulled in are purged.
purge_previous() {
    if installed_in_root; then
        step "purging the previous camsnap and its dependencies"
        "${IN_ROOT[@]}" apt-get purge -y -qq camsnap >/dev/null
    fi
    "${IN_ROOT[@]}" apt-get autoremove --purge -y -qq >/dev/null
}

# What apt says the package costs, with and without recommends, then the real install.
install_package() {
    local deb=$1 name log
    name=$(basename "$deb")
    log=$ROOT.apt.log
    cp "$deb" "$ROOT/tmp/$name"
    chmod 0644 "$ROOT/tmp/$name"
    step "apt-get update in the root"
    timeout "$APT_TIMEOUT" "${IN_ROOT[@]}" apt-get update -qq
    step "what apt would install with recommends:"
    "${IN_ROOT[@]}" apt-get install --assume-no "/tmp/$name" 2>&1 |
        grep -E 'newly installed|additional disk space' || true
    step "apt-get install --no-install-recommends ./$name"
    timeout "$APT_TIMEOUT" "${IN_ROOT[@]}" apt-get install -y --no-install-recommends "/tmp/$name" >"$log" 2>&1 ||
        { tail -n 30 "$log"; die "apt-get install failed"; }
    grep -E 'newly installed|additional disk space' "$log" || true
    installed_in_root || die "camsnap is not installed in the root"
    [ -x "$ROOT/usr/bin/camsnap" ] || die "no /usr/bin/camsnap in the root"
}

# Paths under the root are made to mean the same inside it (a link from the root's own
# path to /), so that the test's temporary files and the simulated camera are one set.
mirror_root_path() {
    local link=$ROOT$ROOT
    [ -L "$link" ] && return 0
    mkdir -p "$(dirname "$link")"
    ln -s / "$link"
}

run_installed() {
    local build_dir=$1 lib_dir=$ROOT/usr/local/lib/camsnap-test wrapper=$1/install/camsnap-in-root
    mirror_root_path
    mkdir -p "$lib_dir" "$ROOT/tmp/e2e" "$(dirname "$wrapper")"
    cp "$build_dir/simcam/libsimcam.so" "$lib_dir/"
    printf '#!/bin/sh\nexec chroot %q /usr/bin/camsnap "$@"\n' "$ROOT" >"$wrapper"
    chmod 0755 "$wrapper"
    (export TMPDIR=$ROOT/tmp/e2e && run_e2e_working_camera "$build_dir" "$lib_dir/libsimcam.so" "$wrapper")
}

main() {
    [ $# -eq 1 ] || die "usage: $0 BUILD_DIR"
    if [ "$(id -u)" -ne 0 ]; then
        exec sudo -- "$0" "$@"
    fi
    local build_dir deb started
    started=$(now)
    build_dir=$(cd "$1" && pwd)
    deb=$(compgen -G "$build_dir/camsnap_*_amd64.deb") ||
        die "no camsnap_*_amd64.deb in $build_dir: run tests/arm/package.sh amd64 $1 first"
    [ -x "$build_dir/tests/e2e/tst_e2e" ] || die "no tests/e2e/tst_e2e in $build_dir"
    ensure_packages debootstrap
    ROOT=$build_dir/debroot
    IN_ROOT=(chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
        DEBIAN_FRONTEND=noninteractive)

    # One run at a time in the root.
    exec 9>"$ROOT.lock"
    flock -w 600 9 || die "another run holds $ROOT.lock"
    trap unmount_all EXIT
    make_root
    unmount_all
    mount_root
    purge_previous
    install_package "$deb"
    run_installed "$build_dir"
    step "installed and ran $(basename "$deb") in $(elapsed "$started") s"
}

main "$@"
