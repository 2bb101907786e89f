#!/usr/bin/env bash
# Starts or stops the sample list site (tools/sample-list-site.py) on 127.0.0.1:PORT.
#
#   tools/sample-list-site.sh start PORT [--brand TEXT] [--log FILE]   returns once it answers
#   tools/sample-list-site.sh stop PORT
#
# The pid file lives in $XDG_RUNTIME_DIR (or /tmp) and is named after the port.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() { echo "usage: $0 start|stop PORT [--brand TEXT] [--log FILE]" >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1 port=$2
shift 2
[[ $port =~ ^[0-9]+$ ]] || usage
pid_file="${XDG_RUNTIME_DIR:-/tmp}/quillbox-sample-site-$port.pid"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
running() { [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; }

case $action in
start)
    if running; then
        echo "the sample list site already runs on port $port (pid $(cat "$pid_file"))" >&2
        exit 1
    fi
    if answers; then
        echo "port $port on 127.0.0.1 is taken by another server; choose another port" >&2
        exit 1
    fi
    python3 "$here/sample-list-site.py" --port "$port" "$@" </dev/null &
    echo $! >"$pid_file"
    for _ in $(seq 200); do # up to 10 s
        if answers; then
            echo "sample list site: http://127.0.0.1:$port/proxy/index.php (pid $(cat "$pid_file"))"
            exit 0
        fi
        kill -0 "$(cat "$pid_file")" 2>/dev/null || break
        sleep 0.05
    done
    echo "the sample list site did not come up on port $port" >&2
    kill "$(cat "$pid_file")" 2>/dev/null || true
    rm -f "$pid_file"
    exit 1
    ;;
stop)
    if running; then
        kill "$(cat "$pid_file")"
    fi
    rm -f "$pid_file"
    ;;
*)
    usage
    ;;
esac
