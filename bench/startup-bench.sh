#!/usr/bin/env bash
# Start-up and memory of the program beside its fair floor and a bare Qt window, under Xvfb.
#
#   bench/startup-bench.sh BUILD_DIR PORT [ROUNDS]
#
# BUILD_DIR holds bin/quillbox, built against 127.0.0.1:PORT, bench/fair_floor and
# bench/bare_window. The fair floor shows the three lists the program shows after a fetch-all
# (the sample site's expected texts) in the same font and window size: what any program doing
# this job pays. Start-up is the time from launch until the window is mapped (median of ROUNDS
# launches each, the three taking turns after one warm-up each). Memory is VmRSS once the window
# is up: for the program after a click on "一键获取" has fetched the three sample pages and the
# network module process it started for them has ended (its largest VmRSS while it ran is
# printed beside), for the fair floor and the bare window when they are shown.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR PORT [ROUNDS]" >&2; exit 2; }
build=$1 port=$2 rounds=${3:-15}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tools/lib/display-and-site.sh"
program=$build/bin/quillbox
floor=$build/bench/fair_floor
bare=$build/bench/bare_window
for f in "$program" "$floor" "$bare"; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
for tool in Xvfb xdotool python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool (make deps-bench)" >&2; exit 1; }
done

readonly FETCH_ALL_X=503 FETCH_ALL_Y=470 # centre of "一键获取" (466,458 75x25)
readonly PROGRAM_TITLE='^青鸾盒' FLOOR_TITLE='^fair-floor$' BARE_TITLE='^bare-window$'

