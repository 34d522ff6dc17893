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
# shellcheck source-path=SCRIPTDIR source=../../scripts/chroots.sh
source "$SOURCE_DIR/scripts/chroots.sh"

ARCH=amd64
CACHE=$TEST_CACHE/autopkgtest
TOOLS=(autopkgtest mmdebstrap uidmap zstd)
# apt and what autopkgtest's own steps call in the testbed; the tests' dependencies come on
# top (the source package's Testsuite-Triggers), so that autopkgtest finds them installed.
VARIANT=apt
BASE_PACKAGES=(ca-certificates)
# A bound that only stops a broken run.
RUN_TIMEOUT=${CAMSNAP_AUTOPKGTEST_TIMEOUT:-3600}

RUN_LOCK=
UNPACK_PREFIX=
AUTOPKGTEST_PID=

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

# The .dsc of the version the package was built from (an epoch is not in file names).
release_dsc() {
    local deb=$1 version dsc
    version=$(source_version "$deb")
    dsc=$(dirname "$deb")/camsnap_${version#*:}.dsc
    [ -f "$dsc" ] || die "no source package $dsc for $(basename "$deb")"
    printf '%s\n' "$dsc"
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
    deb=$(release_deb "$deb_dir" "$release" "$ARCH")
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
    ensure_tarball "$CACHE" "$release" "$ARCH" "$VARIANT" "${packages[@]}"
    run_autopkgtest "$release" "$deb" "$dsc" "$TARBALL" || status=$?
    step "Debian $(release_number "$release") ($release) $ARCH: autopkgtest exit status $status in $(elapsed "$started") s"
    return "$status"
}

main "$@"
