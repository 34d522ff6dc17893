#!/bin/sh
# shellcheck shell=dash
# The project's emulated USB webcam (uvccam, a USB/IP server on 127.0.0.1) on the board, plugged
# in through vhci-hcd with Debian's usbip tool, as a USB webcam comes: udev loads uvcvideo and
# names its node.
#   webcam.sh boot                  at boot (camsnap-test-camera.service): once camsnap.service
#                                   waits for its camera, plugs the webcam in
#   webcam.sh attach [OPTION...]    starts the camera (uvccam's options) and plugs it in
#   webcam.sh detach                unplugs it and waits until its nodes are gone
set -eu

LIB=/usr/local/lib/camsnap-test
RESULTS=/results
# What the emulated board takes, at most, for each step (tenths of a second).
WAIT=600

say() { echo "webcam: $*"; }
fail() {
    say "FAILED: $*"
    exit 1
}
uptime_now() { cut -d' ' -f1 /proc/uptime; }

# The webcam's capture node by the name udev gives it, once it has one.
by_id() {
    for link in /dev/v4l/by-id/usb-*-video-index0; do
        [ -e "$link" ] && { echo "$link"; return 0; }
    done
    return 1
}

# Waits until COMMAND succeeds, for at most WAIT tenths of a second.
wait_for() {
    local tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le "$WAIT" ] || return 1
        sleep 0.1
    done
}

camera_gone() { ! systemctl -q is-active camsnap-test-webcam; }
node_gone() { ! by_id; }

# One import per camera process, which ends when the host lets go: each attach starts one.
attach() {
    wait_for camera_gone || fail "the last camera process is still there"
    systemd-run --quiet --collect --unit=camsnap-test-webcam "$LIB/uvccam" \
        --frame "$LIB/webcam.yuyv" "$@"
    wait_for usbip attach -r 127.0.0.1 -b 1-1 || fail "usbip attach failed"
    wait_for by_id || fail "udev gave the webcam no /dev/v4l/by-id/ name"
    say "attached ($*), $(by_id) -> $(readlink -f "$(by_id)")"
}

detach() {
    local port
    for port in $(usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\): <Port in Use>.*/\1/p'); do
        usbip detach -p "$port" >/dev/null
    done
    wait_for node_gone || fail "the webcam's node stayed after the detach"
    wait_for camera_gone || fail "the camera process stayed after the detach"
    say "detached"
}

# camsnap.service's start waits for nothing but its camera.
waiting_for_camera() {
    systemctl list-jobs --no-legend --no-pager >"$RESULTS/jobs-before-attach.txt" 2>&1
    grep -q '^ *[0-9]* *camsnap.service *start *waiting' "$RESULTS/jobs-before-attach.txt" &&
        grep -q 'dev-video0.device *start *running' "$RESULTS/jobs-before-attach.txt"
}

boot() {
    say "waiting until camsnap.service waits for its camera"
    wait_for waiting_for_camera || fail "camsnap.service is not waiting for /dev/video0"
    # Plugged in some seconds later, as a webcam that the bus enumerates late.
    sleep 5
    echo "webcam_attached=$(uptime_now)" >>"$RESULTS/times.txt"
    attach
}

case "${1:-}" in
boot) boot ;;
attach)
    shift
    attach "$@"
    ;;
detach) detach ;;
*) fail "usage: webcam.sh boot|attach [OPTION...]|detach" ;;
esac
