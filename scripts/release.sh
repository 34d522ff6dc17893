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
# The amd64 builds run the unit tests; the others are cross builds, without tests.
# Everything is built in a directory beside OUT_DIR and moved into it once every build passed.
# Usage: scripts/release.sh [--tree] OUT_DIR [RELEASE...]   (releases: 12 13, the default, or names)
#   --tree  builds the work tree as it is, uncommitted changes included (the test suite's
#           packages); without it the tree must be clean and HEAD is built.
# Kept under CAMSNAP_TEST_CACHE/sbuild/: RELEASE-amd64.tar.zst (+ .stamp), made again when its
# release, its packages or the mirror change.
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

CACHE=$TEST_CACHE/sbuild
TOOLS=(sbuild mmdebstrap uidmap zstd dpkg-dev)
# Besides the build dependencies: what sbuild runs in the chroot (lintian; apt-utils, since
# sbuild's own apt helpers there must match the chroot's apt).
BASE_PACKAGES=(ca-certificates apt-utils lintian)
# The range autopkgtest's unshare mode is given too, so that both can share root's one line.
SUBID_RANGE=200000-265535
LINTIAN_OPTIONS="--pedantic --display-info --fail-on error,warning"
# The package follows Debian 13's policy (4.7.2); Debian 12's lintian knows it only up to 4.6.2.
# An override in the source would be an unused one to Debian 13's lintian.
BOOKWORM_LINTIAN_OPTIONS="--suppress-tags newer-standards-version"
# Bounds that only stop a broken run.
MMDEBSTRAP_TIMEOUT=${RELEASE_MMDEBSTRAP_TIMEOUT:-1800}
BUILD_TIMEOUT=${RELEASE_BUILD_TIMEOUT:-3600}

WORK=
DSC=
TARBALL_LOCK=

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

# unshare --map-auto maps the first line of /etc/subuid and /etc/subgid, whoever it is for: it
# must be root's. A line is added where there is none; another's first line is not ours to move.
ensure_subids() {
    local file first
    for file in /etc/subuid /etc/subgid; do
        first=$(grep -m 1 -v '^[[:space:]]*\(#\|$\)' "$file" 2>/dev/null || true)
        case "$first" in
        root:*) continue ;;
        "")
            step "adding root's subordinate ids ($SUBID_RANGE) to /etc/subuid and /etc/subgid"
            usermod --add-subuids "$SUBID_RANGE" --add-subgids "$SUBID_RANGE" root
            return 0
            ;;
        *) die "$file starts with '$first': unshare --map-auto takes the first line, which must be root's" ;;
        esac
    done
}

# The tree to package, as DIR: the last commit, or with --tree the files git knows (and new
# ones it does not ignore) as they are now.
export_tree() {
    local tree=$1 dir=$2
    mkdir -p "$dir"
    if [ -n "$tree" ]; then
        step "exporting the work tree as it is, uncommitted changes included"
        (cd "$SOURCE_DIR" && repo_git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do
                [ -e "$file" ] && printf '%s\0' "$file"
            done | tar --null -T - -cf -) | tar -xf - -C "$dir"
    else
        step "exporting commit $(repo_git rev-parse --short HEAD)"
        repo_git archive --format=tar HEAD | tar -xf - -C "$dir"
    fi
}

# The source package (DSC): dpkg-source in the exported tree, which is then of no more use.
build_source() {
    local tree=$1 version dir log=$WORK/source.log
    version=$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Version)
    dir=$WORK/source/camsnap-$version
    export_tree "$tree" "$dir"
    step "dpkg-source -b camsnap-$version (log: $log)"
    (cd "$WORK/source" && dpkg-source -b "camsnap-$version") >"$log" 2>&1 ||
        { cat "$log"; die "dpkg-source failed"; }
    mv "$WORK/source/camsnap_$version.dsc" "$WORK/source/camsnap_$version.tar.xz" "$WORK/"
    rm -rf "$WORK/source"
    DSC=$WORK/camsnap_$version.dsc
}

# A field of a .dsc, continuation lines joined.
dsc_field() {
    awk -v field="$2" '
        $0 ~ "^" field ":" { sub("^" field ":[[:space:]]*", ""); value = $0; going = 1; next }
        going && /^[[:space:]]/ { value = value " " $0; next }
        { going = 0 }
        END { print value }' "$1"
}

