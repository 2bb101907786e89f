#!/usr/bin/env bash
# End-to-end run of the real program in a real (virtual) desktop, driven as a user would:
# Xvfb + xfwm4 + trayer, the sample list site on 127.0.0.1:PORT, xdotool for the pointer and the
# keyboard, xclip for the clipboard.
#
#   e2e-test.sh PROGRAM --port PORT --brand TEXT --publisher TEXT
#
# PROGRAM must have been built against 127.0.0.1:PORT with that brand text and publisher site.
# Every wait polls for a condition with a bound; nothing sleeps for a fixed time.
# On failure the scratch folder (logs, a picture of the screen) is kept and its path printed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/tools/lib/headless-desktop.sh"
source "$repo/tools/lib/demo-proxies.sh"
HD_NAME=e2e

usage() { echo "usage: $0 PROGRAM --port PORT --brand TEXT --publisher TEXT" >&2; exit 2; }
[ $# -ge 1 ] || usage
program=$(realpath "$1")
shift
port="" brand="" publisher=""
while [ $# -gt 0 ]; do
    case $1 in
    --port) port=$2; shift 2 ;;
    --brand) brand=$2; shift 2 ;;
    --publisher) publisher=$2; shift 2 ;;
    *) usage ;;
    esac
done
if [ -z "$port" ] || [ -z "$brand" ] || [ -z "$publisher" ]; then usage; fi
[ -x "$program" ] || { echo "not an executable: $program" >&2; exit 2; }
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo xclip \
    python3 import tinyproxy microsocks; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

readonly TITLE="青鸾盒1.0.20150418"
readonly LAUNCHER="青鸾盒.desktop"
# Client-area centres of the buttons, from the window description.
readonly FETCH_ALL_X=503 FETCH_ALL_Y=470 # "一键获取" 466,458 75x25
readonly CHECK_X=412 CHECK_Y=470         # "检测可用" 375,458 75x25
readonly TO_TRAY_X=684 TO_TRAY_Y=470     # "系统托盘" 647,458 75x25
readonly MEMO_X=370 MEMO_Y=250           # inside the memo of whichever list page is shown

E2E_NAME=e2e
source "$here/e2e-run.sh"

# --- a user of our own: home, XDG folders and a desktop folder named as on a Chinese desktop ---
home="$work/home"
desktop="$home/桌面"
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/.local/state" "$desktop" \
    "$work/runtime" "$work/bin"
# The sample site's lists in every shape, and one over HTTPS that the program must refuse.
https_port=$(demo_free_port)
mapfile -t source_lines < <(python3 "$repo/tools/sample-list-site.py" --print-sources \
    --sources-base "$port" --https-port "$https_port")
write_sources "$home" "${source_lines[@]}"
chmod 700 "$work/runtime"
cat >"$home/.config/user-dirs.dirs" <<'EOF'
XDG_DESKTOP_DIR="$HOME/桌面"
EOF
# Nothing in this run may open a browser: a stand-in xdg-open only notes what it was given.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/xdg-open.log"
EOF
chmod +x "$work/bin/xdg-open"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
    XDG_RUNTIME_DIR="$work/runtime" XDG_DESKTOP_DIR="$desktop" LC_ALL=C.UTF-8 \
    PATH="$work/bin:$PATH"

# --- what each page must show, from the site's own data; the memo gives LF line ends: the
# built-in lines, then what the sources add ---
for kind in http socks4 socks5; do
    python3 "$repo/tools/sample-list-site.py" --expected "$kind" --brand "$brand" \
        --publisher "$publisher" | sed 's/\r$//' >"$work/expected-$kind.txt"
    [ -s "$work/expected-$kind.txt" ] || fail "no expected list for $kind"
    python3 "$repo/tools/sample-list-site.py" --expected-sources "$kind" --sources-base "$port" \
        >>"$work/expected-$kind.txt"
done

# --- the desktop and the site ---
if site_answers; then
    fail "127.0.0.1:$port is already taken; the program was built to fetch from it"
fi
hd_start_x "$work"
hd_start_wm
hd_start_tray
hd_spawn site python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$brand" \
    --https-port "$https_port" --log "$work/requests.log"
