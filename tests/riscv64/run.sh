#!/usr/bin/env bash
# The viewer for a RISC-V board (Debian riscv64, which Debian has from Debian 13 on): tests/arm/
# run.sh riscv64, that is the cross build, the unit suite under qemu-user (the vector row with
# RVV 1.0 at 128-bit and 256-bit vectors, the plain row without the vector extension and under a
# kernel without riscv_hwprobe, each over every input) and the colour-bar scenario with the
# riscv64 viewer on Xvfb, run in a throwaway overlay of Debian 13's
# builder root (tests/vm/roots.sh), which has riscv64's cross compiler and Qt and Debian 13's
# qemu-user. BUILD_DIR (the riscv64 build) and BUILD_DIR-host (the Debian 13 host build that
# runs tst_e2e) are kept between runs, at the same paths in the root as here.
# Usage: tests/riscv64/run.sh BUILD_DIR
# Needs root (chroot, mounts): it runs itself through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=riscv64
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"

RELEASE=trixie
RUN_TIMEOUT=${RISCV64_RUN_TIMEOUT:-3600}

# A directory of this machine at the same path in the root.
bind_into_root() {
    local dir=$1 root=$2
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir" || die "cannot bind $dir into the root"
}

main() {
    [ $# -eq 1 ] || die "usage: $0 BUILD_DIR"
    run_as_root "$@"
    local started build_dir host_build builder root name settings=() status=0
    started=$(now)
    mkdir -p "$1" "${1%/}-host"
    build_dir=$(cd "$1" && pwd)
    host_build=$(cd "${1%/}-host" && pwd)
    HAND_BACK+=("$build_dir" "$host_build")
    trap 'release_overlay; hand_back' EXIT
    builder=$(ensure_root "$RELEASE" amd64 builder "${BUILDER_PACKAGES[@]}")
    overlay_root riscv64 "$builder"
    root=$OVERLAY_ROOT
    mount_root "$root" "$RELEASE" amd64
    copy_checkout "$SOURCE_DIR" "$root$SOURCE_DIR"
    bind_into_root "$build_dir" "$root"
    bind_into_root "$host_build" "$root"
    # tests/arm's own settings (ARM_CTEST_TIMEOUT and the others) reach it in the root.
    while read -r name; do
        settings+=("$name=${!name}")
    done < <(compgen -e | grep '^ARM_' || true)
    step "Debian 13 root: tests/arm/run.sh riscv64 $build_dir"
    in_root "$root" "${settings[@]}" HOST_BUILD_DIR="$host_build" timeout "$RUN_TIMEOUT" \
        bash "$SOURCE_DIR/tests/arm/run.sh" riscv64 "$build_dir" </dev/null || status=$?
    release_overlay
    [ "$status" -eq 0 ] || die "riscv64 failed with status $status ($(elapsed "$started") s)"
    step "riscv64 passed in $(elapsed "$started") s, the Debian 13 root included"
}

main "$@"
