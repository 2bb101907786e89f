#!/usr/bin/env bash
# End-to-end run of the anonymity judge and the gateway's filter: three tinyproxies whose requests
# leave from 127.0.0.2 (one naming the client's address in X-Tinyproxy, one with Via, one with
# neither) reach the program through a list source; the check against a judge on 127.0.0.3 shows
# them 透明, 普匿 and 高匿; 用作网关 (Alt+G) takes only the two that hide the user's address, and
# curl through the gateway in turn (strategy rotate) reaches the judge through both of them and
# never through the transparent one.
#
#   gateway-judge-test.sh PROGRAM --port PORT --brand TEXT
#
# PROGRAM must have been built against the sample list site on 127.0.0.1:PORT with that brand
# text, and check through its /proxy/index.php page.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/tools/lib/headless-desktop.sh"
source "$repo/tools/lib/demo-proxies.sh"
HD_NAME=e2e-gateway-judge

usage() { echo "usage: $0 PROGRAM --port PORT --brand TEXT" >&2; exit 2; }
[ $# -ge 1 ] || usage
program=$(realpath "$1")
shift
port="" brand=""
while [ $# -gt 0 ]; do
    case $1 in
    --port) port=$2; shift 2 ;;
    --brand) brand=$2; shift 2 ;;
    *) usage ;;
    esac
done
if [ -z "$port" ] || [ -z "$brand" ]; then usage; fi
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo xclip import \
    python3 tinyproxy curl; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

readonly TITLE="青鸾盒1.0.20150418"
readonly FETCH_ALL_X=503 FETCH_ALL_Y=470 # "一键获取" 466,458 75x25, client coordinates
readonly CHECK_X=412 CHECK_Y=470         # "检测可用" 375,458 75x25
readonly MEMO_X=370 MEMO_Y=250           # inside the memo of the list page shown

E2E_NAME=e2e-gateway-judge
source "$here/e2e-run.sh"
use_scratch_home
export XDG_STATE_HOME="$home/.local/state"

# --- the judge, and three tinyproxies that leave from 127.0.0.2, each telling the judge more or
# less about its client (127.0.0.1, the user's own address) ---
hd_spawn judge python3 "$here/echo-judge.py" --log "$work/judge-requests.log" \
    --port-file "$work/judge-port"
judge_listens() { [ -s "$work/judge-port" ]; }
wait_for 15 judge_listens || fail "the judge did not start"
judge_port=$(cat "$work/judge-port")
judge="http://127.0.0.3:$judge_port"

kinds=(transparent anonymous elite)
declare -A proxy_port expected_cell
expected_cell=([transparent]=透明 [anonymous]=普匿 [elite]=高匿)
declare -A proxy_headers=(
    [transparent]=$'XTinyproxy Yes\nViaProxyName "e2e-transparent"'
    [anonymous]='ViaProxyName "e2e-anonymous"'
    [elite]='DisableViaHeader Yes'
)
for kind in "${kinds[@]}"; do
    proxy_port[$kind]=$(demo_free_port)
    cat >"$work/tinyproxy-$kind.conf" <<CONF
Port ${proxy_port[$kind]}
Listen 127.0.0.1
Bind 127.0.0.2
Allow 127.0.0.1
Timeout 30
MaxClients 100
LogLevel Error
${proxy_headers[$kind]}
CONF
    hd_spawn "tinyproxy-$kind" tinyproxy -d -c "$work/tinyproxy-$kind.conf"
done
proxies_listen() {
    for kind in "${kinds[@]}"; do demo_port_answers "${proxy_port[$kind]}" || return 1; done
}
wait_for 15 proxies_listen || fail "the three tinyproxies did not start"

# The sample site's pages list nothing; the proxies come from a list file named in sources.txt.
for kind in "${kinds[@]}"; do echo "127.0.0.1:${proxy_port[$kind]}"; done >"$work/proxies.txt"
write_sources "$home" "http $work/proxies.txt"
gateway_port=$(demo_free_port)
# The judge is on loopback, which goes direct by default: nothing does here.
printf '[check]\nexpect = <article>\njudge_url = %s/get\n\n[gateway]\nport = %s\nstrategy = rotate\ndirect =\n' \
    "$judge" "$gateway_port" >"$home/.config/quillbox/quillbox.conf"
hd_spawn site python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$brand" --local-only
site_answers() { demo_port_answers "$port"; }
wait_for 15 site_answers || fail "the sample list site did not come up on port $port"

hd_start_x "$work"
hd_start_wm
hd_start_tray
step "desktop $DISPLAY; judge on 127.0.0.3:$judge_port; tinyproxies $(for k in "${kinds[@]}"; do printf '%s:%s ' "$k" "${proxy_port[$k]}"; done)"

