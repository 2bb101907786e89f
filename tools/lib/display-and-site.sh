# A throw-away X server and the sample list site, for the scripts that measure the program in a
# real window (bench/startup-bench.sh, tools/startup-order.sh). Source it from bash; it defines
# functions only.
#
# start_xvfb WORK: starts Xvfb on a display it picks itself (written to WORK/display) and exports
#   DISPLAY; sets xvfb_pid. Exits 1 when no server comes up.
# start_sample_site PORT BRAND WORK [HINT]: starts tools/sample-list-site.py on 127.0.0.1:PORT
#   with the brand text BRAND, its log in WORK/site.log; sets site_pid. Exits 1 when the port is
#   taken (HINT, if given, is added to the message) or the site does not come up.
# site_answers PORT: succeeds when something accepts connections on 127.0.0.1:PORT.

_display_and_site_tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

start_xvfb() {
    local work=$1
    # -displayfd: Xvfb writes the display it took to fd 3. -noreset: without it the server resets
    # whenever its last client leaves, and a program launched just then cannot connect.
    Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        sleep 0.05
    done
    [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=:$(head -n1 "$work/display")
}

site_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_sample_site() {
    local port=$1 brand=$2 work=$3 hint=${4:-}
    if site_answers "$port"; then
        echo "port $port on 127.0.0.1 is taken${hint:+; $hint}" >&2
        exit 1
    fi
    python3 "$_display_and_site_tools/sample-list-site.py" --port "$port" --brand "$brand" \
        --log "$work/site.log" </dev/null >/dev/null 2>&1 &
    site_pid=$!
    for _ in $(seq 200); do
        site_answers "$port" && break
        sleep 0.05
    done
    site_answers "$port" || { echo "the sample list site did not come up" >&2; exit 1; }
}
