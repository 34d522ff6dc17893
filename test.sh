#!/usr/bin/env bash
# Installs what is missing, builds the viewer with its tests, and runs every test.
# --host-only skips the slow suites (the package installed into a Debian root, ARM under
# emulation, the kernel camera in a VM).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

TEST_PACKAGES=(xvfb xauth libx11-dev qtbase5-dev qemu-user clang libclang-rt-14-dev valgrind)
# The benchmarks are built (not run) with the host build.
BENCH_PACKAGES=(libbenchmark-dev libyuv-dev libopencv-dev)
JOBS=$(nproc)
FAILED=()

build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

suite() {
    local name=$1
    shift
    step "$name"
    if ! "$@"; then
        FAILED+=("$name")
    fi
}

host_suite() {
    build build && ctest --test-dir build --output-on-failure -j "$JOBS"
}

qt5_suite() {
    build build-qt5 -DCAMSNAP_QT_NAMES=Qt5 -DCAMSNAP_E2E=OFF -DCAMSNAP_BENCH=OFF &&
        ctest --test-dir build-qt5 --output-on-failure -j "$JOBS"
}

sanitizer_suite() {
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DCAMSNAP_E2E=OFF -DCAMSNAP_BENCH=OFF \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" &&
        ctest --test-dir build-asan --output-on-failure -j "$JOBS"
}

fuzz_suite() {
    tests/fuzz/run.sh build-fuzz 60
}

valgrind_suite() {
    tests/valgrind/run.sh build-valgrind
}

main() {
    local host_only=
    [ "${1:-}" = "--host-only" ] && host_only=1

    step "checking build and test packages"
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

    suite "host build and tests (Qt 6, Xvfb end to end)" host_suite
    suite "Qt 5.15 build and unit tests" qt5_suite
    suite "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitizer_suite
    suite "capture module fuzzed against the simulated camera (libFuzzer, 60 s)" fuzz_suite
    suite "viewer under valgrind memcheck on Xvfb" valgrind_suite
    suite "amd64 package: its files, lintian, no package without dpkg-shlibdeps or file" \
        tests/arm/package.sh amd64 build
    suite "./run.sh headless: screenshot, exit status, nothing left running" tests/run/check.sh
    if [ -z "$host_only" ]; then
        suite "amd64 package installed with apt into a minimal Debian 12 root, run end to end" \
            tests/install/run.sh build
        suite "viewer against the kernel's vivid camera in a VM" tests/vm/run.sh build
        local arch
        for arch in arm64 armhf; do
            suite "$arch: cross build, unit tests under qemu-user, end to end, package" \
                env HOST_BUILD_DIR=build tests/arm/run.sh "$arch" "build-$arch"
        done
        suite "arm64 board: both packages on an ARM kernel, its framebuffer and vivid" \
            tests/board/run.sh build-arm64 build-armhf
        suite "uvcvideo and an emulated USB webcam: the amd64 VM, both packages on the board" \
            tests/uvc/run.sh build build-arm64 build-armhf
    fi

    if [ "${#FAILED[@]}" -gt 0 ]; then
        printf 'FAILED: %s\n' "${FAILED[@]}"
        return 1
    fi
    step "all suites passed"
}

main "$@"
