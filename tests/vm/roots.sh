# Debian roots for the slow suites, of a release and an architecture: each made by one
# mmdebstrap call from this machine's own archive, checked before each use, and used through a
# throwaway overlay, so that every run starts from the same clean root and leaves it clean.
# Downloaded packages are kept beside the roots, so that a root made again fetches nothing.
# A root of an architecture other than this machine's (arm64, armhf, riscv64) is made and used
# under qemu-user, through a binfmt_misc handler of the run's own, removed again by remove_binfmt.
# The sourcing script sources scripts/lib.sh first and runs as root.
#   ROOTS_CACHE (CAMSNAP_TEST_CACHE)/roots/RELEASE-ARCH[-FLAVOUR]   a root, and its .lock
#   ROOTS_CACHE/apt/RELEASE-ARCH                                    its releases' .deb files
#   ROOTS_CACHE/tools/qemu-user                                     the emulators, unpacked
# shellcheck shell=bash

# shellcheck source-path=SCRIPTDIR source=../apt/private.sh
source "$(dirname "${BASH_SOURCE[0]}")/../apt/private.sh"

ROOTS_CACHE=$TEST_CACHE
# A board's root installs its kernel under qemu-user: minutes, more on a loaded machine.
ROOTS_MMDEBSTRAP_TIMEOUT=${ROOTS_MMDEBSTRAP_TIMEOUT:-3600}
ROOTS_APT_TIMEOUT=${ROOTS_APT_TIMEOUT:-1800}
# The apt options of every call in a root: no prompts, no recommends, no sandbox user (the
# package cache is a directory of the host's), and another apt's lock waited for.
ROOTS_APT_OPTIONS=(-y -q -o APT::Sandbox::User=root -o APT::Install-Recommends=false
    -o DPkg::Lock::Timeout=600)

# The root that builds the viewer for each architecture of a release (scripts/release.sh), and
# the board images' bare Qt window (tests/images): the compilers, Qt for amd64, arm64 and armhf,
# what tests/arm/package.sh needs; in Debian 13, ensure_root adds riscv64's to it.
# shellcheck disable=SC2034 # read by the sourcing scripts
BUILDER_PACKAGES=("${BUILD_PACKAGES[@]}" libx11-dev xvfb lintian qemu-user
    crossbuild-essential-arm64 qt6-base-dev:arm64 libx11-dev:arm64 pkgconf:arm64
    crossbuild-essential-armhf qt6-base-dev:armhf libx11-dev:armhf pkgconf:armhf)
# riscv64 is a Debian architecture from Debian 13 on: only that release's builder root has its
# compilers and Qt.
RISCV64_BUILDER_PACKAGES=(crossbuild-essential-riscv64 qt6-base-dev:riscv64 libx11-dev:riscv64
    pkgconf:riscv64)

# The Debian release names the suites use, from a version number or a name.
release_name() {
    case "$1" in
    12 | bookworm) echo bookworm ;;
    13 | trixie) echo trixie ;;
    *) die "unknown Debian release '$1' (12/bookworm or 13/trixie)" ;;
    esac
}

release_number() {
    case "$(release_name "$1")" in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    esac
}

# The Debian architectures camsnap is built for in a release.
release_architectures() {
    case "$(release_name "$1")" in
    bookworm) echo amd64 arm64 armhf ;;
    trixie) echo amd64 arm64 armhf riscv64 ;;
    esac
}

# What a flavour's root holds in a release besides the packages its callers name, so that
# every caller shares one root: Debian 13's builder root also builds for riscv64.
release_flavour_packages() {
    case "$1 $(release_name "$2")" in
    "builder trixie") printf '%s\n' "${RISCV64_BUILDER_PACKAGES[@]}" ;;
    esac
}

# The first URI of this machine's apt sources that serves SUITE, in either format.
source_uri() {
    local suite=$1 sources=/etc/apt/sources.list.d/debian.sources
    if [ -f "$sources" ]; then
        awk -v suite="$suite" '/^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite && uri) { print uri; exit } }' "$sources"
    elif [ -f /etc/apt/sources.list ]; then
        awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' /etc/apt/sources.list
    fi
}

# A field of an os-release file, unquoted.
os_release_value() {
    sed -n "s/^$2=\"\{0,1\}\([^\"]*\)\"\{0,1\}\$/\1/p" "$1" 2>/dev/null | head -n 1
}

