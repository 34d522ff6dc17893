#!/usr/bin/env bash
# Makes camsnap_<version>_<arch>.deb for amd64 (this machine), arm64 or armhf. For amd64
# the package is also unpacked into BUILD_DIR/pkgroot and the viewer it installs is run
# once end to end (tst_e2e's "working camera" row).
# Usage: tests/arm/package.sh ARCH BUILD_DIR
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The package's files as dpkg would install them, under pkgroot instead of /.
unpack_package() {
    local deb=$1 root=$2
    step "unpacking $(basename "$deb") into $root"
    rm -rf "$root"
    dpkg-deb -x "$deb" "$root"
    [ -x "$root/usr/bin/camsnap" ] || die "no usr/bin/camsnap in $root"
}

main() {
    [ $# -eq 2 ] || die "usage: $0 amd64|arm64|armhf BUILD_DIR"
    local arch=$1 build_dir
    check_arch "$arch"
    mkdir -p "$2"
    build_dir=$(cd "$2" && pwd)

    prepare_machine "$arch"
    configure "$arch" "$build_dir"
    if [ "$arch" = amd64 ]; then
        build "$build_dir" camsnap tst_e2e simcam
    else
        build "$build_dir" camsnap
    fi
    make_package "$arch" "$build_dir"

    if [ "$arch" = amd64 ]; then
        unpack_package "$PACKAGE_FILE" "$build_dir/pkgroot"
        run_e2e_working_camera "$build_dir" "$build_dir/simcam/libsimcam.so" \
            "$build_dir/pkgroot/usr/bin/camsnap"
    fi
}

main "$@"
