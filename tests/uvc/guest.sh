#!/bin/sh
# shellcheck shell=dash
# Guest side of the uvcvideo suite, run by tests/vm/init.sh inside the VM on the host's
# (overlaid) root: runs tst_uvc, which attaches the emulated webcam through vhci-hcd, and
# leaves its report, its exit status and the kernel's log in the results share.
# On the emulated board (UVC_BOARD=1) it runs in the initramfs's busybox and lets Qt's
# linuxfb have the screen.
# Usage: guest.sh GUEST_CONF   (written by run.sh or board.sh: RESULTS_DIR, TEST_BINARY,
#   TEST_TIMEOUT, UVC_CAMERA, UVC_USBIP, UVC_DEFAULT_NODROP, and the board's settings)
set -eu

# shellcheck source=/dev/null # written by run.sh at build time
. "$1"
# shellcheck source-path=SCRIPTDIR source=../vm/guest-lib.sh
. "$(dirname "$0")/../vm/guest-lib.sh"
export UVC_RESULTS="$RESULTS_DIR" UVC_CAMERA UVC_USBIP UVC_USBIP_LIBRARY_PATH UVC_BOARD \
    UVC_DEFAULT_NODROP BOARD_CAMSNAP_ARM64 BOARD_CAMSNAP_ARMHF BOARD_ARMHF_FONTCONFIG V4L2_CTL \
    V4L2_CTL_LIBRARY_PATH

describe_drivers() {
    echo "guest: $(uname -r), uvcvideo nodrop=$(cat /sys/module/uvcvideo/parameters/nodrop)," \
        "vhci-hcd with $(cat /sys/devices/platform/vhci_hcd.0/nports) ports"
}

# No login here: the Qt programs want a private runtime directory.
prepare_environment() {
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
}

main() {
    describe_drivers
    [ "${UVC_BOARD:-0}" != 1 ] || release_console
    prepare_environment
    run_test tst_uvc
    dmesg >"$RESULTS_DIR/dmesg.txt"
}

main
