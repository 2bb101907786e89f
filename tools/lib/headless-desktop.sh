# A small desktop session without a display, for the screenshot and the end-to-end test:
# Xvfb (own display number, own cookie), xfwm4 as window manager, trayer as the tray, all torn
# down by hd_stop_all. Source it from bash; it defines functions only.
#
# Every wait is a bounded poll for a condition (wait_for), never a fixed sleep.
#
# Needs: xvfb xauth xfwm4 dbus trayer x11-utils xdotool (and util-linux for setsid, mcookie).

# shellcheck disable=SC2034 # HD_LAST_PID and GEO_* are results for the caller
# Every helper process runs in a session of its own, so one signal to its process group also
# reaches what it started (dbus-run-session starts dbus-daemon, xfwm4 and xfconfd).
set +m

HD_PIDS=()          # process (group) ids started here, in start order
HD_DIR=""           # scratch folder of the session
HD_TRAY_PANEL=""    # trayer's panel window, which holds the embedded icons

hd_log() { printf '[%s] %s\n' "${HD_NAME:-desktop}" "$*" >&2; }

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails after SECONDS.
wait_for() {
    local timeout=$1
    shift
    local deadline=$((SECONDS + timeout))
    while ! "$@"; do
        if ((SECONDS >= deadline)); then
            hd_log "gave up after ${timeout}s waiting for: $*"
            return 1
        fi
        sleep 0.05
    done
}

# hd_spawn NAME COMMAND...: starts COMMAND in its own session, output to $HD_DIR/NAME.log.
hd_spawn() {
    local name=$1
    shift
    setsid "$@" >"$HD_DIR/$name.log" 2>&1 </dev/null &
    HD_PIDS+=("$!")
    HD_LAST_PID=$!
}

# hd_start_x DIR: Xvfb on a free display number with a fresh cookie; exports DISPLAY, XAUTHORITY.
hd_start_x() {
    HD_DIR=$1
    local cookie
    cookie=$(mcookie)
    # The server loads every entry of its file whatever the display; the client's file is
    # written once the server has told its number.
    : >"$HD_DIR/server.xauth"
    : >"$HD_DIR/client.xauth"
    xauth -q -f "$HD_DIR/server.xauth" add :0 . "$cookie"
    : >"$HD_DIR/display"
    setsid Xvfb -displayfd 3 -auth "$HD_DIR/server.xauth" -nolisten tcp -noreset \
        -screen 0 1280x800x24 -dpi 96 3>"$HD_DIR/display" >"$HD_DIR/xvfb.log" 2>&1 </dev/null &
    HD_PIDS+=("$!")
    wait_for 15 hd_display_announced || { cat "$HD_DIR/xvfb.log" >&2; return 1; }
    DISPLAY=":$(head -n1 "$HD_DIR/display")"
    export DISPLAY XAUTHORITY="$HD_DIR/client.xauth"
    xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
    wait_for 15 xdpyinfo_ok || return 1
    hd_log "Xvfb on $DISPLAY"
}
hd_display_announced() { grep -q '^[0-9][0-9]*$' "$HD_DIR/display" 2>/dev/null; }
xdpyinfo_ok() { xwininfo -root >/dev/null 2>&1; }

# hd_start_wm: xfwm4 needs a session bus for its settings daemon; it is the one light window
# manager here that follows a title bar without buttons.
hd_start_wm() {
    hd_spawn wm env NO_AT_BRIDGE=1 dbus-run-session -- xfwm4 --compositor=off
    wait_for 20 hd_wm_running || { cat "$HD_DIR/wm.log" >&2; return 1; }
}
hd_wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# hd_start_tray: trayer docked at the top right; sets HD_TRAY_PANEL.
hd_start_tray() {
    hd_spawn tray trayer --edge top --align right --widthtype request --height 24 \
        --SetDockType true --transparent false
    wait_for 20 hd_find_tray_panel || { cat "$HD_DIR/tray.log" >&2; return 1; }
}
hd_find_tray_panel() {
    HD_TRAY_PANEL=$(xdotool search --onlyvisible --classname '^panel$' 2>/dev/null | head -n1)
    [ -n "$HD_TRAY_PANEL" ]
}

# hd_tray_icon CLASS: prints the window that a program of WM_CLASS CLASS embedded into the panel.
# Qt's tray icon window carries the program's WM_CLASS; trayer's own sockets carry none.
hd_tray_icon() {
    xwininfo -tree -id "$HD_TRAY_PANEL" 2>/dev/null | awk -v cls="\"$1\"" \
        '$0 ~ "\\(" cls { print $1; exit }' | grep .
}

hd_window_exists() { xwininfo -id "$1" >/dev/null 2>&1; }
hd_window_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
hd_window_unmapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }
hd_window_gone() { ! hd_window_exists "$1"; }

# hd_window_named TITLE: the first viewable window whose title is exactly TITLE.
hd_window_named() {
    local pattern
    pattern="^$(printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"
    xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n1 | grep .
}

# hd_popup_menu PID: prints the open popup menu of process PID: a viewable override-redirect
# window of that process straight under the root window, other than a tooltip (a tray
# notification's balloon is one too).
hd_popup_menu() {
    local root w
    root=$(xwininfo -root | awk '/Window id:/ { print $4; exit }')
    for w in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_TOOLTIP' &&
            continue
        if xwininfo -id "$w" -stats 2>/dev/null | grep -q 'Override Redirect State: yes' &&
            xwininfo -id "$w" -children 2>/dev/null | grep -q "Parent window id: $root"; then
            printf '%s\n' "$w"
            return 0
        fi
    done
    return 1
}

# hd_geometry W: sets GEO_X GEO_Y (absolute) GEO_W GEO_H of window W.
hd_geometry() {
    local info
    info=$(xwininfo -id "$1") || return 1
    GEO_X=$(awk '/Absolute upper-left X:/ { print $4 }' <<<"$info")
    GEO_Y=$(awk '/Absolute upper-left Y:/ { print $4 }' <<<"$info")
    GEO_W=$(awk '/Width:/ { print $2 }' <<<"$info")
    GEO_H=$(awk '/Height:/ { print $2 }' <<<"$info")
}

# hd_click W X Y [BUTTON]: moves the pointer to X,Y inside W and clicks, as a user would.
hd_click() {
    xdotool mousemove --window "$1" "$2" "$3" click "${4:-1}"
}

# hd_stop_all: ends every process group started here, newest first; KILL after a bounded wait.
hd_stop_all() {
    local i pid
    for ((i = ${#HD_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${HD_PIDS[i]}
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${HD_PIDS[@]}"; do
        if ! wait_for 5 hd_group_gone "$pid" 2>/dev/null; then
            kill -KILL -- "-$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    HD_PIDS=()
}
# hd_process_state PID: prints the process's state letter (R, S, Z, ...); fails when it is gone.
# Read from /proc, so that nothing beyond the essential packages is needed.
hd_process_state() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    printf '%s\n' "${stat%% *}"
}
hd_process_running() { local state; state=$(hd_process_state "$1") && [ "$state" != Z ]; }

# hd_group_gone SID: no process of session SID is left but zombies waiting to be reaped.
hd_group_gone() {
    local file stat fields
    for file in /proc/[0-9]*/stat; do
        read -r stat 2>/dev/null <"$file" || continue
        read -r -a fields <<<"${stat##*) }" # state ppid pgrp session ...
        [ "${fields[3]}" = "$1" ] && [ "${fields[0]}" != Z ] && return 1
    done
    return 0
}
