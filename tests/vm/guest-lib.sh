# shellcheck shell=dash
# Shared by the guest sides of tests/vm and tests/board; POSIX sh, so that the board's busybox
# runs it as well as the host's bash does.

# Runs the test binary, leaves its report as RESULTS_DIR/NAME.txt and its exit status in
# RESULTS_DIR/status. Reads RESULTS_DIR, TEST_BINARY and TEST_TIMEOUT from the guest's conf.
run_test() {
    local name=$1 status=0
    echo "guest: running $TEST_BINARY"
    timeout -k 5 "$TEST_TIMEOUT" "$TEST_BINARY" -o "$RESULTS_DIR/$name.txt,txt" -o -,txt ||
        status=$?
    echo "$status" >"$RESULTS_DIR/status"
    echo "guest: test status $status"
}