# The brand and publisher texts the program was built with, for the site and its expected lists.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
brand=$(cached QUILLBOX_SOURCE_BRAND_TEXT)
publisher=$(cached QUILLBOX_PUBLISHER_SITE_TEXT)
[ -n "$brand" ] && [ -n "$publisher" ] || { echo "no brand/publisher in $build/CMakeCache.txt" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid="" site_pid="" app_pid=""
cleanup() {
    for pid in $app_pid $site_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The program writes a desktop launcher at start: keep it and every other file in the temp dir.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME/Desktop" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
# No list sources: the defaults name public lists, and the fetch-all measured is the built-in one.
mkdir -p "$XDG_CONFIG_HOME/quillbox"
echo "# no list sources in the benchmark" >"$XDG_CONFIG_HOME/quillbox/sources.txt"
chmod 700 "$XDG_RUNTIME_DIR"
for kind in http socks4 socks5; do
    python3 "$root/tools/sample-list-site.py" --expected "$kind" --brand "$brand" \
        --publisher "$publisher" >"$work/$kind.txt"
done
floor_command=("$floor" "$work/http.txt" "$work/socks4.txt" "$work/socks5.txt")

export QT_QPA_PLATFORM=xcb
unset QT_QPA_PLATFORMTHEME SESSION_MANAGER

start_xvfb "$work"
start_sample_site "$port" "$brand" "$work" "pass another (make bench BENCH_PORT=...)"

now_ns() { date +%s%N; }

# Waits until a visible window whose title matches $1 exists, while the program ($app_pid)
# runs; prints its id.
wait_mapped() {
    local deadline=$(($(date +%s) + 30)) id
    while [ "$(date +%s)" -lt "$deadline" ]; do
        kill -0 "$app_pid" 2>/dev/null || { echo "the program ended before '$1' was mapped" >&2; return 1; }
        if id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1) && [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.002 # leave the cores to the program being timed
    done
    echo "no window '$1' within 30 s" >&2
    return 1
}

stop_app() {
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
}

# Milliseconds from launching $2 until a window titled $1 is mapped.
startup_ms() {
    local title=$1 t0 t1
    shift
    t0=$(now_ns)
    "$@" >/dev/null 2>&1 &
    app_pid=$!
    wait_mapped "$title" >/dev/null || { stop_app; return 1; }
    t1=$(now_ns)
    stop_app
    echo $(((t1 - t0) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# VmRSS split into anonymous memory and mapped files (libraries, fonts, ICU data).
rss_parts() { awk '/^RssAnon:|^RssFile:|^RssShmem:/ { printf "%s %s kB  ", $1, $2 }' "/proc/$1/status"; }

: >"$work/program.ms"
: >"$work/floor.ms"
: >"$work/bare.ms"
for round in $(seq 0 "$rounds"); do # round 0 warms all three up
    p=$(startup_ms "$PROGRAM_TITLE" "$program") || exit 1
    f=$(startup_ms "$FLOOR_TITLE" "${floor_command[@]}") || exit 1
    b=$(startup_ms "$BARE_TITLE" "$bare") || exit 1
    if [ "$round" -gt 0 ]; then
        echo "$p" >>"$work/program.ms"
        echo "$f" >>"$work/floor.ms"
        echo "$b" >>"$work/bare.ms"
    fi
done
program_ms=$(median <"$work/program.ms")
floor_ms=$(median <"$work/floor.ms")
bare_ms=$(median <"$work/bare.ms")

# Memory after a fetch-all: the real click on the button, then the three requests in the log.
"$program" >/dev/null 2>&1 &
app_pid=$!
window=$(wait_mapped "$PROGRAM_TITLE")
sleep 0.5
: >"$work/site.log"
xdotool mousemove --window "$window" "$FETCH_ALL_X" "$FETCH_ALL_Y" click 1
for _ in $(seq 400); do
    [ "$(wc -l <"$work/site.log")" -ge 3 ] && break
    sleep 0.05
done
requests=$(wc -l <"$work/site.log")
[ "$requests" -ge 3 ] || { echo "the click fetched $requests pages, not 3" >&2; exit 1; }
# The fetches ran in the network module, a child process that ends once unused; the program is
# measured after it has gone, and the module's own memory is shown beside.
children() { cat /proc/"$app_pid"/task/*/children 2>/dev/null | tr -s ' ' '\n' | sed '/^$/d'; }
module_kb=0 module_gone_ms=""
fetched_at=$(date +%s%N)
for _ in $(seq 400); do
    module_pids=$(children)
    if [ -z "$module_pids" ]; then
        module_gone_ms=$((($(date +%s%N) - fetched_at) / 1000000))
        break
    fi
    for pid in $module_pids; do
        kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        [ -n "$kb" ] && [ "$kb" -gt "$module_kb" ] && module_kb=$kb
    done
    sleep 0.05
done
[ -n "$module_gone_ms" ] || { echo "the network module was still running 20 s after the fetch" >&2; exit 1; }
sleep 0.5 # the last page is decoded, cleaned up and shown
program_kb=$(rss_kb "$app_pid")
program_parts=$(rss_parts "$app_pid")
stop_app

# shown_memory NAME TITLE COMMAND...: NAME_kb and NAME_parts of COMMAND a second after its window
# shows.
shown_memory() {
    local name=$1 title=$2
    shift 2
    "$@" >/dev/null 2>&1 &
    app_pid=$!
    wait_mapped "$title" >/dev/null
    sleep 1
    printf -v "${name}_kb" %s "$(rss_kb "$app_pid")"
    printf -v "${name}_parts" %s "$(rss_parts "$app_pid")"
    stop_app
}
shown_memory floor "$FLOOR_TITLE" "${floor_command[@]}"
shown_memory bare "$BARE_TITLE" "$bare"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "start-up to mapped window, median of $rounds in turns: program ${program_ms} ms," \
    "fair floor ${floor_ms} ms, bare Qt window ${bare_ms} ms"
echo "ratio start-up program / fair floor: $(ratio "$program_ms" "$floor_ms") (target <= 1.10)"
echo "ratio start-up program / bare window: $(ratio "$program_ms" "$bare_ms")"
echo "resident memory: program after fetch-all ${program_kb} kB, fair floor ${floor_kb} kB," \
    "bare Qt window ${bare_kb} kB"
echo "  program:     $program_parts"
echo "  (the network module process: largest VmRSS ${module_kb} kB; it ended ${module_gone_ms} ms" \
    "after the third request)"
echo "  fair floor:  $floor_parts"
echo "  bare window: $bare_parts"
echo "ratio memory program / fair floor: $(ratio "$program_kb" "$floor_kb") (target <= 1.10)"
echo "ratio memory program / bare window: $(ratio "$program_kb" "$bare_kb")"
