#!/bin/sh
# shellcheck shell=dash
# Guest side of the image suite, started at boot on the emulated board (camsnap-test.service,
# after camsnap.service). It gathers what the host judges into the results share: the screen
# (/dev/fb0) when the picture is shown, the service's state and process, its journal, frames
# taken by another program while the picture is shown and after the stop, the picture of the
# unit that binds the second camera onto /dev/video0, and the times to the picture. It judges
# nothing but when a picture has appeared; then it powers the board off.
# Last, the package is purged and installed again with apt on the running board, as a user
# would: installing neither enables nor starts it, and systemctl enable --now shows the picture.
# The second camera is bound onto /dev/video0 as the README tells a user: a drop-in of
# camsnap.service (systemctl edit) with BindPaths= from the camera's stable path.
set -u

RESULTS=/results
FB=/sys/class/graphics/fb0
# Generous: only a broken run waits this long (seconds).
PICTURE_WAIT=90
# The row of the screen that is looked at, inside the picture wherever the tool bar puts it.
PROBE_ROW=300
# The viewer's picture of vivid's 100% bars on that row, as XRGB words: at the middle of each
# 80 px bar, 5 px in from the screen's left edge (the colours of tests/vm/vivid.h).
BARS_PROBE="45:eaeaea 125:eaea0a 205:0aebe9 285:0cec0c 365:ec0eeb 445:ec0e0d 525:0d0fec 605:101010"
ROUNDS=3
# udev's stable name of the second vivid instance's capture node (vivid-by-id.rules).
SECOND_CAMERA=/dev/v4l/by-id/platform-vivid-001-vid-cap-video-index0

say() { echo "guest: $*"; }
uptime_now() { cut -d' ' -f1 /proc/uptime; }

# The probe row's pixels at the given x, as "x:rrggbb" words.
probe_row() {
    local stride
    stride=$(cat "$FB/stride")
    dd if=/dev/fb0 bs="$stride" skip="$PROBE_ROW" count=1 2>/dev/null | od -An -v -tx4 -w4 |
        awk -v want="$1" 'BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) {
                split(w[i], p, ":"); at[p[1]] = 1 } }
            (NR - 1) in at { printf "%d:%s ", NR - 1, substr($1, 3) }'
}

# Whether the probe row shows the bars.
shows_bars() {
    [ "$(probe_row "$BARS_PROBE")" = "$BARS_PROBE " ]
}

# Whether the probe row is painted at all (a window over the black screen).
painted() {
    case "$(probe_row "45:0 605:0")" in
    "45:000000 605:000000 ") return 1 ;;
    *) return 0 ;;
    esac
}

# Polls with TEST until it holds; prints the uptime when it did, or nothing after PICTURE_WAIT.
wait_until() {
    local test=$1 deadline
    deadline=$(($(uptime_now | cut -d. -f1) + PICTURE_WAIT))
    while [ "$(uptime_now | cut -d. -f1)" -lt "$deadline" ]; do
        if "$test"; then
            uptime_now
            return 0
        fi
        sleep 0.02
    done
    return 1
}

since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

clear_screen() {
    head -c "$(($(cat "$FB/stride") * $(cut -d, -f2 "$FB/virtual_size")))" /dev/zero >/dev/fb0
}

dump_screen() {
    cat /dev/fb0 >"$RESULTS/$1.fb"
}

# One frame from NODE by another program, as the camera gives it to anyone.
capture() {
    v4l2-ctl -d "$1" --set-fmt-video=width=640,height=480,pixelformat=YUYV --stream-mmap \
        --stream-count=1 --stream-to="$RESULTS/$2.yuyv" 2>"$RESULTS/$2.capture.txt" || true
}

# Each line that the unit's current run wrote, with the stream it came on (standard output or
# error), into RESULTS/FILE.
save_report() {
    journalctl -o json --output-fields=MESSAGE,_STREAM_ID _TRANSPORT=stdout \
        _SYSTEMD_INVOCATION_ID="$(systemctl show "$1" -p InvocationID --value)" \
        >"$RESULTS/$2" 2>&1 || true
}