# The build dependencies by package name (the first of alternatives, without versions or
# profiles; debhelper-compat is debhelper's), and what sbuild needs in the chroot.
tarball_packages() {
    local dsc=$1
    {
        printf '%s\n' "${BASE_PACKAGES[@]}"
        dsc_field "$dsc" Build-Depends | tr ',' '\n' |
            sed -e 's/|.*//' -e 's/[[(<].*//' -e 's/:.*//' -e 's/[[:space:]]//g' \
                -e 's/^debhelper-compat$/debhelper/' | grep -v '^$'
    } | sort -u
}

# The release, its updates and its security archive, from this machine's own archive.
mirror_lines() {
    local release=$1 mirror security
    mirror=$(debian_mirror)
    security=$(security_mirror)
    printf 'deb %s %s main\n' "$mirror" "$release" "$mirror" "$release-updates"
    [ -z "$security" ] || printf 'deb %s %s-security main\n' "$security" "$release"
}

tarball_stamp() {
    local release=$1
    shift
    printf '%s\n' "$release amd64 buildd $(mmdebstrap --version)" "$(mirror_lines "$release")" \
        "include $*"
}

# A whole tarball of the release, made with what the stamp says.
tarball_is_usable() {
    local tarball=$1 release=$2 stamp=$3 codename
    [ -f "$tarball" ] && [ -f "$tarball.stamp" ] && [ "$(cat "$tarball.stamp")" = "$stamp" ] ||
        return 1
    zstd -q -t "$tarball" || return 1
    # /etc/os-release is a link to this file.
    codename=$(tar --occurrence=1 -xOf "$tarball" ./usr/lib/os-release 2>/dev/null |
        sed -n 's/^VERSION_CODENAME=//p')
    [ "$codename" = "$release" ]
}

make_tarball() {
    local tarball=$1 release=$2 stamp=$3 partial mirrors packages log started
    shift 3
    packages=$(IFS=,; printf '%s' "$*")
    mapfile -t mirrors < <(mirror_lines "$release")
    partial=$CACHE/.partial-$release-amd64.tar.zst
    log=$CACHE/$release-amd64.mmdebstrap.log
    started=$(now)
    step "mmdebstrap --variant=buildd $release into $tarball, with $packages"
    rm -f "$partial" "$tarball.stamp"
    timeout "$MMDEBSTRAP_TIMEOUT" env -u XDG_CACHE_HOME mmdebstrap --variant=buildd \
        --mode=unshare --architectures=amd64 --skip=output/dev --include="$packages" \
        "$release" "$partial" "${mirrors[@]}" >"$log" 2>&1 ||
        { tail -n 30 "$log"; rm -f "$partial"; die "mmdebstrap of $release failed"; }
    mv "$partial" "$tarball"
    printf '%s\n' "$stamp" >"$tarball.stamp"
    step "chroot tarball made in $(elapsed "$started") s, $(du -h "$tarball" | cut -f1)"
}

# The release's tarball, made or made again unless it is whole and of the same packages and
# mirror; then held (a shared lock) so that no other run makes it again while sbuild reads it.
# Not to be called in a subshell, which would drop the lock.
ensure_tarball() {
    local release=$1 tarball stamp
    shift
    tarball=$CACHE/$release-amd64.tar.zst
    stamp=$(tarball_stamp "$release" "$@")
    [ -z "$TARBALL_LOCK" ] || exec {TARBALL_LOCK}>&-
    exec {TARBALL_LOCK}>"$tarball.lock"
    flock -w 3600 "$TARBALL_LOCK" || die "another run holds $tarball.lock"
    if tarball_is_usable "$tarball" "$release" "$stamp"; then
        step "chroot tarball $tarball (made $(date -r "$tarball" '+%F %T'))"
    else
        make_tarball "$tarball" "$release" "$stamp" "$@"
    fi
    flock -s "$TARBALL_LOCK"
}

