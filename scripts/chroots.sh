# Chroot tarballs made by mmdebstrap in unshare mode and kept in a cache, and the sbuild build
# of the source package on them: shared by the release, its reproducibility check and the
# package's autopkgtest. Sourced after scripts/lib.sh and tests/vm/roots.sh.
# shellcheck shell=bash

# The range sbuild's and autopkgtest's unshare modes share: root's one line.
SUBID_RANGE=200000-265535
# Bounds that only stop a broken run.
MMDEBSTRAP_TIMEOUT=${CAMSNAP_MMDEBSTRAP_TIMEOUT:-1800}
SBUILD_TIMEOUT=${CAMSNAP_SBUILD_TIMEOUT:-3600}

TARBALL=
TARBALL_LOCK=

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

# A field of a .dsc, continuation lines joined.
dsc_field() {
    awk -v field="$2" '
        $0 ~ "^" field ":" { sub("^" field ":[[:space:]]*", ""); value = $0; going = 1; next }
        going && /^[[:space:]]/ { value = value " " $0; next }
        { going = 0 }
        END { print value }' "$1"
}

# Package names of a dependency field: the first of each set of alternatives, without versions,
# architectures or profiles; debhelper-compat is debhelper's, camsnap itself is left out.
package_names() {
    tr ',' '\n' <<<"$1" | sed -e 's/|.*//' -e 's/[[(<].*//' -e 's/:.*//' -e 's/[[:space:]]//g' \
        -e 's/^debhelper-compat$/debhelper/' | grep -v -e '^$' -e '^camsnap$' | sort -u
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
    local tarball=$1 release=$2 archs=$3 variant=$4 stamp=$5 partial mirrors packages=() log started
    shift 5
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        packages+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    mapfile -t mirrors < <(mirror_lines "$release")
    partial=$(dirname "$tarball")/.partial-$(basename "$tarball")
    log=${tarball%.tar.zst}.mmdebstrap.log
    started=$(now)
    step "mmdebstrap --variant=$variant $release for $archs into $tarball, with $(IFS=,; printf '%s' "${packages[*]}")"
    rm -f "$partial" "$tarball.stamp"
    timeout "$MMDEBSTRAP_TIMEOUT" env -u XDG_CACHE_HOME mmdebstrap --variant="$variant" \
        --mode=unshare --architectures="$archs" --skip=output/dev \
        --include="$(IFS=,; printf '%s' "${packages[*]}")" "$@" \
        "$release" "$partial" "${mirrors[@]}" >"$log" 2>&1 ||
        { tail -n 30 "$log"; rm -f "$partial"; die "mmdebstrap of $release failed"; }
    mv "$partial" "$tarball"
    printf '%s\n' "$stamp" >"$tarball.stamp"
    step "chroot tarball made in $(elapsed "$started") s, $(du -h "$tarball" | cut -f1)"
}

# The tarball of RELEASE for ARCHS (the native architecture first, then any foreign one, comma
# separated) in CACHE.
tarball_path() {
    printf '%s/%s-%s.tar.zst\n' "$1" "$2" "${3//,/-}"
}

# CACHE/RELEASE-ARCHS.tar.zst of mmdebstrap's VARIANT with PACKAGES, and after a "--" more of
# mmdebstrap's options; made or made again unless it is whole and of the same packages, options
# and mirror; then held (a shared lock) so that no other run makes it again while it is read.
# Sets TARBALL; not to be called in a subshell, which would drop the lock.
ensure_tarball() {
    local cache=$1 release=$2 archs=$3 variant=$4 tarball stamp
    shift 4
    tarball=$(tarball_path "$cache" "$release" "$archs")
    stamp=$(mmdebstrap_stamp "$release" "$archs" "$variant" "$@")
    [ -z "$TARBALL_LOCK" ] || exec {TARBALL_LOCK}>&-
    exec {TARBALL_LOCK}>"$tarball.lock"
    flock -w 3600 "$TARBALL_LOCK" || die "another run holds $tarball.lock"
    if tarball_is_usable "$tarball" "$release" "$stamp"; then
        step "chroot tarball $tarball (made $(date -r "$tarball" '+%F %T'))"
    else
        make_tarball "$tarball" "$release" "$archs" "$variant" "$stamp" "$@"
    fi
    flock -s "$TARBALL_LOCK"
    TARBALL=$tarball
}

