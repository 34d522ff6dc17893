#!/bin/sh
# shellcheck shell=dash
# Guest side of the board suite, run by tests/vm/init.sh inside the emulated arm64 board on the
# host's (overlaid) root. The host's shells are amd64: this runs in the initramfs's arm64
# busybox, whose applets come before any program of that name. Runs tst_board and leaves its
# report and exit status in the results share.
# Usage: guest.sh GUEST_CONF   (written by run.sh)
set -eu

# shellcheck source=/dev/null # written by run.sh at build time
. "$1"
# shellcheck source-path=SCRIPTDIR source=../vm/guest-lib.sh
. "$(dirname "$0")/../vm/guest-lib.sh"
export BOARD_RESULTS="$RESULTS_DIR" BOARD_CAMSNAP_ARM64 BOARD_CAMSNAP_ARMHF \
    BOARD_BARE_WINDOW_ARM64 BOARD_BARE_WINDOW_ARMHF BOARD_ARMHF_FONTCONFIG V4L2_CTL \
    V4L2_CTL_LIBRARY_PATH

describe_board() {
    echo "guest: $(uname -m), fb0 $(cat /sys/class/graphics/fb0/virtual_size)," \
        "stride $(cat /sys/class/graphics/fb0/stride)," \
        "$(cat /sys/class/graphics/fb0/bits_per_pixel) bpp"
    LD_LIBRARY_PATH="$V4L2_CTL_LIBRARY_PATH" timeout 20 "$V4L2_CTL" -d /dev/video0 -D
}

# No login here: the Qt programs want a private runtime directory.
prepare_environment() {
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
}

main() {
    describe_board
    release_console
    prepare_environment
    run_test tst_board
}

main
