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

# Qt's linuxfb owns the screen, as on a board's kiosk: the kernel's text console, which would
# draw its cursor over it whenever Qt cannot switch the terminal to graphics, lets go of it.
release_console() {
    local vtcon
    for vtcon in /sys/class/vtconsole/vtcon*; do
        if grep -q 'frame buffer' "$vtcon/name"; then
            echo 0 >"$vtcon/bind"
        fi
    done
}
