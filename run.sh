#!/usr/bin/env bash
# Installs what is missing, builds the viewer in build/ and starts it.
# Without /dev/video0 the viewer sees the simulated camera (colour bars).
# Without a display it runs on a virtual X server, saves a screenshot of its
# window to build/snapshot.png and closes the window.
# Usage: ./run.sh [-- camsnap arguments...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

RUN_PACKAGES=(libx11-dev xvfb xauth)
BUILD=build

viewer_arguments=()
camera_environment=()

parse_arguments() {
    if [ "${1:-}" = "--" ]; then
        shift
        viewer_arguments=("$@")
    elif [ "$#" -gt 0 ]; then
        echo "usage: $0 [-- camsnap arguments...]" >&2
        exit 2
    fi
}

build_camsnap() {
    step "building the viewer in $BUILD/"
    cmake -S . -B "$BUILD" >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target camsnap simcam xwindow
}

choose_camera() {
    if [ -e /dev/video0 ]; then
        step "camera: /dev/video0"
    else
        step "no camera at /dev/video0: using the simulated camera (colour bars)"
        camera_environment=("LD_PRELOAD=$PWD/$BUILD/simcam/libsimcam.so")
    fi
}

run_headless() {
    local screen_log display viewer xvfb_pid
    screen_log=$(mktemp)
    step "no display: starting a virtual X server"
    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>"$screen_log")
    xvfb_pid=$!
    read -r -t 20 display <&3 || { cat "$screen_log" >&2; return 1; }
    export DISPLAY=":$display"
    unset WAYLAND_DISPLAY

    env "${camera_environment[@]}" "$BUILD/camsnap" "${viewer_arguments[@]}" &
    viewer=$!
    "$BUILD/tests/xtools/xwindow" shot MainWindow "$BUILD/snapshot.png" 30
    step "screenshot of the window: $BUILD/snapshot.png"
    "$BUILD/tests/xtools/xwindow" close MainWindow
    local status=0
    wait "$viewer" || status=$?
    kill "$xvfb_pid" 2>/dev/null || true
    rm -f "$screen_log"
    return "$status"
}

main() {
    parse_arguments "$@"
    choose_camera
    step "checking build packages"
    ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
    build_camsnap
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        run_headless
    else
        step "starting the viewer"
        env "${camera_environment[@]}" "$BUILD/camsnap" "${viewer_arguments[@]}"
    fi
}

main "$@"
