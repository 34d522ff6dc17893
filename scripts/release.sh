#!/usr/bin/env bash
# Builds a release as Debian builds its packages: the source package of the last commit once
# (dpkg-source), then from it, with sbuild in unshare mode on a chroot tarball of each release
# (mmdebstrap), the seven binary packages, each with its .buildinfo, .changes and build log, and
# lintian of that release on the packages and the source:
#   OUT_DIR/camsnap_VERSION.dsc, camsnap_VERSION.tar.xz
#   OUT_DIR/camsnap_VERSION~deb12u1_{amd64,arm64,armhf}.deb (and .buildinfo, .changes, .build)
#   OUT_DIR/camsnap_VERSION~deb13u1_{amd64,arm64,armhf,riscv64}.deb (and the same)
# The release's suffix (~deb12u1, ~deb13u1) is a binary-only changelog entry of sbuild's
# (--append-to-version), never an edit of the tree, so that Debian 13's versions sort above 12's.
# The amd64 builds run the unit tests; the others are cross builds, without tests. Once a package
# is built, apt of its release resolves what it depends on for its architecture, in the chroot.
# Everything is built in a directory beside OUT_DIR and moved into it once every build passed.
# Usage: scripts/release.sh [--tree] OUT_DIR [RELEASE...]   (releases: 12 13, the default, or names)
#   --tree  builds the work tree as it is, uncommitted changes included (the test suite's
#           packages); without it the tree must be clean and HEAD is built.
# Kept under CAMSNAP_TEST_CACHE/sbuild/: RELEASE-amd64.tar.zst for the native builds and
# RELEASE-amd64-ARCH.tar.zst for the cross builds (+ .stamp), each with what its builds install
# already there, made again when its release, its packages or the mirror change.
# Needs root (the subordinate ids sbuild's unshare mode maps, the cache): it runs itself
# through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=release
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$HERE/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../tests/vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"
# shellcheck source-path=SCRIPTDIR source=chroots.sh
source "$HERE/chroots.sh"

CACHE=$TEST_CACHE/sbuild
TOOLS=(sbuild mmdebstrap uidmap zstd dpkg-dev)
# Besides the build dependencies: what sbuild runs in the chroot (lintian; apt-utils, since
# sbuild's own apt helpers there must match the chroot's apt; fakeroot, which its resolver adds to
# every build).
BASE_PACKAGES=(ca-certificates apt-utils fakeroot lintian)
LINTIAN_OPTIONS="--pedantic --display-info --fail-on error,warning"
# The package follows Debian 13's policy (4.7.2); Debian 12's lintian knows it only up to 4.6.2.
# An override in the source would be an unused one to Debian 13's lintian.
BOOKWORM_LINTIAN_OPTIONS="--suppress-tags newer-standards-version"

WORK=
DSC=
RELEASE=

usage() {
    cat >&2 <<'EOF'
Usage: scripts/release.sh [--tree] OUT_DIR [RELEASE...]
Builds the source package and, with sbuild on each release's chroot tarball, the binary
packages of Debian 12 (amd64 arm64 armhf) and 13 (amd64 arm64 armhf riscv64), into OUT_DIR.
  --tree   build the work tree as it is, uncommitted changes included; without it the tree
           must be clean and its last commit is built
  RELEASE  12, 13 (the default: both) or their names
EOF
    exit 2
}

repo_git() {
    # As root through sudo the checkout is another user's: git would refuse to read it.
    git -c safe.directory="$SOURCE_DIR" -C "$SOURCE_DIR" "$@"
}

check_committed() {
    [ -z "$(repo_git status --porcelain)" ] ||
        die "the tree has uncommitted changes; a release is built from a commit"
}

# The tree to package, as DIR: the last commit, or with --tree the files git knows (and new
# ones it does not ignore) as they are now.
export_tree() {
    local tree=$1 dir=$2
    if [ -n "$tree" ]; then
        step "exporting the work tree as it is, uncommitted changes included"
        copy_work_tree "$SOURCE_DIR" "$dir"
    else
        step "exporting commit $(repo_git rev-parse --short HEAD)"
        mkdir -p "$dir"
        repo_git archive --format=tar HEAD | tar -xf - -C "$dir"
    fi
}

# The version a build of HEAD gets: the changelog's newest entry on the commit that made it (a
# release), else a snapshot of that version, VERSION+gitN.HASH (N commits after the release's),
# which sorts above the release and below the next one, so that a board that took a snapshot
# still upgrades to the next release. A build of the work tree is always a snapshot.
build_version() {
    local tree=$1 version released count
    version=$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Version)
    # The newest commit that changed how often the entry's first line is there: the one that
    # made the entry as it is now.
    released=$(repo_git log --format=%H -S"camsnap ($version)" -- debian/changelog | head -n 1)
    [ -n "$released" ] || released=$(repo_git rev-list --max-parents=0 HEAD | tail -n 1)
    if [ -z "$tree" ] && [ "$released" = "$(repo_git rev-parse HEAD)" ]; then
        printf '%s\n' "$version"
        return 0
    fi
    count=$(repo_git rev-list --count "$released..HEAD")
    printf '%s+git%s.%s\n' "$version" "$count" "$(repo_git rev-parse --short=7 HEAD)"
}