site_pid=$HD_LAST_PID
wait_for 15 site_answers || fail "the sample list site did not come up on port $port"
https_answers() { demo_port_answers "$https_port"; }
wait_for 15 https_answers || fail "the sample list site did not serve HTTPS on port $https_port"
: >"$work/requests.log"
step "desktop $DISPLAY with xfwm4 and trayer, sample list site on port $port"

# --- start: the window with its caption and a title bar without buttons ---
start_program
step "window $window titled $TITLE is shown"

# Motif hints: flags, functions, decorations, ...  A title bar without buttons is either a
# function set without minimise, maximise and close (MWM_FUNC_ALL 1, MINIMIZE 8, MAXIMIZE 16,
# CLOSE 32), or decorations without the menu, minimise and maximise buttons (MWM_DECOR_ALL 1,
# MENU 16, MINIMIZE 32, MAXIMIZE 64).
hints=$(xprop -id "$window" _MOTIF_WM_HINTS)
read -r mwm_flags mwm_functions mwm_decorations _ < <(sed 's/.*= //; s/,/ /g' <<<"$hints")
[[ $mwm_flags == 0x* ]] || fail "the window asks for no Motif hints: $hints"
no_buttons=false
if ((mwm_flags & 1)) && ! ((mwm_functions & (1 | 8 | 16 | 32))); then no_buttons=true; fi
if ((mwm_flags & 2)) && ((mwm_decorations & 8)) && ! ((mwm_decorations & (1 | 16 | 32 | 64))); then
    no_buttons=true
fi
$no_buttons || fail "the Motif hints leave title-bar buttons: $hints"
step "its Motif hints ask for a title bar without buttons ($hints)"

find_tray_icon
step "tray icon $icon is embedded in trayer"

[ -f "$desktop/$LAUNCHER" ] || fail "no launcher $desktop/$LAUNCHER"
grep -q '^\[Desktop Entry\]' "$desktop/$LAUNCHER" || fail "$LAUNCHER is no desktop entry"
grep -qF "$program" "$desktop/$LAUNCHER" || fail "$LAUNCHER does not start $program"
step "launcher $LAUNCHER is on the desktop and starts the program"

# --- fetch all: three requests in order, then three filled pages ---
hd_click "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y"
three_requests() { [ "$(wc -l <"$work/requests.log")" -ge 3 ]; }
wait_for 30 three_requests || fail "the program did not fetch the three pages: $(cat "$work/requests.log")"
printf 'GET /proxy/index.php 200\nGET /proxy/socks4.php 200\nGET /proxy/socks5.php 200\n' |
    diff -u - <(head -n 3 "$work/requests.log") ||
    fail "the pages were not fetched once each in the order HTTP, SOCKS4, SOCKS5, before the sources"
step "一键获取 fetched the HTTP, SOCKS4 and SOCKS5 pages in that order"
# Then each list source once (in any order: they are fetched side by side); the HTTPS one is
# refused in the handshake, so it asks for nothing.
grep -o ' http://127\.0\.0\.1:[0-9]*/lists/[^ ]*$' <<<"$(printf '%s\n' "${source_lines[@]}")" |
    sed 's|.*:[0-9]*/|GET /|; s|$| 200|' | sort >"$work/expected-source-requests.txt"
[ "$(wc -l <"$work/expected-source-requests.txt")" -ge 8 ] || fail "the sources file names too few lists"
source_requests() {
    tail -n +4 "$work/requests.log" | sort >"$work/source-requests.txt"
    cmp -s "$work/expected-source-requests.txt" "$work/source-requests.txt"
}
if ! wait_for 30 source_requests; then
    diff -u "$work/expected-source-requests.txt" "$work/source-requests.txt" >&2 || true
    fail "the list sources were not fetched once each after the pages"
fi
step "then it fetched each of the $(wc -l <"$work/expected-source-requests.txt") list sources once"

# The tabs, found on a picture of the window as a user finds them by eye.
tabs_located() {
    import -window "$window" -depth 8 ppm:- 2>/dev/null |
        python3 "$here/locate-tabs.py" 4 >"$work/tabs.txt" 2>"$work/locate-tabs.log"
}
wait_for 15 tabs_located || fail "could not find the four tabs on the window: $(cat "$work/locate-tabs.log")"
mapfile -t tabs <"$work/tabs.txt"

