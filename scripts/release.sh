#!/usr/bin/env bash
# Builds the seven packages of a release, as a release is built: for Debian 12 and Debian 13,
# each in a clean root of that release (its compilers, its Qt for each architecture it has:
# amd64, arm64 and armhf, and from Debian 13 on riscv64), with tests/arm/package.sh --release
# run there for each architecture (the README's build, no tests), lintian of that release
# included.
#   OUT_DIR/camsnap_VERSION~deb12u1_{amd64,arm64,armhf}.deb
#   OUT_DIR/camsnap_VERSION~deb13u1_{amd64,arm64,armhf,riscv64}.deb
# The roots and their package downloads are kept under CAMSNAP_TEST_CACHE (tests/vm/roots.sh);
# every build runs in a throwaway overlay of its release's root, so no build sees another's.
# Usage: scripts/release.sh OUT_DIR [RELEASE...]   (releases: 12 13, the default, or names)
# Needs root (debootstrap, chroot, mounts): it runs itself through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=release
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$HERE/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../tests/vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"

BUILD_TIMEOUT=${RELEASE_BUILD_TIMEOUT:-3600}

# The build entry of the package's changelog is dated at the last commit, so that building
# the same commit again gives the same packages.
source_date() {
    git -C "$SOURCE_DIR" log -1 --format=%ct 2>/dev/null || date +%s
}

build_release() {
    local release=$1 out=$2 builder root arch log started architectures
    started=$(now)
    read -r -a architectures <<<"$(release_architectures "$release")"
    builder=$(ensure_root "$release" amd64 builder "${BUILDER_PACKAGES[@]}")
    overlay_root "release-$release" "$builder"
    root=$OVERLAY_ROOT
    mount_root "$root" "$release" amd64
    copy_checkout "$SOURCE_DIR" "$root/src/camsnap"
    for arch in "${architectures[@]}"; do
        log=$out/$release-$arch.log
        step "Debian $(release_number "$release") ($release), $arch: tests/arm/package.sh (log: $log)"
        if ! in_root "$root" SOURCE_DATE_EPOCH="$(source_date)" timeout "$BUILD_TIMEOUT" \
            bash /src/camsnap/tests/arm/package.sh --release "$arch" "/src/build-$arch" >"$log" 2>&1; then
            tail -n 40 "$log"
            die "the $arch package of $release failed"
        fi
        grep -E '^==> (package|lintian)' "$log" | sed 's/^==> /    /'
        cp "$root/src/build-$arch"/camsnap_*_"$arch".deb "$out/"
    done
    release_overlay
    step "Debian $(release_number "$release"): ${#architectures[@]} packages in $(elapsed "$started") s"
}

# A system upgraded from Debian 12 to 13 must upgrade camsnap too: each 13 package's version
# sorts above the 12 one's (of the architectures both releases have).
check_upgrade_order() {
    local out=$1 arch old new
    for arch in $(release_architectures 12); do
        old=$(compgen -G "$out/camsnap_*~deb12u*_$arch.deb") || continue
        new=$(compgen -G "$out/camsnap_*~deb13u*_$arch.deb") || continue
        old=$(dpkg-deb -f "$old" Version)
        new=$(dpkg-deb -f "$new" Version)
        dpkg --compare-versions "$old" lt "$new" || die "$arch: $old does not sort below $new"
        step "$arch: dpkg --compare-versions $old lt $new"
    done
}

main() {
    [ $# -ge 1 ] || die "usage: $0 OUT_DIR [RELEASE...]"
    run_as_root "$@"
    local out releases release
    mkdir -p "$1"
    out=$(cd "$1" && pwd)
    HAND_BACK+=("$out")
    shift
    releases=(12 13)
    [ $# -gt 0 ] && releases=("$@")
    ensure_packages debootstrap
    trap 'release_overlay; hand_back' EXIT
    for release in "${releases[@]}"; do
        release=$(release_name "$release")
        rm -f "$out"/camsnap_*~deb"$(release_number "$release")"u*_*.deb
        build_release "$release" "$out"
    done
    check_upgrade_order "$out"
    step "packages in $out:"
    ls -l "$out"/*.deb
}

main "$@"
