#!/usr/bin/env bash
# Installs what is missing, builds camsnap in build/ and starts it.
# Without /dev/video0 it sees the simulated camera (colour bars).
# On a Wayland session it installs Qt's Wayland plugin and shows the window there.
# Without a display it runs on a virtual X server, saves a screenshot of its
# window to build/snapshot.png and closes the window.
# Whatever happens, it leaves neither that X server nor camsnap running.
# Usage: ./run.sh [-- camsnap arguments...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# The tests' X library, which the configure of the whole tree looks for.
RUN_PACKAGES=(libx11-dev)
BUILD=build
SHOT_TIMEOUT=30

camsnap_arguments=()
camsnap_environment=()
XVFB_PID=
CAMSNAP_PID=
TOOL_PID=
SCREEN_LOG=

parse_arguments() {
    if [ "${1:-}" = "--" ]; then
        shift
        camsnap_arguments=("$@")
    elif [ "$#" -gt 0 ]; then
        echo "usage: $0 [-- camsnap arguments...]" >&2
        exit 2
    fi
}

headless() {
    [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]
}

# What the session the viewer is shown on needs besides Qt itself: Qt's Wayland plugin on a
# Wayland session (without it Qt aborts where there is no Xwayland), a virtual X server where
# there is no display at all. An X session needs nothing more.
session_packages() {
    if headless; then
        printf '%s\n' xvfb xauth
    elif [ -n "${WAYLAND_DISPLAY:-}" ]; then
        printf '%s\n' qt6-wayland
    fi
}

# The Qt platform the arguments or the environment ask for; empty when none is named.
requested_platform() {
    local i
    for ((i = 0; i < ${#camsnap_arguments[@]}; i++)); do
        if [ "${camsnap_arguments[i]}" = "-platform" ]; then
            printf '%s\n' "${camsnap_arguments[i + 1]:-}"
            return 0
        fi
    done
    printf '%s\n' "${QT_QPA_PLATFORM:-}"
}

# Headless, only the virtual X server shows a window that can be photographed.
refuse_other_platforms() {
    local platform
    platform=$(requested_platform)
    case "$platform" in
    "" | xcb | xcb:*) ;;
    *)
        printf '%s\n' "run.sh: there is no display here, and '$platform' shows no window to take a" \
            "screenshot of. Run ./run.sh without -platform (and without QT_QPA_PLATFORM): it" \
            "starts a virtual X server and saves the window to $BUILD/snapshot.png." >&2
        exit 2
        ;;
    esac
}

build_camsnap() {
    step "building camsnap in $BUILD/"
    cmake -S . -B "$BUILD" >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target camsnap simcam xwindow
}

choose_camera() {
    if [ -e /dev/video0 ]; then
        step "camera: /dev/video0"
    else
        step "no camera at /dev/video0: using the simulated camera (colour bars)"
        camsnap_environment=("LD_PRELOAD=$PWD/$BUILD/simcam/libsimcam.so")
    fi
}

# Stops child $1 if it runs and reaps it. A dying Qt program may already show as a zombie
# while its other threads end: it is waited for all the same, so that it is gone on return.
stop_child() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Run on every exit: what this script started does not outlive it.
clean_up() {
    alive "$TOOL_PID" && kill "$TOOL_PID" 2>/dev/null
    stop_child "$CAMSNAP_PID"
    stop_child "$XVFB_PID"
    [ -n "$SCREEN_LOG" ] && rm -f "$SCREEN_LOG"
    return 0
}

start_screen() {
    local display
    SCREEN_LOG=$(mktemp)
    step "no display: starting a virtual X server"
    exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>"$SCREEN_LOG")
    XVFB_PID=$!
    read -r -t 20 display <&3 || { cat "$SCREEN_LOG" >&2; return 1; }
    export DISPLAY=":$display"
    unset WAYLAND_DISPLAY
}

# Waited for in the background, so that a signal to this script is answered at once.
in_background() {
    "$@" &
    TOOL_PID=$!
    wait "$TOOL_PID"
    TOOL_PID=
}

run_headless() {
    local status=0
    start_screen
    env "${camsnap_environment[@]}" "$BUILD/camsnap" "${camsnap_arguments[@]}" &
    CAMSNAP_PID=$!
    in_background "$BUILD/tests/xtools/xwindow" shot MainWindow "$BUILD/snapshot.png" "$SHOT_TIMEOUT"
    step "screenshot of the window: $BUILD/snapshot.png"
    in_background "$BUILD/tests/xtools/xwindow" close MainWindow
    wait "$CAMSNAP_PID" || status=$?
    CAMSNAP_PID=
    return "$status"
}

main() {
    local session
    parse_arguments "$@"
    headless && refuse_other_platforms
    trap clean_up EXIT
    # A signal ends the script through its EXIT trap.
    trap 'exit 130' INT
    trap 'exit 143' TERM
    choose_camera
    step "checking build packages"
    mapfile -t session < <(session_packages)
    ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${session[@]}"
    build_camsnap
    if headless; then
        run_headless
    else
        step "starting camsnap"
        env "${camsnap_environment[@]}" "$BUILD/camsnap" "${camsnap_arguments[@]}"
    fi
}

main "$@"