# A snapshot's own changelog entry, in the exported tree only, dated by its commit.
add_snapshot_entry() {
    local dir=$1 version=$2 changelog=$1/debian/changelog released
    released=$(dpkg-parsechangelog -l "$changelog" -S Version)
    {
        printf 'camsnap (%s) %s; urgency=medium\n\n' "$version" \
            "$(dpkg-parsechangelog -l "$changelog" -S Distribution)"
        printf '  * Snapshot of commit %s, after %s.\n\n' "${version##*.}" "$released"
        printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" \
            "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
        cat "$changelog"
    } >"$changelog.new"
    mv "$changelog.new" "$changelog"
}

# The source package (DSC): dpkg-source in the exported tree, which is then of no more use.
build_source() {
    local tree=$1 version dir log=$WORK/source.log
    version=$(build_version "$tree")
    dir=$WORK/source/camsnap-$version
    export_tree "$tree" "$dir"
    [ "$version" = "$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Version)" ] ||
        add_snapshot_entry "$dir" "$version"
    step "dpkg-source -b camsnap-$version (log: $log)"
    (cd "$WORK/source" && dpkg-source -b "camsnap-$version") >"$log" 2>&1 ||
        { cat "$log"; die "dpkg-source failed"; }
    mv "$WORK/source/camsnap_$version.dsc" "$WORK/source/camsnap_$version.tar.xz" "$WORK/"
    rm -rf "$WORK/source"
    DSC=$WORK/camsnap_$version.dsc
}

# The build dependencies by package name, and what sbuild needs in the chroot.
tarball_packages() {
    {
        printf '%s\n' "${BASE_PACKAGES[@]}"
        package_names "$(dsc_field "$1" Build-Depends)"
    } | sort -u
}

# The chroot tarball that sbuild builds DSC for ARCH in, with what the build installs already
# there: the build dependencies by name and, for a cross build, what sbuild's resolver adds for
# ARCH (its cross compilers, and the build dependencies of ARCH as apt satisfies them, with the
# cross and nocheck profiles). Each build then only unpacks it. Sets TARBALL.
ensure_build_tarball() {
    local dsc=$1 release=$2 arch=$3 packages satisfy hook=()
    mapfile -t packages < <(tarball_packages "$dsc")
    if [ "$arch" != amd64 ]; then
        satisfy="apt-get satisfy --yes --quiet --no-install-recommends --host-architecture=$arch"
        satisfy+=" --build-profiles=cross,nocheck '$(dsc_field "$dsc" Build-Depends),"
        satisfy+=" crossbuild-essential-$arch:native, libc-dev, libstdc++-dev'"
        # shellcheck disable=SC2016 # $1 is the root, given to the hook by mmdebstrap
        hook=(-- --customize-hook='chroot "$1" '"$satisfy")
    fi
    ensure_tarball "$CACHE" "$release" "$(build_architectures "$arch")" buildd "${packages[@]}" "${hook[@]}"
}

# What lintian said in a build's log, and whether it passed: no error, no warning.
lintian_verdict() {
    local log=$1 arch=$2 tags
    tags=$(sed -n '/^Running lintian\.\.\./,/Lintian run /p' "$log" | grep -v 'Lintian run ' |
        grep -E '^[EWIPXO]: ' || true)
    if [ -n "$tags" ]; then
        printf '%s\n' "$tags" | sed "s/^/    $arch: /"
    else
        step "$arch: lintian: no tags"
    fi
    grep -qE '^Lintian: (pass|info)$' "$log" && ! grep -qE '^[EW]: ' <<<"$tags"
}

# What sbuild runs in the chroot once the package is built: apt of that release must find
# everything it depends on, for its own architecture (a board's, for a cross build).
resolve_command() {
    local version=$1 arch=$2
    printf '%s' "apt-get install --simulate --no-install-recommends" \
        " %SBUILD_BUILD_DIR/camsnap_${version}_$arch.deb 2>&1 |" \
        " awk '{ print } /$(installed_pattern "$arch")/ { found = 1 } END { exit !found }'"
}

# apt's line for camsnap in a simulated install: a foreign package's name carries its
# architecture.
installed_pattern() {
    printf '^Inst camsnap(:%s)? \n' "$1"
}

