#!/usr/bin/env bash
# The Debian 13 amd64 package on desktop sessions, in a root of Debian 13 with compositors on
# their headless backends: the package installed as the README's desktop line says (apt with
# recommends), then as its board line says (--no-install-recommends), and in each the viewer
# run with the simulated camera under weston (desktop and kiosk shells) and sway, with and
# without Xwayland, and once launched from its desktop entry; and ./run.sh in a checkout of
# this tree, on sway, as a developer runs it on a Wayland desktop. The guest side
# (tests/wayland/guest.sh) runs each case and leaves what it saw: the report, the exit status,
# the compositor's own screenshot and window list, and the processes left; tst_wayland judges
# it here.
# Usage: tests/wayland/run.sh DEB_DIR BUILD_DIR
#   DEB_DIR holds camsnap_*~deb13u*_amd64.deb (scripts/release.sh); BUILD_DIR is the host build
#   with the simulated camera and tst_wayland.
# Kept under CAMSNAP_TEST_CACHE/wayland/:
#   trixie-amd64.tar.zst (+ .stamp)  the root as mmdebstrap made it, with the compositors and
#                                    the desktop tools: made again when its packages or the
#                                    mirror change
#   root/                            that tarball unpacked, the lower layer of each run's root
#   apt/                             the packages apt downloaded into the roots
#   results/                         the last run's results, and its screenshots
# Needs root (chroot, mounts, the tarball's subordinate ids): it runs itself through sudo
# otherwise.
set -euo pipefail

SCRIPT_NAME=wayland
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"
# shellcheck source-path=SCRIPTDIR source=../../scripts/chroots.sh
source "$SOURCE_DIR/scripts/chroots.sh"

RELEASE=trixie
ARCH=amd64
CACHE=$TEST_CACHE/wayland
TOOLS=(mmdebstrap uidmap zstd)
# The sessions and what the cases use in them: compositors with Xwayland, their screenshot and
# control tools, gio (which launches a desktop entry as a desktop does) and the validators of
# the desktop files. The package's own dependencies come on top, installed without their
# recommends: a desktop whose Qt came without qt6-wayland (Debian 13's libqt6gui6 recommends
# it), where only the package's own Recommends brings it.
SESSION_PACKAGES=(ca-certificates weston sway grim xwayland libglib2.0-bin desktop-file-utils
    appstream)
# The desktop user the sessions run as.
USER_ID=1000
# A bound that only stops a broken run.
GUEST_TIMEOUT=${CAMSNAP_WAYLAND_TIMEOUT:-900}

ROOT=
RESULTS=

# The tarball unpacked once into CACHE/root, again whenever the tarball was made again.
ensure_unpacked() {
    local root=$CACHE/root stamp
    stamp="$(cat "$TARBALL.stamp") $(stat -c %Y "$TARBALL")"
    if [ -f "$root/.unpacked" ] && [ "$(cat "$root/.unpacked")" = "$stamp" ]; then
        return 0
    fi
    step "unpacking $TARBALL into $root"
    exec 8>"$root.lock"
    flock -w 3600 8 || die "another run holds $root.lock"
    remove_tree "$root"
    mkdir -p "$root"
    tar --zstd -xpf "$TARBALL" -C "$root" --numeric-owner
    printf '%s\n' "$stamp" >"$root/.unpacked"
    exec 8>&-
}