# Reads the memo of the page shown: click into it, select all, copy, read the clipboard.
memo_shows() {
    hd_click "$window" "$MEMO_X" "$MEMO_Y" &&
        xdotool key --clearmodifiers ctrl+a ctrl+c &&
        xclip -o -selection clipboard >"$work/memo-$1.txt" 2>/dev/null &&
        cmp -s "$work/expected-$1.txt" "$work/memo-$1.txt"
}
# The tab is clicked again on each try: a click while the sources are still coming is dropped.
tab_shows() { hd_click "$window" "$tab_x" "$tab_y" && memo_shows "$1"; }
index=0
for kind in http socks4 socks5; do
    read -r tab_x tab_y <<<"${tabs[index]}"
    if ! wait_for 20 tab_shows "$kind"; then
        diff -u "$work/expected-$kind.txt" "$work/memo-$kind.txt" | head -n 20 >&2 || true
        fail "the $kind page does not show the expected list"
    fi
    step "$kind tab ($tab_x,$tab_y) shows the expected $(($(wc -l <"$work/expected-$kind.txt") + 1))-line list, the sources' lines after the built-in ones"
    index=$((index + 1))
done

# --- the proxy check: the site now lists only proxies on 127.0.0.1, so that the check contacts
# loopback only: tinyproxy (working), microsocks (a SOCKS5 proxy, on the SOCKS5 page) and two
# ports where nothing listens ---
demo_proxies_prepare "$work"
hd_spawn tinyproxy "${DEMO_TINYPROXY_CMD[@]}"
hd_spawn microsocks "${DEMO_MICROSOCKS_CMD[@]}"
wait_for 15 demo_proxies_listen || fail "tinyproxy and microsocks did not start"
kill -TERM -- "-$site_pid"
site_gone() { ! site_answers; }
wait_for 10 site_gone || fail "the first sample list site did not stop"
# One more closed port, named only by a list source (with credentials).
source_dead_port=$(demo_free_port)
while [[ " $DEMO_HTTP_PORT $DEMO_SOCKS5_PORT ${DEMO_DEAD_PORTS[*]} " == *" $source_dead_port "* ]]; do
    source_dead_port=$(demo_free_port)
done
# And a peer that answers every request with its own page: a check that reads the answer must
# not count it working.
hijacking_port=$(demo_free_port)
while [[ " $DEMO_HTTP_PORT $DEMO_SOCKS5_PORT ${DEMO_DEAD_PORTS[*]} $source_dead_port " == *" $hijacking_port "* ]]; do
    hijacking_port=$(demo_free_port)
done
hd_spawn hijacker python3 "$here/hijacking-peer.py" --port "$hijacking_port"
hijacker_listens() { grep -qx listening "$work/hijacker.log"; }
wait_for 15 hijacker_listens || fail "the hijacking peer did not start"
# The check asks for the list page, which holds an <article>; the hijacker's page does not.
printf '[check]\nexpect = <article>\n' >"$home/.config/quillbox/quillbox.conf"
local_site=(--local-only "${DEMO_SITE_PROXY_ARGS[@]}" --source-dead-port "$source_dead_port"
    --hijacking-port "$hijacking_port")
hd_spawn site-local python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$brand" \
    "${local_site[@]}"
wait_for 15 site_answers || fail "the sample list site did not come up again on port $port"
python3 "$repo/tools/sample-list-site.py" --expected http --brand "$brand" --publisher "$publisher" \
    "${local_site[@]}" | sed 's/\r$//' >"$work/expected-http-local.txt"
# The lists now hold the same loopback proxies (repeats, left out) and the source's own closed
# port with credentials, a line for the check to read.
python3 "$repo/tools/sample-list-site.py" --expected-sources http --sources-base "$port" \
    "${local_site[@]}" >>"$work/expected-http-local.txt"
grep -q "^quill:box@127.0.0.1 $source_dead_port HTTP " "$work/expected-http-local.txt" ||
    fail "the sources add no line of their own to the loopback HTTP list"
hd_click "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y"
read -r tab_x tab_y <<<"${tabs[0]}"
if ! wait_for 30 tab_shows http-local; then
    diff -u "$work/expected-http-local.txt" "$work/memo-http-local.txt" >&2 || true
    fail "the HTTP page does not show the loopback proxies"
