#!/bin/sh
# The Wayland suite's guest side: runs in the Debian 13 root as the desktop user, with the
# installed package and the simulated camera ($SIMCAM), and runs each case named on its command
# line on its own compositor. It judges nothing: each case leaves in $RESULTS
#   CASE.report, CASE.stderr   what the viewer printed
#   CASE.status                its exit status ("-" when a desktop launched it)
#   CASE.shot1.png ...         the compositor's own screenshots, a second apart
#   CASE.tree.json             sway's window tree while the window was shown
#   CASE.proto                 weston's protocol log (the window's title and geometry)
#   CASE.left                  the session's programs still running after the case
#   CASE.log                   the compositor's log and what this script did
# and tests/wayland/tst_wayland judges it on the host.
set -u

SHOTS=3
WIDTH=1024
HEIGHT=768
DESKTOP_ENTRY=/usr/share/applications/org.example.camsnap.desktop
METAINFO=/usr/share/metainfo/org.example.camsnap.metainfo.xml

COMPOSITOR=
VIEWER=
LOG=/dev/null

say() { printf '%s\n' "$*" >>"$LOG"; }

# Whether process $1 runs (not a zombie).
alive() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
    state=$(sed 's/^.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}

gone() { ! alive "$1"; }

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
    tenths=$1
    shift
    while ! "$@"; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
    done
}

# The session's programs still running, one "PID NAME" a line: this root's (other roots' and
# the machine's own show another root).
session_programs() {
    for stat in /proc/[0-9]*/stat; do
        pid=${stat#/proc/}
        pid=${pid%/stat}
        [ "$pid" = "$$" ] && continue
        [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = / ] || continue
        name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        case "$name" in
        camsnap | weston* | sway* | Xwayland | grim | gio) alive "$pid" && printf '%s %s\n' "$pid" "$name" ;;
        esac
    done
    return 0
}

# The status of background process $1, which must end within $2 seconds (else it is killed:
# status 137). A child that has ended stays a zombie until waited for.
status_of() {
    wait_for "$(($2 * 10))" gone "$1" || kill -KILL "$1" 2>/dev/null
    wait "$1"
    printf '%s\n' "$?"
}

socket_up() { [ -S "$XDG_RUNTIME_DIR/$1" ]; }

# weston on its headless backend; $1 the shell, then weston's options. --debug lets the
# screenshooter and the protocol log in.
start_weston() {
    shell=$1
    shift
    rm -f "$XDG_RUNTIME_DIR/wayland-1" "$XDG_RUNTIME_DIR/wayland-1.lock"
    weston --backend=headless --renderer=pixman --width=$WIDTH --height=$HEIGHT --shell="$shell" \
        --socket=wayland-1 --idle-time=0 --debug "$@" >>"$LOG" 2>&1 &
    COMPOSITOR=$!
    wait_for 100 socket_up wayland-1 || { say "weston did not start"; return 1; }
    WAYLAND_DISPLAY=wayland-1
    export WAYLAND_DISPLAY
    weston-debug proto -o "$RESULTS/$CASE.proto" >>"$LOG" 2>&1 &
    PROTO=$!
    say "weston $shell $* as $COMPOSITOR"
}

sway_socket() {
    for socket in "$XDG_RUNTIME_DIR"/sway-ipc.*.sock; do
        [ -S "$socket" ] && SWAYSOCK=$socket && export SWAYSOCK && return 0
    done
    return 1
}