# The archive and its security archive, taken from this machine's own release: they serve
# every release.
debian_mirror() {
    local uri
    uri=$(source_uri "$(os_release_value /etc/os-release VERSION_CODENAME)")
    [ -n "$uri" ] || die "no Debian archive in this machine's apt sources"
    printf '%s\n' "$uri"
}

security_mirror() {
    source_uri "$(os_release_value /etc/os-release VERSION_CODENAME)-security"
}

# The release, its updates and its security archive, from this machine's own archive, as
# mmdebstrap takes them and writes them into the root's sources.list.
mirror_lines() {
    local release=$1 mirror security
    mirror=$(debian_mirror)
    security=$(security_mirror)
    printf 'deb %s %s main\n' "$mirror" "$release" "$mirror" "$release-updates"
    [ -z "$security" ] || printf 'deb %s %s-security main\n' "$security" "$release"
}

# What an mmdebstrap root or tarball of RELEASE, ARCH and VARIANT with PACKAGES is made of:
# another mmdebstrap or mirror makes it again.
mmdebstrap_stamp() {
    local release=$1 arch=$2 variant=$3
    shift 3
    printf '%s\n' "$release $arch $variant $(mmdebstrap --version)" "$(mirror_lines "$release")" \
        "include $*"
}

root_dir() {
    local name
    name=$(release_name "$1")-$2
    [ -n "${3:-}" ] && name+=-$3
    printf '%s\n' "$ROOTS_CACHE/roots/$name"
}

apt_cache_dir() {
    printf '%s\n' "$ROOTS_CACHE/apt/$(release_name "$1")-$2"
}

# Everything mounted at or below a directory, deepest first.
mounts_below() {
    awk -v root="$(realpath -m "$1")" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts |
        sort -r
}

unmount_below() {
    local target
    [ -n "${1:-}" ] || return 0
    while read -r target; do
        umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
    done < <(mounts_below "$1")
}

# A directory is only ever removed with nothing mounted in it, and never across file systems.
remove_tree() {
    [ -e "$1" ] || return 0
    unmount_below "$1"
    [ -z "$(mounts_below "$1")" ] || die "$1 still has mounts; not removing it"
    rm -rf --one-file-system "$1"
}

# A root is whole when mmdebstrap and its hooks finished (the stamp), of the release and
# architecture asked for, with the flavour's packages (the stamp names them).
root_is_complete() {
    local root=$1 release=$2 arch=$3 stamp=$4 codename
    [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$stamp" ] || return 1
    codename=$(os_release_value "$root/etc/os-release" VERSION_CODENAME)
    [ "$codename" = "$release" ] || return 1
    grep -qx "Architecture: $arch" "$root/var/lib/dpkg/status" 2>/dev/null
}

# Fresh proc, sysfs, devpts and shared memory, and the package cache; the root keeps its own
# device nodes, made by mmdebstrap with mknod, never the host's /dev.
mount_root() {
    local root=$1 release=$2 arch=$3 cache
    cache=$(apt_cache_dir "$release" "$arch")
    mkdir -p "$cache/partial" "$root/var/cache/apt/archives" "$root/dev/pts" "$root/dev/shm"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # Callers may run this where errexit is off: a failed mount must still end the run.
    if ! { mount -t proc proc "$root/proc" && mount -t sysfs sys "$root/sys" &&
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" &&
        mount -t tmpfs -o mode=1777 shm "$root/dev/shm" &&
        mount --bind "$cache" "$root/var/cache/apt/archives"; }; then
        unmount_below "$root"
        die "mounting proc, sysfs, devpts, shm or the package cache in $root failed"
    fi
}

# The tree of git checkout SOURCE as a fresh clone has it (the files git knows, with their
# changes, nothing built), copied to DEST.
copy_checkout() {
    mkdir -p "$2"
    (cd "$1" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$2"
}

# A command in the root, with a clean environment.
in_root() {
    local root=$1
    shift
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# apt-get in the root. Roots of one release share their package cache, whose lock apt does not
# wait for: runs in other roots are waited for here.
root_apt() {
    local root=$1
    shift
    timeout "$ROOTS_APT_TIMEOUT" flock -w "$ROOTS_APT_TIMEOUT" "$root/var/cache/apt/archives/.lock" \
        chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive apt-get "${ROOTS_APT_OPTIONS[@]}" "$@"
}

# The CPU names of qemu-user and binfmt_misc for a foreign architecture.
qemu_cpu() {
    case "$1" in
    arm64) echo aarch64 ;;
    armhf) echo arm ;;
    riscv64) echo riscv64 ;;
    *) die "no qemu-user for $1" ;;
    esac
}

