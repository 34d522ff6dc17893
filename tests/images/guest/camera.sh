#!/bin/sh
# shellcheck shell=dash
# Run at boot before camsnap.service (camsnap-test-camera.service): the two vivid instances
# get still pictures that tell them apart, /dev/video0 the 100% colour bars and the second
# the colour squares, no text over either; then each one's identity and one frame go to the
# results share, as the pictures on the screen must come from them.
set -eu

RESULTS=/results
say() { echo "camera: $*"; }

wait_for() {
    local node=$1 tries=0
    while [ ! -e "$node" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || { say "FAILED: no $node after 60 s"; exit 1; }
        sleep 0.2
    done
}

# NODE PATTERN: vivid's test pattern, no OSD text, no dropped buffers; its identity and one
# YUYV frame into RESULTS/NAME.*.
prepare() {
    local node=$1 pattern=$2 name=$3
    say "setting $node to test pattern $pattern and capturing its frame"
    v4l2-ctl -d "$node" -c test_pattern="$pattern" -c osd_text_mode=2 \
        -c percentage_of_dropped_buffers=0
    v4l2-ctl -d "$node" -D >"$RESULTS/$name.identity"
    v4l2-ctl -d "$node" --list-formats >"$RESULTS/$name.formats"
    v4l2-ctl -d "$node" --set-fmt-video=width=640,height=480,pixelformat=YUYV --stream-mmap \
        --stream-count=1 --stream-to="$RESULTS/$name.yuyv"
}

wait_for /dev/video0
wait_for /dev/video1
prepare /dev/video0 1 video0
prepare /dev/video1 2 video1
