#!/usr/bin/env bash
# Makes camsnap_<version>_<arch>.deb for amd64 (this machine), arm64, armhf or riscv64 (Debian 13
# and later) and lints it.
# For amd64 it also checks that packaging stops when a tool it needs is missing, and builds
# what tests/install/run.sh needs to install the package and run it end to end.
# With --release it builds as the README does for a release: no tests, only the package.
# Usage: tests/arm/package.sh [--release] ARCH BUILD_DIR
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# cpack run with a PATH of every program but one must stop and name it.
check_refused_without() {
    local build_dir=$1 tool=$2 bin log program
    bin=$(mktemp -d)
    log=$build_dir/cpack-without-$tool.log
    for program in /usr/bin/* /bin/*; do
        [ "$(basename "$program")" = "$tool" ] || ln -sf "$program" "$bin/"
    done
    step "cpack without $tool must fail"
    if (cd "$build_dir" && PATH=$bin timeout 600 cpack -G DEB >"$log" 2>&1); then
        rm -rf "$bin"
        die "cpack made a package without $tool"
    fi
    rm -rf "$bin"
    grep -q "'$tool' is missing" "$log" || { cat "$log"; die "cpack failed without naming $tool"; }
    step "refused, naming $tool"
}

main() {
    local release=
    [ "${1:-}" = --release ] && { release=1; shift; }
    [ $# -eq 2 ] || die "usage: $0 [--release] amd64|arm64|armhf|riscv64 BUILD_DIR"
    local arch=$1 build_dir tool
    check_arch "$arch"
    mkdir -p "$2"
    build_dir=$(cd "$2" && pwd)

    prepare_machine "$arch"
    if [ -n "$release" ]; then
        configure "$arch" "$build_dir" -DBUILD_TESTING=OFF
        build "$build_dir" camsnap
    elif [ "$arch" = amd64 ]; then
        configure "$arch" "$build_dir"
        build "$build_dir" camsnap tst_e2e simcam
        for tool in dpkg-shlibdeps file; do
            check_refused_without "$build_dir" "$tool"
        done
    else
        configure "$arch" "$build_dir"
        build "$build_dir" camsnap
    fi
    make_package "$arch" "$build_dir"
    lint_package "$PACKAGE_FILE"
}

main "$@"
