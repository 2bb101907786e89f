#!/usr/bin/env bash
# End-to-end run of the gateway on a GNOME-family desktop (GSettings on its keyfile backend in the
# run's own folder) or on KDE Plasma (kioslaverc in the run's own folder): the check finds
# tinyproxy working, 用作网关 (Alt+G) starts the gateway with
# it, the tray's 系统代理 points the desktop at the gateway, curl goes through it as an HTTP proxy
# and as SOCKS5, and 退出 puts every proxy setting back as it was. Then again with the program
# killed (SIGKILL) while 系统代理 is on: its next start puts the settings back.
#
#   gateway-test.sh PROGRAM --port PORT --brand TEXT [--desktop gnome|kde]
#
# PROGRAM must have been built against the sample list site on 127.0.0.1:PORT with that brand
# text, and check through its /proxy/index.php page.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/tools/lib/headless-desktop.sh"
source "$repo/tools/lib/demo-proxies.sh"
HD_NAME=e2e-gateway

usage() { echo "usage: $0 PROGRAM --port PORT --brand TEXT [--desktop gnome|kde]" >&2; exit 2; }
[ $# -ge 1 ] || usage
program=$(realpath "$1")
shift
port="" brand="" desktop=gnome
while [ $# -gt 0 ]; do
    case $1 in
    --port) port=$2; shift 2 ;;
    --brand) brand=$2; shift 2 ;;
    --desktop) desktop=$2; shift 2 ;;
    *) usage ;;
    esac
done
if [ -z "$port" ] || [ -z "$brand" ]; then usage; fi
case $desktop in gnome | kde) ;; *) usage ;; esac
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo import \
    python3 tinyproxy microsocks curl gsettings kreadconfig5; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

readonly TITLE="青鸾盒1.0.20150418"
readonly FETCH_ALL_X=503 FETCH_ALL_Y=470 # "一键获取" 466,458 75x25, client coordinates
readonly CHECK_X=412 CHECK_Y=470         # "检测可用" 375,458 75x25
# The tray menu: 显示 隐藏 退出 关于 | 列表来源… 检测设置… | 本地网关 系统代理
readonly MENU_GATEWAY=6 MENU_SYSTEM_PROXY=7

E2E_NAME=e2e-gateway-$desktop
source "$here/e2e-run.sh"

use_scratch_home
export XDG_STATE_HOME="$home/.local/state" GSETTINGS_BACKEND=keyfile
gateway_port=$(demo_free_port)
# No judge here: the check judges no proxy's anonymity, so the gateway is told to take any. The
# sample site is on loopback, which goes direct by default: nothing does here, so that curl's
# requests show the pool at work.
printf '[check]\nexpect = <article>\n\n[gateway]\nport = %s\nanonymity = any\ndirect =\n' "$gateway_port" \
    >"$home/.config/quillbox/quillbox.conf"

# The user's own proxy settings: some set, the rest at their defaults.
if [ "$desktop" = gnome ]; then
    export XDG_CURRENT_DESKTOP=GNOME
    gsettings set org.gnome.system.proxy mode auto
    gsettings set org.gnome.system.proxy autoconfig-url 'http://wpad.corp.example/wpad.dat'
    gsettings set org.gnome.system.proxy.http host 'corp-proxy.example'
    gsettings set org.gnome.system.proxy.http port 3128
    proxy_settings() { gsettings list-recursively org.gnome.system.proxy | sort; }
    settings_at_gateway() {
        [ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] &&
            [ "$(gsettings get org.gnome.system.proxy.http host)" = "'127.0.0.1'" ] &&
            [ "$(gsettings get org.gnome.system.proxy.http port)" = "$gateway_port" ] &&
            [ "$(gsettings get org.gnome.system.proxy.socks port)" = "$gateway_port" ]
    }
else
    export XDG_CURRENT_DESKTOP=KDE
    # As the user left it by hand: a comment, spacing of their own, another group.
    cat >"$XDG_CONFIG_HOME/kioslaverc" <<'RC'
# proxy for the office
[Proxy Settings]
ProxyType = 0
httpProxy=http://corp-proxy.example 3128

[Cache Settings]
MaxCacheSize=51200
RC
    proxy_settings() { cat "$XDG_CONFIG_HOME/kioslaverc"; }
    kde_value() { kreadconfig5 --file kioslaverc --group "Proxy Settings" --key "$1"; }
    settings_at_gateway() {
        [ "$(kde_value ProxyType)" = 1 ] &&
            [ "$(kde_value httpProxy)" = "http://127.0.0.1 $gateway_port" ] &&
            [ "$(kde_value socksProxy)" = "socks://127.0.0.1 $gateway_port" ]
    }