# What sbuild's chroot for a build of ARCH holds: amd64 for a native build, and ARCH beside it for
# a cross build.
build_architectures() {
    if [ "$1" = amd64 ]; then echo amd64; else echo "amd64,$1"; fi
}

# The release's sbuild tarball as the release suite made it, held with a shared lock.
hold_tarball() {
    local tarball=$1
    [ -f "$tarball" ] || die "no $tarball: run scripts/release.sh (the release suite) first"
    [ -z "$TARBALL_LOCK" ] || exec {TARBALL_LOCK}>&-
    exec {TARBALL_LOCK}>"$tarball.lock"
    flock -s -w 3600 "$TARBALL_LOCK" || die "another run holds $tarball.lock"
    TARBALL=$tarball
}

# sbuild runs side by side, each on its share of the processors and on two at least: most of a
# build is apt, dpkg and lintian in its chroot, one processor at a time, so that even a machine
# of two processors builds two at once (Debian 13's four packages there: 262 s one by one, 183 s
# two at once).
BUILDS_AT_ONCE=$(($(nproc) / 2))
[ "$BUILDS_AT_ONCE" -ge 2 ] || BUILDS_AT_ONCE=2
JOBS_PER_BUILD=$(($(nproc) / BUILDS_AT_ONCE))
[ "$JOBS_PER_BUILD" -ge 2 ] || JOBS_PER_BUILD=2
FAILED_ARCHS=()

# The release suite's package of RELEASE for ARCH in DIR.
release_deb() {
    local dir=$1 release=$2 arch=$3
    compgen -G "$dir/camsnap_*~deb$(release_number "$release")u*_$arch.deb" ||
        die "no Debian $(release_number "$release") $arch package in $dir: run scripts/release.sh $dir first"
}

# The release's version suffix, as a binary-only changelog entry: Debian 13's sorts above 12's.
release_suffix() {
    printf '~deb%su1\n' "$(release_number "$1")"
}

# sbuild in unshare mode on TARBALL: the binary packages of DSC for ARCH (amd64 natively, the
# others cross-built), with RELEASE's suffix and the entry dated SOURCE_DATE_EPOCH, into the
# current directory, on JOBS_PER_BUILD processors; OPTIONS follow sbuild's own.
sbuild_binary() {
    local dsc=$1 release=$2 arch=$3 host=(--arch=amd64)
    shift 3
    [ "$arch" = amd64 ] || host=(--build=amd64 --host="$arch")
    timeout "$SBUILD_TIMEOUT" sbuild --nolog --chroot-mode=unshare --chroot="$TARBALL" --dist="$release" "${host[@]}" \
        --no-arch-all --no-source --append-to-version="$(release_suffix "$release")" \
        --binNMU-timestamp="$SOURCE_DATE_EPOCH" --maintainer="$(dsc_field "$dsc" Maintainer)" \
        --jobs="$JOBS_PER_BUILD" --no-run-piuparts --no-run-autopkgtest "$@" "$dsc"
}


# COMMAND ARCH for each ARCH, in the background, BUILDS_AT_ONCE at a time; the architectures
# whose command failed are left in FAILED_ARCHS.
for_each_arch() {
    local command=$1 arch pids=() archs=() i
    shift
    FAILED_ARCHS=()
    for arch in "$@"; do
        while [ "$(jobs -pr | wc -l)" -ge "$BUILDS_AT_ONCE" ]; do
            wait -n || true
        done
        "$command" "$arch" &
        pids+=("$!")
        archs+=("$arch")
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || FAILED_ARCHS+=("${archs[$i]}")
    done
}

# Builds still running when the run is stopped are stopped with it; sbuild takes its unpacked
# chroot down.
stop_builds() {
    local pids
    mapfile -t pids < <(jobs -pr)
    [ "${#pids[@]}" -eq 0 ] || { kill -TERM "${pids[@]}" 2>/dev/null || true; wait || true; }
}

# RELEASES from the arguments (12, 13 or their names), both when none is given; any other is
# refused with the script's usage.
parse_releases() {
    local release
    RELEASES=()
    for release in "$@"; do
        case "$release" in 12 | 13 | bookworm | trixie) RELEASES+=("$(release_name "$release")") ;;
        *) usage ;;
        esac
    done
    [ "${#RELEASES[@]}" -gt 0 ] || RELEASES=(bookworm trixie)
}
