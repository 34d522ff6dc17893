#!/usr/bin/env bash
# Whether one commit's source package builds into the same bytes whatever the build's
# surroundings: for each of the seven binary packages, reprotest builds it twice in the sbuild
# chroot of its release (the release suite's tarball, sbuild in unshare mode, the release's own
# reprotest and diffoscope installed beside the build dependencies), once with everything fixed
# and once with what it varies here: build path, time (faketime), time zone, locale, umask,
# HOME, PATH, environment, the kernel's reported version, address-space randomisation and the
# processors used. It leaves out the user and group (the build runs as the chroot's root), the
# order of directory entries (disorderfs needs /dev/fuse) and the host and domain names (a
# nested user namespace is refused inside sbuild's). The cross builds (arm64, armhf, riscv64)
# are reprotest's too: its build command is dpkg-buildpackage with the host architecture and
# the cross and nocheck profiles, as sbuild would run it. The native builds skip the unit
# tests, which do not go into the packages.
#   tests/reproducible/run.sh DEB_DIR [RELEASE...]
# DEB_DIR holds the release suite's source package (camsnap_VERSION.dsc and its tarball);
# RELEASE is 12, 13 (the default: both) or their names. Each build's log goes to
# DEB_DIR/reproducible/. On a difference, diffoscope's report of the two builds is shown and
# the run fails.
# Needs root (the subordinate ids sbuild's unshare mode maps, the cache): it runs itself
# through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=reproducible
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"

CACHE=$TEST_CACHE/sbuild
TOOLS=(sbuild uidmap zstd dpkg-dev)
# Of the build architecture: reprotest runs the builds, faketime and locales-all give them
# another time and locale, diffoscope tells what differs.
REPROTEST_PACKAGES="reprotest:native, faketime:native, locales-all:native, diffoscope-minimal:native"
VARIATIONS=+all,-user_group,-fileordering,-domain_host
# A bound that only stops a broken run.
BUILD_TIMEOUT=${CAMSNAP_REPRODUCIBLE_TIMEOUT:-3600}

TARBALL_LOCK=
FAILED=()

usage() {
    cat >&2 <<'EOF'
Usage: tests/reproducible/run.sh DEB_DIR [RELEASE...]
Builds each binary package of the source package in DEB_DIR twice with reprotest, in the sbuild
chroot of its release, and fails on any difference, with diffoscope's report.
  RELEASE  12, 13 (the default: both) or their names
EOF
    exit 2
}

dsc_field() {
    sed -n "s/^$2: *//p" "$1" | head -n 1
}

# The release suite's tarball, held with a shared lock so that no run makes it again meanwhile.
hold_tarball() {
    local tarball=$1
    [ -f "$tarball" ] || die "no $tarball: run scripts/release.sh (the release suite) first"
    [ -z "$TARBALL_LOCK" ] || exec {TARBALL_LOCK}>&-
    exec {TARBALL_LOCK}>"$tarball.lock"
    flock -s -w 3600 "$TARBALL_LOCK" || die "another run holds $tarball.lock"
}

# What reprotest runs in the unpacked source, as root in sbuild's chroot.
reprotest_command() {
    local arch=$1 build="dpkg-buildpackage --no-sign -b -Pnocheck"
    [ "$arch" = amd64 ] || build="dpkg-buildpackage --no-sign -b -a$arch -Pcross,nocheck"
    printf '%s' "cd %SBUILD_PKGBUILD_DIR && DEB_BUILD_OPTIONS=nocheck reprotest --verbosity=1" \
        " --variations=$VARIATIONS -c '$build' . '../*.*deb' -- null"
}

# What reprotest said, from a build's log: the variations of the second build, the hashes of
# identical packages, or diffoscope's report of the differences.
reprotest_verdict() {
    local log=$1
    sed -n 's/^INFO:reprotest:build "experiment-1": /    varied: /p' "$log"
    if grep -qx 'Reproduction successful' "$log"; then
        sed -n '/^No differences in /,/^However,/p' "$log" | grep -E '^[0-9a-f]{64} ' |
            sed 's/^/    identical: /'
        return 0
    fi
    sed -n '/^INFO:reprotest:Running diffoscope/,/^Finished processing commands/p' "$log"
    return 1
}

