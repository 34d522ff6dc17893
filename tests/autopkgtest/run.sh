#!/usr/bin/env bash
# The package's own tests (debian/tests) as Debian runs them: autopkgtest installs a release's
# amd64 package into a fresh testbed of that release (autopkgtest-virt-unshare, an mmdebstrap
# tarball unpacked into a user namespace) and runs every test named in debian/tests/control
# from the source package.
#   tests/autopkgtest/run.sh RELEASE DEB_DIR
# RELEASE is 12, 13 or their names; DEB_DIR holds camsnap_VERSION~debNNu*_amd64.deb and the
# source package it was built from (camsnap_VERSION.dsc and its tarball).
# Kept under CAMSNAP_TEST_CACHE/autopkgtest/:
#   RELEASE-amd64.tar.zst (+ .stamp)  the testbed, made again when its release, its packages or
#                                     the mirror change
#   output-RELEASE/                   the last run's logs and artifacts (summary: summary)
# Exit status: autopkgtest's own. 0 every test passed, 2 some test was skipped, 4 some failed,
# 6 both, 8 no test ran (or only superficial ones), 12 or 14 the package could not be installed,
# 16 the testbed failed, 20 anything else; 1 when this script could not start it.
# Needs root (the subordinate ids of /etc/subuid, the cache): it runs itself through sudo
# otherwise.
set -euo pipefail

SCRIPT_NAME=autopkgtest
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"

ARCH=amd64
CACHE=$TEST_CACHE/autopkgtest
TOOLS=(autopkgtest mmdebstrap uidmap zstd)
# apt and what autopkgtest's own steps call in the testbed; the tests' dependencies come on
# top (the source package's Testsuite-Triggers), so that autopkgtest finds them installed.
VARIANT=apt
BASE_PACKAGES=(ca-certificates)
# The range sbuild's unshare mode is given too, so that both can share root's one line.
SUBID_RANGE=200000-265535
# Bounds that only stop a broken run.
MMDEBSTRAP_TIMEOUT=${CAMSNAP_AUTOPKGTEST_MMDEBSTRAP_TIMEOUT:-1800}
RUN_TIMEOUT=${CAMSNAP_AUTOPKGTEST_TIMEOUT:-3600}

RUN_LOCK=
TARBALL_LOCK=
TARBALL=
UNPACK_PREFIX=
AUTOPKGTEST_PID=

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

# The source package's version, from the binary package (a rebuild's Source field names it).
source_version() {
    local source
    source=$(dpkg-deb -f "$1" Source)
    if [[ $source =~ \(([^\)]+)\) ]]; then
        printf '%s\n' "${BASH_REMATCH[1]}"
    else
        dpkg-deb -f "$1" Version
    fi
}

release_deb() {
    local dir=$1 release=$2
    compgen -G "$dir/camsnap_*~deb$(release_number "$release")u*_$ARCH.deb" ||
        die "no Debian $(release_number "$release") $ARCH package in $dir"
}