start_program
step "window $window is up"

# --- 一键获取 until the HTTP page holds the three, then 检测可用 ---
for kind in "${kinds[@]}"; do echo "127.0.0.1 ${proxy_port[$kind]} HTTP 未知"; done >"$work/expected-memo.txt"
memo_lists_them() {
    hd_click "$window" "$MEMO_X" "$MEMO_Y" &&
        xdotool key --clearmodifiers ctrl+a ctrl+c &&
        xclip -o -selection clipboard 2>/dev/null | grep . >"$work/memo.txt" &&
        cmp -s "$work/expected-memo.txt" "$work/memo.txt"
}
hd_click "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y"
if ! wait_for 30 memo_lists_them; then
    diff -u "$work/expected-memo.txt" "$work/memo.txt" >&2 || true
    fail "the HTTP page does not list the three proxies of the list file"
fi
step "一键获取 put the three proxies of the list file on the HTTP page"

check_window=""
open_check_window() {
    hd_click "$window" "$CHECK_X" "$CHECK_Y" && sleep 0.3 &&
        check_window=$(hd_window_named "代理检测 - HTTP代理")
}
wait_for 30 open_check_window || fail "检测可用 opened no check window"

# Every row working, no HTTPS question (the file names no https_url), the judge's verdict in 匿名.
for kind in "${kinds[@]}"; do
    printf '127.0.0.1\t%s\tHTTP\t未知\t可用\t—\t%s\t\n' "${proxy_port[$kind]}" "${expected_cell[$kind]}"
done >"$work/expected-check.txt"
if ! wait_for 30 check_rows_shown "$work/expected-check.txt"; then
    diff -u "$work/expected-check.txt" "$work/check-rows.txt" >&2 || true
    fail "the check window does not show the three proxies as 透明, 普匿 and 高匿"
fi
step "the check judged them: ${proxy_port[transparent]} 透明, ${proxy_port[anonymous]} 普匿, ${proxy_port[elite]} 高匿"

# --- 用作网关, then curl through the gateway to the judge, six clients one after another ---
wait_for 30 use_as_gateway || fail "用作网关 did not start the gateway on $gateway_port"
step "用作网关 started the gateway on 127.0.0.1:$gateway_port"

for i in 1 2 3 4 5 6; do
    curl -sS --max-time 10 --noproxy '' -x "http://127.0.0.1:$gateway_port" \
        "$judge/through-gateway/$i" >"$work/through-$i.json" ||
        fail "curl $i through the gateway to the judge failed"
done
# What reached the judge on those paths, by the proxy that carried it: the transparent one names
# the client in X-Tinyproxy, the anonymous one says Via e2e-anonymous, the elite one neither.
python3 - "$work/judge-requests.log" >"$work/carriers.txt" <<'PY' ||
import json, re, sys
loopback = re.compile(r"(?<![\d.])127\.0\.0\.1(?![\d.])")
for line in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(line)
    if not request["path"].startswith("/through-gateway/"):
        continue
    headers = {name.lower(): value for name, value in request["headers"].items()}
    leaks = [name for name, value in headers.items() if loopback.search(value)]
    if "x-tinyproxy" in headers or "e2e-transparent" in headers.get("via", "") or leaks:
        carrier = "transparent"
    elif "e2e-anonymous" in headers.get("via", ""):
        carrier = "anonymous"
    elif "via" not in headers:
        carrier = "elite"
    else:
        carrier = "unknown"
    print(request["path"], request["origin"], carrier, *leaks)
PY
    fail "could not read the judge's log"
[ "$(wc -l <"$work/carriers.txt")" -eq 6 ] ||
    fail "the judge saw $(wc -l <"$work/carriers.txt") of the 6 requests through the gateway: $(cat "$work/carriers.txt")"
awk '$2 != "127.0.0.2" || ($3 != "anonymous" && $3 != "elite")' "$work/carriers.txt" |
    grep . >&2 && fail "requests through the gateway came another way than the 普匿 or 高匿 proxy"
grep -qw anonymous "$work/carriers.txt" && grep -qw elite "$work/carriers.txt" ||
    fail "the gateway did not take turns with the 普匿 and the 高匿 proxy: $(cat "$work/carriers.txt")"
step "6 requests through the gateway reached the judge from 127.0.0.2: $(awk '{ print $3 }' "$work/carriers.txt" | sort | uniq -c | xargs); none by the 透明 proxy"

find_tray_icon
quit_from_tray
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"

passed=true
echo "$E2E_NAME: PASSED in $(elapsed "$started") s"