# One package built twice by reprotest, for ARCH against RELEASE, with the release's version
# suffix (as the release suite builds it).
check_package() {
    local dsc=$1 release=$2 arch=$3 logs=$4 number log dir started host=(--arch=amd64)
    number=$(release_number "$release")
    log=$logs/$release-$arch.build
    dir=$(mktemp -d "$logs/.$release-$arch.XXXXXX")
    [ "$arch" = amd64 ] || host=(--build=amd64 --host="$arch")
    started=$(now)
    step "Debian $number ($release), $arch: reprotest in sbuild's chroot (log: $log)"
    if ! (cd "$dir" && timeout "$BUILD_TIMEOUT" \
        sbuild --nolog --chroot-mode=unshare --chroot="$CACHE/$release-amd64.tar.zst" \
        --dist="$release" "${host[@]}" --no-arch-all --no-source \
        --append-to-version="~deb${number}u1" --binNMU-timestamp="$SOURCE_DATE_EPOCH" \
        --maintainer="$(dsc_field "$dsc" Maintainer)" --jobs="$(nproc)" \
        --add-depends="$REPROTEST_PACKAGES" --starting-build-commands="$(reprotest_command "$arch")" \
        --no-run-lintian --no-run-piuparts --no-run-autopkgtest "$dsc") >"$log" 2>&1; then
        reprotest_verdict "$log" | grep -v -e "^E: Command" -e "^Finished processing" || true
        grep -q '^INFO:reprotest:Running diffoscope' "$log" || tail -n 40 "$log"
        step "FAIL $release $arch: see $log"
        FAILED+=("$release-$arch")
    elif reprotest_verdict "$log"; then
        step "PASS $release $arch: the same bytes twice, in $(elapsed "$started") s"
    else
        step "FAIL $release $arch: the two builds differ"
        FAILED+=("$release-$arch")
    fi
    rm -rf "$dir"
}

check_release() {
    local dsc=$1 release=$2 logs=$3 arch architectures
    read -r -a architectures <<<"$(release_architectures "$release")"
    hold_tarball "$CACHE/$release-amd64.tar.zst"
    for arch in "${architectures[@]}"; do
        check_package "$dsc" "$release" "$arch" "$logs"
    done
}

main() {
    local arguments=("$@") dir dsc releases=() release started logs
    [ $# -ge 1 ] || usage
    case "$1" in -*) usage ;; esac
    for release in "${@:2}"; do
        case "$release" in 12 | 13 | bookworm | trixie) releases+=("$(release_name "$release")") ;;
        *) usage ;;
        esac
    done
    [ "${#releases[@]}" -gt 0 ] || releases=(bookworm trixie)
    run_as_root "${arguments[@]}"
    started=$(now)
    dir=$(cd "$1" && pwd)
    dsc=$(compgen -G "$dir/camsnap_*.dsc" | head -n 1) || die "no camsnap_*.dsc in $dir"
    ensure_packages "${TOOLS[@]}"
    logs=$dir/reproducible
    mkdir -p "$logs"
    HAND_BACK+=("$logs")
    trap hand_back EXIT
    # The release's binNMU entry is dated by the commit, as the release suite dates it.
    SOURCE_DATE_EPOCH=$(git -c safe.directory="$SOURCE_DIR" -C "$SOURCE_DIR" log -1 --format=%ct HEAD)
    export SOURCE_DATE_EPOCH
    for release in "${releases[@]}"; do
        check_release "$dsc" "$release" "$logs"
    done
    step "reproducible in $(elapsed "$started") s"
    [ "${#FAILED[@]}" -eq 0 ] || die "not reproducible: ${FAILED[*]}"
}

main "$@"
