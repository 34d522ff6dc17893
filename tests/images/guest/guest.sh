#!/bin/sh
# shellcheck shell=dash
# Guest side of the image suite, started at boot on the emulated board (camsnap-test.service,
# after camsnap.service). It gathers what the host judges into the results share: the screen
# (/dev/fb0) when the picture is shown, the service's state and process, its journal, frames
# taken by another program while the picture is shown and after the stop, and the times to the
# picture. It judges nothing but when a picture has appeared; then it powers the board off.
# At boot the emulated USB webcam (webcam.sh) is plugged in while camsnap.service waits for it.
# Then, with vivid as /dev/video0: the webcam bound onto /dev/video0 as the README tells a user
# (a drop-in of camsnap.service, by systemctl edit, with BindPaths= from the webcam's by-id name
# and ordered on its device), unplugged and plugged in again, and sending damaged first frames
# under uvcvideo's nodrop=0 and nodrop=1. Then the camsnap repository, added by the README's
# commands from the host's mirror: a newer version, published by the host when the board asks,
# is installed by unattended-upgrades over the viewer that shows the webcam through the user's
# drop-in; on the mirror board (the mirror's cases file says so), mirrors gone wrong are refused
# first, and on the power-cut board, after all the checks, an upgrade is cut off by power loss,
# whose next boot (camsnap_test=power-cut) completes it. What the service's sandbox allows is probed by a unit
# of its form, and the screen is dumped before and after the console is written to. The package
# is purged and installed again with apt on the running board, as a user would: installing
# neither enables nor starts it, and systemctl enable --now shows the picture; an upgrade
# restarts the viewer that runs and leaves a stopped one stopped. Last, with no
# camera at all, the unit starts after its bound; the webcam plugged in then brings its picture,
# and another camera plugged in beside it leaves the viewer as it is.
# A boot with camsnap_test=late-screen on the kernel's command line (virtio-gpu kept back) checks
# instead the screen that comes after the waits: getty keeps tty1 meanwhile, and the screen's
# arrival starts the viewer; then it runs the package's own tests (debian/tests).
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
# The webcam's picture (webcam.yuyv): the same bars in the other order.
WEBCAM_PROBE="45:101010 125:0d0fec 205:ec0e0d 285:ec0eeb 365:0cec0c 445:0aebe9 525:eaea0a 605:eaeaea"
WEBCAM=/usr/local/lib/camsnap-test/webcam.sh
# Where the checks ask the generator of the emulated board's longer waits for the package's own.
PACKAGE_WAITS=/run/camsnap-test/package-waits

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

# Whether the probe row shows vivid's bars, or the webcam's.
shows_bars() {
    [ "$(probe_row "$BARS_PROBE")" = "$BARS_PROBE " ]
}

shows_webcam() {
    [ "$(probe_row "$WEBCAM_PROBE")" = "$WEBCAM_PROBE " ]
}

# Whether the window is painted beside the picture, on a cleared screen.
window_shown() {
    [ "$(probe_row "700:0")" != "700:000000 " ]
}

# Whether the probe row is painted at all (a window over the black screen).
painted() {
    case "$(probe_row "45:0 605:0")" in
    "45:000000 605:000000 ") return 1 ;;
    *) return 0 ;;
    esac
}

# Polls with TEST until it holds; prints the uptime when it did, or nothing after PICTURE_WAIT.
# A look starts a few programs, which under TCG take the processors from what is waited for:
# a tenth of a second between looks.
wait_until() {
    local test=$1 deadline
    deadline=$(($(uptime_now | cut -d. -f1) + PICTURE_WAIT))
    while [ "$(uptime_now | cut -d. -f1)" -lt "$deadline" ]; do
        if "$test"; then
            uptime_now
            return 0
        fi
        sleep 0.1
    done
    return 1
}

since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# NAME=the seconds from SINCE (an uptime) until TEST holds, or NAME=none.
time_until() {
    local name=$1 from=$2 test=$3 shown
    if shown=$(wait_until "$test"); then
        echo "$name=$(since "$from" "$shown")"
    else
        echo "$name=none"
    fi
}

clear_screen() {
    head -c "$(($(cat "$FB/stride") * $(cut -d, -f2 "$FB/virtual_size")))" /dev/zero >/dev/fb0
}