# The .dsc of the version the package was built from (an epoch is not in file names).
release_dsc() {
    local deb=$1 version dsc
    version=$(source_version "$deb")
    dsc=$(dirname "$deb")/camsnap_${version#*:}.dsc
    [ -f "$dsc" ] || die "no source package $dsc for $(basename "$deb")"
    printf '%s\n' "$dsc"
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
# architectures or profiles.
package_names() {
    tr ',' '\n' <<<"$1" | sed -e 's/|.*//' -e 's/[[(<].*//' -e 's/:.*//' -e 's/[[:space:]]//g' |
        grep -v -e '^$' -e '^camsnap$' | sort -u
}

# What the testbed holds besides the variant: what autopkgtest would install for the tests, and
# the package's own dependencies.
testbed_packages() {
    local deb=$1 dsc=$2
    {
        printf '%s\n' "${BASE_PACKAGES[@]}"
        package_names "$(dsc_field "$dsc" Testsuite-Triggers)"
        package_names "$(dpkg-deb -f "$deb" Depends)"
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
    printf '%s\n' "$release $ARCH $VARIANT $(mmdebstrap --version)" "$(mirror_lines "$release")" \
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
    partial=$CACHE/.partial-$release-$ARCH.tar.zst
    log=$CACHE/$release-$ARCH.mmdebstrap.log
    started=$(now)
    step "mmdebstrap --variant=$VARIANT $release into $tarball, with $packages"
    rm -f "$partial" "$tarball.stamp"
    timeout "$MMDEBSTRAP_TIMEOUT" env -u XDG_CACHE_HOME mmdebstrap --variant="$VARIANT" \
        --mode=unshare --architectures="$ARCH" --skip=output/dev --include="$packages" \
        "$release" "$partial" "${mirrors[@]}" >"$log" 2>&1 ||
        { tail -n 30 "$log"; rm -f "$partial"; die "mmdebstrap of $release failed"; }
    mv "$partial" "$tarball"
    printf '%s\n' "$stamp" >"$tarball.stamp"
    step "testbed tarball made in $(elapsed "$started") s, $(du -h "$tarball" | cut -f1)"
}

# The release's tarball, made or made again unless it is whole and of the same packages and
# mirror; then held (a shared lock) so that no other run makes it again while it is unpacked.
# Sets TARBALL; not to be called in a subshell, which would drop the lock.
ensure_tarball() {
    local release=$1 tarball stamp
    shift
    tarball=$CACHE/$release-$ARCH.tar.zst
    stamp=$(tarball_stamp "$release" "$@")
    exec {TARBALL_LOCK}>"$tarball.lock"
    flock -w 3600 "$TARBALL_LOCK" || die "another run holds $tarball.lock"
    if tarball_is_usable "$tarball" "$release" "$stamp"; then
        step "testbed tarball $tarball (made $(date -r "$tarball" '+%F %T'))"
    else
        make_tarball "$tarball" "$release" "$stamp" "$@"
    fi
    flock -s "$TARBALL_LOCK"
    TARBALL=$tarball
}

# Processes whose root is an unpacked testbed of this release.
testbed_processes() {
    local link pid target
    [ -n "$UNPACK_PREFIX" ] || return 0
    for link in /proc/[0-9]*/root; do
        target=$(readlink "$link" 2>/dev/null) || continue
        pid=${link#/proc/}
        [[ $target == "$UNPACK_PREFIX"* ]] && printf '%s\n' "${pid%/root}"
    done
    return 0
}

# An unpacked testbed is autopkgtest's to remove; one left by a run that died is removed here.
remove_testbeds() {
    local dir
    [ -n "$UNPACK_PREFIX" ] || return 0
    for dir in "$UNPACK_PREFIX"*; do
        [ -e "$dir" ] || continue
        step "removing the testbed left in $dir"
        remove_tree "$dir"
    done
}

# An autopkgtest still at work is asked to stop, and given the time to take its testbed down.
stop_autopkgtest() {
    local waited=0
    alive "$AUTOPKGTEST_PID" || return 0
    step "stopping autopkgtest ($AUTOPKGTEST_PID)"
    kill -TERM "$AUTOPKGTEST_PID" 2>/dev/null || true
    while alive "$AUTOPKGTEST_PID" && [ "$waited" -lt 60 ]; do
        sleep 1
        waited=$((waited + 1))
    done
}

# Nothing of a testbed outlives the run: no process, no mount, no unpacked tree.
clean_up() {
    trap "" INT TERM
    local pids
    stop_autopkgtest
    mapfile -t pids < <(testbed_processes)
    if [ "${#pids[@]}" -gt 0 ]; then
        printf '%s: processes left in the testbed, ended: %s\n' "$SCRIPT_NAME" "${pids[*]}" >&2
        kill -KILL "${pids[@]}" 2>/dev/null || true
    fi
    remove_testbeds
    [ -z "$(mounts_below "$CACHE")" ] ||
        printf '%s: still mounted under %s: %s\n' "$SCRIPT_NAME" "$CACHE" "$(mounts_below "$CACHE")" >&2
}

# A failed test's own output, its last lines: the whole of it is in the output directory.
show_failures() {
    local output=$1 name result stream
    while read -r name result _; do
        [ "$result" = PASS ] && continue
        for stream in stdout stderr; do
            [ -s "$output/$name-$stream" ] || continue
            step "$name's $stream, its end ($output/$name-$stream):"
            tail -n 25 "$output/$name-$stream"
        done
    done <"$output/summary"
}

run_autopkgtest() {
    local release=$1 deb=$2 dsc=$3 tarball=$4 output console status=0
    output=$CACHE/output-$release
    console=$CACHE/$release-$ARCH.autopkgtest.log
    remove_tree "$output"
    step "autopkgtest -U $(basename "$deb") $(basename "$dsc") -- unshare -t $tarball (log: $output/log)"
    # Without -t it would look for a tarball under XDG_CACHE_HOME, and in the wrong place.
    # In the background, so that a run stopped meanwhile can stop autopkgtest first (clean_up).
    env -u XDG_CACHE_HOME timeout -k 30 "$RUN_TIMEOUT" autopkgtest --apt-upgrade \
        --output-dir="$output" --summary="$output/summary" --quiet \
        "$deb" "$dsc" -- unshare --arch="$ARCH" --release="$release" --tarball="$tarball" \
        --prefix="$UNPACK_PREFIX" >"$console" 2>&1 &
    AUTOPKGTEST_PID=$!
    wait "$AUTOPKGTEST_PID" || status=$?
    AUTOPKGTEST_PID=
    if [ -s "$output/summary" ]; then
        show_failures "$output"
        sed "s/^/Debian $(release_number "$release") $ARCH: /" "$output/summary"
    else
        tail -n 40 "$console"
    fi
    return "$status"
}

main() {
    [ $# -eq 2 ] || die "usage: $0 RELEASE DEB_DIR"
    run_as_root "$@"
    local release deb_dir deb dsc packages started status=0
    started=$(now)
    release=$(release_name "$1")
    deb_dir=$(cd "$2" && pwd)
    deb=$(release_deb "$deb_dir" "$release")
    dsc=$(release_dsc "$deb")
    ensure_packages "${TOOLS[@]}"
    ensure_subids
    mkdir -p "$CACHE/unpack"
    # Runs of one release take turns: a testbed left behind is then surely a dead run's.
    exec {RUN_LOCK}>"$CACHE/$release-$ARCH.run.lock"
    flock -w 3600 "$RUN_LOCK" || die "another run of $release holds $CACHE/$release-$ARCH.run.lock"
    UNPACK_PREFIX=$CACHE/unpack/$release-$ARCH.
    trap clean_up EXIT
    remove_testbeds
    mapfile -t packages < <(testbed_packages "$deb" "$dsc")
    ensure_tarball "$release" "${packages[@]}"
    run_autopkgtest "$release" "$deb" "$dsc" "$TARBALL" || status=$?
    step "Debian $(release_number "$release") ($release) $ARCH: autopkgtest exit status $status in $(elapsed "$started") s"
    return "$status"
}

main "$@"
