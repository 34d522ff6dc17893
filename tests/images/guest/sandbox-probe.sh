#!/bin/bash
# The program of a unit of camsnap.service's form (camsnap-sandbox-probe.service): what the
# service's sandbox lets its program do, one line each, "WHAT: allowed" or "WHAT: denied (WHY)".
# bash, for its /dev/tcp sockets.
set -u

probe() {
    local what=$1 error
    shift
    if error=$("$@" 2>&1); then
        echo "$what: allowed"
    else
        echo "$what: denied (${error##*: })"
    fi
}

# Devices only: a redirection would make a file where there is none.
open_read() { device "$1" && (exec 3<"$1"); }
open_rw() { device "$1" && (exec 3<>"$1"); }
device() { [ -c "$1" ] || [ -b "$1" ] || { echo "$1: no such device" && return 1; }; }
write_file() { (: >"$1") && rm -f "$1"; }

# An Internet socket: refused when it is made, before any connection; one that is made but
# finds nothing listening counts as allowed.
internet_socket() {
    local error
    error=$( (exec 3<>/dev/tcp/127.0.0.1/9) 2>&1) && return 0
    case "$error" in
    *"Address family not supported"*)
        echo "$error"
        return 1
        ;;
    esac
}

probe "an Internet socket" internet_socket
probe "the block device /dev/vda" open_read /dev/vda
# The group video may open it: only the device allow-list keeps the service from it.
probe "the DRM device /dev/dri/card0" open_rw /dev/dri/card0
probe "/dev/mem" open_read /dev/mem
probe "a file in /usr" write_file /usr/lib/camsnap-sandbox-probe
probe "the camera /dev/video0" open_rw /dev/video0
probe "the framebuffer /dev/fb0" open_rw /dev/fb0