# One binary build of the source package for ARCH (amd64 natively, the others cross) against
# RELEASE, into the work directory. Its packages are named to lintian besides the .changes:
# Debian 12's lintian skips the packages of a .changes whose Source names another version (the
# binary-only entry's).
build_binary() {
    local dsc=$1 release=$2 arch=$3 version log dir started lintian source=()
    version=$(dsc_field "$dsc" Version)$(release_suffix "$release")
    # The release's lintian sees the source package once, beside the native build.
    [ "$arch" != amd64 ] || source=(--lintian-opt="$(basename "$dsc")")
    dir=$WORK/$release-$arch
    log=$WORK/camsnap_${version}_$arch.build
    lintian=$LINTIAN_OPTIONS
    [ "$release" != bookworm ] || lintian+=" $BOOKWORM_LINTIAN_OPTIONS"
    mkdir -p "$dir"
    started=$(now)
    step "Debian $(release_number "$release") ($release), $arch: sbuild (log: $log)"
    if ! (cd "$dir" && sbuild_binary "$dsc" "$release" "$arch" \
        --finished-build-commands="$(resolve_command "$version" "$arch")" \
        --run-lintian --lintian-opts="$lintian" \
        --lintian-opt="camsnap_${version}_$arch.deb" \
        --lintian-opt="camsnap-dbgsym_${version}_$arch.deb" "${source[@]}") >"$log" 2>&1; then
        tail -n 40 "$log" | sed "s/^/    $arch: /"
        die "the $arch build of $release failed"
    fi
    printf '    %s: resolved by apt: %s\n' "$arch" "$(grep -m 1 -E "$(installed_pattern "$arch")" "$log")"
    lintian_verdict "$log" "$arch" || die "lintian of $release reports errors or warnings on the $arch build"
    mv "$dir"/* "$WORK/"
    rmdir "$dir"
    step "camsnap_${version}_$arch.deb, $(stat -c %s "$WORK/camsnap_${version}_$arch.deb") bytes, in $(elapsed "$started") s"
}

release_binary() {
    ensure_build_tarball "$DSC" "$RELEASE" "$1"
    build_binary "$DSC" "$RELEASE" "$1"
}

build_release() {
    local release=$1 started architectures
    started=$(now)
    read -r -a architectures <<<"$(release_architectures "$release")"
    RELEASE=$release
    for_each_arch release_binary "${architectures[@]}"
    [ "${#FAILED_ARCHS[@]}" -eq 0 ] ||
        die "Debian $(release_number "$release"): the builds of ${FAILED_ARCHS[*]} failed"
    step "Debian $(release_number "$release"): ${#architectures[@]} packages in $(elapsed "$started") s, up to $BUILDS_AT_ONCE at once"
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

# The new files take the place of the same releases' old ones, all at once.
publish() {
    local out=$1 release
    shift
    mkdir -p "$out"
    rm -f "$out"/camsnap_*.dsc "$out"/camsnap_*.tar.xz
    for release in "$@"; do
        rm -f "$out"/camsnap*_*~deb"$(release_number "$release")"u*
    done
    mv "$WORK"/* "$out/"
}

# A failed run's files stay beside OUT_DIR, for its logs.
clean_up() {
    local status=$1
    trap "" INT TERM
    stop_builds
    if [ -n "$WORK" ] && [ "$status" -ne 0 ]; then
        printf '%s: the failed run'"'"'s files and logs are in %s\n' "$SCRIPT_NAME" "$WORK" >&2
        HAND_BACK+=("$WORK")
    elif [ -n "$WORK" ]; then
        rm -rf "$WORK"
    fi
    hand_back
}

main() {
    local arguments=("$@") tree="" out release started
    [ "${1:-}" = --tree ] && { tree=1; shift; }
    [ $# -ge 1 ] || usage
    case "$1" in -*) usage ;; esac
    parse_releases "${@:2}"
    [ -n "$tree" ] || check_committed
    run_as_root "${arguments[@]}"
    started=$(now)
    mkdir -p "$1"
    out=$(cd "$1" && pwd)
    HAND_BACK+=("$out")
    ensure_packages "${TOOLS[@]}"
    ensure_subids
    mkdir -p "$CACHE"
    trap 'clean_up $?' EXIT
    WORK=$(mktemp -d "$(dirname "$out")/.release.XXXXXX")
    SOURCE_DATE_EPOCH=$(repo_git log -1 --format=%ct HEAD)
    export SOURCE_DATE_EPOCH
    build_source "$tree"
    for release in "${RELEASES[@]}"; do
        build_release "$release"
    done
    check_upgrade_order "$WORK"
    publish "$out" "${RELEASES[@]}"
    step "release in $out, in $(elapsed "$started") s:"
    ls -l "$out"
}

main "$@"
