#!/usr/bin/env bash
# `make demo`: builds Quillbox to fetch from the sample list site on 127.0.0.1:PORT, starts the
# site, starts the program, and stops the site when the program exits.
#
#   tools/demo.sh [PORT]          (default 47652; build folder $DEMO_BUILD_DIR or build-demo)
#
# Like the program itself, the demo writes its launcher 青鸾盒.desktop to your desktop folder.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=${1:-47652}
build=${DEMO_BUILD_DIR:-$repo/build-demo}
[[ $port =~ ^[0-9]+$ ]] || { echo "usage: $0 [PORT]" >&2; exit 2; }

"$repo/tools/require-display.sh"

source "$repo/tools/lib/demo-build.sh"
demo_build "$repo" "$build" "$port"

site_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if site_answers; then
    echo "127.0.0.1:$port is taken by another program; run: make demo DEMO_PORT=<free port>" >&2
    exit 1
fi
python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$DEMO_BRAND" &
site_pid=$!
trap 'kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
for _ in $(seq 200); do # up to 10 s
    site_answers && break
    kill -0 "$site_pid" 2>/dev/null || { echo "the sample list site did not start" >&2; exit 1; }
    sleep 0.05
done
site_answers || { echo "the sample list site did not answer on port $port" >&2; exit 1; }

echo "Quillbox fetches from the sample list site at http://127.0.0.1:$port/proxy/index.php."
echo "Click 一键获取 to fill the three tabs; quit with the tray menu's 退出."
set +e
"$build/src/quillbox"
status=$?
set -e
echo "Quillbox ended (exit code $status); the sample list site is stopped."
exit "$status"