fi
proxy_settings >"$work/settings-before.txt"
settings_as_before() { proxy_settings >"$work/settings-now.txt" && cmp -s "$work/settings-before.txt" "$work/settings-now.txt"; }

# --- the sample site lists loopback proxies only: tinyproxy works, two ports are closed ---
demo_proxies_prepare "$work"
hd_spawn tinyproxy "${DEMO_TINYPROXY_CMD[@]}"
hd_spawn microsocks "${DEMO_MICROSOCKS_CMD[@]}"
wait_for 15 demo_proxies_listen || fail "tinyproxy and microsocks did not start"
hd_spawn site python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$brand" \
    --local-only "${DEMO_SITE_PROXY_ARGS[@]}"
site_answers() { demo_port_answers "$port"; }
wait_for 15 site_answers || fail "the sample list site did not come up on port $port"

hd_start_x "$work"
hd_start_wm
hd_start_tray
step "desktop $DISPLAY ($XDG_CURRENT_DESKTOP); tinyproxy on $DEMO_HTTP_PORT; settings in $XDG_CONFIG_HOME"

start_program
find_tray_icon
step "window $window and tray icon $icon are up"

# --- check the HTTP list, then 用作网关 ---
hd_click "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y"
# The window takes no clicks while the lists are fetched: 检测可用 until its window opens.
check_window=""
open_check_window() {
    hd_click "$window" "$CHECK_X" "$CHECK_Y" && sleep 0.3 &&
        check_window=$(hd_window_named "代理检测 - HTTP代理")
}
wait_for 30 open_check_window || fail "检测可用 opened no check window"
wait_for 30 use_as_gateway || fail "用作网关 did not start the gateway on $gateway_port"
step "用作网关 started the gateway on 127.0.0.1:$gateway_port"

# --- curl through the gateway, to the sample site, by way of tinyproxy ---
through_gateway() {
    curl -sS --max-time 10 "$@" "http://127.0.0.1:$port/proxy/index.php" >"$work/through.html" &&
        grep -q '<article' "$work/through.html"
}
wait_for 15 through_gateway -x "http://127.0.0.1:$gateway_port" ||
    fail "curl through the gateway as an HTTP proxy failed"
through_gateway --socks5-hostname "127.0.0.1:$gateway_port" ||
    fail "curl through the gateway as SOCKS5 failed"
step "curl reached the site through the gateway as an HTTP proxy and as SOCKS5"

# --- 系统代理 from the tray ---
tray_menu_click "$MENU_SYSTEM_PROXY"
wait_for 10 settings_at_gateway || fail "系统代理 did not point the desktop at the gateway: $(proxy_settings)"
step "系统代理 pointed the desktop's proxy settings at 127.0.0.1:$gateway_port"

quit_from_tray
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"
settings_as_before || { diff -u "$work/settings-before.txt" "$work/settings-now.txt" >&2; fail "退出 did not put the proxy settings back"; }
gateway_listens && fail "the gateway outlived the program"
step "退出 put every proxy setting back and ended the gateway"

# --- killed while 系统代理 is on: the next start puts the settings back ---
start_program
find_tray_icon
tray_menu_click "$MENU_GATEWAY" # the pool was saved: the gateway starts with it
wait_for 15 gateway_listens || fail "本地网关 did not start the gateway with the saved pool"
through_gateway -x "http://127.0.0.1:$gateway_port" || fail "the saved pool does not carry curl"
tray_menu_click "$MENU_SYSTEM_PROXY"
wait_for 10 settings_at_gateway || fail "系统代理 did not point the desktop at the gateway again"
kill -KILL "$app_pid"
wait_for 10 program_ended || fail "SIGKILL did not end the program"
settings_as_before && fail "the settings were back although the program was killed"
step "本地网关 started the gateway with the saved pool; 系统代理 on; program killed"

start_program
wait_for 15 settings_as_before || { diff -u "$work/settings-before.txt" "$work/settings-now.txt" >&2; fail "the next start did not put the proxy settings back"; }
step "the next start put every proxy setting back"
find_tray_icon
quit_from_tray
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"

passed=true
echo "$E2E_NAME: PASSED in $(elapsed "$started") s"
