#!/usr/bin/env bash
# The real program, copied into a folder of its own, in a virtual display: without the network
# module beside it 一键获取 fails quietly (no request, no box, the window stays); with the module
# put in its place relative to the program, the next click starts it from there and fetches, and
# the module process ends soon after.
#
#   program-module-test.sh PROGRAM MODULE MODULE_RELATIVE_PATH PORT BRAND
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 PROGRAM MODULE MODULE_RELATIVE_PATH PORT BRAND" >&2; exit 2; }
program=$1 module=$2 relative=$3 port=$4 brand=$5
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
for tool in Xvfb xdotool python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-module.XXXXXX")
xvfb_pid="" site_pid="" app_pid=""
finish() {
    local rc=$?
    for pid in $app_pid $site_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$rc" -eq 0 ]; then rm -rf "$work"; else echo "module: FAILED; logs in $work" >&2; fi
    exit "$rc"
}
trap finish EXIT
fail() {
    echo "module: FAIL $*" >&2
    exit 1
}
# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

mkdir -p "$work/bin" "$work/home/Desktop" "$work/runtime"
# No list sources: the defaults name public lists, and a test never leaves loopback.
mkdir -p "$work/home/.config/quillbox"
echo "# no list sources in this run" >"$work/home/.config/quillbox/sources.txt"
chmod 700 "$work/runtime"
cp "$program" "$work/bin/quillbox"
placed=$(realpath -m "$work/bin/$relative")
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
unset QT_QPA_PLATFORMTHEME WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER

Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

site_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
site_answers && fail "127.0.0.1:$port is already taken; the program was built to fetch from it"
: >"$work/site.log"
python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$brand" --log "$work/site.log" \
    </dev/null >"$work/site.out" 2>&1 &
site_pid=$!
wait_for 10 site_answers || fail "the sample list site did not come up"

"$work/bin/quillbox" >"$work/quillbox.log" 2>&1 &
app_pid=$!
window_of_program() { window=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | head -n1) && [ -n "$window" ]; }
wait_for 30 window_of_program || fail "the program showed no window"
children() { cat /proc/"$app_pid"/task/*/children 2>/dev/null | tr -s ' ' '\n' | sed '/^$/d'; }
no_children() { [ -z "$(children)" ]; }
no_children || fail "a process started with the program: $(children)"

click_fetch_all() { xdotool mousemove --window "$window" 503 470 click 1; } # 一键获取 466,458 75x25
three_failed() { [ "$(grep -c 'network module not started' "$work/quillbox.log")" -ge 3 ]; }
click_fetch_all
wait_for 20 three_failed || fail "the three fetches did not fail for the missing module: $(cat "$work/quillbox.log")"
[ ! -s "$work/site.log" ] || fail "requests without the module: $(cat "$work/site.log")"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended without its module"
[ "$(xdotool search --onlyvisible --pid "$app_pid" | wc -l)" -eq 1 ] ||
    fail "the program shows another window (a message box?) besides its own"
echo "module: ok   without the module, 一键获取 failed quietly"

mkdir -p "$(dirname "$placed")"
cp "$module" "$placed"
module_seen=""
# Fetched three pages; meanwhile the module runs (and stays a second after the last page).
three_fetched() {
    local pid
    for pid in $(children); do
        [ "$(readlink "/proc/$pid/exe")" = "$placed" ] && module_seen=yes
    done
    [ "$(wc -l <"$work/site.log")" -ge 3 ]
}
click_fetch_all
wait_for 20 three_fetched || fail "no fetch once the module was in place: $(cat "$work/quillbox.log")"
[ -n "$module_seen" ] || fail "no module process from $placed was seen during the fetch"
wait_for 10 no_children || fail "the module process still ran 10 s after the fetch: $(children)"
echo "module: ok   with the module beside the program, 一键获取 started it from there and" \
    "fetched, and it ended after"
