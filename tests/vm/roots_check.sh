#!/usr/bin/env bash
# The roots' clean-up, with the cache reached through a symbolic link (a cache on another disk,
# linked in): a run in an overlay of a kept root, with its proc, sysfs, devpts, shared memory and
# package cache mounted, that passes, one that fails and one that is stopped each leave nothing
# mounted below the cache and no work directory; a run stopped while mmdebstrap makes a root
# leaves no process of the making (whose mounts would live on with it), nothing mounted, the
# root unstamped and its lock free.
# Usage: tests/vm/roots_check.sh RELEASE   (its minimal root is made when missing)
# Needs root (chroot, mounts): it runs itself through sudo otherwise.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SCRIPT_NAME=roots-check
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$HERE/../../scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR source=roots.sh
source "$HERE/roots.sh"

# One run, in a process of its own as a script's would be: passed, failed or stopped (it says
# "ready" and waits to be killed).
run_in_overlay() {
    local release=$1 outcome=$2 base
    base=$(ensure_root "$release" amd64 "")
    WAITING=
    trap '[ -z "$WAITING" ] || kill "$WAITING"; release_overlay' EXIT
    overlay_root "roots-check-$outcome" "$base"
    mount_root "$OVERLAY_ROOT" "$release" amd64
    in_root "$OVERLAY_ROOT" test -d /proc/self
    case "$outcome" in
    passed) ;;
    failed) in_root "$OVERLAY_ROOT" false ;;
    stopped)
        sleep 600 &
        WAITING=$!
        echo ready
        wait "$WAITING"
        ;;
    esac
}

# The last hook of a root being made: it says so, and waits to be stopped.
wait_in_hook() {
    touch "$1.making"
    sleep 600
}

FAILED=0
check() {
    local outcome=$1 status=$2 expected=$3 work left
    work=$TEST_CACHE/work/roots-check-$outcome
    left=$(mounts_below "$work")
    if [ "$status" -eq "$expected" ] && [ -z "$left" ] && [ ! -e "$work" ]; then
        step "PASS $outcome (status $status): nothing mounted below $work, which is gone"
    else
        step "FAIL $outcome: status $status (expected $expected), mounted: ${left:-none}"
        FAILED=1
    fi
}

main() {
    if [ $# -ne 1 ] || [ "$1" = --run ] || [ "$1" = --make ]; then
        die "usage: $0 RELEASE"
    fi
    run_as_root "$@"
    local release status pid
    release=$(release_name "$1")
    LINK_DIR=$(mktemp -d)
    trap 'rm -rf "$LINK_DIR"' EXIT
    mkdir -p "$TEST_CACHE"
    ln -s "$TEST_CACHE" "$LINK_DIR/cache"
    step "the cache through a link: $LINK_DIR/cache -> $TEST_CACHE"

    status=0
    CAMSNAP_TEST_CACHE=$LINK_DIR/cache "$0" --run "$release" passed || status=$?
    check passed "$status" 0
    status=0
    CAMSNAP_TEST_CACHE=$LINK_DIR/cache "$0" --run "$release" failed >/dev/null 2>&1 || status=$?
    check failed "$status" 1

    exec 7< <(CAMSNAP_TEST_CACHE=$LINK_DIR/cache exec "$0" --run "$release" stopped)
    pid=$!
    read -r -t 600 -u 7 _ || die "the run to be stopped never got ready"
    [ -n "$(mounts_below "$TEST_CACHE/work/roots-check-stopped")" ] ||
        die "the run to be stopped has nothing mounted"
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    exec 7<&-
    check stopped "$status" 143
    stop_while_made "$release"
    return "$FAILED"
}

# A run stopped as a terminal stops it, the whole process group, while its root is made.
stop_while_made() {
    local release=$1 root pid status=0 left
    root=$(root_dir "$release" amd64 roots-check)
    rm -f "$root.making"
    setsid "$0" --make "$release" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 600); do
        [ -e "$root.making" ] && break
        sleep 1
    done
    [ -e "$root.making" ] || die "the root to be stopped was never made as far as its last hook"
    kill -TERM -- "-$pid"
    wait "$pid" || status=$?
    sleep 1
    left=$(pgrep -f -- "$root" || true)
    if [ "$status" -ne 0 ] && [ -z "$left" ] && [ -z "$(mounts_below "$root")" ] &&
        [ ! -e "$root/.complete" ] && flock -n "$root.lock" true; then
        step "PASS stopped while made (status $status): no process, nothing mounted, no stamp, lock free"
    else
        step "FAIL stopped while made: status $status, processes: ${left:-none}, mounted: $(mounts_below "$root")"
        FAILED=1
    fi
    remove_tree "$root"
    rm -f "$root.making" "$root.finish" "$root.mmdebstrap.log"
}

if [ "${1:-}" = --run ] && [ $# -eq 3 ]; then
    run_in_overlay "$2" "$3"
elif [ "${1:-}" = --make ] && [ $# -eq 2 ]; then
    ensure_root --finish wait_in_hook "$2" amd64 roots-check >/dev/null
else
    main "$@"
fi
