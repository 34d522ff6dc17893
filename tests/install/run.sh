#!/usr/bin/env bash
# Installs a release's amd64 package with apt into a minimal root of that Debian release, as a
# user would on a fresh system, and runs the installed camsnap there once end to end against
# the simulated camera (tst_e2e's "working camera" row, on the host's Xvfb). Then, with the
# release's other architectures added to dpkg (arm64 and armhf, and riscv64 from Debian 13 on),
# apt must resolve that release's packages for them (apt-get install -s), as on a board of that
# release.
# The root is a throwaway overlay of the kept minimal root (tests/vm/roots.sh): every run
# starts from a bare system and resolves the dependencies afresh (from the kept downloads).
# Usage: tests/install/run.sh RELEASE DEB_DIR BUILD_DIR
#   RELEASE 12, 13 or their names; DEB_DIR holds camsnap_*~debNNu*_ARCH.deb (scripts/release.sh);
#   BUILD_DIR is the host build with tst_e2e and the simulated camera.
# Needs root (chroot, mounts): it runs itself through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=install
# shellcheck source-path=SCRIPTDIR source=../arm/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../arm/common.sh"
# shellcheck source-path=SCRIPTDIR source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"

ROOT=

# The package of RELEASE for ARCH in DEB_DIR.
release_package() {
    local dir=$1 release=$2 arch=$3
    compgen -G "$dir/camsnap_*~deb$(release_number "$release")u*_$arch.deb" ||
        die "no Debian $(release_number "$release") $arch package in $dir: run scripts/release.sh $dir first"
}

copy_in() {
    local name
    name=$(basename "$1")
    cp "$1" "$ROOT/tmp/$name"
    chmod 0644 "$ROOT/tmp/$name"
    printf '%s\n' "/tmp/$name"
}

installed_in_root() {
    # shellcheck disable=SC2016 # dpkg's own format, not the shell's
    in_root "$ROOT" dpkg-query -W -f='${db:Status-Status}' camsnap 2>/dev/null | grep -qx installed
}

# What apt says the package costs, with and without recommends, then the real install.
install_package() {
    local deb log=$OVERLAY_WORK/apt.log
    deb=$(copy_in "$1")
    step "apt-get update in the root"
    root_apt "$ROOT" update >"$log" 2>&1 || { tail -n 30 "$log"; die "apt-get update failed"; }
    step "what apt would install with recommends:"
    in_root "$ROOT" apt-get install --assume-no -o APT::Sandbox::User=root \
        -o APT::Install-Recommends=true "$deb" 2>&1 |
        grep -E 'newly installed|additional disk space' || true
    step "apt-get install --no-install-recommends .$deb"
    root_apt "$ROOT" install "$deb" >"$log" 2>&1 || { tail -n 30 "$log"; die "apt-get install failed"; }
    grep -E 'newly installed|additional disk space' "$log" || true
    installed_in_root || die "camsnap is not installed in the root"
    [ -x "$ROOT/usr/bin/camsnap" ] || die "no /usr/bin/camsnap in the root"
    # shellcheck disable=SC2016 # dpkg's own format, not the shell's
    step "installed: camsnap $(in_root "$ROOT" dpkg-query -W -f='${Version}' camsnap)"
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
    local build_dir=$1 lib_dir=$ROOT/usr/local/lib/camsnap-test wrapper=$OVERLAY_WORK/camsnap-in-root
    mirror_root_path
    mkdir -p "$lib_dir" "$ROOT/tmp/e2e"
    cp "$build_dir/simcam/libsimcam.so" "$lib_dir/"
    printf '#!/bin/sh\nexec chroot %q /usr/bin/camsnap "$@"\n' "$ROOT" >"$wrapper"
    chmod 0755 "$wrapper"
    (export TMPDIR=$ROOT/tmp/e2e && run_e2e_working_camera "$build_dir" "$lib_dir/libsimcam.so" "$wrapper")
}

# The release's architectures besides this machine's.
other_architectures() {
    local arch
    for arch in $(release_architectures "$1"); do
        is_foreign "$arch" && printf '%s\n' "$arch"
    done
    return 0
}

# A board's apt of this release must find every dependency of its package.
resolve_foreign() {
    local dir=$1 release=$2 arch deb log=$OVERLAY_WORK/apt-foreign.log foreign
    mapfile -t foreign < <(other_architectures "$release")
    for arch in "${foreign[@]}"; do
        in_root "$ROOT" dpkg --add-architecture "$arch"
    done
    root_apt "$ROOT" update >"$log" 2>&1 || { tail -n 30 "$log"; die "apt-get update failed"; }
    for arch in "${foreign[@]}"; do
        deb=$(copy_in "$(release_package "$dir" "$release" "$arch")")
        step "apt-get install -s .$deb"
        root_apt "$ROOT" install -s "$deb" >"$log" 2>&1 || { tail -n 30 "$log"; die "apt cannot resolve $deb"; }
        grep -q "^Inst camsnap:$arch " "$log" || { cat "$log"; die "apt would not install camsnap:$arch"; }
        step "resolved: $(grep -c '^Inst ' "$log") packages to install, camsnap:$arch among them"
    done
}

main() {
    [ $# -eq 3 ] || die "usage: $0 RELEASE DEB_DIR BUILD_DIR"
    run_as_root "$@"
    local release deb_dir build_dir base started
    started=$(now)
    release=$(release_name "$1")
    deb_dir=$(cd "$2" && pwd)
    build_dir=$(cd "$3" && pwd)
    [ -x "$build_dir/tests/e2e/tst_e2e" ] || die "no tests/e2e/tst_e2e in $build_dir"
    # tst_e2e leaves its screenshots there.
    HAND_BACK+=("$build_dir/tests/e2e")
    ensure_packages debootstrap
    trap 'release_overlay; hand_back' EXIT
    base=$(ensure_root "$release" amd64 "")
    overlay_root "install-$release" "$base"
    ROOT=$OVERLAY_ROOT
    mount_root "$ROOT" "$release" amd64
    install_package "$(release_package "$deb_dir" "$release" amd64)"
    run_installed "$build_dir"
    resolve_foreign "$deb_dir" "$release"
    step "Debian $(release_number "$release"): installed and ran the amd64 package, resolved $(other_architectures "$release" | paste -sd ' '), in $(elapsed "$started") s"
}

main "$@"
