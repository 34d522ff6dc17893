#!/bin/sh
# shellcheck shell=dash
# Guest side of the uvcvideo suite, run by tests/vm/init.sh inside the VM on the host's
# (overlaid) root: runs tst_uvc, which attaches the emulated webcam through vhci-hcd, and
# leaves its report, its exit status and the kernel's log in the results share.
# Usage: guest.sh GUEST_CONF   (written by run.sh: RESULTS_DIR, TEST_BINARY, TEST_TIMEOUT,
#   UVC_CAMERA, UVC_USBIP)
set -eu

# shellcheck source=/dev/null # written by run.sh at build time
. "$1"
# shellcheck source-path=SCRIPTDIR source=../vm/guest-lib.sh
. "$(dirname "$0")/../vm/guest-lib.sh"
export UVC_RESULTS="$RESULTS_DIR" UVC_CAMERA UVC_USBIP

describe_drivers() {
    echo "guest: $(uname -r), uvcvideo nodrop=$(cat /sys/module/uvcvideo/parameters/nodrop)," \
        "vhci-hcd ports: $(cat /sys/devices/platform/vhci_hcd.0/nports)"
}

# No login here: the Qt programs want a private runtime directory.
prepare_environment() {
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
}

main() {
    describe_drivers
    prepare_environment
    run_test tst_uvc
    dmesg >"$RESULTS_DIR/dmesg.txt"
}

main