# A /dev of the root's own, never the host's: the nodes a session's programs open, a fresh
# devpts and shared memory; with proc, a read-only sysfs, the package downloads and a runtime
# directory of the desktop user's.
mount_session_root() {
    local root=$1
    mkdir -p "$root/dev" "$CACHE/apt/partial"
    rm -rf "${root:?}/dev/"*
    mknod -m 666 "$root/dev/null" c 1 3
    mknod -m 666 "$root/dev/zero" c 1 5
    mknod -m 666 "$root/dev/random" c 1 8
    mknod -m 666 "$root/dev/urandom" c 1 9
    mknod -m 666 "$root/dev/tty" c 5 0
    mkdir -p "$root/dev/pts" "$root/dev/shm"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    if ! { mount -t proc proc "$root/proc" && mount -t sysfs -o ro sys "$root/sys" &&
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" &&
        mount -t tmpfs -o mode=1777 shm "$root/dev/shm" &&
        mount -t tmpfs -o mode=0755 run "$root/run" &&
        mount --bind "$CACHE/apt" "$root/var/cache/apt/archives"; }; then
        unmount_below "$root"
        die "mounting proc, sysfs, devpts, shm, /run or the package cache in $root failed"
    fi
    mkdir -p "$root/run/user/$USER_ID" "$root/run/user/0" "$root/tmp/.X11-unix"
    chmod 1777 "$root/tmp/.X11-unix"
    chown "$USER_ID:$USER_ID" "$root/run/user/$USER_ID"
    chmod 0700 "$root/run/user/$USER_ID" "$root/run/user/0"
}

user_home() {
    if [ "$1" = 0 ]; then echo /root; else echo /home/desk; fi
}

# The desktop's user, with a home.
add_user() {
    local root=$1
    grep -q '^desk:' "$root/etc/passwd" ||
        printf 'desk:x:%s:%s:Desktop user:/home/desk:/bin/sh\n' "$USER_ID" "$USER_ID" >>"$root/etc/passwd"
    grep -q '^desk:' "$root/etc/group" || printf 'desk:x:%s:\n' "$USER_ID" >>"$root/etc/group"
    mkdir -p "$root/home/desk"
    chown "$USER_ID:$USER_ID" "$root/home/desk"
}

# Processes whose root is the session root.
root_processes() {
    local link pid target
    [ -n "$ROOT" ] || return 0
    for link in /proc/[0-9]*/root; do
        target=$(readlink "$link" 2>/dev/null) || continue
        pid=${link#/proc/}
        [ "$target" = "$ROOT" ] && printf '%s\n' "${pid%/root}"
    done
    return 0
}

# Nothing of a run outlives it: no process in the root, nothing mounted, no overlay.
clean_up() {
    trap "" INT TERM
    local pids
    mapfile -t pids < <(root_processes)
    if [ "${#pids[@]}" -gt 0 ]; then
        printf '%s: processes left in the root, ended: %s\n' "$SCRIPT_NAME" "${pids[*]}" >&2
        kill -KILL "${pids[@]}" 2>/dev/null || true
        sleep 0.5
    fi
    release_overlay
    ROOT=
    [ -z "$(mounts_below "$CACHE")" ] ||
        printf '%s: still mounted under %s: %s\n' "$SCRIPT_NAME" "$CACHE" "$(mounts_below "$CACHE")" >&2
    [ -z "$(mounts_below "$TEST_CACHE/work/wayland")" ] ||
        printf '%s: still mounted: %s\n' "$SCRIPT_NAME" "$(mounts_below "$TEST_CACHE/work/wayland")" >&2
    hand_back
}

# The package without its Recommends: what it was before it recommended qt6-wayland.
without_recommends() {
    local deb=$1 out=$2 tree=$OVERLAY_WORK/deb-tree
    rm -rf "$tree"
    dpkg-deb -R "$deb" "$tree"
    sed -i '/^Recommends:/d' "$tree/DEBIAN/control"
    dpkg-deb -b --root-owner-group "$tree" "$out" >/dev/null
    rm -rf "$tree"
}

# The packages apt-get install -s would install for a .deb on an empty system (not this root,
# which holds the compositors), by name.
simulated_install() {
    in_root "$ROOT" apt-get install -s -o APT::Sandbox::User=root \
        -o Dir::State::status=/tmp/minimal.status "$@" 2>/dev/null |
        sed -n 's/^Inst \([^ ]*\) .*/\1/p' | sort
}

# The README's board line installs exactly what the package without the Recommends installed:
# no Wayland, no X library more.
check_board_line() {
    local deb=$1 old=$ROOT/tmp/without-recommends.deb now before
    : >"$ROOT/tmp/minimal.status"
    without_recommends "$ROOT$deb" "$old"
    now=$(simulated_install --no-install-recommends "$deb")
    before=$(simulated_install --no-install-recommends /tmp/without-recommends.deb)
    check "the board line installs what it installed without the Recommends" \
        "$(printf '%s\n' "$now" | wc -l) packages, $(printf '%s\n' "$now" | sha256sum | cut -c1-12)" \
        "$(printf '%s\n' "$before" | wc -l) packages, $(printf '%s\n' "$before" | sha256sum | cut -c1-12)"
    check "Wayland packages the board line installs" \
        "$(printf '%s\n' "$now" | grep -E 'wayland' | paste -sd ' ' || true)" \
        "$(printf '%s\n' "$before" | grep -E 'wayland' | paste -sd ' ' || true)"
    check "qt6-wayland among them" "$(printf '%s\n' "$now" | grep -cx qt6-wayland || true)" 0
    step "the board line on an empty system: $(printf '%s\n' "$now" | wc -l) packages; X and Wayland libraries among them (as before): $(printf '%s\n' "$now" |
        grep -E '^lib(x|wayland|X)' | paste -sd ' ')"
}

