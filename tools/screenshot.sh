#!/usr/bin/env bash
# `make screenshot`: the demo without a display. Builds the program like `make demo`, runs it
# in a virtual desktop (Xvfb, xfwm4, trayer) against the sample list site, clicks 一键获取,
# waits until the HTTP page shows its list, and saves a picture of the window. Then the site
# lists only proxies on 127.0.0.1 (tinyproxy working, ports where nothing listens) and is a proxy
# judge on 127.0.0.3 too, and a picture of the check window after 检测可用 follows.
#
#   tools/screenshot.sh [OUTPUT.png] [PORT] [CHECK_OUTPUT.png]
#       (defaults: docs/screenshot.png, 47652, check-window.png beside OUTPUT.png)
#
# Runs with a throw-away home folder, so nothing lands on your own desktop.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
output=${1:-$repo/docs/screenshot.png}
port=${2:-47652}
check_output=${3:-$(dirname "$output")/check-window.png}
build=${DEMO_BUILD_DIR:-$repo/build-demo}
[[ $port =~ ^[0-9]+$ ]] || { echo "usage: $0 [OUTPUT.png] [PORT]" >&2; exit 2; }
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo xclip \
    python3 import tinyproxy microsocks; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

source "$repo/tools/lib/demo-build.sh"
source "$repo/tools/lib/headless-desktop.sh"
source "$repo/tools/lib/demo-proxies.sh"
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
# No list sources: the defaults name public lists.
mkdir -p "$home/.config/quillbox"
echo "# no list sources in the screenshot" >"$home/.config/quillbox/sources.txt"
printf '[check]\njudge_url = %s\n' "$(demo_judge_url "$port")" >"$home/.config/quillbox/quillbox.conf"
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
site_pid=$HD_LAST_PID
wait_for 15 site_answers
hd_spawn program env QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME= "$build/bin/quillbox"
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

# capture WINDOW FILE: the window with its frame (the window manager's frame is the top-level
# parent of the window).
capture() {
    local root frame parent
    root=$(xwininfo -root | awk '/Window id:/ { print $4; exit }')
    frame=$1
    while :; do
        parent=$(xwininfo -children -id "$frame" | awk '/Parent window id:/ { print $4 }')
        [ "$parent" = "$root" ] && break
        frame=$parent
    done
    hd_geometry "$frame"
    mkdir -p "$(dirname "$2")"
    import -window root -crop "${GEO_W}x${GEO_H}+${GEO_X}+${GEO_Y}" +repage "$2"
}
capture "$window" "$output"

# --- the check window: the site lists only loopback proxies, so the check contacts nothing else ---
demo_proxies_prepare "$work"
hd_spawn tinyproxy "${DEMO_TINYPROXY_CMD[@]}"
hd_spawn microsocks "${DEMO_MICROSOCKS_CMD[@]}"
wait_for 15 demo_proxies_listen
kill -TERM -- "-$site_pid"
site_gone() { ! site_answers; }
wait_for 10 site_gone
local_site=(--local-only "${DEMO_SITE_PROXY_ARGS[@]}")
hd_spawn site-local python3 "$repo/tools/sample-list-site.py" --port "$port" \
    --brand "$DEMO_BRAND" --judge-port "$port" "${local_site[@]}"
wait_for 15 site_answers
python3 "$repo/tools/sample-list-site.py" --expected http --brand "$DEMO_BRAND" \
    --publisher "$DEMO_PUBLISHER" "${local_site[@]}" | sed 's/\r$//' >"$work/expected.txt"
hd_click "$window" 503 470 # 一键获取
wait_for 30 memo_filled
hd_click "$window" 412 470 # 检测可用
check_window=""
find_check_window() { check_window=$(hd_window_named "代理检测 - HTTP代理"); }
wait_for 20 find_check_window
# Done when Ctrl+A, Ctrl+C in the table gives no row still pending.
rows=$((1 + ${#DEMO_DEAD_PORTS[@]}))
check_done() {
    hd_geometry "$check_window" &&
        hd_click "$check_window" $((GEO_W / 2)) 60 &&
        xdotool key --clearmodifiers ctrl+a ctrl+c &&
        xclip -o -selection clipboard >"$work/rows.txt" 2>/dev/null &&
        [ "$(grep -c '可用' "$work/rows.txt")" -eq "$rows" ] && ! grep -q '检测中' "$work/rows.txt"
}
wait_for 30 check_done
# A click below the rows drops the selection; the pointer goes out of the way.
hd_geometry "$check_window"
hd_click "$check_window" $((GEO_W / 2)) $((GEO_H / 2))
xdotool mousemove 1270 790
rm -f "$work/before.ppm"
window=$check_window
wait_for 10 window_settled
capture "$check_window" "$check_output"
ok=true
realpath "$output" "$check_output"
