#!/usr/bin/env bash
# End-to-end run of the pool that keeps itself, with no window open: the program starts with an
# empty pool, its window is hidden to the tray, and the tray's 本地网关 and 系统代理 are all that is
# clicked. A tinyproxy and a microsocks are published in two list files named in sources.txt; the
# gateway fills its pool from them by itself (the check against a judge on 127.0.0.3). Both are
# then stopped: the gateway answers HTTP clients 503 with Retry-After and SOCKS5 clients a
# failure, and the target sees nothing of those requests, not even directly. A new tinyproxy and
# microsocks on new ports take their places in the list files, and the pool refills from them by
# itself; the stopped ones leave it after give_up_minutes. The desktop's proxy setting points at
# the gateway throughout, and 退出 puts it back. Each proxy leaves from an address of its own, so
# that the judge's log tells which one carried a request and how often the gateway probed it.
#
#   gateway-refill-test.sh PROGRAM
#
# Nothing leaves loopback: the list files, the check address and the judge are all local.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/tools/lib/headless-desktop.sh"
source "$repo/tools/lib/demo-proxies.sh"
HD_NAME=e2e-gateway-refill

usage() { echo "usage: $0 PROGRAM" >&2; exit 2; }
[ $# -eq 1 ] || usage
program=$(realpath "$1")
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo import \
    python3 tinyproxy microsocks curl gsettings; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

readonly TITLE="青鸾盒1.0.20150418"
# The tray menu: 显示 隐藏 退出 关于 | 列表来源… 检测设置… | 本地网关 系统代理 立即补充上游
readonly MENU_HIDE=1 MENU_GATEWAY=6 MENU_SYSTEM_PROXY=7
# [gateway] keep, health_seconds and give_up_minutes of this run.
readonly KEEP=2 HEALTH_SECONDS=5 GIVE_UP_MINUTES=1

E2E_NAME=e2e-gateway-refill
source "$here/e2e-run.sh"
use_scratch_home
export XDG_STATE_HOME="$home/.local/state" GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME
pool_file="$XDG_STATE_HOME/quillbox/gateway-pool.txt"

# What the run saw, for a failure: the program's output (the gateway's too), the saved pool, the
# answers through the gateway and what reached the judge.
show_state() {
    {
        echo "--- program output"
        tail -n 40 "$work/program.log" 2>/dev/null || true
        echo "--- saved pool ($pool_file)"
        cat "$pool_file" 2>/dev/null || echo "(none)"
        echo "--- answers through the gateway (path, code)"
        tail -n 20 "$work/asked.txt" 2>/dev/null || true
        echo "--- requests that reached the judge (path, origin)"
        tail -n 20 "$work/judge-paths.txt" 2>/dev/null || true
    } >&2
}
fail_showing() {
    show_state
    fail "$@"
}

# Ports of this run: each one new, none taken again once it was let go.
used_ports=" "
fresh_port() {
    local name=$1 port
    port=$(demo_free_port)
    while [[ $used_ports == *" $port "* ]]; do port=$(demo_free_port); done
    used_ports+="$port "
    printf -v "$name" '%s' "$port"
}

# --- the judge: the check address, the judge and the target of every request of this run ---
hd_spawn judge python3 "$here/echo-judge.py" --log "$work/judge-requests.log" \
    --port-file "$work/judge-port"
judge_listens() { [ -s "$work/judge-port" ]; }
wait_for 15 judge_listens || fail "the judge did not start"
judge_port=$(cat "$work/judge-port")
judge="http://127.0.0.3:$judge_port"
# The paths that reached the judge and the address each came from (a proxy's exit address, or
# 127.0.0.1 for a request that came without a proxy).
judge_paths() {
    python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(line)
    print(request["path"], request["origin"])
' "$work/judge-requests.log" >"$work/judge-paths.txt"
}

# --- the published proxies: none leaves from the user's own 127.0.0.1, so the judge finds each
# 高匿 ---
declare -A proxy_pid proxy_port proxy_exit
# start_tinyproxy NAME EXIT and start_microsocks NAME EXIT: on a new port of 127.0.0.1, going out
# from EXIT.
start_tinyproxy() {
    local name=$1
    fresh_port "proxy_port[$name]"
    proxy_exit[$name]=$2
    demo_tinyproxy_conf "${proxy_port[$name]}" "$2" >"$work/tinyproxy-$name.conf"
    hd_spawn "tinyproxy-$name" tinyproxy -d -c "$work/tinyproxy-$name.conf"
    proxy_pid[$name]=$HD_LAST_PID
}
start_microsocks() {
    local name=$1
    fresh_port "proxy_port[$name]"
    proxy_exit[$name]=$2
    hd_spawn "microsocks-$name" microsocks -i 127.0.0.1 -p "${proxy_port[$name]}" -b "$2"
    proxy_pid[$name]=$HD_LAST_PID
}
proxies_listen() {
    local name
    for name in "$@"; do demo_port_answers "${proxy_port[$name]}" || return 1; done
}
# Ends a proxy and everything it started, and waits until it has gone.
stop_proxy() {
    local name=$1 pid=${proxy_pid[$1]} kept=() p
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait_for 5 hd_group_gone "$pid" || kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for p in "${HD_PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    HD_PIDS=("${kept[@]}")
}
# publish HTTP_NAME SOCKS5_NAME: the list files name these two, each file replaced whole.
publish() {
    echo "127.0.0.1:${proxy_port[$1]}" >"$work/http-list.txt.new"
    echo "127.0.0.1:${proxy_port[$2]}" >"$work/socks5-list.txt.new"
    mv "$work/http-list.txt.new" "$work/http-list.txt"
    mv "$work/socks5-list.txt.new" "$work/socks5-list.txt"
}

start_tinyproxy first-http 127.0.0.2
start_microsocks first-socks5 127.0.0.4
wait_for 15 proxies_listen first-http first-socks5 || fail "the first tinyproxy and microsocks did not start"
publish first-http first-socks5
write_sources "$home" "http $work/http-list.txt" "socks5 $work/socks5-list.txt"

fresh_port gateway_port
# The judge is on loopback, which goes direct by default: nothing does here. No HTTPS address to
# ask (it would be the public default); short time-outs, as a refill's check uses them.
cat >"$home/.config/quillbox/quillbox.conf" <<CONF
[check]
url = $judge/check
expect = origin
connect_timeout = 2
timeout = 3
https = false
judge_url = $judge/judge

[gateway]
port = $gateway_port
anonymity = elite
direct =
keep = $KEEP
refresh_minutes = 1
health_seconds = $HEALTH_SECONDS
give_up_minutes = $GIVE_UP_MINUTES
CONF

# The user's own proxy settings, as in the GNOME run of gateway-test.sh.
gsettings set org.gnome.system.proxy mode auto
gsettings set org.gnome.system.proxy autoconfig-url 'http://wpad.corp.example/wpad.dat'
proxy_settings() { gsettings list-recursively org.gnome.system.proxy | sort; }
settings_at_gateway() {
    [ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] &&
        [ "$(gsettings get org.gnome.system.proxy.http host)" = "'127.0.0.1'" ] &&
        [ "$(gsettings get org.gnome.system.proxy.http port)" = "$gateway_port" ] &&
        [ "$(gsettings get org.gnome.system.proxy.socks port)" = "$gateway_port" ]
}
proxy_settings >"$work/settings-before.txt"
settings_as_before() { proxy_settings >"$work/settings-now.txt" && cmp -s "$work/settings-before.txt" "$work/settings-now.txt"; }
# While the gateway runs: the desktop still points at it, and no window of the program is shown.
still_in_tray() {
    settings_at_gateway || fail_showing "the desktop's proxy setting no longer points at the gateway: $(proxy_settings | grep -E 'mode|host|port' | paste -sd ' ')"
    local shown
    shown=$(program_windows_shown)
    [ -z "$shown" ] || fail_showing "windows of the program were shown: $shown"
}

# --- asking through the gateway ---
asked=0
: >"$work/asked.txt"
mkdir "$work/answers"
# ask_http: one request through the gateway as an HTTP proxy to the judge, on a path of its own;
# sets code (000: no answer) and path, and keeps the answer in $work/answers/N.head and N.body.
ask_http() {
    asked=$((asked + 1))
    path="/through-gateway/$asked"
    code=$(curl -sS --noproxy '' --max-time 10 -x "http://127.0.0.1:$gateway_port" \
        -D "$work/answers/$asked.head" -o "$work/answers/$asked.body" -w '%{http_code}' \
        "$judge$path" 2>>"$work/curl.log") || true
    echo "$path $code" >>"$work/asked.txt"
}
# ask_socks5: the same as a SOCKS5 client; sets code (0: carried) and path.
ask_socks5() {
    asked=$((asked + 1))
    path="/through-gateway/$asked"
    if curl -sS --noproxy '' --max-time 10 --socks5-hostname "127.0.0.1:$gateway_port" \
        -o "$work/answers/$asked.body" "$judge$path" 2>>"$work/curl.log"; then
        code=0
    else
        code=$?
    fi
    echo "$path socks5:$code" >>"$work/asked.txt"
}
# The reply code the gateway gives a SOCKS5 client's CONNECT to the judge (0: succeeded).
socks5_reply() {
    python3 - "$gateway_port" "$judge_port" <<'PY'
import socket, sys
def exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise SystemExit("closed after %d bytes" % len(data))
        data += chunk
    return data
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"\x05\x01\x00")
if exactly(s, 2) != b"\x05\x00":
    raise SystemExit("no SOCKS5 greeting")
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.3") + int(sys.argv[2]).to_bytes(2, "big"))
print(exactly(s, 2)[1])
PY
}
# came_through NAME...: the judge saw the last request asked ($path), carried by one of these
# proxies.
came_through() {
    local name origin
    judge_paths
    origin=$(awk -v p="$path" '$1 == p { print $2 }' "$work/judge-paths.txt")
    for name in "$@"; do [ "$origin" = "${proxy_exit[$name]}" ] && return 0; done
    fail_showing "$path was answered, but the judge saw it ${origin:+from $origin}${origin:-nowhere}, not by way of $*"
}
# How many probes (and checks) of the check address a proxy has carried.
check_requests_by() {
    judge_paths
    awk -v from="${proxy_exit[$1]}" '$1 == "/check" && $2 == from' "$work/judge-paths.txt" | wc -l
}
# The program's windows on screen but for the tray icon, tooltips and notification balloons (none
# of them is managed by the window manager).
program_windows_shown() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        xwininfo -id "$w" -stats 2>/dev/null | grep -q 'Override Redirect State: no' &&
            printf '%s "%s"\n' "$w" "$(xdotool getwindowname "$w" 2>/dev/null)"
    done
    return 0
}
# The pool file lists these proxies (by port).
pool_lists() {
    local name
    for name in "$@"; do
        awk -v p="${proxy_port[$name]}" '$1 == "127.0.0.1" && $2 == p { found = 1 } END { exit !found }' \
            "$pool_file" 2>/dev/null || return 1
    done
}
pool_lacks() {
    local name
    for name in "$@"; do ! pool_lists "$name" || return 1; done
}
# Once through the gateway as an HTTP proxy: succeeds on 200; fails the run on anything but 200
# and the codes allowed now ($allowed, e.g. "503").
carried_http() {
    ask_http
    [ "$code" = 200 ] && return 0
    [[ " $allowed " == *" $code "* ]] || fail_showing "the gateway answered $code to $path (expected 200 or $allowed)"
    return 1
}