is_foreign() {
    [ "$1" != "$(dpkg --print-architecture)" ]
}

# The ELF headers of a foreign architecture's programs, as qemu's own binfmt configuration
# gives them.
binfmt_magic() {
    case "$1" in
    arm64) printf '%s\n' '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' ;;
    armhf) printf '%s\n' '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' ;;
    riscv64) printf '%s\n' '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xf3\x00' ;;
    esac
}
ROOTS_BINFMT_MASK='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
ROOTS_BINFMT=/proc/sys/fs/binfmt_misc
ROOTS_BINFMT_NAMES=()
ROOTS_BINFMT_MOUNTED=

# The emulators of foreign roots: a static qemu-user, unpacked once (installed, its package would
# register handlers of its own for the whole machine, which outlive the run). Debian 13's
# qemu-user is static. Debian 12's static one (qemu-user-static, QEMU 7.2) runs a board root's
# maintainer scripts two to four times slower than QEMU 10, which Debian 12's backports carry as
# a static qemu-user: on Debian 12 it comes from there, through an apt of the suites' own.
qemu_static() {
    local dir=$ROOTS_CACHE/tools tree=$ROOTS_CACHE/tools/qemu-user apt=() suite deb
    if [ ! -d "$tree" ]; then
        mkdir -p "$dir"
        suite=$(os_release_value /etc/os-release VERSION_CODENAME)
        if [ "$suite" = bookworm ]; then
            suite=bookworm-backports
            apt=(private_apt "$dir/apt-$suite")
            private_apt_setup "$dir/apt-$suite" amd64 \
                "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_mirror) $suite main"
            apt_with_retries "apt update of $suite" "${apt[@]}" \
                timeout "$ROOTS_APT_TIMEOUT" apt-get update -qq >&2 || die "cannot read $suite's package list"
        fi
        step "downloading qemu-user of $suite and unpacking it into $tree" >&2
        rm -f "$dir"/qemu-user_*.deb
        (cd "$dir" && apt_with_retries "apt download of qemu-user" "${apt[@]}" \
            timeout "$ROOTS_APT_TIMEOUT" apt-get download -qq -o APT::Sandbox::User=root qemu-user) >&2 ||
            die "cannot download qemu-user"
        deb=$(compgen -G "$dir/qemu-user_*.deb") || die "apt-get download left no qemu-user"
        rm -rf "$tree.partial"
        dpkg-deb -x "$deb" "$tree.partial"
        mv "$tree.partial" "$tree"
    fi
    printf '%s\n' "$tree/usr/bin/qemu-$(qemu_cpu "$1")"
}

# A handler of this run's own for ARCH's programs ("F": the emulator is opened now, so it also
# runs in a root that does not hold it). A no-op for this machine's own architecture.
register_binfmt() {
    local arch=$1 emulator name
    is_foreign "$arch" || return 0
    name=camsnap-$$-$(qemu_cpu "$arch")
    [ -e "$ROOTS_BINFMT/$name" ] && return 0
    emulator=$(qemu_static "$arch")
    [ -x "$emulator" ] || die "no emulator $emulator"
    if [ ! -e "$ROOTS_BINFMT/register" ]; then
        mount -t binfmt_misc binfmt_misc "$ROOTS_BINFMT"
        ROOTS_BINFMT_MOUNTED=1
    fi
    step "registering the binfmt_misc handler $name ($emulator)" >&2
    printf ':%s:M::%s:%s:%s:F\n' "$name" "$(binfmt_magic "$arch")" "$ROOTS_BINFMT_MASK" \
        "$emulator" >"$ROOTS_BINFMT/register"
    ROOTS_BINFMT_NAMES+=("$name")
}

# What register_binfmt registered, removed; binfmt_misc unmounted again where this run mounted
# it and nobody else has a handler there.
remove_binfmt() {
    local name
    for name in "${ROOTS_BINFMT_NAMES[@]}"; do
        [ -e "$ROOTS_BINFMT/$name" ] && echo -1 >"$ROOTS_BINFMT/$name"
    done
    ROOTS_BINFMT_NAMES=()
    if [ -n "$ROOTS_BINFMT_MOUNTED" ] && [ -z "$(find "$ROOTS_BINFMT" -mindepth 1 -maxdepth 1 \
        ! -name register ! -name status)" ]; then
        umount "$ROOTS_BINFMT" 2>/dev/null || true
    fi
    ROOTS_BINFMT_MOUNTED=
}

# The architectures named by NAME:ARCH packages, each once.
foreign_architectures() {
    printf '%s\n' "$@" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u
}

