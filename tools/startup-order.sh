#!/usr/bin/env bash
# Writes cmake/quillbox-startup.order: the program's own functions that a start and one click on
# 一键获取 run, which the link lays out together at the front of its code (QuillboxSections.cmake).
#
#   tools/startup-order.sh BUILD_DIR PORT
#
# BUILD_DIR holds bin/quillbox and the network module, a Release build against the sample list
# site on 127.0.0.1:PORT (as `make bench` builds it). The program runs under callgrind in Xvfb
# with a throw-away home folder and no list sources, as bench/startup-bench.sh runs it: once its
# window shows, 一键获取 is clicked, and when the three pages are fetched and the network module
# has ended, the functions that ran so far are listed. What runs later (other clicks, the exit) is
# left out. Run it again when the start or the fetch-all changes much: a function missing from
# the list still works, its code merely lies among the rest. KEEP_WORK=1 keeps the temporary
# folder (the callgrind dump, the program's output).
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR PORT" >&2; exit 2; }
build=$(cd "$1" && pwd) port=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/tools/lib/display-and-site.sh"
program=$(readlink -f "$build/bin/quillbox")
output=$repo/cmake/quillbox-startup.order
[ -x "$program" ] || { echo "missing $build/bin/quillbox" >&2; exit 1; }
for tool in valgrind callgrind_control Xvfb xdotool python3 nm; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
brand=$(cached QUILLBOX_SOURCE_BRAND_TEXT)
[ -n "$brand" ] || { echo "no brand in $build/CMakeCache.txt" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-startup-order.XXXXXX")
xvfb_pid="" site_pid="" app_pid=""
cleanup() {
    for pid in $app_pid $site_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME/Desktop" "$XDG_CONFIG_HOME/quillbox" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" \
    "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo "# no list sources" >"$XDG_CONFIG_HOME/quillbox/sources.txt"
export QT_QPA_PLATFORM=xcb
unset QT_QPA_PLATFORMTHEME SESSION_MANAGER WAYLAND_DISPLAY

start_xvfb "$work"
start_sample_site "$port" "$brand" "$work"

# Executed instructions by address (--dump-instr, positions uncompressed): the functions they lie
# in are looked up in the program's own symbol table, whatever their sections are named (valgrind
# names only what lies in .text).
valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
    --callgrind-out-file="$work/callgrind.out.%p" "$program" >"$work/program.log" 2>&1 &
app_pid=$!

# Under callgrind everything is some 50 times slower: generous deadlines.
window=""
for _ in $(seq 1200); do
    kill -0 "$app_pid" 2>/dev/null || { echo "the program ended early" >&2; exit 1; }
    window=$(xdotool search --onlyvisible --name '^青鸾盒' 2>/dev/null | head -n1) || true
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "no window within 120 s" >&2; exit 1; }
sleep 5 # the first paint and the event loop, before the click is taken
: >"$work/site.log"
fetched=false
for _ in 1 2 3; do # a click that came too early is dropped: once more then
    xdotool mousemove --window "$window" 503 470 click 1
    for _ in $(seq 300); do
        [ "$(wc -l <"$work/site.log")" -ge 3 ] && { fetched=true; break 2; }
        sleep 0.1
    done
done
$fetched || { echo "the click fetched $(wc -l <"$work/site.log") pages, not 3" >&2; exit 1; }
gone=false
for _ in $(seq 600); do
    if [ -z "$(cat /proc/"$app_pid"/task/*/children 2>/dev/null | tr -d ' ')" ]; then
        gone=true
        break
    fi
    sleep 0.1
done
$gone || { echo "the network module was still running 60 s after the fetch" >&2; exit 1; }
sleep 3 # the last page is cleaned up and shown

cp "/proc/$app_pid/maps" "$work/maps"
callgrind_control --dump=startup "$app_pid" >/dev/null 2>&1
dump=$work/callgrind.out.$app_pid.1
for _ in $(seq 300); do
    [ -s "$dump" ] && break
    sleep 0.1
done
[ -s "$dump" ] || { echo "callgrind wrote no dump" >&2; exit 1; }

python3 - "$dump" "$work/maps" "$program" "$output" <<'EOF'
import bisect, subprocess, sys

dump, maps, program, output = sys.argv[1:]
# Where the program was loaded: its mapping of the file's start.
base = next(int(fields[0].split("-")[0], 16)
            for fields in (line.split() for line in open(maps))
            if fields[-1] == program and int(fields[2], 16) == 0)
# The program's functions by address. A complete-object constructor or destructor (C1, D1) is
# another name of the base-object one (C2, D2), whose name its section has: all names are kept.
names = {}
for line in subprocess.run(["nm", "-S", "--defined-only", program], capture_output=True,
                           text=True, check=True).stdout.splitlines():
    fields = line.split()
    if len(fields) == 4 and fields[2] in "tTwW" and int(fields[1], 16) > 0:
        names.setdefault((int(fields[0], 16), int(fields[1], 16)), set()).add(fields[3])
spans = sorted(names)
starts = [start for start, _ in spans]
end = max(start + size for start, size in spans)
ran, current = set(), None
for line in open(dump, errors="replace"):
    if line.startswith("ob="):
        current = line[3:].strip()
    elif line.startswith("0x") and current in (program, "???"):
        # Valgrind gives the file's addresses of what it knows lies in the program (.text), and
        # the process's addresses of code it cannot place (the laid-out section).
        address = int(line.split()[0], 16)
        if current == "???":
            if not base <= address < base + end:
                continue
            address -= base
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0 and address < spans[i][0] + spans[i][1]:
            ran |= names[spans[i]]
symbols = sorted(ran)
with open(output, "w") as out:
    out.write("# The program's own functions that a start and one click on 一键获取 run, laid out\n"
              "# together at the front of its code. Written by tools/startup-order.sh.\n")
    out.write("".join(symbol + "\n" for symbol in symbols))
print(f"{len(symbols)} functions written to {output}")
EOF