hd_start_x "$work"
hd_start_wm
hd_start_tray
step "desktop $DISPLAY; judge on 127.0.0.3:$judge_port; published tinyproxy ${proxy_port[first-http]}, microsocks ${proxy_port[first-socks5]}"

start_program
find_tray_icon
[ ! -e "$pool_file" ] || fail "the run began with a saved pool"
tray_menu_click "$MENU_HIDE"
wait_for 10 hd_window_unmapped "$window" || fail "隐藏 did not hide the window"
step "window $window hidden to the tray icon $icon; no pool saved"

# --- 本地网关 from the tray: the pool fills by itself from the sources ---
tray_menu_click "$MENU_GATEWAY"
gateway_on=$EPOCHREALTIME
wait_for 15 gateway_listens || fail_showing "本地网关 did not start the gateway on $gateway_port"
allowed="503"
wait_for 30 carried_http || fail_showing "the pool did not fill from the sources: no request through the gateway was carried"
came_through first-http first-socks5
wait_for 10 pool_lists first-http first-socks5 || fail_showing "the saved pool does not list both published proxies"
step "本地网关: the empty pool filled from the sources by itself in $(elapsed "$gateway_on") s: $(awk '{ print $1 ":" $2, $3 }' "$pool_file" | paste -sd ' ')"