# The package installed in the root as a README line says: "desktop" with recommends, "board"
# without.
install_package() {
    local deb=$1 how=$2 log=$OVERLAY_WORK/apt.log recommends started
    started=$(now)
    cp "$deb" "$ROOT/tmp/"
    chmod 0644 "$ROOT/tmp/$(basename "$deb")"
    deb=/tmp/$(basename "$deb")
    step "apt-get update in the root"
    apt_with_retries "apt-get update" root_apt "$ROOT" update >"$log" ||
        { tail -n 30 "$log"; die "apt-get update failed"; }
    case "$how" in
    desktop) recommends=true ;;
    board)
        recommends=false
        check_board_line "$deb"
        ;;
    esac
    step "apt install ($how line: APT::Install-Recommends=$recommends) .$deb"
    apt_with_retries "apt-get install" root_apt "$ROOT" -o APT::Install-Recommends="$recommends" \
        install "$deb" >"$log" ||
        { tail -n 30 "$log"; die "apt-get install failed"; }
    grep -E 'newly installed|additional disk space' "$log" || true
    # shellcheck disable=SC2016 # dpkg's own format, not the shell's
    step "installed in $(elapsed "$started") s: camsnap $(in_root "$ROOT" dpkg-query -W -f='${Version}' camsnap), qt6-wayland: $(in_root "$ROOT" dpkg-query -W -f='${db:Status-Status}' qt6-wayland 2>/dev/null || echo not-installed)"
}

# The guest script's cases, as the desktop user (or root: USER), in a clean environment.
run_guest() {
    local cases user=$2 status=0
    read -r -a cases <<<"$1"
    mkdir -p "$ROOT/results" "$ROOT/usr/local/lib/camsnap-test"
    chown "$USER_ID:$USER_ID" "$ROOT/results"
    cp "$HERE/guest.sh" "$ROOT/usr/local/lib/camsnap-test/guest.sh"
    step "guest: ${cases[*]}"
    # In the background, so that a stop is answered at once (clean_up ends what runs in the root).
    timeout -k 10 "$GUEST_TIMEOUT" chroot "$ROOT" /usr/bin/setpriv --reuid="$user" \
        --regid="$user" --clear-groups /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        HOME="$(user_home "$user")" LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$user" RESULTS=/results \
        SIMCAM=/usr/local/lib/camsnap-test/libsimcam.so \
        /bin/sh /usr/local/lib/camsnap-test/guest.sh "${cases[@]}" &
    wait "$!" || status=$?
    cp -a "$ROOT/results/." "$RESULTS/"
    return "$status"
}

