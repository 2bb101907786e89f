# The frame of an end-to-end script: a scratch folder, step and failure reports, and a clean-up
# that stops the desktop and keeps the scratch folder (logs, a picture of the screen) when the run
# fails. Source it after tools/lib/headless-desktop.sh with E2E_NAME set; set passed=true last.

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-$E2E_NAME.XXXXXX")
# Helpers started before the desktop (hd_spawn) log here too, not into the root folder.
HD_DIR=$work
started=$EPOCHREALTIME
step_started=$started
passed=false

finish() {
    local rc=$?
    if ! $passed && [ -n "${DISPLAY:-}" ]; then
        import -window root "$work/screen-at-failure.png" 2>/dev/null || true
    fi
    hd_stop_all
    if $passed; then
        rm -rf "$work"
    else
        echo "$E2E_NAME: FAILED; logs and a picture of the screen are in $work" >&2
        [ "$rc" -ne 0 ] || rc=1
    fi
    exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }
step() {
    echo "$E2E_NAME: ok   $* ($(elapsed "$step_started") s)"
    step_started=$EPOCHREALTIME
}
fail() {
    echo "$E2E_NAME: FAIL $*" >&2
    exit 1
}

# A user of the run's own: HOME and the XDG folders in the scratch folder, no list sources, no
# session bus; sets home.
use_scratch_home() {
    home="$work/home"
    mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/Desktop" "$work/runtime"
    write_sources "$home"
    chmod 700 "$work/runtime"
    unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8
}

# write_sources HOME [LINE...]: the program's list sources in HOME's configuration; none by
# default, since the program's own defaults name public lists and a run never leaves loopback.
write_sources() {
    local home=$1
    shift
    mkdir -p "$home/.config/quillbox"
    { echo "# list sources of this run"; printf '%s\n' "$@"; } >"$home/.config/quillbox/sources.txt"
}

# The site answers on the program's list-site port.
site_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# Starts PROGRAM on the virtual desktop and waits for its main window (titled $TITLE, owned by
# the program's own process): sets app_pid and window.
start_program() {
    hd_spawn program env QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME= "$program"
    app_pid=$HD_LAST_PID
    window=""
    find_window() {
        window=$(hd_window_named "$TITLE") &&
            [ "$(xprop -id "$window" _NET_WM_PID | awk '{ print $3 }')" = "$app_pid" ]
    }
    wait_for 30 find_window || fail "no window titled $TITLE appeared"
}

# Waits for the program's icon in trayer: sets icon.
find_tray_icon() {
    local wm_class
    wm_class=$(xprop -id "$window" WM_CLASS | sed 's/.*= "\([^"]*\)".*/\1/')
    icon=""
    tray_icon_shown() { icon=$(hd_tray_icon "$wm_class"); }
    wait_for 20 tray_icon_shown || fail "no tray icon of class $wm_class in trayer"
}

# Two presses of the right button on the icon within the double-click time (Qt's default is
# 400 ms) make a double click, which opens no menu: the next press waits until the last one is
# well past that.
tray_pressed=0
tray_press_apart() { awk -v a="$tray_pressed" -v b="$EPOCHREALTIME" 'BEGIN { exit !(b - a >= 0.6) }'; }

# Opens the tray icon's menu with the right button and chooses item INDEX (0 for the first;
# separators are not counted) with the keyboard, as the menu's items differ in height: sets
# menu_clicked to the moment it was chosen.
tray_menu_click() {
    local index=$1 menu="" downs=""
    find_menu() { menu=$(hd_popup_menu "$app_pid"); }
    hd_geometry "$icon"
    # A click that came while the program was still busy with the last item may go unseen.
    for attempt in 1 2 3; do
        wait_for 2 tray_press_apart
        hd_click "$icon" $((GEO_W / 2)) $((GEO_H / 2)) 3
        tray_pressed=$EPOCHREALTIME
        wait_for 4 find_menu && break
        [ "$attempt" -lt 3 ] || fail "no menu opened on the tray icon"
    done
    for ((i = 0; i <= index; i++)); do downs+=" Down"; done
    # shellcheck disable=SC2086 # one key name a word
    xdotool key --delay 30 $downs
    menu_clicked=$EPOCHREALTIME
    xdotool key Return
}

program_ended() { ! hd_process_running "$app_pid"; }

# Clicks the tray menu's 退出 and waits for the program to end: sets took (seconds from the
# click) and status (its exit code).
quit_from_tray() {
    tray_menu_click 2
    wait_for 15 program_ended || fail "the tray menu's 退出 did not end the program"
    took=$(elapsed "$menu_clicked")
    set +e
    wait "$app_pid"
    status=$?
    set -e
}

# check_rows_shown EXPECTED: the rows of the check window ($check_window), copied with Ctrl+A
# Ctrl+C and the latency column blanked (it differs from run to run), are the file EXPECTED's;
# the copy is left in $work/check-rows.txt.
check_rows_shown() {
    hd_geometry "$check_window" &&
        hd_click "$check_window" $((GEO_W / 2)) $((GEO_H / 4)) &&
        xdotool key --clearmodifiers ctrl+a ctrl+c &&
        xclip -o -selection clipboard 2>/dev/null |
        awk -F '\t' -v OFS='\t' '{ $8 = ""; print }' >"$work/check-rows.txt" &&
        cmp -s "$1" "$work/check-rows.txt"
}

# The gateway answers on $gateway_port.
gateway_listens() { demo_port_answers "$gateway_port"; }
# 用作网关 (Alt+G) in the check window, enabled once a working proxy is found: succeeds once the
# gateway listens. For wait_for.
use_as_gateway() {
    hd_geometry "$check_window" && hd_click "$check_window" $((GEO_W / 2)) $((GEO_H / 4)) &&
        xdotool key --clearmodifiers alt+g && sleep 0.3 && gateway_listens
}