# --- 系统代理 from the tray ---
tray_menu_click "$MENU_SYSTEM_PROXY"
wait_for 10 settings_at_gateway || fail_showing "系统代理 did not point the desktop at the gateway: $(proxy_settings)"
ask_socks5
[ "$code" = 0 ] || fail_showing "curl through the gateway as SOCKS5 failed (curl exit $code)"
still_in_tray
step "系统代理 points the desktop at 127.0.0.1:$gateway_port; curl goes through the gateway as HTTP proxy and SOCKS5"

# --- the published proxies stop: the gateway answers that it has none, and goes nowhere else ---
stop_proxy first-http
stop_proxy first-socks5
stopped=$EPOCHREALTIME
stopped_seconds=$SECONDS
# Until both have failed once (a probe, or a request they failed), a request may still be tried
# through them and get 502; never 200.
pool_empty_answer() {
    ask_http
    case $code in
    503) return 0 ;;
    502) return 1 ;;
    *) fail_showing "with both published proxies stopped the gateway answered $code to $path" ;;
    esac
}
wait_for $((HEALTH_SECONDS * 3)) pool_empty_answer || fail_showing "the gateway never answered 503 with its upstreams stopped"
step "both published proxies stopped: the gateway answers 503 after $(elapsed "$stopped") s"