# One root: an overlay of the unpacked root, the package installed the given way ("desktop",
# "board"), or a checkout of this tree for run.sh ("source", whose cases run as root); then the
# cases run.
session_root() {
    local name=$1 deb=$2 how=$3 names=$4 left user=$USER_ID
    overlay_root "wayland/$name" "$CACHE/root"
    ROOT=$OVERLAY_ROOT
    mount_session_root "$ROOT"
    add_user "$ROOT"
    mkdir -p "$ROOT/usr/local/lib/camsnap-test"
    if [ "$how" = source ]; then
        user=0
        step "copying the checkout to /src in the root"
        copy_checkout "$SOURCE_DIR" "$ROOT/src"
        apt_with_retries "apt-get update" root_apt "$ROOT" update >"$OVERLAY_WORK/apt.log" ||
            { tail -n 30 "$OVERLAY_WORK/apt.log"; die "apt-get update failed"; }
    else
        cp "$BUILD_DIR/simcam/libsimcam.so" "$ROOT/usr/local/lib/camsnap-test/"
        install_package "$deb" "$how"
    fi
    run_guest "$names" "$user" || step "guest: exit status $? (the checks below judge it)"
    mapfile -t left < <(root_processes)
    check "programs left running in the $name root" \
        "$(for pid in "${left[@]}"; do cat "/proc/$pid/comm" 2>/dev/null; done | sort | paste -sd ' ')" ""
    [ "${#left[@]}" -eq 0 ] || kill -KILL "${left[@]}" 2>/dev/null || true
    release_overlay
    ROOT=
}

main() {
    [ $# -eq 2 ] || die "usage: $0 DEB_DIR BUILD_DIR"
    run_as_root "$@"
    local deb_dir deb started status=0 desktop_cases board_cases packages
    started=$(now)
    deb_dir=$(cd "$1" && pwd)
    BUILD_DIR=$(cd "$2" && pwd)
    deb=$(release_deb "$deb_dir" "$RELEASE" "$ARCH")
    [ -x "$BUILD_DIR/tests/wayland/tst_wayland" ] || die "no tests/wayland/tst_wayland in $BUILD_DIR"
    [ -f "$BUILD_DIR/simcam/libsimcam.so" ] || die "no simcam/libsimcam.so in $BUILD_DIR"
    ensure_packages "${TOOLS[@]}"
    ensure_subids
    mkdir -p "$CACHE"
    RESULTS=$CACHE/results
    remove_tree "$RESULTS"
    mkdir -p "$RESULTS"
    HAND_BACK+=("$RESULTS")
    trap clean_up EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mapfile -t packages < <({
        printf '%s\n' "${SESSION_PACKAGES[@]}"
        package_names "$(dpkg-deb -f "$deb" Depends)"
    } | sort -u)
    ensure_tarball "$CACHE" "$RELEASE" "$ARCH" apt "${packages[@]}"
    ensure_unpacked
    desktop_cases="validate weston-desktop weston-kiosk sway sway-compositor-ends desktop-entry"
    board_cases="weston-xwayland sway-xwayland sway-xwayland-compositor-ends weston-no-plugin"
    session_root desktop "$deb" desktop "${CAMSNAP_WAYLAND_DESKTOP_CASES:-$desktop_cases}"
    session_root board "$deb" board "${CAMSNAP_WAYLAND_BOARD_CASES:-$board_cases}"
    session_root source "" source "${CAMSNAP_WAYLAND_SOURCE_CASES:-run-sh}"
    step "tst_wayland on $RESULTS"
    (cd "$RESULTS" && WAYLAND_RESULTS=$RESULTS "$BUILD_DIR/tests/wayland/tst_wayland") || status=$?
    [ "$CHECKS_FAILED" -eq 0 ] || status=1
    step "Debian 13 $ARCH on Wayland: status $status in $(elapsed "$started") s"
    return "$status"
}

main "$@"