# A hook of mmdebstrap's that runs FUNCTION ROOT ARCH, a script of its own: this shell's
# functions (FUNCTION may call the roots library's and its own script's) and the settings
# root_apt reads come along.
write_hook() {
    local file=$1 function=$2 arch=$3
    {
        printf 'set -euo pipefail\n'
        declare -p SCRIPT_NAME ROOTS_CACHE ROOTS_APT_TIMEOUT ROOTS_APT_OPTIONS
        declare -f
        # shellcheck disable=SC2016 # the hook's own argument
        printf '%s "$1" %q\n' "$function" "$arch"
    } >"$file"
}

# COMMAND with only the standard input, output and error of this shell's files: mmdebstrap
# names its own pipes to apt's hooks by number (cat >&N), which dash takes only below 10, so
# a caller's locks and other open files must not push them there.
without_inherited_fds() {
    (
        local fd
        for fd in /proc/"$BASHPID"/fd/*; do
            fd=${fd##*/}
            [ "$fd" -le 2 ] || eval "exec $fd>&-"
        done
        exec "$@"
    )
}

# mmdebstrap's minbase root of RELEASE and ARCH with PACKAGES (a NAME:ARCH package adds ARCH to
# dpkg). PREPARE (a function, or empty) runs with ROOT and ARCH once the essential packages are
# in, before the others; FINISH (the same) as the last customize hook, with the root's apt at
# hand. Its own mount namespace takes every mount of the making (proc, sysfs, devpts) away with
# it, however mmdebstrap ends. The release's package cache is copied in and the new packages
# copied out again (while no other run uses it); its lists stay, so that the root installs
# packages without an update.
make_root() {
    local root=$1 release=$2 arch=$3 prepare=$4 finish=$5 cache log=$1.mmdebstrap.log
    local started archs mirrors options=() hooks=()
    shift 5
    cache=$(apt_cache_dir "$release" "$arch")
    mkdir -p "$cache"
    archs=$({ echo "$arch"; foreign_architectures "$@" | grep -vxF "$arch" || true; } | paste -sd ,)
    mapfile -t mirrors < <(mirror_lines "$release")
    [ $# -eq 0 ] || options+=(--include="$(IFS=,; printf '%s' "$*")")
    # mmdebstrap's own check knows only handlers named qemu-CPU, and without one flagged F it
    # wants /usr/bin/qemu-CPU-static in the root; register_binfmt's handler needs neither.
    is_foreign "$arch" && options+=(--skip=check/qemu)
    if [ -n "$prepare" ]; then
        write_hook "$root.prepare" "$prepare" "$arch"
        hooks+=("$root.prepare")
        options+=(--essential-hook="bash $(printf '%q' "$root.prepare") \"\$1\"")
    fi
    if [ -n "$finish" ]; then
        write_hook "$root.finish" "$finish" "$arch"
        hooks+=("$root.finish")
        options+=(--customize-hook="bash $(printf '%q' "$root.finish") \"\$1\"")
    fi
    step "mmdebstrap --variant=minbase $release ($archs) into $root${*:+, with $*}${prepare:+, $prepare first}${finish:+, then $finish}"
    started=$(now)
    # mmdebstrap would bind the host's /dev/shm into the root: its device nodes are made with
    # mknod instead, with a devpts and shared memory of the root's own.
    # timeout stays in the run's process group (--foreground), so that a stopped run stops
    # mmdebstrap too; mmdebstrap ends its hooks itself.
    # shellcheck disable=SC2016 # expanded by mmdebstrap's hooks
    without_inherited_fds flock -w "$ROOTS_MMDEBSTRAP_TIMEOUT" "$cache/.lock" \
        timeout --foreground "$ROOTS_MMDEBSTRAP_TIMEOUT" unshare --mount --propagation private \
        mmdebstrap --mode=root --variant=minbase --architectures="$archs" \
        --skip=chroot/mount/dev --skip=essential/unlink --skip=cleanup/apt/lists \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="sync-in $cache /var/cache/apt/archives" \
        --essential-hook='mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" &&
            mount -t tmpfs -o mode=1777 shm "$1/dev/shm"' \
        "${options[@]}" \
        --customize-hook="sync-out /var/cache/apt/archives $cache" \
        --customize-hook='umount "$1/dev/pts" "$1/dev/shm"' \
        "$release" "$root" "${mirrors[@]}" >"$log" 2>&1 ||
        { tail -n 30 "$log"; rm -f "${hooks[@]}"; die "mmdebstrap of $release ($arch) failed"; }
    rm -f "${hooks[@]}"
    step "$root made by mmdebstrap in $(elapsed "$started") s, $(du -sh --one-file-system "$root" | cut -f1)"
}

# Makes sure the root of RELEASE, ARCH and FLAVOUR (empty: mmdebstrap's minbase root) exists
# and is whole, making it (again) if not, and prints its path. A flavour is made with PACKAGES
# (and those release_flavour_packages names for it), with what the function PREPARE does once
# its essential packages are in (--prepare PREPARE), and then whatever the function FINISH does
# in it (--finish FINISH); changing the list, the functions, the hooks, mmdebstrap or the
# mirror makes it again. The caller holds no lock. A root of a foreign architecture is made
# under a binfmt_misc handler of its own, removed when it is made; the caller registers one
# again (register_binfmt) to run anything in it.
ensure_root() {
    local release arch flavour root stamp extra prepare='' finish='' function
    while [ "${1:-}" = --prepare ] || [ "${1:-}" = --finish ]; do
        case "$1" in
        --prepare) prepare=$2 ;;
        --finish) finish=$2 ;;
        esac
        shift 2
    done
    release=$(release_name "$1")
    arch=$2
    flavour=${3:-}
    shift 3 || shift $#
    root=$(root_dir "$release" "$arch" "$flavour")
    for extra in $(release_flavour_packages "$flavour" "$release"); do
        printf '%s\n' "$@" | grep -qxF -- "$extra" || set -- "$@" "$extra"
    done
    # The stamp names mmdebstrap's version.
    ensure_packages mmdebstrap >&2
    stamp=$(mmdebstrap_stamp "$release" "$arch" minbase "$@")
    stamp+=$'\n'"hooks $(declare -f make_root write_hook | sha256sum | cut -d' ' -f1)"
    for function in $prepare $finish; do
        stamp+=$'\n'"hook $function $(declare -f "$function" | sha256sum | cut -d' ' -f1)"
    done
    mkdir -p "$ROOTS_CACHE/roots"
    (
        exec 8>"$root.lock"
        flock -w 3600 8 || die "another run holds $root.lock"
        root_is_complete "$root" "$release" "$arch" "$stamp" && exit 0
        # Only what this subshell registers is removed at its end.
        ROOTS_BINFMT_NAMES=()
        ROOTS_BINFMT_MOUNTED=
        trap remove_binfmt EXIT
        register_binfmt "$arch"
        [ -e "$root" ] && { step "removing the stale root $root"; remove_tree "$root"; }
        make_root "$root" "$release" "$arch" "$prepare" "$finish" "$@"
        printf '%s\n' "$stamp" >"$root/.complete"
    ) >&2 || exit 1
    printf '%s\n' "$root"
}

