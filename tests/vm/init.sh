#!/bin/busybox sh
# shellcheck shell=dash
# First process of the test VM (busybox only): loads the modules, stacks a tmpfs over the
# host's read-only root, runs the guest side there, powers off.
# /vm/guest.conf, written by the run script, names the host paths and how to run the guest
# side: GUEST_SCRIPT with GUEST_SHELL, PATH set to GUEST_PATH, the conf's path as argument.
# The host's root may hold programs of another architecture only: this busybox is inside the
# new root as /.vm, an applet of it per name (sh, env, timeout...).

say() { echo "vm: $*"; }

fail() {
    say "FAILED: $*"
    finish
}

finish() {
    sync
    # -f: PID 1 has no init system to hand the request to.
    poweroff -f
    sleep 5
    # Still here: the panic that follows ends QEMU (-no-reboot).
    exit 1
}

mount_basics() {
    mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev
}

# The run script wrote the modules in dependency order, one file name a line.
load_modules() {
    local module
    while read -r module; do
        insmod "/modules/$module" || return 1
    done </modules/order
}

# The host's root, read-only, under a tmpfs so that programs may write anywhere.
mount_root() {
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /lower &&
        mount -t tmpfs -o size=512m rw /rw &&
        mkdir -p /rw/upper /rw/work &&
        mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot
}

mount_inside() {
    mount -t proc proc /newroot/proc &&
        mount -t sysfs sys /newroot/sys &&
        mount -t devtmpfs dev /newroot/dev &&
        mkdir -p /newroot/dev/pts /newroot/dev/shm /newroot/.vm &&
        mount -t devpts devpts /newroot/dev/pts &&
        mount -t tmpfs shm /newroot/dev/shm &&
        mount -o bind /vm /newroot/.vm &&
        mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=262144 results \
            "/newroot$RESULTS_DIR"
}

main() {
    /bin/busybox --install -s /bin
    # Hard links: they stay this busybox wherever /vm is mounted.
    /bin/busybox --install /vm
    export PATH=/bin
    # shellcheck source=/dev/null # written by the run script at build time
    . /vm/guest.conf
    mount_basics || fail "proc, sys, dev"
    say "loading modules"
    load_modules || fail "module loading"
    mount_root || fail "host root over 9p with a tmpfs overlay"
    mount_inside || fail "mounts inside the new root"
    ip link set lo up
    say "boot done after $(cut -d' ' -f1 /proc/uptime) s of guest uptime"
    chroot /newroot /.vm/env -i PATH="$GUEST_PATH" HOME=/root LANG=C.UTF-8 \
        "$GUEST_SHELL" "$GUEST_SCRIPT" /.vm/guest.conf
    say "guest side ended with status $?"
    umount "/newroot$RESULTS_DIR"
    finish
}

main