# sway on wlroots' headless backend, with Xwayland when $1 is "enable". A tiling compositor
# gives a window the size of its tile: the viewer's window floats, so that it keeps its own.
start_sway() {
    config=$XDG_RUNTIME_DIR/sway.config
    printf '%s\n' "xwayland $1" "output HEADLESS-1 resolution ${WIDTH}x$HEIGHT" \
        'for_window [title="MainWindow"] floating enable' >"$config"
    rm -f "$XDG_RUNTIME_DIR"/sway-ipc.*.sock "$XDG_RUNTIME_DIR"/wayland-*
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 sway -c "$config" \
        >>"$LOG" 2>&1 &
    COMPOSITOR=$!
    wait_for 100 sway_socket || { say "sway did not start"; return 1; }
    wait_for 100 socket_up wayland-1 || wait_for 1 socket_up wayland-0 ||
        { say "sway has no Wayland socket"; return 1; }
    for socket in "$XDG_RUNTIME_DIR"/wayland-?; do
        WAYLAND_DISPLAY=${socket##*/}
        break
    done
    export WAYLAND_DISPLAY
    say "sway (xwayland $1) as $COMPOSITOR on $WAYLAND_DISPLAY"
}

# The X display sway's Xwayland listens on, as sway hands it to the programs it starts.
sway_display() {
    rm -f "$XDG_RUNTIME_DIR/display"
    swaymsg exec "echo \$DISPLAY >$XDG_RUNTIME_DIR/display" >>"$LOG" 2>&1
    wait_for 50 test -s "$XDG_RUNTIME_DIR/display" || return 1
    DISPLAY=$(cat "$XDG_RUNTIME_DIR/display")
    [ -n "$DISPLAY" ] && export DISPLAY
}

# The X display weston's Xwayland listens on, from its log.
xwayland_display() {
    display=$(grep -o -E '(display|on) :[0-9]+' "$LOG" | tail -n 1 | grep -o ':[0-9]*')
    [ -n "$display" ] && DISPLAY=$display && export DISPLAY
}

# As a person starts it from a session's terminal: the session's variables, Qt's own choice of
# platform, the simulated camera.
start_viewer() {
    env XDG_SESSION_TYPE=wayland LD_PRELOAD="$SIMCAM" camsnap >"$RESULTS/$CASE.report" \
        2>"$RESULTS/$CASE.stderr" &
    VIEWER=$!
    say "camsnap as $VIEWER (WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-} DISPLAY=${DISPLAY:-})"
}

reported() { grep -q 'change to RGB OK' "$RESULTS/$CASE.report" "$RESULTS/$CASE.output" 2>/dev/null; }

sway_window() {
    swaymsg -t get_tree -r >"$RESULTS/$CASE.tree.json" 2>>"$LOG" &&
        grep -q '"name": "MainWindow"' "$RESULTS/$CASE.tree.json"
}

# The report out, then the window shown: the compositor's screenshots, a second apart.
screenshots() {
    tool=$1
    wait_for 150 reported || say "no whole report within 15 s"
    [ "$tool" = grim ] && { wait_for 100 sway_window || say "no MainWindow in sway's tree"; }
    n=1
    while [ "$n" -le "$SHOTS" ]; do
        sleep 1
        alive "$VIEWER" || { say "the viewer ended before screenshot $n"; return 0; }
        case "$tool" in
        grim) grim "$RESULTS/$CASE.shot$n.png" 2>>"$LOG" ;;
        weston)
            (cd "$XDG_RUNTIME_DIR" && rm -f wayland-screenshot-*.png &&
                weston-screenshooter >>"$LOG" 2>&1 &&
                mv wayland-screenshot-*.png "$RESULTS/$CASE.shot$n.png")
            ;;
        esac
        n=$((n + 1))
    done
}

# The viewer's end within 15 s, and the compositor's.
finish() {
    if [ "${VIEWER:-}" ]; then
        status_of "$VIEWER" 15 >"$RESULTS/$CASE.status"
    fi
    if alive "${COMPOSITOR:-}"; then
        kill -TERM "$COMPOSITOR" 2>/dev/null
    fi
    [ -n "${COMPOSITOR:-}" ] && status_of "$COMPOSITOR" 15 >/dev/null
    [ -n "${PROTO:-}" ] && status_of "$PROTO" 5 >/dev/null
    sleep 0.5
    session_programs >"$RESULTS/$CASE.left"
    say "left: $(cat "$RESULTS/$CASE.left")"
    COMPOSITOR=
    VIEWER=
    PROTO=
    unset WAYLAND_DISPLAY DISPLAY SWAYSOCK
}

# The compositor goes away under the shown window: the viewer's status is its answer.
end_compositor() {
    case "$1" in
    sway) swaymsg exit >>"$LOG" 2>&1 ;;
    *) kill -TERM "$COMPOSITOR" ;;
    esac
    status_of "$VIEWER" 15 >"$RESULTS/$CASE.status"
    status_of "$COMPOSITOR" 15 >/dev/null
    VIEWER=
    COMPOSITOR=
}

# The user closes the window. On two loaded processors the viewer was seen still running 15 s
# after a close that sway took: a window still shown 10 s later is closed again, as a user
# would, and said.
close_with_sway() {
    swaymsg '[title="MainWindow"] kill' >>"$LOG" 2>&1
    wait_for 100 window_closed && return 0
    say "the window still shown 10 s after the close: closed again"
    swaymsg '[title="MainWindow"] kill' >>"$LOG" 2>&1
}

