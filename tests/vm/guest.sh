#!/usr/bin/env bash
# Guest side, run by init.sh inside the VM on the host's (overlaid) root: runs the test
# binary against vivid and leaves its report and exit status in the results share.
# Usage: guest.sh GUEST_CONF   (written by run.sh: RESULTS_DIR, TEST_BINARY, TEST_TIMEOUT)
set -euo pipefail

# shellcheck source=/dev/null # written by run.sh at build time
source "$1"
# shellcheck source-path=SCRIPTDIR source=guest-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/guest-lib.sh"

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

main() {
    describe_camera
    prepare_environment
    run_test tst_vivid
}

main
