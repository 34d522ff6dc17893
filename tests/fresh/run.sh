#!/usr/bin/env bash
# The README's two commands on a fresh Debian machine of a release, as a new user would run
# them there: in a minimal root of that release with nothing installed by hand, as root,
# without a display. First ./run.sh (then tests/run/check.sh judges its screenshot, status and
# clean-up), then, in another fresh root, ./test.sh --host-only.
# Each runs in a throwaway overlay of the kept root (tests/vm/roots.sh), so each starts fresh;
# only the downloaded packages and the compilers' cache (ccache's, in the root's ~/.cache/ccache)
# are kept.
# Usage: tests/fresh/run.sh RELEASE [OUT_DIR]   (RELEASE: 12, 13 or their names)
# Needs root (chroot, mounts): it runs itself through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=fresh
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"

CCACHE_KEPT=$TEST_CACHE/ccache/fresh
RUN_TIMEOUT=${FRESH_RUN_TIMEOUT:-1800}
TEST_TIMEOUT=${FRESH_TEST_TIMEOUT:-3600}
FAILED=()


# in_fresh_root RELEASE NAME TIMEOUT COMMAND...: COMMAND in /root/camsnap of a fresh root,
# its output in OUT_DIR/NAME.log.
in_fresh_root() {
    local release=$1 name=$2 seconds=$3 base log started status=0
    shift 3
    log=$OUT/$name.log
    started=$(now)
    base=$(ensure_root "$release" amd64 "")
    overlay_root "fresh-$release" "$base"
    mount_root "$OVERLAY_ROOT" "$release" amd64
    # What the compilers made in earlier runs, as a user's own ccache keeps it: ./test.sh compiles
    # through ccache, and each fresh root would otherwise start with an empty cache.
    mkdir -p "$CCACHE_KEPT-$release" "$OVERLAY_ROOT/root/.cache/ccache"
    mount --bind "$CCACHE_KEPT-$release" "$OVERLAY_ROOT/root/.cache/ccache"
    copy_checkout "$SOURCE_DIR" "$OVERLAY_ROOT/root/camsnap"
    step "Debian $(release_number "$release"), fresh root: $* (log: $log)"
    in_root "$OVERLAY_ROOT" timeout "$seconds" sh -c 'cd /root/camsnap && exec "$@"' sh "$@" \
        >"$log" 2>&1 </dev/null || status=$?
    grep -E '^(==>|FAILED|run check)' "$log" | sed 's/^/    /' || true
    step "$name: status $status after $(elapsed "$started") s"
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log"
        FAILED+=("$name")
    fi
    release_overlay
    return "$status"
}

main() {
    if [ $# -lt 1 ] || [ $# -gt 2 ]; then
        die "usage: $0 RELEASE [OUT_DIR]"
    fi
    run_as_root "$@"
    local release
    release=$(release_name "$1")
    OUT=${2:-$SOURCE_DIR/build/fresh-$release}
    mkdir -p "$OUT"
    OUT=$(cd "$OUT" && pwd)
    HAND_BACK+=("$OUT")
    trap 'release_overlay; hand_back' EXIT
    in_fresh_root "$release" run "$RUN_TIMEOUT" sh -c './run.sh && tests/run/check.sh' || true
    in_fresh_root "$release" test-host-only "$TEST_TIMEOUT" ./test.sh --host-only || true
    if [ "${#FAILED[@]}" -gt 0 ]; then
        die "failed on a fresh Debian $(release_number "$release"): ${FAILED[*]}"
    fi
    step "./run.sh and ./test.sh --host-only passed on a fresh Debian $(release_number "$release")"
}

main "$@"
