#!/usr/bin/env bash
# Installs what is missing, builds the viewer with its tests, and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# systemd brings systemd-analyze, which scores the service's sandbox.
TEST_PACKAGES=(xvfb xauth libx11-dev qtbase5-dev qemu-user clang libclang-rt-dev valgrind libsimde-dev
    systemd ccache)
# Every build tree of a run is configured afresh; ccache keeps what the compilers made in earlier
# runs (in the user's ~/.cache/ccache), and CMake takes these as the launchers of the compilers
# of each tree configured from here on.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
# The benchmarks are built (not run) with the host build.
BENCH_PACKAGES=(libbenchmark-dev libyuv-dev libopencv-dev libswscale-dev)
JOBS=$(nproc)
FAILED=()
COSTS=()

usage() {
    cat <<'EOF'
Usage: ./test.sh [--host-only | --list | SUITE...]
Installs what is missing, builds the viewer with its tests, and runs every test suite, or the
suites named (with the suites whose output they take, run first).
  --host-only  only the suites of this machine's own build (no Debian roots, no emulation, no
               virtual machines)
  --list       the suites, in the order they run, with what each takes from others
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

# The suites in the order they run: NAME|the suites whose output it takes|what it checks. A
# suite of this machine's own build says "host:" first.
SUITES=(
    "host||host: build and tests (Qt 6, Xvfb end to end)"
    "qt5||host: Qt 5.15 build and unit tests"
    "sanitizers||host: unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    "fuzz||host: capture module fuzzed against the simulated camera (libFuzzer, 60 s)"
    "valgrind||host: viewer under valgrind memcheck on Xvfb"
    "package|host|host: amd64 package by dpkg-buildpackage: its files, dependencies, maintainer scripts (try-restart only, udev trigger), lintian"
    "run||host: ./run.sh headless: screenshot, exit status, nothing left running"
    "release||source package, then seven binary packages (Debian 12 and 13: amd64 with the unit tests, arm64, armhf; riscv64 for 13) built by sbuild in clean chroots of their release, each linted by that release's lintian and resolved by its apt"
    "reproducible|release|the seven packages built again by reprotest in their release's sbuild chroot (path, time, time zone, locale, umask, ... varied): the release's bytes, or diffoscope's report"
    "autopkgtest-12|release|Debian 12: debian/tests on the installed amd64 package, by autopkgtest's unshare backend"
    "autopkgtest-13|release|Debian 13: debian/tests on the installed amd64 package, by autopkgtest's unshare backend"
    "repository-12|release|Debian 12: the release published as a signed apt repository (reprepro), added by the README's commands to a fresh root, installed, upgraded by unattended-upgrades; a decoy, another key, a tampered package, a frozen and an unreachable mirror refused"
    "repository-13|release|Debian 13: the same"
    "wayland|host release|Debian 13: the amd64 package installed as the README's desktop and board lines say, on weston and sway (headless), with and without Xwayland and qt6-wayland, and launched from its desktop entry: report, screenshot, window, exit status, nothing left; the desktop files validated"
    "roots||the roots' clean-up through a linked cache: nothing stays mounted after a run that passed, failed or was stopped"
    "fresh||Debian 13: ./run.sh and ./test.sh --host-only on a fresh root"
    "vivid|host|viewer against the kernel's vivid camera in a VM"
    "arm64|host|arm64: cross build, unit tests under qemu-user, end to end"
    "armhf|host|armhf: cross build, unit tests under qemu-user, end to end"
    "riscv64||riscv64 in a Debian 13 root: cross build, unit tests under qemu-user with and without the vector unit, end to end"
    "board|arm64 armhf release|arm64 board: both Debian 12 packages on an ARM kernel, its framebuffer and vivid"
    "images|host release|Debian 13 boards, arm64, armhf and riscv64: the package installed by apt, started by systemd at boot; the camsnap repository added by the README's commands, a newer version installed by unattended-upgrades over the running viewer; on riscv64, mirrors gone wrong refused; on arm64, an upgrade cut off by power loss completed at the next boot; the package's own tests (debian/tests) on each board"
    "uvc|host arm64 armhf release|uvcvideo and an emulated USB webcam: the amd64 VM, both packages on the board"
)

# One field of a SUITES entry: name, needs or description; "host" tells whether it is one of
# this machine's own build.
suite_field() {
    local name needs description
    IFS='|' read -r name needs description <<<"$1"
    case "$2" in
    name) printf '%s\n' "$name" ;;
    needs) printf '%s\n' "$needs" ;;
    description) printf '%s\n' "${description#host: }" ;;
    host) [ "${description#host: }" != "$description" ] ;;
    esac
}

run_suite() {
    case "$1" in
    host) host_suite ;;
    qt5) qt5_suite ;;
    sanitizers) sanitizer_suite ;;
    fuzz) fuzz_suite ;;
    valgrind) valgrind_suite ;;
    package) tests/arm/package.sh amd64 build ;;
    run) tests/run/check.sh ;;
    release) scripts/release.sh --tree build/release ;;
    reproducible) tests/reproducible/run.sh build/release ;;
    autopkgtest-12) tests/autopkgtest/run.sh 12 build/release ;;
    autopkgtest-13) tests/autopkgtest/run.sh 13 build/release ;;
    repository-12) tests/repo/run.sh 12 build/release ;;
    repository-13) tests/repo/run.sh 13 build/release ;;
    wayland) tests/wayland/run.sh build/release build ;;
    roots) tests/vm/roots_check.sh 12 ;;
    fresh) tests/fresh/run.sh 13 ;;
    vivid) tests/vm/run.sh build ;;
    arm64 | armhf) env HOST_BUILD_DIR=build tests/arm/run.sh "$1" "build-$1" ;;
    riscv64) tests/riscv64/run.sh build-riscv64 ;;
    board) tests/board/run.sh build-arm64 build-armhf build/release ;;
    images) wait_images_ahead && tests/images/run.sh build/release ;;
    uvc) tests/uvc/run.sh build build-arm64 build-armhf build/release ;;
    esac
}

