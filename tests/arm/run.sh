#!/usr/bin/env bash
# Builds the viewer for an ARM or RISC-V board with Debian's cross compiler and multiarch Qt,
# runs the unit suite under qemu-user, and runs the board's viewer with its simcam on the
# host's Xvfb through the host's tst_e2e. The board's package is scripts/release.sh's (sbuild,
# lintian of each release).
# Usage: tests/arm/run.sh ARCH BUILD_DIR   (ARCH: arm64, armhf, or riscv64 on Debian 13 and
# later; tests/riscv64/run.sh runs it in a Debian 13 root)
# The host build for tst_e2e goes to $HOST_BUILD_DIR (default: BUILD_DIR-host).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

main() {
    [ $# -eq 2 ] || die "usage: $0 arm64|armhf|riscv64 BUILD_DIR"
    local arch=$1 build_dir host_build started emulator release failed=()
    case "$arch" in
    arm64 | armhf) ;;
    riscv64)
        # Debian has riscv64, and its Qt, from Debian 13 on.
        release=$(sed -n 's/^VERSION_ID="\{0,1\}\([0-9]*\).*/\1/p' /etc/os-release 2>/dev/null)
        [ -z "$release" ] || [ "$release" -ge 13 ] ||
            die "riscv64 needs Debian 13 or later: tests/riscv64/run.sh runs this in a Debian 13 root"
        ;;
    *) die "unknown architecture '$arch' (arm64, armhf or riscv64)" ;;
    esac
    started=$(now)
    mkdir -p "$2"
    build_dir=$(cd "$2" && pwd)
    host_build=${HOST_BUILD_DIR:-${build_dir%/}-host}
    mkdir -p "$host_build"
    host_build=$(cd "$host_build" && pwd)
    emulator=$(arch_emulator "$arch")

    prepare_machine "$arch"
    configure "$arch" "$build_dir"
    build "$build_dir"
    # A failing step is reported at the end: the later ones still tell something.
    run_unit_tests "$arch" "$build_dir" || failed+=("unit tests")

    configure amd64 "$host_build"
    build "$host_build" tst_e2e
    (run_e2e_working_camera "$host_build" "$build_dir/simcam/libsimcam.so" \
        "$emulator" -L / "$build_dir/camsnap") || failed+=("end to end")

    [ "${#failed[@]}" -eq 0 ] || die "$arch: failed: ${failed[*]} ($(elapsed "$started") s)"
    step "$arch passed in $(elapsed "$started") s"
}

main "$@"
