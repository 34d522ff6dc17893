#!/usr/bin/env bash
# Time from process start to the window shown with its picture, and peak
# resident memory, for the viewer against the simulated camera and for a bare
# Qt window, taking turns on one virtual X server. Prints the medians. The bare
# window is also timed with the viewer's (empty) menu, tool and status bars,
# to tell their share from the snapshot's.
# Usage: bench/startup.sh BUILD_DIR [RUNS]   (RUNS of each, default 20)
set -euo pipefail

usage() {
    echo "usage: $0 BUILD_DIR [RUNS]" >&2
    exit 2
}

if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
    usage
fi
build=$(cd "$1" && pwd)
runs=${2:-20}
probe=$build/bench/startup_probe
bare=$build/bench/bare_window
viewer=$build/camsnap
simcam=$build/simcam/libsimcam.so
for file in "$probe" "$bare" "$viewer" "$simcam"; do
    if [ ! -e "$file" ]; then
        echo "missing $file: build the targets camsnap simcam bare_window startup_probe" >&2
        exit 1
    fi
done

results=$(mktemp -d)
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$results"
}
trap cleanup EXIT

# The server writes the display number it picked once it accepts clients.
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$results/xvfb.log")
xvfb_pid=$!
read -r -t 20 display <&3 || {
    cat "$results/xvfb.log" >&2
    exit 1
}
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

run_viewer() { "$probe" bars "LD_PRELOAD=$simcam" -- "$viewer"; }
run_bare() { "$probe" painted -- "$bare"; }
run_bars() { "$probe" painted -- "$bare" --with-bars; }

# One of each first, so that none pays alone for a cold disk cache.
# A run that fails still writes its line; the count of failures is checked at the end.
run_viewer >/dev/null || true
run_bare >/dev/null || true
run_bars >/dev/null || true
for ((i = 0; i < runs; ++i)); do
    run_viewer >>"$results/viewer" || true
    run_bare >>"$results/bare" || true
    run_bars >>"$results/bars" || true
done

# median FILE FIELD: the median of FIELD=value over the lines of FILE.
median() {
    sed -n "s/.*$2=\([0-9.-]*\).*/\1/p" "$1" | sort -n |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

row() { # LABEL FILE
    printf '  %-36s %6.1f ms %8.1f ms %10.1f MiB\n' "$1" "$(median "$2" mapped_ms)" "$(median "$2" shown_ms)" \
        "$(awk -v k="$(median "$2" peak_rss_kib)" 'BEGIN { print k / 1024 }')"
}
compare() { # LABEL FILE FILE
    awk -v label="$1" -v vs="$(median "$2" shown_ms)" -v bs="$(median "$3" shown_ms)" \
        -v vr="$(median "$2" peak_rss_kib)" -v br="$(median "$3" peak_rss_kib)" 'BEGIN {
        printf "  %s: %.2fx the time to the picture, %+.1f MiB peak RSS\n", label, vs / bs, (vr - br) / 1024
    }'
}

echo "Startup on Xvfb, median of $runs runs each, taking turns:"
printf '  %-36s %9s %11s %14s\n' "" "mapped" "shown" "peak RSS"
row "camsnap (simulated camera)" "$results/viewer"
row "bare Qt window" "$results/bare"
row "bare Qt window with the empty bars" "$results/bars"
compare "camsnap / bare (goal <= 1.15x, <= +4 MiB)" "$results/viewer" "$results/bare"
compare "camsnap / bare with bars" "$results/viewer" "$results/bars"
failed=$(cat "$results/viewer" "$results/bare" "$results/bars" | grep -c -v 'exit=0' || true)
if [ "$failed" -gt 0 ]; then
    echo "  $failed runs did not show their picture or exit cleanly" >&2
    exit 1
fi
