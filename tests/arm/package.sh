#!/usr/bin/env bash
# Builds this machine's package (amd64) from the work tree as it is, the way a Debian user
# rebuilds it (dpkg-buildpackage -us -uc -b, here under nocheck: the host suite runs the tests),
# and checks it: its architecture, files, dependencies and maintainer scripts, and lintian.
# The other architectures and releases are built and linted by scripts/release.sh (sbuild).
# The package and dpkg-buildpackage's other files land in BUILD_DIR/package/.
# Usage: tests/arm/package.sh amd64 BUILD_DIR
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_package() {
    local dir=$1 log=$1/dpkg-buildpackage.log started
    started=$(now)
    step "apt-get build-dep for the nocheck profile"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 -P nocheck "$dir/camsnap" >"$dir/build-dep.log" 2>&1 ||
        { cat "$dir/build-dep.log"; die "the build dependencies could not be installed"; }
    step "dpkg-buildpackage -us -uc -b -Pnocheck (log: $log)"
    (cd "$dir/camsnap" && DEB_BUILD_OPTIONS=nocheck timeout "$BUILD_TIMEOUT" \
        dpkg-buildpackage -us -uc -b -Pnocheck) >"$log" 2>&1 ||
        { tail -n 40 "$log"; die "dpkg-buildpackage failed"; }
    step "built in $(elapsed "$started") s"
}

main() {
    if [ $# -ne 2 ] || [ "$1" != amd64 ]; then
        die "usage: $0 amd64 BUILD_DIR (scripts/release.sh builds the other architectures)"
    fi
    local arch=$1 dir deb
    mkdir -p "$2/package"
    dir=$(cd "$2/package" && pwd)
    prepare_machine "$arch"
    rm -f "$dir"/camsnap*.* "$dir"/camsnap*_*
    rm -rf "$dir/camsnap"
    copy_work_tree "$SOURCE_DIR" "$dir/camsnap"
    build_package "$dir"
    deb=$(compgen -G "$dir/camsnap_*_$arch.deb") || die "no camsnap_*_$arch.deb in $dir"
    check_package "$deb" "$arch"
    lint_package "$deb"
}

main "$@"