# While nothing is published that works: each HTTP client gets 503 with Retry-After, each SOCKS5
# client a failure reply, for several probe rounds.
for ((i = 0; i < 6; i++)); do
    ask_http
    [ "$code" = 503 ] || fail_showing "with the pool empty the gateway answered $code to $path"
    grep -qi '^Retry-After: *[0-9]' "$work/answers/$asked.head" ||
        fail_showing "the 503 to $path has no Retry-After: $(tr -d '\r' <"$work/answers/$asked.head" | paste -sd '|')"
    reply=$(socks5_reply) || fail_showing "the SOCKS5 CONNECT with the pool empty was not answered: $reply"
    [ "$reply" != 0 ] || fail_showing "with the pool empty the gateway granted a SOCKS5 CONNECT"
    echo "socks5-connect reply:$reply" >>"$work/asked.txt"
    ask_socks5
    [ "$code" != 0 ] || fail_showing "with the pool empty curl's SOCKS5 request was carried"
    sleep 1
done
pool_lists first-http first-socks5 || fail_showing "the stopped proxies left the saved pool before give_up_minutes"
still_in_tray
step "for $(elapsed "$stopped") s: HTTP clients got 503 with Retry-After, SOCKS5 clients failure reply $reply; 系统代理 still on"

# --- new proxies on new ports in the list files: the pool refills by itself ---
start_tinyproxy second-http 127.0.0.5
start_microsocks second-socks5 127.0.0.6
wait_for 15 proxies_listen second-http second-socks5 || fail "the second tinyproxy and microsocks did not start"
publish second-http second-socks5
published=$EPOCHREALTIME
# Until the saved pool lists the new ones, a request through the gateway about once a second
# gets 503 (or is carried, should the gateway have them a moment before the file is read).
last_ask=0
refilled() {
    pool_lists second-http second-socks5 && return 0
    if awk -v a="$last_ask" -v b="$EPOCHREALTIME" 'BEGIN { exit !(b - a >= 1) }'; then
        last_ask=$EPOCHREALTIME
        ask_http
        case $code in
        200 | 503) ;;
        *) fail_showing "waiting for the refill, the gateway answered $code to $path" ;;
        esac
    fi
    return 1
}
# A refill that found nothing is tried again within refresh_minutes (1), and the stopped ones
# leaving after give_up_minutes (1) sets one off too: well within two minutes.
wait_for 120 refilled || fail_showing "the pool did not refill from the new proxies in the list files"
refilled=$EPOCHREALTIME
declare -A checks_at_refill
for name in second-http second-socks5; do checks_at_refill[$name]=$(check_requests_by "$name"); done
allowed="503"
wait_for 10 carried_http || fail_showing "the refilled pool does not carry a request through the gateway"
came_through second-http second-socks5
ask_socks5
[ "$code" = 0 ] || fail_showing "curl through the refilled gateway as SOCKS5 failed (curl exit $code)"
still_in_tray
step "new tinyproxy ${proxy_port[second-http]} and microsocks ${proxy_port[second-socks5]} published: the pool refilled by itself $(elapsed "$published") s later ($(awk -v a="$stopped" -v b="$refilled" 'BEGIN { printf "%.1f", b - a }') s after the stop); 系统代理 still on"

