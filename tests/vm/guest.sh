#!/usr/bin/env bash
# Guest side, run by init.sh inside the VM on the host's (overlaid) root: runs the test
# binary against vivid and leaves its report and exit status in the results share.
# Usage: guest.sh GUEST_CONF   (written by run.sh: RESULTS_DIR, TEST_BINARY, TEST_TIMEOUT)
set -euo pipefail

# shellcheck source=/dev/null # written by run.sh at build time
source "$1"

describe_camera() {
    echo "guest: v4l2-ctl -D"
    timeout 20 v4l2-ctl -d /dev/video0 -D
}

# No login here: the Qt programs want a private runtime directory.
prepare_environment() {
    export XDG_RUNTIME_DIR=/tmp/runtime-root
    install -d -m 0700 "$XDG_RUNTIME_DIR"
    export VIVID_RESULTS="$RESULTS_DIR"
}

run_test() {
    local status=0
    echo "guest: running $TEST_BINARY"
    timeout -k 5 "$TEST_TIMEOUT" "$TEST_BINARY" -o "$RESULTS_DIR/tst_vivid.txt,txt" -o -,txt ||
        status=$?
    echo "$status" >"$RESULTS_DIR/status"
    echo "guest: test status $status"
}

main() {
    describe_camera
    prepare_environment
    run_test
}

main
