#!/usr/bin/env bash
# Whether one commit's source package builds into the same bytes whatever the build's
# surroundings: each of the seven binary packages that the release suite built is held against a
# build of reprotest's in the sbuild chroot of its release (the release suite's tarball, sbuild
# in unshare mode, the release's own reprotest and diffoscope installed beside the build
# dependencies), which varies build path, time (faketime), time zone, locale, umask, HOME,
# PATH, environment, the kernel's reported version, address-space randomisation and the
# processors used. It leaves out the user and group (the build runs as the chroot's root), the
# order of directory entries (disorderfs needs /dev/fuse) and the host and domain names (a
# nested user namespace is refused inside sbuild's). The cross builds (arm64, armhf, riscv64)
# are reprotest's too: its build command is dpkg-buildpackage with the host architecture and
# the cross and nocheck profiles, as sbuild would run it. Its native builds skip the unit tests,
# which the release's ran: the nocheck profile must not change what is packaged.
#   tests/reproducible/run.sh DEB_DIR [RELEASE...]
# DEB_DIR holds the release suite's source package (camsnap_VERSION.dsc and its tarball) and its
# binary packages (with their -dbgsym);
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
# shellcheck source-path=SCRIPTDIR source=../../scripts/chroots.sh
source "$SOURCE_DIR/scripts/chroots.sh"

CACHE=$TEST_CACHE/sbuild
TOOLS=(sbuild uidmap zstd dpkg-dev)
# Of the build architecture: reprotest runs the builds, faketime and locales-all give them
# another time and locale, diffoscope tells what differs.
REPROTEST_PACKAGES="reprotest:native, faketime:native, locales-all:native, diffoscope-minimal:native"
VARIATIONS=+all,-user_group,-fileordering,-domain_host

DSC=
LOGS=
RELEASE=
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

# What reprotest runs in the unpacked source, as root in sbuild's chroot: one build with what it
# varies, held against the release's own packages of VERSION for ARCH (given to sbuild as extra
# packages, and so in its chroot's apt), laid out as reprotest lays out a build of its own.
reprotest_command() {
    local arch=$1 version=$2 build="dpkg-buildpackage --no-sign -b -Pnocheck"
    [ "$arch" = amd64 ] || build="dpkg-buildpackage --no-sign -b -a$arch -Pcross,nocheck"
    # shellcheck disable=SC2016 # expanded by the shell in the chroot
    printf '%s' 'control=$(mktemp -d) && mkdir "$control/source-root" && (cd "$control" &&' \
        " apt-get download -q camsnap:$arch=$version camsnap-dbgsym:$arch=$version) &&" \
        ' touch -d @0 "$control" "$control/source-root" "$control"/*.deb &&' \
        " cd %SBUILD_PKGBUILD_DIR && DEB_BUILD_OPTIONS=nocheck reprotest --verbosity=1" \
        ' --control-build "$control"' " --variations=$VARIATIONS -c '$build' . '../*.*deb' -- null"
}

# What reprotest said, from a build's log: the variations of the second build, the hashes of
# identical packages, or diffoscope's report of the differences.
reprotest_verdict() {
    local log=$1 arch=$2
    sed -n "s/^INFO:reprotest:build \"experiment-1\": /    $arch varied: /p" "$log"
    if grep -qx 'Reproduction successful' "$log"; then
        sed -n '/^No differences in /,/^However,/p' "$log" | grep -E '^[0-9a-f]{64} ' |
            sed "s/^/    $arch identical: /"
        return 0
    fi
    sed -n '/^INFO:reprotest:Running diffoscope/,/^Finished processing commands/p' "$log" |
        grep -v -e "^E: Command" -e "^Finished processing"
    return 1
}

# One package built twice by reprotest, for ARCH against RELEASE, with the release's version
# suffix (as the release suite builds it).
check_package() {
    local arch=$1 log dir started status=0 version package packages=() profiles=()
    log=$LOGS/$RELEASE-$arch.build
    version=$(dsc_field "$DSC" Version)$(release_suffix "$RELEASE")
    for package in camsnap camsnap-dbgsym; do
        packages+=("--extra-package=$(dirname "$DSC")/${package}_${version}_$arch.deb")
        [ -f "${packages[-1]#--extra-package=}" ] ||
            die "no ${package}_${version}_$arch.deb beside $DSC: run scripts/release.sh (the release suite) first"
    done
    # The binary-only entry is dated as the release dated it.
    SOURCE_DATE_EPOCH=$(sed -n 's/^ SOURCE_DATE_EPOCH="\([0-9]*\)"$/\1/p' \
        "$(dirname "$DSC")/camsnap_${version}_$arch.buildinfo")
    [ -n "$SOURCE_DATE_EPOCH" ] || die "no SOURCE_DATE_EPOCH in camsnap_${version}_$arch.buildinfo"
    hold_tarball "$(tarball_path "$CACHE" "$RELEASE" "$(build_architectures "$arch")")"
    dir=$(mktemp -d "$LOGS/.$RELEASE-$arch.XXXXXX")
    started=$(now)
    # sbuild's own build, which follows reprotest's and whose packages are thrown away, need not
    # run the unit tests again (a cross build has the nocheck profile already).
    [ "$arch" != amd64 ] || profiles=(--profiles=nocheck)
    step "Debian $(release_number "$RELEASE") ($RELEASE), $arch: reprotest in sbuild's chroot (log: $log)"
    (cd "$dir" && sbuild_binary "$DSC" "$RELEASE" "$arch" \
        --add-depends="$REPROTEST_PACKAGES" "${packages[@]}" "${profiles[@]}" \
        --starting-build-commands="$(reprotest_command "$arch" "$version")" \
        --no-run-lintian) >"$log" 2>&1 || status=$?
    rm -rf "$dir"
    # Side by side with the other builds: a report is printed whole, once it is complete.
    if ! reprotest_verdict "$log" "$arch" >"$log.verdict" || [ "$status" -ne 0 ]; then
        grep -q '^INFO:reprotest:Running diffoscope' "$log" || tail -n 40 "$log" >>"$log.verdict"
        cat "$log.verdict"
        die "FAIL $RELEASE $arch: see $log"
    fi
    cat "$log.verdict"
    step "PASS $RELEASE $arch: the release's bytes again, in $(elapsed "$started") s"
}

check_release() {
    local architectures arch
    read -r -a architectures <<<"$(release_architectures "$RELEASE")"
    for_each_arch check_package "${architectures[@]}"
    for arch in "${FAILED_ARCHS[@]}"; do
        FAILED+=("$RELEASE-$arch")
    done
}

main() {
    local arguments=("$@") dir started
    [ $# -ge 1 ] || usage
    case "$1" in -*) usage ;; esac
    parse_releases "${@:2}"
    run_as_root "${arguments[@]}"
    started=$(now)
    dir=$(cd "$1" && pwd)
    DSC=$(compgen -G "$dir/camsnap_*.dsc" | head -n 1) || die "no camsnap_*.dsc in $dir"
    ensure_packages "${TOOLS[@]}"
    LOGS=$dir/reproducible
    mkdir -p "$LOGS"
    HAND_BACK+=("$LOGS")
    trap 'stop_builds; hand_back' EXIT
    for RELEASE in "${RELEASES[@]}"; do
        check_release
    done
    step "reproducible in $(elapsed "$started") s"
    [ "${#FAILED[@]}" -eq 0 ] || die "not reproducible: ${FAILED[*]}"
}

main "$@"