# --- the stopped ones leave the pool once they have failed for give_up_minutes ---
given_up() { pool_lacks first-http first-socks5; }
wait_for $((GIVE_UP_MINUTES * 60 + 16 * HEALTH_SECONDS + 30 - (SECONDS - stopped_seconds))) given_up ||
    fail_showing "the stopped proxies did not leave the saved pool after give_up_minutes"
pool_lists second-http second-socks5 || fail_showing "the new proxies left the saved pool"
ask_http
[ "$code" = 200 ] || fail_showing "after the stopped ones left, the gateway answered $code to $path"
came_through second-http second-socks5
# The new ones in service are probed every health_seconds, the first time one interval after
# they joined: twice by now, or soon.
probed_twice() {
    local name
    for name in second-http second-socks5; do
        (($(check_requests_by "$name") >= checks_at_refill[$name] + 2)) || return 1
    done
}
wait_for $((HEALTH_SECONDS * 4)) probed_twice ||
    fail_showing "the new upstreams were not probed every $HEALTH_SECONDS s: $(for n in second-http second-socks5; do echo "$n $((checks_at_refill[$n])) -> $(check_requests_by "$n")"; done | paste -sd ' ')"
still_in_tray
step "the stopped proxies left the pool $(elapsed "$stopped") s after they stopped; the new ones carry on, probed $(for n in second-http second-socks5; do echo $(($(check_requests_by "$n") - checks_at_refill[$n])); done | paste -sd '/') times since the refill"

# --- what the judge saw: everything carried came through a proxy, nothing of the empty pool's
# requests arrived at all ---
judge_paths
awk -v exits=" ${proxy_exit[*]} " 'NR == FNR { origin[$1] = $2; next }
     ($2 == "200" || $2 == "socks5:0") && index(exits, " " origin[$1] " ") == 0 { print $1, "carried, at the judge from", ($1 in origin) ? origin[$1] : "nowhere" }' \
    "$work/judge-paths.txt" "$work/asked.txt" | grep . >&2 &&
    fail_showing "requests carried through the gateway did not all reach the judge through a proxy"
awk 'NR == FNR { if ($2 != "200" && $2 != "socks5:0") refused[$1] = $2; next }
     $1 in refused { print $1, "answered", refused[$1], "yet reached the judge from", $2 }' \
    "$work/asked.txt" "$work/judge-paths.txt" | grep . >&2 &&
    fail_showing "requests the gateway refused reached the judge all the same"
carried=$(awk '$2 == "200" || $2 == "socks5:0"' "$work/asked.txt" | wc -l)
refused=$(awk '$1 ~ "^/through-gateway/" && $2 != "200" && $2 != "socks5:0"' "$work/asked.txt" | wc -l)
carriers=$(for name in first-http first-socks5 second-http second-socks5; do
    echo "$name $(awk -v from="${proxy_exit[$name]}" '$1 ~ "^/through-gateway/" && $2 == from' "$work/judge-paths.txt" | wc -l)"
done | paste -sd ' ')
step "the judge saw the $carried requests the gateway carried, each by way of a proxy ($carriers), and none of the $refused it refused"

quit_from_tray
[ "$status" -eq 0 ] || fail_showing "the program ended with exit code $status"
settings_as_before || { diff -u "$work/settings-before.txt" "$work/settings-now.txt" >&2; fail "退出 did not put the proxy settings back"; }
gateway_listens && fail "the gateway outlived the program"
step "退出 put the proxy settings back and ended the gateway"

passed=true
echo "$E2E_NAME: PASSED in $(elapsed "$started") s"
