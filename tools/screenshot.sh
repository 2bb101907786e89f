#!/usr/bin/env bash
# `make screenshot`: the demo without a display. Builds the program like `make demo`, runs it
# in a virtual desktop (Xvfb, xfwm4, trayer) against the sample list site, clicks 一键获取,
# waits until the HTTP page shows its list, and saves a picture of the window.
#
#   tools/screenshot.sh [OUTPUT.png] [PORT]   (defaults: docs/screenshot.png, 47652)
#
# Runs with a throw-away home folder, so nothing lands on your own desktop.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
output=${1:-$repo/docs/screenshot.png}
port=${2:-47652}
build=${DEMO_BUILD_DIR:-$repo/build-demo}
[[ $port =~ ^[0-9]+$ ]] || { echo "usage: $0 [OUTPUT.png] [PORT]" >&2; exit 2; }
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo xclip \
    python3 import; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

source "$repo/tools/lib/demo-build.sh"
source "$repo/tools/lib/headless-desktop.sh"
HD_NAME=screenshot
demo_build "$repo" "$build" "$port"

readonly TITLE="青鸾盒1.0.20150418"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-screenshot.XXXXXX")
ok=false
finish() {
    hd_stop_all
    if $ok; then rm -rf "$work"; else echo "screenshot failed; logs are in $work" >&2; fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

home="$work/home"
mkdir -p "$home/Desktop" "$home/.config" "$work/runtime"
chmod 700 "$work/runtime"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8

python3 "$repo/tools/sample-list-site.py" --expected http --brand "$DEMO_BRAND" \
    --publisher "$DEMO_PUBLISHER" | sed 's/\r$//' >"$work/expected.txt"

site_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if site_answers; then
    echo "127.0.0.1:$port is taken by another program; run: make screenshot DEMO_PORT=<free port>" >&2
    exit 1
fi
hd_start_x "$work"
hd_start_wm
hd_start_tray
hd_spawn site python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$DEMO_BRAND"
wait_for 15 site_answers
hd_spawn program env QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME= "$build/src/quillbox"
window=""
find_window() { window=$(hd_window_named "$TITLE"); }
wait_for 30 find_window

# 一键获取, then wait until the HTTP page holds the whole list.
hd_click "$window" 503 470
memo_filled() {
    hd_click "$window" 370 250 &&
        xdotool key --clearmodifiers ctrl+a ctrl+c &&
        xclip -o -selection clipboard >"$work/memo.txt" 2>/dev/null &&
        cmp -s "$work/expected.txt" "$work/memo.txt"
}
wait_for 30 memo_filled
# Drop the selection, back to the top of the list, pointer out of the way.
xdotool key --clearmodifiers ctrl+Home
xdotool mousemove 1270 790
window_settled() { # two equal pictures in a row: the repaint is done
    import -window "$window" "ppm:$work/now.ppm" 2>/dev/null || return 1
    cmp -s "$work/now.ppm" "$work/before.ppm" && return 0
    mv "$work/now.ppm" "$work/before.ppm"
    return 1
}
wait_for 10 window_settled

# The window with its frame: the window manager's frame is the top-level parent of the window.
root=$(xwininfo -root | awk '/Window id:/ { print $4; exit }')
frame=$window
while :; do
    parent=$(xwininfo -children -id "$frame" | awk '/Parent window id:/ { print $4 }')
    [ "$parent" = "$root" ] && break
    frame=$parent
done
hd_geometry "$frame"
mkdir -p "$(dirname "$output")"
import -window root -crop "${GEO_W}x${GEO_H}+${GEO_X}+${GEO_Y}" +repage "$output"
ok=true
realpath "$output"
