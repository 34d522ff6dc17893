# Shared by tests/arm/run.sh and tests/arm/package.sh: the machine set up for a
# Debian architecture (amd64 = this machine, arm64, armhf, riscv64), builds, the checks of a
# built package and the end-to-end run of the viewer.
# shellcheck shell=bash source-path=SCRIPTDIR

SCRIPT_NAME=${SCRIPT_NAME:-arm}
ARM_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$ARM_HERE/../.." && pwd)
LIB="$SOURCE_DIR/scripts/lib.sh"
# shellcheck source=../../scripts/lib.sh
source "$LIB"

INSTALL_TIMEOUT=${ARM_INSTALL_TIMEOUT:-1800}
BUILD_TIMEOUT=${ARM_BUILD_TIMEOUT:-1800}
# Every test has its own 120 s bound; this one stops the whole run.
CTEST_TIMEOUT=${ARM_CTEST_TIMEOUT:-1800}
E2E_TIMEOUT=${ARM_E2E_TIMEOUT:-300}
# What the host needs besides a compiler: the e2e test's X server and library, and what
# builds and lints a package.
HOST_PACKAGES=("${BUILD_PACKAGES[@]}" libx11-dev xvfb dpkg-dev debhelper lintian)

jobs_count() { nproc 2>/dev/null || echo 2; }

check_arch() {
    case "$1" in
    amd64 | arm64 | armhf | riscv64) ;;
    *) die "unknown architecture '$1' (amd64, arm64, armhf or riscv64)" ;;
    esac
}

# The GNU triplet, toolchain file and emulator of a target architecture.
arch_triplet() {
    case "$1" in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    riscv64) echo riscv64-linux-gnu ;;
    amd64) echo x86_64-linux-gnu ;;
    esac
}

arch_toolchain() {
    [ "$1" = amd64 ] && return 0
    printf '%s\n' "$SOURCE_DIR/cmake/toolchains/$(arch_triplet "$1").cmake"
}

arch_emulator() {
    case "$1" in
    arm64) echo /usr/bin/qemu-aarch64 ;;
    armhf) echo /usr/bin/qemu-arm ;;
    riscv64) echo /usr/bin/qemu-riscv64 ;;
    esac
}

# dpkg installs the packages of a foreign architecture only once it is added.
add_architecture() {
    local arch=$1
    [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    step "adding the $arch architecture to dpkg"
    as_root dpkg --add-architecture "$arch"
    # The package lists must be read again to know the new architecture.
    APT_UPDATED=
    export APT_UPDATED
}

# The cross compiler, the target's Qt and X library, its pkg-config and qemu-user.
arch_packages() {
    local arch=$1
    [ "$arch" = amd64 ] && return 0
    printf '%s\n' "crossbuild-essential-$arch" "qt6-base-dev:$arch" "libx11-dev:$arch" \
        "pkgconf:$arch" qemu-user
}

install_packages() {
    local arch=$1 packages
    mapfile -t packages < <(printf '%s\n' "${HOST_PACKAGES[@]}"; arch_packages "$arch")
    step "checking the packages: ${packages[*]}"
    ensure_packages_within "$INSTALL_TIMEOUT" "${packages[@]}"
}

prepare_machine() {
    add_architecture "$1"
    install_packages "$1"
}

# Configures (again, if the tree exists) with the target's toolchain; e2e only for the host.
# Further arguments go to cmake.
configure() {
    local arch=$1 build_dir=$2 toolchain options=() log=$2/configure.log
    shift 2
    options=("$@")
    toolchain=$(arch_toolchain "$arch")
    if [ -n "$toolchain" ]; then
        options+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCAMSNAP_E2E=OFF)
    fi
    step "configuring $arch into $build_dir"
    mkdir -p "$build_dir"
    timeout 300 cmake -S "$SOURCE_DIR" -B "$build_dir" "${options[@]}" >"$log" 2>&1 ||
        { cat "$log"; die "configuring $arch failed"; }
}

