#!/usr/bin/env bash
# Runs the real viewer under valgrind memcheck against the simulated camera on a virtual X
# server, in a working and two failing scenarios, and closes the window as a window manager
# does, so the exit is a clean one and leaks count. Any memcheck error, any definite leak, a
# non-zero exit, a wrong transcript or a device left open, mapped or streaming fails it.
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
step "building the viewer, the simulated camera and xwindow"
timeout 900 cmake --build "$build" -j "$(nproc)" --target camsnap simcam xwindow >/dev/null
viewer="$build/camsnap"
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

# scenario NAME EXPECTED_LINE [VAR=VALUE...]: the viewer's console must hold EXPECTED_LINE.
scenario() {
    local name=$1 expected=$2
    shift 2
    local log="$out/$name.memcheck" console="$out/$name.out" record="$out/$name.record"
    rm -f "$log" "$console" "$record"
    step "$name"
    env LD_PRELOAD="$camera" SIMCAM_RECORD="$record" "$@" \
        timeout 300 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --suppressions="$here/qt.supp" --gen-suppressions=all --num-callers=30 \
        --log-file="$log" "$viewer" >"$console" 2>&1 &
    viewer_pid=$!

    local problems=()
    # Under valgrind the window takes a while to come up.
    if ! "$xwindow" shot MainWindow "$out/$name.png" 180; then
        problems+=("the window never showed")
    fi
    "$xwindow" close MainWindow || problems+=("the window could not be closed")
    local status=0
    wait "$viewer_pid" || status=$?
    viewer_pid=

    [ "$status" -eq 0 ] || problems+=("exit status $status (99: memcheck errors, 124: hung)")
    grep -q 'ERROR SUMMARY: 0 errors' "$log" || problems+=("memcheck reported errors")
    grep -qxF -- "$expected" "$console" || problems+=("no \"$expected\" on the console")
    if [ -f "$record" ]; then
        grep -qx 'open 0' "$record" || problems+=("the device was left open")
        grep -qx 'streaming 0' "$record" || problems+=("the stream was left on")
        grep -qx 'mapped 0' "$record" || problems+=("buffers were left mapped")
    fi
    grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' "$log" | sed 's/^==[0-9]*== /    /'
    if [ "${#problems[@]}" -gt 0 ]; then
        printf '    FAILED: %s\n' "${problems[@]}"
        echo "    memcheck log: $log"
        failed+=("$name")
    fi
}

scenario working-camera "grab yuyv OK"
scenario no-camera "Error opening V4L interface" SIMCAM_PRESENT=0
scenario streamon-fails "stream on error" SIMCAM_FAIL=streamon:EIO

if [ "${#failed[@]}" -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
step "memcheck found nothing in any scenario"
