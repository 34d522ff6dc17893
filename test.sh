#!/usr/bin/env bash
# Installs what is missing, builds the viewer with its tests, and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# systemd brings systemd-analyze, which scores the service's sandbox.
TEST_PACKAGES=(xvfb xauth libx11-dev qtbase5-dev qemu-user clang libclang-rt-dev valgrind libsimde-dev
    systemd)
# The benchmarks are built (not run) with the host build.
BENCH_PACKAGES=(libbenchmark-dev libyuv-dev libopencv-dev libswscale-dev)
JOBS=$(nproc)
FAILED=()
COSTS=()

usage() {
    cat <<'EOF'
Usage: ./test.sh [--host-only]
Installs what is missing, builds the viewer with its tests, and runs every test.
  --host-only  skip the slow suites (the packages of both Debian releases built and installed
               in Debian roots, the two commands on a fresh Debian 13, ARM and RISC-V under
               emulation, the kernel's camera drivers in virtual machines, the Debian 13 boards)
EOF
}

# The suites run inside an if, where errexit is off: each chains its steps with &&.
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j "$JOBS"
}

# Each suite says how long it took, so that the cost of a whole run can be read off its log.
suite() {
    local name=$1 started outcome=passed seconds
    shift
    step "$name"
    started=$(now)
    if ! "$@"; then
        outcome=FAILED
        FAILED+=("$name")
    fi
    seconds=$(elapsed "$started")
    COSTS+=("$(printf '%8s s  %-9s %s' "$seconds" "$outcome" "$name")")
    step "$outcome in $seconds s: $name"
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
    case "$*" in
    "") ;;
    --host-only) host_only=1 ;;
    -h | --help)
        usage
        return 0
        ;;
    *)
        printf 'test.sh: unknown argument: %s\n' "$*" >&2
        usage >&2
        return 2
        ;;
    esac

    RUN_STARTED=$(now)
    step "checking build and test packages"
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    COSTS+=("$(printf '%8s s  %-9s %s' "$(elapsed "$RUN_STARTED")" installed "the host's packages")")

    suite "host build and tests (Qt 6, Xvfb end to end)" host_suite
    suite "Qt 5.15 build and unit tests" qt5_suite
    suite "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitizer_suite
    suite "capture module fuzzed against the simulated camera (libFuzzer, 60 s)" fuzz_suite
    suite "viewer under valgrind memcheck on Xvfb" valgrind_suite
    suite "amd64 package: its files, lintian, no package without dpkg-shlibdeps or file" \
        tests/arm/package.sh amd64 build
    suite "./run.sh headless: screenshot, exit status, nothing left running" tests/run/check.sh
    if [ -z "$host_only" ]; then
        suite "seven packages: Debian 12 and 13, amd64, arm64 and armhf, and riscv64 for 13, each built and linted in a clean root of its release" \
            scripts/release.sh build/release
        local release
        for release in 12 13; do
            suite "Debian $release: its amd64 package installed with apt into a minimal root and run end to end; the other architectures resolved" \
                tests/install/run.sh "$release" build/release build
        done
        suite "the roots' clean-up through a linked cache: nothing stays mounted after a run that passed, failed or was stopped" \
            tests/vm/roots_check.sh 12
        suite "Debian 13: ./run.sh and ./test.sh --host-only on a fresh root" tests/fresh/run.sh 13
        suite "viewer against the kernel's vivid camera in a VM" tests/vm/run.sh build
        local arch
        for arch in arm64 armhf; do
            suite "$arch: cross build, unit tests under qemu-user, end to end, package" \
                env HOST_BUILD_DIR=build tests/arm/run.sh "$arch" "build-$arch"
        done
        suite "riscv64 in a Debian 13 root: cross build, unit tests under qemu-user with and without the vector unit, end to end, package" \
            tests/riscv64/run.sh build-riscv64
        suite "arm64 board: both packages on an ARM kernel, its framebuffer and vivid" \
            tests/board/run.sh build-arm64 build-armhf
        suite "Debian 13 boards, arm64, armhf and riscv64: the package installed by apt, started by systemd at boot" \
            tests/images/run.sh build/release
        suite "uvcvideo and an emulated USB webcam: the amd64 VM, both packages on the board" \
            tests/uvc/run.sh build build-arm64 build-armhf
    fi

    step "what each suite cost, on $(nproc) processors, in $(elapsed "$RUN_STARTED") s in all:"
    printf '%s\n' "${COSTS[@]}"
    if [ "${#FAILED[@]}" -gt 0 ]; then
        printf 'FAILED: %s\n' "${FAILED[@]}"
        return 1
    fi
    step "all suites passed"
}

main "$@"