list_suites() {
    local entry needs
    for entry in "${SUITES[@]}"; do
        needs=$(suite_field "$entry" needs)
        printf '%-14s %s%s\n' "$(suite_field "$entry" name)" "$(suite_field "$entry" description)" \
            "${needs:+ (takes the output of: $needs)}"
    done
}

# Whether NAME is among the names that follow it.
named() {
    local name=$1 other
    shift
    for other in "$@"; do
        [ "$other" = "$name" ] && return 0
    done
    return 1
}

# The suite NAME, and before it those whose output it takes, into WANTED.
WANTED=()
want() {
    local name=$1 entry need
    named "$name" "${WANTED[@]}" && return 0
    for entry in "${SUITES[@]}"; do
        [ "$(suite_field "$entry" name)" = "$name" ] || continue
        for need in $(suite_field "$entry" needs); do
            want "$need"
        done
        WANTED+=("$name")
        return 0
    done
    printf 'test.sh: no suite named %s (./test.sh --list names them)\n' "$name" >&2
    usage >&2
    exit 2
}

# The boards' images, whose roots (made under qemu-user) are most of the boards' suite when the
# cache is cold, are made from the release on beside the suites that come before the boards,
# which leave a processor idle about half of the time; at the lowest priority, so that those
# suites keep their pace. The boards' suite then finds them current.
AHEAD_LOG=build/images-ahead.log
AHEAD_PID=
AHEAD_STARTED=

start_images_ahead() {
    AHEAD_STARTED=$(now)
    step "making the boards' images beside the next suites (nice 19, log in $AHEAD_LOG)"
    nice -n 19 tests/images/run.sh --make-only build/release >"$AHEAD_LOG" 2>&1 &
    AHEAD_PID=$!
}

# Their cost is the making's own time; the boards' suite's includes any wait for them.
wait_images_ahead() {
    local status=0 seconds
    [ -n "$AHEAD_PID" ] || return 0
    step "waiting for the boards' images, made since $(elapsed "$AHEAD_STARTED") s"
    wait "$AHEAD_PID" || status=$?
    AHEAD_PID=
    sed 's/^/images ahead: /' "$AHEAD_LOG"
    seconds=$(sed -n "s/^==> the boards' images ready in \([0-9.]*\) s$/\1/p" "$AHEAD_LOG")
    # wait may no longer know a child that ended long before (status 127: bash forgets the PID
    # once a later child of its own takes it); the log's last line tells that it finished.
    [ -z "$seconds" ] || status=0
    COSTS+=("$(printf '%8s s  %-9s %s' "${seconds:--}" "status $status" \
        "the boards' images, made beside the suites from the release on")")
    [ "$status" -eq 0 ] || step "making the boards' images ahead failed: the boards' suite makes them"
}

stop_images_ahead() {
    [ -n "$AHEAD_PID" ] || return 0
    # Its PID may have gone to another process since it ended.
    grep -qF tests/images/run.sh "/proc/$AHEAD_PID/cmdline" 2>/dev/null || return 0
    kill "$AHEAD_PID" 2>/dev/null || true
    wait "$AHEAD_PID" 2>/dev/null || true
}

main() {
    local entry name failures asked=()
    case "${1:-}" in
    -h | --help)
        usage
        return 0
        ;;
    --list)
        [ $# -eq 1 ] || { usage >&2 && return 2; }
        list_suites
        return 0
        ;;
    --host-only)
        [ $# -eq 1 ] || { usage >&2 && return 2; }
        for entry in "${SUITES[@]}"; do
            if suite_field "$entry" host; then
                asked+=("$(suite_field "$entry" name)")
            fi
        done
        ;;
    -*)
        printf 'test.sh: unknown option: %s\n' "$1" >&2
        usage >&2
        return 2
        ;;
    "")
        for entry in "${SUITES[@]}"; do
            asked+=("$(suite_field "$entry" name)")
        done
        ;;
    *) asked=("$@") ;;
    esac
    for name in "${asked[@]}"; do
        want "$name"
    done

    RUN_STARTED=$(now)
    step "checking build and test packages"
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    COSTS+=("$(printf '%8s s  %-9s %s' "$(elapsed "$RUN_STARTED")" installed "the host's packages")")

    trap stop_images_ahead EXIT
    for entry in "${SUITES[@]}"; do
        name=$(suite_field "$entry" name)
        named "$name" "${WANTED[@]}" || continue
        failures=${#FAILED[@]}
        suite "$(suite_field "$entry" description)" run_suite "$name"
        if [ "$name" = release ] && [ "${#FAILED[@]}" -eq "$failures" ] && named images "${WANTED[@]}"; then
            start_images_ahead
        fi
    done

    step "what each suite cost, on $(nproc) processors, in $(elapsed "$RUN_STARTED") s in all:"
    printf '%s\n' "${COSTS[@]}"
    if [ "${#FAILED[@]}" -gt 0 ]; then
        printf 'FAILED: %s\n' "${FAILED[@]}"
        return 1
    fi
    step "all suites passed"
}

main "$@"