case_validate() {
    desktop-file-validate "$DESKTOP_ENTRY" >"$RESULTS/validate.desktop" 2>&1
    echo "$?" >>"$RESULTS/validate.desktop"
    appstreamcli validate --no-net --pedantic "$METAINFO" >"$RESULTS/validate.metainfo" 2>&1
    echo "$?" >>"$RESULTS/validate.metainfo"
    cp "$DESKTOP_ENTRY" "$METAINFO" "$RESULTS/"
    # The icon as the theme holds it.
    for icon in /usr/share/icons/hicolor/*/apps/org.example.camsnap.*; do
        printf '%s\n' "$icon"
    done >"$RESULTS/validate.icons"
}

# The README's desktop on weston's desktop shell, no Xwayland: Qt takes Wayland; the window is
# shown, then weston ends under it.
case_weston_desktop() {
    start_weston desktop || return 0
    start_viewer
    screenshots weston
    end_compositor weston
}

# weston's kiosk shell makes the window fill the screen.
case_weston_kiosk() {
    start_weston kiosk || return 0
    start_viewer
    screenshots weston
    end_compositor weston
}

# sway without Xwayland: the window shown, then closed as the user closes it.
case_sway() {
    start_sway disable || return 0
    start_viewer
    screenshots grim
    close_with_sway
}

case_sway_compositor_ends() {
    start_sway disable || return 0
    start_viewer
    screenshots grim
    end_compositor sway
}

# The desktop entry launched as a desktop launches it (gio, GLib's launcher of GNOME's and
# others' shells); its output goes where gio's does.
case_desktop_entry() {
    start_sway disable || return 0
    env XDG_SESSION_TYPE=wayland LD_PRELOAD="$SIMCAM" gio launch "$DESKTOP_ENTRY" \
        >"$RESULTS/$CASE.report" 2>"$RESULTS/$CASE.stderr"
    say "gio launch: $?"
    wait_for 100 viewer_by_name || say "no camsnap process after gio launch"
    say "launched: $VIEWER $(tr '\0' ' ' <"/proc/$VIEWER/cmdline" 2>/dev/null) ($(readlink "/proc/$VIEWER/exe" 2>/dev/null))"
    tr '\0' ' ' <"/proc/$VIEWER/cmdline" >"$RESULTS/$CASE.cmdline" 2>/dev/null
    screenshots grim
    close_with_sway
    wait_for 150 gone "$VIEWER" || say "the launched viewer did not end"
    echo - >"$RESULTS/$CASE.status"
    VIEWER=
}

# The viewer gio started, in this root (the machine may run others).
viewer_by_name() {
    for comm in /proc/[0-9]*/comm; do
        [ "$(cat "$comm" 2>/dev/null)" = camsnap ] || continue
        pid=${comm#/proc/}
        pid=${pid%/comm}
        [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = / ] || continue
        VIEWER=$pid
        return 0
    done
    return 1
}

# Without qt6-wayland, with Xwayland: Qt falls back to X11.
case_weston_xwayland() {
    start_weston desktop --xwayland || return 0
    # weston starts Xwayland on the first X client; its display is in its log at once.
    wait_for 50 xwayland_display || say "weston names no X display"
    start_viewer
    screenshots weston
    end_compositor weston
}

case_sway_xwayland() {
    start_sway enable || return 0
    sway_display || say "sway names no X display"
    start_viewer
    screenshots grim
    close_with_sway
}

case_sway_xwayland_compositor_ends() {
    start_sway enable || return 0
    sway_display || say "sway names no X display"
    start_viewer
    screenshots grim
    end_compositor sway
}

window_or_ended() { sway_window || gone "$VIEWER"; }

# sway's tree without the window (or without the viewer), read apart from the tree the judge reads.
window_closed() {
    gone "$VIEWER" || ! swaymsg -t get_tree -r 2>>"$LOG" | grep -q '"name": "MainWindow"'
}

# ./run.sh in a checkout (/src), as root on sway: it installs what the session needs, builds
# and shows the viewer with the simulated camera; the window is closed as the user closes it.
# Its status is the viewer's; the report is what follows its "starting camsnap".
case_run_sh() {
    start_sway disable || return 0
    (cd /src && exec ./run.sh) >"$RESULTS/$CASE.output" 2>&1 &
    VIEWER=$!
    wait_for 6000 window_or_ended || say "no MainWindow within 10 minutes"
    alive "$VIEWER" || say "run.sh ended before its window was shown"
    screenshots grim
    close_with_sway
    # The bound only stops a broken case.
    status_of "$VIEWER" 60 >"$RESULTS/$CASE.status"
    VIEWER=
    sed -n '/^==> starting camsnap$/,$p' "$RESULTS/$CASE.output" | tail -n +2 >"$RESULTS/$CASE.report"
    grep '^==> installing' "$RESULTS/$CASE.output" >"$RESULTS/$CASE.installed"
}

# Without qt6-wayland and without Xwayland there is nothing Qt can use.
case_weston_no_plugin() {
    start_weston desktop || return 0
    start_viewer
    sleep 1
}

for CASE in "$@"; do
    LOG=$RESULTS/$CASE.log
    : >"$LOG"
    printf '%s\n' "case $CASE"
    "case_$(printf '%s' "$CASE" | tr '-' '_')"
    finish
done
