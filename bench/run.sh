#!/usr/bin/env bash
# Runs both benchmarks on one build: the conversion of a frame against libyuv
# and OpenCV (bench_conversion), then the startup of the viewer against a bare
# Qt window (bench/startup.sh). Installs what is missing and builds first.
# Usage: bench/run.sh BUILD_DIR [STARTUP_RUNS]   (e.g. bench/run.sh build)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
# shellcheck source=../scripts/lib.sh
source "$root/scripts/lib.sh"

BENCH_PACKAGES=(libbenchmark-dev libyuv-dev libopencv-dev libswscale-dev libx11-dev xvfb xauth)

if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [STARTUP_RUNS]" >&2
    exit 2
fi
build=$1
runs=${2:-20}

step "checking benchmark packages"
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

step "building the benchmarks in $build/"
# The startup benchmark needs the simulated camera, which comes with the tests.
cmake -S "$root" -B "$build" -DBUILD_TESTING=ON -DCAMSNAP_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target camsnap simcam bench_conversion bare_window startup_probe

step "conversion of one 640 x 480 frame"
"$build/bench/bench_conversion"

step "startup to the picture, and peak memory"
"$here/startup.sh" "$build" "$runs"