# What lintian said in a build's log, and whether it passed: no error, no warning.
lintian_verdict() {
    local log=$1 tags
    tags=$(sed -n '/^Running lintian\.\.\./,/Lintian run /p' "$log" | grep -v 'Lintian run ' |
        grep -E '^[EWIPXO]: ' || true)
    if [ -n "$tags" ]; then
        printf '%s\n' "$tags" | sed 's/^/    /'
    else
        step "lintian: no tags"
    fi
    grep -qE '^Lintian: (pass|info)$' "$log" && ! grep -qE '^[EW]: ' <<<"$tags"
}

# One binary build of the source package for ARCH (amd64 natively, the others cross) against
# RELEASE, into the work directory. Its packages are named to lintian besides the .changes:
# Debian 12's lintian skips the packages of a .changes whose Source names another version (the
# binary-only entry's).
build_binary() {
    local dsc=$1 release=$2 arch=$3 number version log dir started host=() lintian
    number=$(release_number "$release")
    version=$(dsc_field "$dsc" Version)~deb${number}u1
    dir=$WORK/$release-$arch
    log=$WORK/camsnap_${version}_$arch.build
    lintian=$LINTIAN_OPTIONS
    [ "$release" != bookworm ] || lintian+=" $BOOKWORM_LINTIAN_OPTIONS"
    host=(--arch=amd64)
    [ "$arch" = amd64 ] || host=(--build=amd64 --host="$arch")
    mkdir -p "$dir"
    started=$(now)
    step "Debian $number ($release), $arch: sbuild (log: $log)"
    if ! (cd "$dir" && timeout "$BUILD_TIMEOUT" \
        sbuild --nolog --chroot-mode=unshare --chroot="$CACHE/$release-amd64.tar.zst" \
        --dist="$release" "${host[@]}" --no-arch-all --no-source \
        --append-to-version="~deb${number}u1" --binNMU-timestamp="$SOURCE_DATE_EPOCH" \
        --maintainer="$(dsc_field "$dsc" Maintainer)" --jobs="$(nproc)" \
        --run-lintian --lintian-opts="$lintian" \
        --lintian-opt="camsnap_${version}_$arch.deb" --lintian-opt="camsnap-dbgsym_${version}_$arch.deb" \
        --no-run-piuparts --no-run-autopkgtest "$dsc") >"$log" 2>&1; then
        tail -n 40 "$log"
        die "the $arch build of $release failed"
    fi
    lintian_verdict "$log" || die "lintian of $release reports errors or warnings on the $arch build"
    mv "$dir"/* "$WORK/"
    rmdir "$dir"
    step "camsnap_${version}_$arch.deb, $(stat -c %s "$WORK/camsnap_${version}_$arch.deb") bytes, in $(elapsed "$started") s"
}

build_release() {
    local dsc=$1 release=$2 arch started architectures packages
    started=$(now)
    read -r -a architectures <<<"$(release_architectures "$release")"
    mapfile -t packages < <(tarball_packages "$dsc")
    ensure_tarball "$release" "${packages[@]}"
    for arch in "${architectures[@]}"; do
        build_binary "$dsc" "$release" "$arch"
    done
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
    if [ -n "$WORK" ] && [ "$status" -ne 0 ]; then
        printf '%s: the failed run'"'"'s files and logs are in %s\n' "$SCRIPT_NAME" "$WORK" >&2
        HAND_BACK+=("$WORK")
    elif [ -n "$WORK" ]; then
        rm -rf "$WORK"
    fi
    hand_back
}

main() {
    local arguments=("$@") tree="" out releases=() release started
    [ "${1:-}" = --tree ] && { tree=1; shift; }
    [ $# -ge 1 ] || usage
    case "$1" in -*) usage ;; esac
    for release in "${@:2}"; do
        case "$release" in 12 | 13 | bookworm | trixie) releases+=("$(release_name "$release")") ;;
        *) usage ;;
        esac
    done
    [ "${#releases[@]}" -gt 0 ] || releases=(bookworm trixie)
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
    for release in "${releases[@]}"; do
        build_release "$DSC" "$release"
    done
    check_upgrade_order "$WORK"
    publish "$out" "${releases[@]}"
    step "release in $out, in $(elapsed "$started") s:"
    ls -l "$out"
}

main "$@"
