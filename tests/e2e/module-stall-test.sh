#!/usr/bin/env bash
# End-to-end run of 一键获取 against a network module that stalls within its answer: the real
# program, copied into a folder of its own with a stand-in module in the module's place, clicks
# 一键获取; once the stand-in holds the request, the tray menu's 退出 must end the program within
# 2 s with exit code 0, the stand-in with it.
#
#   module-stall-test.sh PROGRAM STAND_IN MODULE_RELATIVE_PATH
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/tools/lib/headless-desktop.sh"
HD_NAME=e2e-module-stall

[ $# -eq 3 ] || { echo "usage: $0 PROGRAM STAND_IN MODULE_RELATIVE_PATH" >&2; exit 2; }
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo import; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

readonly TITLE="青鸾盒1.0.20150418"
readonly FETCH_ALL_X=503 FETCH_ALL_Y=470 # "一键获取" 466,458 75x25, client coordinates

E2E_NAME=e2e-module-stall
source "$here/e2e-run.sh"

mkdir -p "$work/bin"
cp "$1" "$work/bin/quillbox"
placed=$(realpath -m "$work/bin/$3")
mkdir -p "$(dirname "$placed")"
cp "$2" "$placed"
program="$work/bin/quillbox"

use_scratch_home
export QUILLBOX_TEST_MODULE_MISBEHAVIOUR=half-answer-header QUILLBOX_TEST_MODULE_LOG="$work/module.log"

hd_start_x "$work"
hd_start_wm
hd_start_tray
step "desktop $DISPLAY with xfwm4 and trayer; the stand-in module at $placed"

start_program
find_tray_icon
step "window $window and tray icon $icon are up"

# --- 一键获取: the stand-in takes the request and sends half a frame header ---
held() { grep -qx request "$work/module.log" 2>/dev/null; }
hd_click "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y"
wait_for 30 held || fail "the stand-in module got no request"
stand_in=""
find_stand_in() {
    local pid
    for pid in $(cat /proc/"$app_pid"/task/*/children 2>/dev/null); do
        [ "$(readlink "/proc/$pid/exe")" = "$placed" ] && stand_in=$pid
    done
    [ -n "$stand_in" ]
}
wait_for 10 find_stand_in || fail "no stand-in process under the program"
step "一键获取 asked the stand-in (pid $stand_in), which stalls within its answer"

# --- 退出 from the tray menu ---
quit_from_tray
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"
awk -v t="$took" 'BEGIN { exit !(t <= 2.0) }' || fail "the program took $took s to end after 退出"
hd_process_running "$stand_in" && fail "the stand-in module outlived the program"
step "退出 ended the program in $took s with exit code 0, and the stalled module with it"

passed=true
echo "e2e-module-stall: PASSED in $(elapsed "$started") s"