fi
step "一键获取 again: the HTTP page lists tinyproxy on $DEMO_HTTP_PORT and refused ports ${DEMO_DEAD_PORTS[*]}, then $source_dead_port from a source"

hd_click "$window" "$CHECK_X" "$CHECK_Y"
check_window=""
find_check_window() { check_window=$(hd_window_named "代理检测 - HTTP代理"); }
wait_for 20 find_check_window || fail "检测可用 opened no window titled 代理检测 - HTTP代理"
step "检测可用 opened the check window $check_window"

# Ctrl+A, Ctrl+C in the table copies every row as shown: wait until no row is pending.
{
    # Neither HTTPS nor the judge is tried: the build names its own check address and the file
    # neither https_url nor judge_url.
    printf '127.0.0.1\t%s\tHTTP\t本机 演示代理\t可用\t—\t—\t\n' "$DEMO_HTTP_PORT"
    for dead in "${DEMO_DEAD_PORTS[@]}"; do
        printf '127.0.0.1\t%s\tHTTP\t本机 端口已关闭\t不可用（连接被拒绝）\t—\t—\t\n' "$dead"
    done
    printf '127.0.0.1\t%s\tHTTP\t本机 劫持页面\t不可用（内容不符）\t—\t—\t\n' "$hijacking_port"
    # The source's entry is placed by the location database: loopback is nowhere.
    printf '127.0.0.1\t%s\tHTTP\t未知\t不可用（连接被拒绝）\t—\t—\t\n' "$source_dead_port"
} >"$work/expected-check.txt"
if ! wait_for 30 check_rows_shown "$work/expected-check.txt"; then
    diff -u "$work/expected-check.txt" "$work/check-rows.txt" >&2 || true
    fail "the check window does not show tinyproxy working and the closed ports refused"
fi
step "the check found 127.0.0.1:$DEMO_HTTP_PORT working, ${DEMO_DEAD_PORTS[*]} and the source's $source_dead_port refused, and the hijacking $hijacking_port 内容不符"

# 复制可用 (Alt+C): the working proxy as ip:port.
printf '127.0.0.1:%s\n' "$DEMO_HTTP_PORT" >"$work/expected-working.txt"
xdotool key --clearmodifiers alt+c
copied_working() {
    xclip -o -selection clipboard >"$work/working.txt" 2>/dev/null &&
        cmp -s "$work/expected-working.txt" "$work/working.txt"
}
wait_for 10 copied_working || fail "复制可用 did not copy 127.0.0.1:$DEMO_HTTP_PORT: $(cat "$work/working.txt")"
step "复制可用 copied 127.0.0.1:$DEMO_HTTP_PORT"
# Closed by the window manager (Alt+F4 on the active window), so that the main window is in front.
xdotool key --clearmodifiers alt+F4
check_window_closed() { hd_window_gone "$check_window" || hd_window_unmapped "$check_window"; }
wait_for 10 check_window_closed || fail "Alt+F4 did not close the check window"
step "Alt+F4 closed the check window"

# --- to the tray and back ---
client_listed() { xprop -root _NET_CLIENT_LIST | grep -qiw "$(printf '0x%x' "$window")"; }
hidden() { hd_window_unmapped "$window" && ! client_listed; }
shown() { hd_window_viewable "$window" && client_listed; }
hd_click "$window" "$TO_TRAY_X" "$TO_TRAY_Y"
wait_for 10 hidden || fail "系统托盘 did not hide the window and its taskbar entry"
step "系统托盘 hid the window; the window manager no longer lists it"

tray_menu_click 0 # 显示
wait_for 10 shown || fail "the tray menu's 显示 did not bring the window back"
[ "$(hd_window_named "$TITLE")" = "$window" ] || fail "the window came back under another title"
step "the tray menu's 显示 showed the window again"

# --- exit from the tray ---
quit_from_tray
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"
wait_for 10 hd_window_gone "$icon" || fail "the tray icon stayed after the program ended"
step "the tray menu's 退出 ended the program with exit code 0; the tray icon left"

passed=true
echo "e2e: PASSED in $(elapsed "$started") s"