# A throwaway writable root over a kept one, in ROOTS_CACHE/work/NAME: changes go to its
# upper directory, never into the kept root, which must not be made again while in use (a
# shared lock on it is held until release_overlay). Sets OVERLAY_ROOT to the mount point and
# OVERLAY_WORK to the directory; not to be called in a subshell, which would drop the lock.
# One at a time; release_overlay also serves as an EXIT trap.
OVERLAY_ROOT=
OVERLAY_WORK=
OVERLAY_LOCK=
overlay_root() {
    local name=$1 lower=$2
    release_overlay
    OVERLAY_WORK=$ROOTS_CACHE/work/$name
    remove_tree "$OVERLAY_WORK"
    mkdir -p "$OVERLAY_WORK/upper" "$OVERLAY_WORK/work" "$OVERLAY_WORK/root"
    exec {OVERLAY_LOCK}<"$lower.lock"
    flock -s -w 3600 "$OVERLAY_LOCK" || die "$lower is being made again"
    mount -t overlay overlay \
        -o "lowerdir=$lower,upperdir=$OVERLAY_WORK/upper,workdir=$OVERLAY_WORK/work" \
        "$OVERLAY_WORK/root" || die "the overlay of $lower could not be mounted"
    # shellcheck disable=SC2034 # read by the caller
    OVERLAY_ROOT=$OVERLAY_WORK/root
}

release_overlay() {
    [ -n "$OVERLAY_WORK" ] && remove_tree "$OVERLAY_WORK"
    [ -n "$OVERLAY_LOCK" ] && exec {OVERLAY_LOCK}<&-
    # shellcheck disable=SC2034 # read by the caller
    OVERLAY_ROOT=''
    OVERLAY_WORK=''
    OVERLAY_LOCK=
}
