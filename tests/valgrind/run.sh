#!/usr/bin/env bash
# Runs the real viewer under valgrind memcheck against the simulated camera on a virtual X
# server, in a working and two failing scenarios, and closes the window as a window manager
# does, so the exit is a clean one and leaks count. Any memcheck error, any definite leak, a
# non-zero exit, a wrong transcript or a device left open, mapped or streaming fails it.
# A copy of the viewer that loses 24 bytes of its own must be caught, so the suppressions of
# Qt's one-time allocations are known not to hide the viewer's leaks.
#   tests/valgrind/run.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$root/scripts/lib.sh"

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(mkdir -p "$1" && cd "$1" && pwd)

step "checking valgrind's packages"
ensure_packages "${BUILD_PACKAGES[@]}" valgrind xvfb xauth libx11-dev

if [ ! -f "$build/CMakeCache.txt" ]; then
    step "configuring $build"
    timeout 300 cmake -S "$root" -B "$build" -DCAMSNAP_E2E=OFF >/dev/null
fi
step "building the viewer, its leaking copy, the simulated camera and xwindow"
timeout 900 cmake --build "$build" -j "$(nproc)" --target camsnap camsnap_leak_probe simcam xwindow >/dev/null
viewer="$build/camsnap"
leaking_viewer="$build/tests/valgrind/camsnap_leak_probe"
camera="$build/simcam/libsimcam.so"
xwindow="$build/tests/xtools/xwindow"

out="$build/valgrind"
mkdir -p "$out"
xvfb_pid=
viewer_pid=
cleanup() {
    if [ -n "$viewer_pid" ]; then kill "$viewer_pid" 2>/dev/null || true; fi
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

step "starting a virtual X server"
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$out/xvfb.log")
xvfb_pid=$!
display=
if ! read -r -t 30 display <&3; then
    cat "$out/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# Fewer libraries in the way: no GL, no GLib main loop, no session bus to start or reach.
export QT_XCB_GL_INTEGRATION=none QT_NO_GLIB=1 QT_ACCESSIBILITY=0
export DBUS_SESSION_BUS_ADDRESS=unix:abstract=camsnap-memcheck-no-bus

failed=()

# memcheck NAME VIEWER [VAR=VALUE...]: VIEWER under memcheck, its window shot and closed;
# sets STATUS, LOG and CONSOLE, and adds to PROBLEMS what went wrong around it.
memcheck() {
    local name=$1 binary=$2 record="$out/$1.record"
    shift 2
    LOG="$out/$name.memcheck" CONSOLE="$out/$name.out"
    rm -f "$LOG" "$CONSOLE" "$record"
    step "$name"
    env LD_PRELOAD="$camera" SIMCAM_RECORD="$record" "$@" \
        timeout 300 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --suppressions="$here/qt.supp" --gen-suppressions=all --num-callers=30 \
        --log-file="$LOG" "$binary" >"$CONSOLE" 2>&1 &
    viewer_pid=$!

    PROBLEMS=()
    # Under valgrind the window takes a while to come up.
    if ! "$xwindow" shot MainWindow "$out/$name.png" 180; then
        PROBLEMS+=("the window never showed")
    fi
    "$xwindow" close MainWindow || PROBLEMS+=("the window could not be closed")
    STATUS=0
    wait "$viewer_pid" || STATUS=$?
    viewer_pid=
    if [ -f "$record" ]; then
        grep -qx 'open 0' "$record" || PROBLEMS+=("the device was left open")
        grep -qx 'streaming 0' "$record" || PROBLEMS+=("the stream was left on")
        grep -qx 'mapped 0' "$record" || PROBLEMS+=("buffers were left mapped")
    fi
    grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' "$LOG" | sed 's/^==[0-9]*== /    /'
}

report() {
    if [ "${#PROBLEMS[@]}" -gt 0 ]; then
        printf '    FAILED: %s\n' "${PROBLEMS[@]}"
        echo "    memcheck log: $LOG; what it did not suppress:"
        awk '/^\{/, /^\}/' "$LOG" | sed 's/^/    /'
        failed+=("$1")
    fi
}

# scenario NAME EXPECTED_LINE [VAR=VALUE...]: the viewer's console must hold EXPECTED_LINE,
# and memcheck find nothing.
scenario() {
    local name=$1 expected=$2
    shift 2
    memcheck "$name" "$viewer" "$@"
    [ "$STATUS" -eq 0 ] || PROBLEMS+=("exit status $STATUS (99: memcheck errors, 124: hung)")
    grep -q 'ERROR SUMMARY: 0 errors' "$LOG" || PROBLEMS+=("memcheck reported errors")
    grep -qxF -- "$expected" "$CONSOLE" || PROBLEMS+=("no \"$expected\" on the console")
    report "$name"
}

# The leaking copy: memcheck must fail it for exactly its own 24 bytes.
leak_caught() {
    memcheck leak-probe "$leaking_viewer"
    [ "$STATUS" -eq 99 ] || PROBLEMS+=("exit status $STATUS, not memcheck's 99: the leak went unreported")
    grep -q 'definitely lost: 24 bytes in 1 blocks' "$LOG" ||
        PROBLEMS+=("memcheck did not count the 24 bytes lost")
    grep -q 'leak_probe.cpp' "$LOG" || PROBLEMS+=("no loss record points at leak_probe.cpp")
    grep -qxF "grab yuyv OK" "$CONSOLE" || PROBLEMS+=("no \"grab yuyv OK\" on the console")
    [ "${#PROBLEMS[@]}" -gt 0 ] || step "caught: the 24 bytes the copy loses, in leak_probe.cpp"
    report leak-probe
}

scenario working-camera "grab yuyv OK"
scenario no-camera "Error opening V4L interface" SIMCAM_PRESENT=0
scenario streamon-fails "stream on error" SIMCAM_FAIL=streamon:EIO
leak_caught

if [ "${#failed[@]}" -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
step "memcheck found nothing in any scenario, and caught the deliberate leak"