build() {
    local build_dir=$1 started targets=()
    shift
    [ $# -gt 0 ] && targets=(--target "$@")
    started=$(now)
    step "building ${*:-everything} in $build_dir"
    timeout "$BUILD_TIMEOUT" cmake --build "$build_dir" --parallel "$(jobs_count)" "${targets[@]}"
    step "built in $(elapsed "$started") s"
}

# The whole unit suite; under a cross toolchain ctest runs each test through qemu-user.
run_unit_tests() {
    local arch=$1 build_dir=$2 started log status=0 count
    log=$build_dir/ctest.log
    started=$(now)
    step "running the unit tests of $arch ($(arch_emulator "$arch") -L / for each)"
    (cd "$build_dir" && QT_QPA_PLATFORM=offscreen timeout "$CTEST_TIMEOUT" \
        ctest --output-on-failure -E tst_e2e) | tee "$log" || status=$?
    count=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log")
    step "$arch: ${count:-no} unit tests in $(elapsed "$started") s, ctest status $status"
    [ "${count:-0}" -gt 0 ] || die "ctest ran no test"
    return "$status"
}

# What the package installs, and nothing else.
PACKAGE_FILES="./usr/bin/camsnap
./usr/lib/systemd/system/camsnap-setup.service
./usr/lib/systemd/system/camsnap.service
./usr/lib/systemd/system/dev-fb0.device.d/camsnap.conf
./usr/lib/systemd/system/dev-video0.device.d/camsnap.conf
./usr/lib/udev/rules.d/70-camsnap.rules
./usr/share/applications/org.example.camsnap.desktop
./usr/share/doc/camsnap/changelog.gz
./usr/share/doc/camsnap/copyright
./usr/share/icons/hicolor/128x128/apps/org.example.camsnap.png
./usr/share/icons/hicolor/256x256/apps/org.example.camsnap.png
./usr/share/icons/hicolor/48x48/apps/org.example.camsnap.png
./usr/share/icons/hicolor/64x64/apps/org.example.camsnap.png
./usr/share/icons/hicolor/scalable/apps/org.example.camsnap.svg
./usr/share/lintian/overrides/camsnap
./usr/share/man/man1/camsnap.1.gz
./usr/share/metainfo/org.example.camsnap.metainfo.xml"

# A built package, checked: the target's architecture, its files, its dependencies, and the
# maintainer scripts that keep the viewer off unless it was running (an upgrade try-restarts
# it, nothing starts or enables it) and give existing devices the udev rule's tag.
check_package() {
    local deb=$1 arch=$2 files depends postinst
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
    [ "$files" = "$PACKAGE_FILES" ] || die "the package's files are not the expected ones: $files"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || die "$deb is not for $arch"
    depends=$(dpkg-deb -f "$deb" Depends)
    case "$depends" in
    *libqt6widgets6*) ;;
    *) die "the package's dependencies miss Qt: '$depends'" ;;
    esac
    # A Wayland desktop's Qt plugin, left out by a board's --no-install-recommends.
    [ "$(dpkg-deb -f "$deb" Recommends)" = qt6-wayland ] ||
        die "the package does not recommend qt6-wayland: '$(dpkg-deb -f "$deb" Recommends)'"
    postinst=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./postinst) || die "$deb has no postinst"
    grep -q "deb-systemd-invoke try-restart 'camsnap-setup.service' 'camsnap.service'" <<<"$postinst" ||
        die "the postinst does not try-restart the units on upgrade"
    ! grep -qE 'deb-systemd-invoke (start|restart) ' <<<"$postinst" ||
        die "the postinst starts the viewer"
    # Enabled again only where it was enabled before.
    grep -q "deb-systemd-helper --quiet was-enabled 'camsnap.service'" <<<"$postinst" ||
        die "the postinst enables the viewer where it was not enabled"
    grep -q 'udevadm trigger' <<<"$postinst" || die "the postinst does not trigger udev"
    ! dpkg-deb --ctrl-tarfile "$deb" | tar -tf - ./preinst >/dev/null 2>&1 ||
        die "the package has a preinst (stop on upgrade), where an upgrade should try-restart"
    step "package $(basename "$deb"), $(stat -c %s "$deb") bytes, depends on: $depends"
}

# Every tag lintian has is shown; an error or a warning fails.
lint_package() {
    local deb=$1 tags
    step "lintian --pedantic $(basename "$deb")"
    tags=$(timeout 600 lintian --pedantic --display-info --tag-display-limit 0 "$deb" 2>&1 |
        grep -v 'running with root privileges' || true)
    if [ -n "$tags" ]; then
        printf '%s\n' "$tags"
    else
        step "lintian: no tags"
    fi
    if printf '%s\n' "$tags" | grep -qE '^[EW]: '; then
        printf '%s: lintian reports errors or warnings\n' "$SCRIPT_NAME" >&2
        return 1
    fi
}

# QtTest's own quoting: each word in double quotes, so paths may hold spaces.
quoted_command() {
    local word out=
    for word in "$@"; do
        out+="\"$word\" "
    done
    printf '%s\n' "${out% }"
}

# The host's tst_e2e, row "working camera", with the viewer command and the camera library
# given; a command of several words is an emulator, which hands the preload to the guest.
run_e2e_working_camera() {
    local host_build=$1 simcam=$2 started
    shift 2
    local test_binary=$host_build/tests/e2e/tst_e2e
    [ -x "$test_binary" ] || die "no host tst_e2e in $host_build"
    started=$(now)
    step "end to end, working camera with colour bars: $*"
    # Callers test this function's status, which turns set -e off inside it: check by hand.
    (cd "$host_build/tests/e2e" &&
        E2E_CAMSNAP_COMMAND=$(quoted_command "$@") E2E_SIMCAM_LIBRARY=$simcam \
            timeout "$E2E_TIMEOUT" "$test_binary" "camsnap:working camera") || return 1
    step "end to end passed in $(elapsed "$started") s"
}
