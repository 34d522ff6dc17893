#!/usr/bin/env bash
# Runs ./run.sh as a user on a machine without a display would, in a session of its own,
# and checks what it leaves: the screenshot and exit status when it works, a refusal at once
# for a platform it cannot photograph, and in every case no process of that session left over.
# Usage: tests/run/check.sh
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"

SHOT=$SOURCE_DIR/build/snapshot.png
FAILED=0
RUN_ENVIRONMENT=()

fail() {
    printf 'run check: FAILED: %s\n' "$*" >&2
    FAILED=1
}

# The processes of session $1.
session_processes() {
    ps -eo pid=,sid=,args= | awk -v sid="$1" '$2 == sid'
}

# Starts ./run.sh headless in a new session; sets RUN_PID (the session's id too).
start_run() {
    local log=$1
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY "${RUN_ENVIRONMENT[@]}" setsid "$SOURCE_DIR/run.sh" "$@" >"$log" 2>&1 </dev/null &
    RUN_PID=$!
}

# Waits for ./run.sh, then a moment for what it stopped; nothing of its session may remain.
finish_run() {
    local pid=$1 name=$2 status=0 left
    wait "$pid" || status=$?
    sleep 0.5
    left=$(session_processes "$pid")
    if [ -n "$left" ]; then
        fail "$name: left running: $left"
        session_processes "$pid" | awk '{ print $1 }' | xargs -r kill 2>/dev/null || true
    fi
    return "$status"
}

# The window on the screenshot: its size, and the eight colour bars along a row through the
# middle of the picture (a black picture has one colour there).
check_shot() {
    local size colours
    size=$(/usr/bin/identify -format '%wx%h' "$SHOT")
    colours=$(/usr/bin/convert "$SHOT" -crop 640x1+5+265 +repage -format '%k' info:)
    step "screenshot $size, $colours colours across the picture"
    [ "$size" = 650x530 ] || fail "working: the screenshot is $size, not the 650x530 window"
    [ "$colours" -ge 8 ] || fail "working: $colours colours across the picture, not the 8 bars"
}

check_working() {
    local log=$1 status=0
    step "./run.sh headless, simulated camera"
    rm -f "$SHOT"
    start_run "$log"
    finish_run "$RUN_PID" working || status=$?
    [ "$status" -eq 0 ] || { cat "$log"; fail "working: ./run.sh exited with $status"; }
    [ -f "$SHOT" ] || { fail "working: no $SHOT"; return 0; }
    grep -q '^grab yuyv OK$' "$log" || fail "working: no \"grab yuyv OK\" in the console"
    check_shot
}

check_refused() {
    local log=$1 status=0 started=$SECONDS
    step "./run.sh -- -platform offscreen, headless: refused at once"
    start_run "$log" -- -platform offscreen
    finish_run "$RUN_PID" refused || status=$?
    [ "$status" -ne 0 ] || fail "refused: ./run.sh -- -platform offscreen exited 0"
    grep -q "'offscreen' shows no window" "$log" || { cat "$log"; fail "refused: no clear message"; }
    [ $((SECONDS - started)) -le 5 ] || fail "refused: took $((SECONDS - started)) s"
}

# Stopped while camsnap waits for a frame that never comes.
check_stopped() {
    local log=$1 waited=0
    step "./run.sh stopped with SIGTERM while camsnap runs"
    RUN_ENVIRONMENT=(SIMCAM_DELIVER=0)
    start_run "$log"
    RUN_ENVIRONMENT=()
    until session_processes "$RUN_PID" | grep -q 'build/camsnap'; do
        sleep 0.2
        waited=$((waited + 1))
        [ "$waited" -lt 600 ] || { fail "stopped: camsnap never started"; break; }
    done
    kill -TERM "$RUN_PID"
    finish_run "$RUN_PID" stopped || true
}

main() {
    local logs
    ensure_packages imagemagick procps util-linux
    logs=$(mktemp -d)
    check_working "$logs/working.log"
    check_refused "$logs/refused.log"
    check_stopped "$logs/stopped.log"
    rm -rf "$logs"
    [ "$FAILED" -eq 0 ] || return 1
    step "run.sh: screenshot, status and clean-up as expected"
}

main "$@"