unit_state() {
    systemctl show "$1" -p ActiveState -p SubState -p Result -p MainPID -p ExecMainStatus \
        -p ExecMainStartTimestampMonotonic >"$RESULTS/$2"
}

describe_board() {
    say "describing the board"
    {
        echo "arch=$(dpkg --print-architecture)"
        echo "machine=$(uname -m)"
        echo "kernel=$(uname -r)"
        echo "debian=$(cat /etc/debian_version)"
        echo "camsnap=$(dpkg-query -W -f='${Version}' camsnap)"
        echo "fb_name=$(cat "$FB/name")"
        echo "fb_size=$(cat "$FB/virtual_size")"
        echo "fb_stride=$(cat "$FB/stride")"
        echo "fb_bpp=$(cat "$FB/bits_per_pixel")"
        echo "video_gid=$(getent group video | cut -d: -f3)"
        echo "enabled=$(systemctl is-enabled camsnap)"
    } >"$RESULTS/board.txt"
}

# The picture shown at boot by the enabled unit, with what the host needs to judge it.
check_boot() {
    local shown pid
    say "waiting for the picture camsnap.service shows at boot"
    if shown=$(wait_until shows_bars); then
        echo "boot_to_picture=$shown" >>"$RESULTS/times.txt"
    else
        say "no picture within $PICTURE_WAIT s"
    fi
    dump_screen boot
    unit_state camsnap running.txt
    pid=$(systemctl show camsnap -p MainPID --value)
    cat "/proc/$pid/status" >"$RESULTS/process.txt" 2>/dev/null || true
    echo "$pid" >"$RESULTS/pid.txt"
    say "taking a frame from /dev/video0 while the picture is shown"
    capture /dev/video0 shown
    systemctl status camsnap --no-pager >"$RESULTS/status.txt" 2>&1 || true
    # The report's last line is the sign that the journal has all of it.
    wait_until reported >/dev/null || say "the journal has no whole report"
    journalctl -u camsnap --no-pager >"$RESULTS/journal-unit.txt" 2>&1 || true
    save_report camsnap journal.json
}

check_stop() {
    local pid
    pid=$(cat "$RESULTS/pid.txt")
    say "systemctl stop camsnap"
    systemctl stop camsnap
    unit_state camsnap stopped.txt
    if [ -e "/proc/$pid" ]; then echo present; else echo gone; fi >"$RESULTS/process-after-stop.txt"
    systemctl status camsnap --no-pager >"$RESULTS/status-stopped.txt" 2>&1 || true
    say "taking a frame from /dev/video0 after the stop"
    capture /dev/video0 stopped
}

# From systemctl start to the picture, for UNIT, with TEST telling when it is there.
time_start() {
    local unit=$1 test=$2 started shown
    clear_screen
    started=$(uptime_now)
    systemctl start "$unit"
    if shown=$(wait_until "$test"); then
        echo "start_to_picture $unit $(since "$started" "$shown")" >>"$RESULTS/times.txt"
    else
        echo "start_to_picture $unit none" >>"$RESULTS/times.txt"
    fi
    systemctl stop "$unit"
}

time_starts() {
    local round=0
    while [ "$round" -lt "$ROUNDS" ]; do
        round=$((round + 1))
        say "start to picture, round $round: camsnap, then the bare window"
        time_start camsnap shows_bars
        time_start camsnap-bare-window painted
    done
}

# Whether camsnap's current run has printed its whole report.
reported() {
    journalctl -o cat _SYSTEMD_INVOCATION_ID="$(systemctl show camsnap -p InvocationID --value)" |
        grep -q '^change to RGB OK'
}

