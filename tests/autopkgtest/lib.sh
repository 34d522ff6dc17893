# Shared by the package's own tests (debian/tests/*): they judge what the package installed
# (/usr/bin/camsnap, its units), with the test programs built from this source tree. Run by
# autopkgtest, or by hand in a source tree on a system where the package is installed, as root
# for the units; what they need is in debian/tests/control.
# shellcheck shell=bash

AUTOPKGTEST_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CAMSNAP_SOURCE=$(cd "$AUTOPKGTEST_HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$CAMSNAP_SOURCE/scripts/lib.sh"

VIEWER=/usr/bin/camsnap
UNIT_DIR=/usr/lib/systemd/system
# Bounds that only stop a broken run: nothing here is timed.
BUILD_TIMEOUT=${CAMSNAP_AUTOPKGTEST_BUILD_TIMEOUT:-1200}
E2E_TIMEOUT=${CAMSNAP_AUTOPKGTEST_E2E_TIMEOUT:-300}
# The most systemd-analyze security may score the unit, as in tests/service/check.sh.
MOST_EXPOSED=1.0

# autopkgtest gives each test a scratch directory of its own; by hand one is made and removed.
WORK_DIR=
work_dir() {
    if [ -n "${AUTOPKGTEST_TMP:-}" ]; then
        WORK_DIR=$AUTOPKGTEST_TMP
    else
        WORK_DIR=$(mktemp -d)
        trap 'rm -rf "$WORK_DIR"' EXIT
    fi
}

# What is judged is the package's file, not some other build of it on PATH.
installed_by_package() {
    local path=$1 owner
    owner=$(dpkg-query -S "$path" 2>/dev/null | cut -d: -f1 || true)
    check "$path installed by" "${owner:-nothing}" camsnap
    [ "$owner" = camsnap ]
}

# tst_e2e and the simulated camera, built into DIR; a failed row's screenshot goes among the
# run's artifacts.
build_e2e() {
    local dir=$1 log=$1/build.log started
    started=$(now)
    mkdir -p "$dir"
    step "building tst_e2e and the simulated camera into $dir"
    if ! { timeout "$BUILD_TIMEOUT" cmake -S "$AUTOPKGTEST_HERE" -B "$dir" \
        -DCAMSNAP_VIEWER="$VIEWER" -DCAMSNAP_SHOT_DIR="${AUTOPKGTEST_ARTIFACTS:-$dir}" &&
        timeout "$BUILD_TIMEOUT" cmake --build "$dir" --parallel "$(nproc)"; } >"$log" 2>&1; then
        tail -n 40 "$log"
        die "building tst_e2e failed"
    fi
    step "built in $(elapsed "$started") s"
}

# tst_e2e's rows, by name, against the installed viewer: its transcript, its picture pixel for
# pixel and its exit. QtTest counts initTestCase and cleanupTestCase among the passes.
e2e_rows() {
    local build=$1 rows=() row status=0 log totals
    shift
    for row in "$@"; do
        rows+=("camsnap:$row")
    done
    log=$build/e2e.log
    step "tst_e2e against $VIEWER: $*"
    (cd "$build" && E2E_CAMSNAP_COMMAND=$VIEWER E2E_SIMCAM_LIBRARY=$build/simcam/libsimcam.so \
        timeout "$E2E_TIMEOUT" ./tst_e2e "${rows[@]}") >"$log" 2>&1 || status=$?
    cat "$log"
    totals=$(sed -n 's/^Totals: \([0-9]* passed, [0-9]* failed\).*/\1/p' "$log")
    check "tst_e2e's rows ($status)" "${totals:-no totals}" "$(($# + 2)) passed, 0 failed"
}

# The installed viewer's rows of tst_e2e: built, then run. A board too slow to build them
# itself has them built for it, by a cross compiler, in CAMSNAP_AUTOPKGTEST_PROGRAMS.
viewer_rows() {
    local build=${CAMSNAP_AUTOPKGTEST_PROGRAMS:-}
    work_dir
    installed_by_package "$VIEWER" || return 0
    if [ -z "$build" ]; then
        build=$WORK_DIR/e2e
        build_e2e "$build"
    fi
    e2e_rows "$build" "$@"
}

# systemd-analyze verify reads Documentation=man: pages with man: without man-db (a board
# without it, by hand) that line says nothing of the unit. debian/tests/control brings man-db,
# so that there the page is looked for.
verify_environment_pattern() {
    if command -v man >/dev/null; then
        printf '%s\n' '^$'
    else
        printf '%s\n' "^[^ ]+: Command 'man [^']*' failed with code"
    fi
}

# What systemd-analyze verify says of an installed unit and what it pulls in: nothing, once
# what only this machine causes is left out (shown all the same).
verify_unit() {
    local unit=$UNIT_DIR/$1 said findings
    said=$(systemd-analyze verify "$unit" 2>&1 || true)
    [ -z "$said" ] || printf '%s\n' "$said" | sed 's/^/    verify: /'
    findings=$(printf '%s\n' "$said" | grep -v -E "$(verify_environment_pattern)" | grep -c . || true)
    check "systemd-analyze verify $unit: lines about the unit" "$findings" 0
}

# systemd's exposure score of a unit file, scored without loading it; what systemd-analyze said
# instead of a score is shown.
unit_exposure() {
    local said
    said=$(systemd-analyze security --offline=true "$1" 2>&1 || true)
    printf '%s\n' "$said" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' |
        grep . || { printf '%s\n' "$said" | tail -n 5 | sed 's/^/    security: /' >&2; }
}

score_unit() {
    local unit=$UNIT_DIR/$1 score
    score=$(unit_exposure "$unit" || true)
    check "systemd-analyze security $unit, $(systemd-analyze --version | head -n 1), at most $MOST_EXPOSED" \
        "$(awk -v s="${score:-none}" -v most="$MOST_EXPOSED" \
            'BEGIN { print (s != "none" && s <= most ? "safe" : "exposed") }') (${score:-no score})" \
        "safe (${score:-no score})"
}