dump_screen() {
    cat /dev/fb0 >"$RESULTS/$1.fb"
}

# The screen dumped once it has settled: on a loaded board the viewer may still be painting the
# rest of its picture when the probe row already shows it.
dump_shown() {
    wait_until screen_settled >/dev/null || say "the screen did not settle for $1"
    dump_screen "$1"
}

# Whether the screen stays the same for a second.
screen_settled() {
    cat /dev/fb0 >/tmp/screen-a
    sleep 1
    cmp -s /tmp/screen-a /dev/fb0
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
        # ARM's Features, RISC-V's isa: the first processor's.
        echo "cpu_features=$(awk -F': ' '/^(Features|isa)[ \t]*:/ { print $2; exit }' /proc/cpuinfo)"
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

# A camera's identity and formats as the viewer must report them, into RESULTS/NAME.*.
identify() {
    v4l2-ctl -d "$1" -D >"$RESULTS/$2.identity" 2>&1 || true
    v4l2-ctl -d "$1" --list-formats >"$RESULTS/$2.formats" 2>&1 || true
}

# The picture shown at boot by the enabled unit, the webcam's, with what the host needs to
# judge it.
check_boot() {
    local shown pid
    say "waiting for the webcam's picture, which camsnap.service shows at boot"
    cp /usr/local/lib/camsnap-test/webcam.yuyv "$RESULTS/webcam.yuyv"
    if shown=$(wait_until shows_webcam); then
        echo "boot_to_picture=$shown" >>"$RESULTS/times.txt"
    else
        say "no picture within $PICTURE_WAIT s"
    fi
    dump_shown boot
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
    identify /dev/video0 webcam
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

# vivid as /dev/video0, in place of the unplugged webcam: its 100% colour bars, no text, no
# dropped buffers; its identity and one frame into the results.
plug_in_vivid() {
    say "unplugging the webcam, loading vivid as /dev/video0"
    "$WEBCAM" detach
    modprobe vivid
    wait_until vivid_ready >/dev/null || say "vivid gave no /dev/video0"
    v4l2-ctl -d /dev/video0 -c test_pattern=1 -c osd_text_mode=2 -c percentage_of_dropped_buffers=0
    identify /dev/video0 video0
    capture /dev/video0 video0
}

vivid_ready() {
    v4l2-ctl -d /dev/video0 -D 2>/dev/null | grep -q 'Driver name *: vivid'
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

# The README's drop-in of camsnap.service, as a user makes it with systemctl edit, for the webcam
# plugged in now.
bind_webcam_by_id() {
    local by_id device
    by_id=$(ls /dev/v4l/by-id/usb-*-video-index0)
    device=$(systemd-escape --path --suffix=device "$by_id")
    say "camsnap.service with BindPaths=$by_id:/dev/video0, after $device (systemctl edit)"
    printf '[Unit]\nWants=%s\nAfter=%s\n\n[Service]\nBindPaths=%s:/dev/video0\n' \
        "$device" "$device" "$by_id" | systemctl edit --stdin camsnap
}

# The webcam, plugged in again beside vivid, bound onto /dev/video0 by the README's drop-in (as
# a user makes it with systemctl edit): its by-id name as udev gives it, and the wait for it.
# The screen is dumped once the report is complete and the screen has settled.
check_webcam_by_id() {
    "$WEBCAM" attach
    ls -l /dev/v4l/by-path/ /dev/v4l/by-id/ /dev/video* >"$RESULTS/v4l-names.txt" 2>&1
    bind_webcam_by_id
    systemctl cat camsnap >"$RESULTS/other-unit.txt" 2>&1
    show_webcam other
    identify /dev/v4l/by-id/usb-*-video-index0 webcam-by-id
}

# camsnap started (again) and its picture dumped as NAME, once shown: the webcam's.
show_webcam() {
    clear_screen
    systemctl restart camsnap
    wait_until shows_webcam >/dev/null || say "no webcam picture for $1"
    wait_until reported >/dev/null || say "the journal has no whole report for $1"
    dump_shown "$1"
    unit_state camsnap "$1-running.txt"
    save_report camsnap "$1-journal.json"
    systemctl stop camsnap
}

# Unplugged and plugged in again: systemctl restart shows it again.
check_replug() {
    say "the webcam unplugged and plugged in again, then systemctl restart camsnap"
    "$WEBCAM" detach
    "$WEBCAM" attach
    show_webcam replug
}

# The first frame damaged (the error bit in its payloads, or cut short), under uvcvideo's
# nodrop=0 (dropped by the driver) and nodrop=1 (handed on flagged): the next whole frame is
# shown.
check_damaged_frames() {
    local nodrop kind
    for nodrop in 0 1; do
        for kind in error short; do
            say "the first frame with $kind, uvcvideo nodrop=$nodrop"
            "$WEBCAM" detach
            echo "$nodrop" >/sys/module/uvcvideo/parameters/nodrop
            "$WEBCAM" attach "--$kind-frames" 1
            show_webcam "damaged-$kind-nodrop$nodrop"
        done
    done
    echo 0 >/sys/module/uvcvideo/parameters/nodrop
}

# The camsnap repository as the host serves it: a shared directory of the host's (the mirror)
# holds the maintainer's repository and copies of it gone wrong; the one served is bound onto
# the directory that the board's apt source names, as a mirror's disk would be.
MIRROR=/srv/camsnap-mirror
REPOSITORY=/srv/camsnap-apt
PUBLISH=$RESULTS/publish
# The upgrade's apt and dpkg calls wait this long for another's lock.
APT_LOCK_WAIT=300
UNATTENDED_LOG=/var/log/unattended-upgrades/unattended-upgrades.log

serve() {
    umount "$REPOSITORY" 2>/dev/null || true
    [ "$1" = none ] || mount --bind "$MIRROR/$1/public" "$REPOSITORY"
}

# Whether the host asked the board for CASE (a word of the mirror's cases file).
mirror_case() {
    grep -qw "$1" "$MIRROR/cases" 2>/dev/null
}

installed_version() { dpkg-query -W -f='${Version}' camsnap 2>/dev/null; }

# The webcam's picture, shown by the viewer that runs.
webcam_state() {
    if shows_webcam; then echo webcam; else echo other; fi
}

# The maintainer publishes the Nth newer version (the host does, asked through the results
# share); the board waits until it is published.
request_publishing() {
    local tries=0
    mkdir -p "$PUBLISH"
    uptime_now >"$PUBLISH/request-$1"
    until [ -e "$PUBLISH/published-$1" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 1200 ] || { say "the host published nothing"; return 1; }
        sleep 0.25
    done
}

# unattended-upgrades as its timers run it: apt-daily.service (apt.systemd.daily update), then
# apt-daily-upgrade.service (install), each run once a day by its timer. The stamps of the last
# runs are left out: it is a day later.
run_unattended_upgrades() {
    rm -f /var/lib/apt/periodic/*stamp*
    systemctl start apt-daily.service
    systemctl start apt-daily-upgrade.service
}

# The files a board's user made for the viewer and the repository, with their checksums.
user_configuration() {
    sha256sum /etc/systemd/system/camsnap.service.d/override.conf \
        /etc/apt/keyrings/camsnap-archive-keyring.pgp /etc/apt/sources.list.d/camsnap.sources \
        /etc/apt/preferences.d/camsnap.pref /etc/apt/apt.conf.d/51camsnap-unattended-upgrades \
        /etc/systemd/system/apt-daily-upgrade.service.d/50-interrupted-dpkg.conf 2>&1
}

# The viewer with the user's drop-in (the webcam by its by-id name) shows the webcam's picture.
show_webcam_by_id() {
    "$WEBCAM" detach
    "$WEBCAM" attach
    bind_webcam_by_id
    clear_screen
    systemctl restart camsnap
    wait_until shows_webcam >/dev/null || say "no webcam picture before the repository's checks"
}

# The repository added by the README's commands as a board's user types them (the mirror's
# readme-1.sh and readme-2.sh), over the package installed from the same version's file.
add_repository() {
    local block
    say "the camsnap repository added, and unattended-upgrades set up, by the README's commands"
    mkdir -p "$MIRROR" "$REPOSITORY"
    mount -t 9p -o trans=virtio,version=9p2000.L,ro mirror "$MIRROR"
    serve good
    # The README's sudo: the checks run as root already.
    printf '#!/bin/sh\nexec "$@"\n' >/usr/local/bin/sudo
    chmod 0755 /usr/local/bin/sudo
    for block in 1 2; do
        yes 2>/dev/null | sh -e "$MIRROR/readme-$block.sh" >"$RESULTS/readme-$block.txt" 2>&1
        echo "readme_$block=$?" >>"$RESULTS/repository.txt"
    done
    apt-cache policy camsnap >"$RESULTS/policy.txt" 2>&1
}

# A mirror gone wrong (NAME in the mirror) offers the newer version: apt-get update and
# apt-get install camsnap, as a user would, must refuse it and leave the viewer as it was.
check_bad_mirror() {
    local name=$1 pid log=$RESULTS/mirror-$1
    say "apt-get update and apt-get install camsnap from a mirror gone wrong: $name"
    # apt keeps the index it had when a repository is refused: the good one's, as installed.
    serve good
    rm -f /var/lib/apt/lists/*camsnap-apt*
    apt-get update -q >"$log.before" 2>&1
    pid=$(main_pid)
    serve "$name"
    apt-get update -q >"$log.update" 2>&1
    echo "update=$?" >"$log.txt"
    apt-get install -y -q -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" camsnap >"$log.install" 2>&1
    {
        echo "install=$?"
        echo "version=$(installed_version)"
        echo "pid_before=$pid"
        echo "pid_after=$(main_pid)"
        echo "shown=$(webcam_state)"
    } >>"$log.txt"
}

# The newer version published while the viewer shows the webcam with the user's drop-in:
# unattended-upgrades installs it, the package's upgrade restarts the viewer, and the new version
# shows the picture. The times go into the results as the guest's uptimes; the host times the
# whole from its side.
check_repository_upgrade() {
    local published started shown
    say "a newer camsnap published; unattended-upgrades run as its timers run them"
    serve good
    {
        echo "version_before=$(installed_version)"
        echo "pid_before=$(main_pid)"
        echo "shown_before=$(webcam_state)"
    } >>"$RESULTS/repository.txt"
    # Only the viewer started again paints the cleared screen.
    clear_screen
    request_publishing 1 || return 0
    published=$(uptime_now)
    run_unattended_upgrades
    started=$(uptime_now)
    shown=$(wait_until shows_webcam) || shown=
    echo picture >"$PUBLISH/picture-1"
    {
        echo "published_seen=$published"
        echo "upgraded_after=$(since "$published" "$started")"
        echo "picture_after=${shown:+$(since "$published" "$shown")}"
        echo "version_after=$(installed_version)"
        echo "pid_after=$(main_pid)"
        echo "active_after=$(systemctl is-active camsnap)"
        echo "drop_in=$(systemctl show camsnap -p DropInPaths --value)"
    } >>"$RESULTS/repository.txt"
    wait_until reported >/dev/null || say "the journal has no whole report after the upgrade"
    dump_shown repository
    save_report camsnap repository-journal.json
    cp "$UNATTENDED_LOG" "$RESULTS/" 2>/dev/null || true
    journalctl -b --no-pager -u apt-daily -u apt-daily-upgrade >"$RESULTS/apt-daily-journal.txt" 2>&1 || true
}

check_repository() {
    add_repository
    show_webcam_by_id
    if mirror_case bad-mirrors; then
        for name in other-key tampered frozen none; do
            check_bad_mirror "$name"
        done
    fi
    check_repository_upgrade
    systemctl stop camsnap
    systemctl revert camsnap
    "$WEBCAM" detach
}

# The next newer version, published while the viewer runs with the user's drop-in, and the
# power lost while dpkg unpacks it: the board reset at once, nothing synced. Its next boot
# (camsnap_test=power-cut) looks at what is left. Before the power goes, everything of this boot
# is in the results; where no unpacking is seen, the board powers off as usual.
check_power_cut() {
    local watcher
    say "an upgrade cut off by power loss while dpkg unpacks camsnap"
    show_webcam_by_id
    serve good
    user_configuration >"$RESULTS/configuration-before.txt"
    # A user's files were made long before the power goes, and are on the disk by then: the
    # kernel writes a new file's data out within 30 s. Made just now, only the moment of the cut
    # would decide whether they are.
    sync
    {
        echo "version_before=$(installed_version)"
        echo "shown_before=$(webcam_state)"
    } >"$RESULTS/powercut.txt"
    request_publishing 2 || return 0
    # dpkg writes each file of the package beside its place, as NAME.dpkg-new, and renames them
    # all once the package is unpacked.
    (inotifywait -e create --include 'camsnap\.dpkg-new$' /usr/bin >"$RESULTS/powercut-event.txt" \
        2>"$RESULTS/powercut-watch.txt" && echo b >/proc/sysrq-trigger) &
    watcher=$!
    wait_until watching >/dev/null || say "inotifywait set up no watch"
    run_unattended_upgrades
    echo "cut=none" >>"$RESULTS/powercut.txt"
    kill "$watcher" 2>/dev/null || true
}

watching() { grep -q 'Watches established' "$RESULTS/powercut-watch.txt" 2>/dev/null; }

camsnap_status() { dpkg-query -W -f='${db:Status-Abbrev}' camsnap 2>/dev/null; }

# The boot after the power cut: what dpkg and the viewer were left with; then unattended-upgrades,
# run as at the first boot of a day and set up as the README says, completes the upgrade. The
# picture is shown, and the user's files are as they were.
check_after_power_cut() {
    local started shown logged
    say "the boot after the power cut"
    mkdir -p "$MIRROR" "$REPOSITORY"
    mount -t 9p -o trans=virtio,version=9p2000.L,ro mirror "$MIRROR"
    serve good
    {
        echo "status_at_boot=$(camsnap_status)"
        echo "version_at_boot=$(installed_version)"
        echo "check_at_boot=$(apt-get check -q 2>&1 | grep '^E:' | head -n 1)"
    } >"$RESULTS/recovery.txt"
    dpkg --audit >"$RESULTS/audit-at-boot.txt" 2>&1 || true
    wait_until shows_webcam >/dev/null || say "no webcam picture at the boot after the power cut"
    echo "shown_at_boot=$(webcam_state)" >>"$RESULTS/recovery.txt"
    clear_screen
    logged=$( (wc -l <"$UNATTENDED_LOG") 2>/dev/null || echo 0)
    started=$(uptime_now)
    run_unattended_upgrades
    shown=$(wait_until shows_webcam) || shown=
    tail -n "+$((logged + 1))" "$UNATTENDED_LOG" >"$RESULTS/unattended-upgrades.log" 2>&1
    {
        echo "status_after=$(camsnap_status)"
        echo "version_after=$(installed_version)"
        echo "audit_after=$(dpkg --audit 2>&1 | grep -c .)"
        echo "picture_after=${shown:+$(since "$started" "$shown")}"
        echo "active_after=$(systemctl is-active camsnap)"
    } >>"$RESULTS/recovery.txt"
    user_configuration >"$RESULTS/configuration-after.txt"
    wait_until reported >/dev/null || say "the journal has no whole report after the recovery"
    describe_board
    dump_shown recovered
    save_report camsnap recovered-journal.json
    cp /var/log/dpkg.log "$RESULTS/" 2>/dev/null || true
    journalctl -b --no-pager -u camsnap -u apt-daily -u apt-daily-upgrade >"$RESULTS/journal.txt" 2>&1 || true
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
    dump_shown reinstall
    echo "enabled_after_enable=$(systemctl is-enabled camsnap)" >>"$RESULTS/reinstall.txt"
    echo "active_after_enable=$(systemctl is-active camsnap)" >>"$RESULTS/reinstall.txt"
}

# Upgrades by apt on the running board to the same package under higher versions (+test1, then
# +test2; only Version: differs, for it is the maintainer scripts that are judged): over the
# viewer that runs, it is restarted and shows its picture again; over the viewer enabled but
# stopped, with getty given tty1 back, it stays stopped and getty keeps tty1.
UPGRADES=/usr/local/lib/camsnap-test/upgrades

upgrade_to() {
    local deb
    deb=$(ls "$UPGRADES"/camsnap_*"$1"_*.deb)
    (cd "$UPGRADES" && apt-get install -y -q --no-install-recommends "./$(basename "$deb")") \
        >"$RESULTS/upgrade$1.txt" 2>&1
}

check_upgrade() {
    local started
    say "apt-get install ./camsnap_…+test1 over the viewer that runs"
    systemctl start camsnap
    wait_until shows_bars >/dev/null || say "no picture before the upgrade"
    echo "running_pid_before=$(main_pid)" >"$RESULTS/upgrade.txt"
    # Only a viewer started again paints the cleared screen.
    clear_screen
    started=$(uptime_now)
    upgrade_to +test1
    {
        echo "running_version=$(dpkg-query -W -f='${Version}' camsnap)"
        echo "running_active=$(systemctl is-active camsnap)"
        echo "running_pid_after=$(main_pid)"
        time_until running_to_picture "$started" shows_bars
    } >>"$RESULTS/upgrade.txt"
    dump_shown upgrade-running
    say "apt-get install ./camsnap_…+test2 over the viewer enabled but stopped"
    systemctl stop camsnap
    systemctl start getty@tty1
    {
        echo "stopped_getty_before=$(systemctl is-active getty@tty1)"
        upgrade_to +test2
        echo "stopped_version=$(dpkg-query -W -f='${Version}' camsnap)"
        echo "stopped_enabled=$(systemctl is-enabled camsnap)"
        echo "stopped_active=$(systemctl is-active camsnap)"
        echo "stopped_getty=$(systemctl is-active getty@tty1)"
    } >>"$RESULTS/upgrade.txt"
}

# What the service's sandbox lets its program do, by a unit of its form whose program tries
# (sandbox-probe.sh), with vivid as /dev/video0.
check_sandbox() {
    say "camsnap.service's sandbox, probed by a unit of its form"
    systemctl start camsnap-sandbox-probe
    wait_until probe_done >/dev/null || say "the sandbox probe did not end"
    # Its last line is the sign that the journal has all of them.
    wait_until probe_reported >/dev/null || say "the journal has no whole probe"
    probe_lines >"$RESULTS/sandbox.txt" 2>&1 || true
    systemctl show camsnap-sandbox-probe -p Result -p ExecMainStatus >>"$RESULTS/sandbox.txt"
    systemd-analyze security --offline=true --no-pager /usr/lib/systemd/system/camsnap.service \
        >"$RESULTS/security.txt" 2>&1 || true
}

probe_done() {
    [ "$(systemctl show camsnap-sandbox-probe -p ActiveState --value)" = inactive ]
}

# It runs once a boot; an ended unit has no invocation to ask for.
probe_lines() {
    journalctl -o cat -u camsnap-sandbox-probe _TRANSPORT=stdout
}

probe_reported() {
    probe_lines | grep -q '^the framebuffer /dev/fb0: '
}

# The console of the screen while the picture is shown: a kernel message of the highest level
# and text written to tty1 leave the screen as it was; the console is in graphics mode then,
# and in text mode again after the stop.
check_console() {
    say "a kernel message and text on tty1 while the picture is shown"
    clear_screen
    systemctl start camsnap
    wait_until shows_bars >/dev/null || say "no picture for the console check"
    wait_until reported >/dev/null || say "the journal has no whole report"
    # A slow board may still be painting the rest of the window after the picture is there.
    wait_until screen_settled >/dev/null || say "the screen did not settle for the console check"
    echo "shown=$(kbdinfo -C /dev/tty1 getmode 2>&1)" >"$RESULTS/console.txt"
    dump_screen console-before
    printf '<0>camsnap test: a kernel message of the highest level\n' >/dev/kmsg
    printf 'camsnap test: text written to the console\n' >/dev/tty1
    sleep 3
    dump_screen console-after
    systemctl stop camsnap
    echo "stopped=$(kbdinfo -C /dev/tty1 getmode 2>&1)" >>"$RESULTS/console.txt"
}

# Whether camsnap's current run has said that there is no camera.
missing_reported() {
    journalctl -o cat _SYSTEMD_INVOCATION_ID="$(systemctl show camsnap -p InvocationID --value)" |
        grep -q '^Error opening V4L interface'
}

# No camera at all: with the package's own bound on the wait, systemctl start returns once it
# has run out, the viewer reports the missing camera, and the unit is not failed.
check_no_camera() {
    local started
    say "no camera at all: systemctl start camsnap with the package's wait for /dev/video0"
    systemctl stop camsnap
    modprobe -r vivid
    mkdir -p "$(dirname "$PACKAGE_WAITS")"
    : >"$PACKAGE_WAITS"
    systemctl daemon-reload
    ls /dev/video* >"$RESULTS/nocamera-nodes.txt" 2>&1 || true
    clear_screen
    started=$(uptime_now)
    systemctl start camsnap
    echo "start_without_camera=$(since "$started" "$(uptime_now)")" >"$RESULTS/nocamera.txt"
    wait_until missing_reported >/dev/null || say "the journal does not say that the camera is missing"
    wait_until window_shown >/dev/null || say "no window without a camera"
    dump_shown nocamera
    {
        echo "is_failed=$(systemctl is-failed camsnap)"
        echo "active=$(systemctl is-active camsnap)"
        systemctl show 'dev-video0.device' -p JobRunningTimeoutUSec
    } >>"$RESULTS/nocamera.txt"
    save_report camsnap nocamera-journal.json
    systemctl status camsnap --no-pager >"$RESULTS/status-nocamera.txt" 2>&1 || true
}

main_pid() { systemctl show camsnap -p MainPID --value; }

# The webcam plugged in after the wait, while the viewer shows no camera's picture: the viewer
# starts again by itself and shows the webcam's. Then vivid, another camera, plugged in beside
# it: the viewer that shows a picture is left as it is.
check_camera_after_wait() {
    local pid arrived
    pid=$(main_pid)
    say "the webcam plugged in after the wait, camsnap running without a camera"
    clear_screen
    "$WEBCAM" attach
    arrived=$(uptime_now)
    {
        echo "pid_without_camera=$pid"
        time_until camera_to_picture "$arrived" shows_webcam
        echo "pid_with_camera=$(main_pid)"
        echo "active=$(systemctl is-active camsnap)"
    } >"$RESULTS/latecamera.txt"
    wait_until reported >/dev/null || say "the journal has no whole report for the late webcam"
    dump_shown latecamera
    save_report camsnap latecamera-journal.json
    say "vivid plugged in beside the webcam whose picture is shown"
    modprobe vivid
    wait_until vivid_ready_anywhere >/dev/null || say "vivid gave no capture node"
    udevadm settle
    sleep 3
    {
        echo "pid_after_other_camera=$(main_pid)"
        echo "nodes_after_other_camera=$(echo /dev/video*)"
    } >>"$RESULTS/latecamera.txt"
    dump_screen othercamera
    systemctl stop camsnap
    "$WEBCAM" detach
    modprobe -r vivid
}

vivid_ready_anywhere() {
    local node
    for node in /dev/video*; do
        v4l2-ctl -d "$node" -D 2>/dev/null | grep -q 'Driver name *: vivid' && return 0
    done
    return 1
}

# The screen's driver loaded well after the waits, as a slow display module: until then the
# viewer is not started and getty has tty1; the screen's arrival starts the viewer, which shows
# its camera (vivid, there from the start).
check_screen_after_wait() {
    local started loaded arrived
    say "no screen yet: what camsnap.service and tty1 do meanwhile"
    modprobe vivid
    wait_until vivid_ready >/dev/null || say "vivid gave no /dev/video0"
    v4l2-ctl -d /dev/video0 -c test_pattern=1 -c osd_text_mode=2 -c percentage_of_dropped_buffers=0
    identify /dev/video0 video0
    capture /dev/video0 video0
    # Well past the package's 30 s bound on any wait of the unit's, counted from systemd's start,
    # most of which the boot itself may have taken.
    started=$(systemctl show -p UserspaceTimestampMonotonic --value |
        awk '{ printf "%.2f", $1 / 1000000 }')
    sleep "$(awk -v started="$started" -v now="$(uptime_now)" \
        'BEGIN { wait = started + 45 - now; printf "%.2f", (wait > 0 ? wait : 0) }')"
    {
        echo "systemd_started=$started"
        echo "before_screen_camsnap=$(systemctl is-active camsnap)"
        echo "before_screen_failed=$(systemctl is-failed camsnap)"
        echo "before_screen_getty=$(systemctl is-active getty@tty1)"
        echo "before_screen_jobs=$(systemctl list-jobs --no-legend --no-pager | grep -c ' camsnap\.service ')"
    } >"$RESULTS/latescreen.txt"
    # What tty1 holds, as the screen shows it once there is one.
    cat /dev/vcs1 >"$RESULTS/tty1-before-screen.txt" 2>&1 || true
    loaded=$(uptime_now)
    modprobe virtio-gpu
    wait_until screen_there >/dev/null || say "virtio-gpu gave no /dev/fb0"
    arrived=$(uptime_now)
    {
        echo "screen_loaded=$loaded"
        echo "screen_arrived=$arrived"
        time_until screen_to_picture "$arrived" shows_bars
        echo "after_screen_camsnap=$(systemctl is-active camsnap)"
        echo "after_screen_getty=$(systemctl is-active getty@tty1)"
    } >>"$RESULTS/latescreen.txt"
    wait_until reported >/dev/null || say "the journal has no whole report after the late screen"
    describe_board
    dump_shown latescreen
    save_report camsnap latescreen-journal.json
    journalctl -b --no-pager -u camsnap -u getty@tty1 -u dev-fb0.device >"$RESULTS/latescreen-journal.txt" 2>&1 || true
    systemctl stop camsnap
}

screen_there() { [ -c /dev/fb0 ] && [ -e "$FB/stride" ]; }

# The package's own tests (debian/tests) as autopkgtest runs them, each in a scratch directory of
# its own, with their programs built for the board beforehand (it would take long to build them
# here). autopkgtest's summary, one line per test, goes to RESULTS/autopkgtest/summary.
PACKAGE_TESTS=/usr/local/lib/camsnap-test
check_package_tests() {
    local test scratch status
    say "the package's own tests: viewer, no-camera, units"
    mkdir -p "$RESULTS/autopkgtest"
    for test in viewer no-camera units; do
        scratch=$(mktemp -d)
        (cd "$PACKAGE_TESTS/source" && AUTOPKGTEST_TMP=$scratch \
            AUTOPKGTEST_ARTIFACTS=$RESULTS/autopkgtest \
            CAMSNAP_AUTOPKGTEST_PROGRAMS=$PACKAGE_TESTS/autopkgtest \
            CAMSNAP_AUTOPKGTEST_E2E_TIMEOUT=1200 "debian/tests/$test") \
            >"$RESULTS/autopkgtest/$test.log" 2>&1
        status=$?
        rm -rf "$scratch"
        if [ "$status" -eq 0 ]; then
            printf '%-20s PASS\n' "$test"
        else
            printf '%-20s FAIL non-zero exit status %s\n' "$test" "$status"
        fi >>"$RESULTS/autopkgtest/summary"
    done
}

results_done() {
    systemctl list-units --failed --no-pager >"$RESULTS/failed-units.txt" 2>&1 || true
    echo "done" >"$RESULTS/status"
}

finish() {
    results_done
    say "done after $(uptime_now) s of guest uptime, powering off"
    sync
    systemctl poweroff --force
}

main() {
    # Straight to the serial console, where the host waits for it at the start of a line: getty
    # may have left its login prompt there without a newline.
    printf '\nvm: boot done after %s s of guest uptime\n' "$(uptime_now)" >/dev/console
    # The checks run the apt timers' services themselves, when they choose: a timer's own run
    # meanwhile would hold apt's lock.
    systemctl stop apt-daily.timer apt-daily-upgrade.timer
    if grep -qw 'camsnap_test=late-screen' /proc/cmdline; then
        check_screen_after_wait
        check_package_tests
        finish
        return
    fi
    if grep -qw 'camsnap_test=power-cut' /proc/cmdline; then
        check_after_power_cut
        finish
        return
    fi
    check_boot
    describe_board
    check_stop
    plug_in_vivid
    check_sandbox
    check_console
    time_starts
    check_webcam_by_id
    check_replug
    check_damaged_frames
    check_repository
    check_reinstall
    check_upgrade
    check_no_camera
    check_camera_after_wait
    # Where the boot's time went, once the checks are done (it takes a while to work out).
    systemd-analyze blame --no-pager >"$RESULTS/blame.txt" 2>&1 || true
    if mirror_case power-cut; then
        results_done
        check_power_cut
    fi
    finish
}

main