# Whether the screen has stayed the same for a second.
screen_settled() {
    local before
    before=$(md5sum </dev/fb0)
    sleep 1
    [ "$(md5sum </dev/fb0)" = "$before" ]
}

# The second camera bound onto /dev/video0 by a drop-in, as a user makes it with systemctl edit;
# its picture is not the bars, so the screen is dumped once the report is complete and the
# screen has settled. The drop-in is reverted afterwards.
check_other_camera() {
    say "camsnap.service with BindPaths=$SECOND_CAMERA:/dev/video0 (systemctl edit)"
    ls -l /dev/v4l/by-path/ /dev/v4l/by-id/ >"$RESULTS/v4l-names.txt" 2>&1
    printf '[Service]\nBindPaths=%s:/dev/video0\n' "$SECOND_CAMERA" | systemctl edit --stdin camsnap
    systemctl cat camsnap >"$RESULTS/other-unit.txt" 2>&1
    clear_screen
    systemctl start camsnap
    wait_until reported >/dev/null || say "the journal has no whole report"
    wait_until screen_settled >/dev/null || say "the screen did not settle"
    dump_screen other
    unit_state camsnap other-running.txt
    save_report camsnap other-journal.json
    systemctl stop camsnap
    systemctl revert camsnap
}

# apt on the running board: removing the package stops the viewer; installing it again enables
# and starts nothing; systemctl enable --now starts it, with no daemon-reload by hand.
check_reinstall() {
    local pid started shown deb
    deb=$(ls /usr/local/lib/camsnap-test/camsnap_*.deb)
    say "apt-get purge camsnap while it runs, apt-get install ./$(basename "$deb"), systemctl enable --now camsnap"
    systemctl start camsnap
    wait_until shows_bars >/dev/null || say "no picture before the purge"
    pid=$(systemctl show camsnap -p MainPID --value)
    apt-get purge -y -q camsnap >"$RESULTS/purge.txt" 2>&1
    {
        if [ -e "/proc/$pid" ]; then echo "process=present"; else echo "process=gone"; fi
        echo "active_after_purge=$(systemctl is-active camsnap)"
    } >"$RESULTS/reinstall.txt"
    (cd "$(dirname "$deb")" && apt-get install -y -q --no-install-recommends "./$(basename "$deb")") \
        >"$RESULTS/install.txt" 2>&1
    {
        echo "installed=$(dpkg-query -W -f='${db:Status-Status}' camsnap)"
        echo "enabled_after_install=$(systemctl is-enabled camsnap)"
        echo "active_after_install=$(systemctl is-active camsnap)"
    } >>"$RESULTS/reinstall.txt"
    clear_screen
    started=$(uptime_now)
    systemctl enable --now camsnap >"$RESULTS/enable.txt" 2>&1
    if shown=$(wait_until shows_bars); then
        echo "enable_now_to_picture=$(since "$started" "$shown")" >>"$RESULTS/reinstall.txt"
    fi
    dump_screen reinstall
    echo "enabled_after_enable=$(systemctl is-enabled camsnap)" >>"$RESULTS/reinstall.txt"
    echo "active_after_enable=$(systemctl is-active camsnap)" >>"$RESULTS/reinstall.txt"
}

main() {
    # Straight to the serial console, where the host waits for it at the start of a line: getty
    # may have left its login prompt there without a newline.
    printf '\nvm: boot done after %s s of guest uptime\n' "$(uptime_now)" >/dev/console
    check_boot
    describe_board
    check_stop
    time_starts
    check_other_camera
    check_reinstall
    # Where the boot's time went, once the checks are done (it takes a while to work out).
    systemd-analyze blame --no-pager >"$RESULTS/blame.txt" 2>&1 || true
    systemctl list-units --failed --no-pager >"$RESULTS/failed-units.txt" 2>&1 || true
    echo "done" >"$RESULTS/status"
    say "done after $(uptime_now) s of guest uptime, powering off"
    sync
    systemctl poweroff --force
}

main
