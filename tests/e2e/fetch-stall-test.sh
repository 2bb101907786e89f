#!/usr/bin/env bash
# End-to-end run of the fetch against a list site whose pages stall: while the program waits for
# the first page, the window must repaint what another window uncovered, and the tray menu's 退出
# must end the program within a second with exit code 0, leaving nothing running.
#
#   fetch-stall-test.sh PROGRAM --port PORT
#
# PROGRAM must have been built against 127.0.0.1:PORT. The site holds each page for 60 s, far
# longer than the checks take, so that a slow machine cannot end the stall under them.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/tools/lib/headless-desktop.sh"
HD_NAME=e2e-stall

usage() { echo "usage: $0 PROGRAM --port PORT" >&2; exit 2; }
[ $# -eq 3 ] && [ "$2" = --port ] || usage
program=$(realpath "$1")
port=$3
[ -x "$program" ] || { echo "not an executable: $program" >&2; exit 2; }
for tool in Xvfb xauth mcookie xfwm4 dbus-run-session trayer xdotool xprop xwininfo xmessage \
    python3 import; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

readonly TITLE="青鸾盒1.0.20150418"
readonly FETCH_ALL_X=503 FETCH_ALL_Y=470 # "一键获取" 466,458 75x25, client coordinates
# The tabs and a part of the list page, away from the pointer (which stays on 一键获取): another
# window covers it and leaves it again.
readonly AREA_X=10 AREA_Y=4 AREA_W=440 AREA_H=260

E2E_NAME=e2e-stall
source "$here/e2e-run.sh"

use_scratch_home

# --- the desktop and the stalling site ---
if site_answers; then
    fail "127.0.0.1:$port is already taken; the program was built to fetch from it"
fi
hd_start_x "$work"
hd_start_wm
hd_start_tray
: >"$work/requests.log"
hd_spawn site python3 "$here/stalling-list-site.py" --port "$port" --stall 60 \
    --log "$work/requests.log"
site_pid=$HD_LAST_PID
# The site's own word, not a probe, which would take another run's site on this port for ours.
site_listening() { grep -qx listening "$work/site.log"; }
site_settled() { site_listening || ! hd_process_running "$site_pid"; }
wait_for 15 site_settled && site_listening ||
    fail "the stalling list site did not come up on port $port (see site.log)"
step "desktop $DISPLAY with xfwm4 and trayer, a stalling list site on port $port"

start_program
find_tray_icon
step "window $window and tray icon $icon are up"

# --- 一键获取: the first page stalls ---
# The program's requests, made by its network module process (a child of the program): another
# run on the same port can reach the site too.
ours=" from [0-9]+ parent $app_pid\$"
arrived() { grep -cE "^arrived .*$ours" "$work/requests.log" || true; }
answered() { grep -c '^answered ' "$work/requests.log" || true; }
first_held() { [ "$(arrived)" -ge 1 ]; }
hd_click "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y"
wait_for 30 first_held || fail "the program did not ask for the first page"
[ "$(answered)" -eq 0 ] || fail "the site answered already"
first_page=$(grep -E "^arrived .*$ours" "$work/requests.log" | cut -d' ' -f2)
step "一键获取 asked for $first_page, which the site holds"

# --- another window covers part of the program's window and leaves it again ---
hd_geometry "$window"
area="${AREA_W}x${AREA_H}+$((GEO_X + AREA_X))+$((GEO_Y + AREA_Y))"
shot() { import -window root -crop "$area" +repage -depth 8 "ppm:$1" 2>/dev/null; }
# The window's normal look: the same picture twice in a row, so that nothing is still changing.
looks_settled() {
    shot "$work/normal.ppm" && shot "$work/normal-again.ppm" &&
        cmp -s "$work/normal.ppm" "$work/normal-again.ppm"
}
wait_for 20 looks_settled || fail "the window's look does not settle"

hd_spawn cover xmessage -geometry "${AREA_W}x${AREA_H}+$((GEO_X + AREA_X))+$((GEO_Y + AREA_Y))" \
    -bg '#ff00ff' -fg '#00ff00' -title cover "covering window"
cover_pid=$HD_LAST_PID
covered() { shot "$work/covered.ppm" && ! cmp -s "$work/normal.ppm" "$work/covered.ppm"; }
wait_for 20 covered || fail "the covering window did not show over the program's window"
kill "$cover_pid"
cover_gone() { ! hd_process_running "$cover_pid"; }
wait_for 10 cover_gone || fail "the covering window did not go"
step "another window covered $area of the program's window and went"

repainted() { shot "$work/after.ppm" && cmp -s "$work/normal.ppm" "$work/after.ppm"; }
if ! wait_for 15 repainted; then
    fail "the uncovered area was not repainted while the page stalled (see after.ppm, normal.ppm)"
fi
[ "$(answered)" -eq 0 ] || fail "the page was answered before the repaint could be seen"
step "the uncovered area was repainted while the site still held the first page"

# --- a second, impatient click: dropped ---
hd_click "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y"
step "a second click on 一键获取 during the stall"

# --- 退出 from the tray menu during the stall ---
quit_from_tray
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"
awk -v t="$took" 'BEGIN { exit !(t <= 1.0) }' || fail "the program took $took s to end after 退出"
wait_for 10 hd_group_gone "$app_pid" || fail "processes of the program were left running"
[ "$(answered)" -eq 0 ] || fail "the site answered before the program ended"
step "退出 during the stall ended the program in $took s with exit code 0, nothing left running"

# A request of another process is no fault of the program's, but the run cannot vouch for it.
others=$(grep '^arrived ' "$work/requests.log" | grep -vE "$ours" || true)
[ -z "$others" ] || fail "other processes than the program (pid $app_pid) asked the site; does \
another run use port $port? $(tr '\n' ';' <<<"$others")"
# One request in all: the second click started no second round, and the exit no further page.
grep -cE "^arrived /proxy/index.php$ours" "$work/requests.log" | grep -qx 1 &&
    [ "$(wc -l <"$work/requests.log")" -eq 1 ] ||
    fail "the site saw other requests than the one stalled page"
step "the site saw the one stalled request and no other"

passed=true
echo "e2e-stall: PASSED in $(elapsed "$started") s"
