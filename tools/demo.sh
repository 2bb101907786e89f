#!/usr/bin/env bash
# `make demo`: builds Quillbox to fetch from the sample list site on 127.0.0.1:PORT, starts the
# site and two working proxies for the proxy check (tinyproxy and microsocks on free loopback
# ports, listed by the site beside ports where nothing listens), starts the program, and stops
# the site and the proxies when the program exits. The site also serves list sources (/lists/,
# and over HTTPS with a self-signed certificate, which the program refuses); the program reads
# them from a configuration folder of the demo's own, BUILD/demo-config, never from yours. The site
# is a proxy judge on 127.0.0.3:PORT too, named as judge_url in the demo's quillbox.conf, so that
# the check window's 匿名 column and 用作网关 work (the proxies leave from 127.0.0.2).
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
source "$repo/tools/lib/demo-proxies.sh"
demo_build "$repo" "$build" "$port"
# Without the two proxy servers the demo still runs, only without working proxies to check.
with_proxies=true
for tool in tinyproxy microsocks; do
    if ! command -v "$tool" >/dev/null; then
        echo "note: $tool is not installed (make demo installs it); the lists get no working proxies" >&2
        with_proxies=false
    fi
done

site_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if site_answers; then
    echo "127.0.0.1:$port is taken by another program; run: make demo DEMO_PORT=<free port>" >&2
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-demo.XXXXXX")
pids=()
stop_helpers() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap stop_helpers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
DEMO_SITE_PROXY_ARGS=()
if $with_proxies; then
    demo_proxies_prepare "$work"
    "${DEMO_TINYPROXY_CMD[@]}" >"$work/tinyproxy.log" 2>&1 &
    pids+=("$!")
    "${DEMO_MICROSOCKS_CMD[@]}" >"$work/microsocks.log" 2>&1 &
    pids+=("$!")
fi
# The sources file goes into the demo's own configuration folder; your user-dirs.dirs goes with
# it, so that the launcher still lands on your desktop.
demo_config="$build/demo-config"
mkdir -p "$demo_config/quillbox"
user_dirs="${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs"
if [ -f "$user_dirs" ]; then cp "$user_dirs" "$demo_config/"; fi
https_args=()
if command -v openssl >/dev/null; then
    https_args=(--https-port "$(demo_free_port)")
else
    echo "note: openssl is not installed; the demo serves no HTTPS list source" >&2
fi
python3 "$repo/tools/sample-list-site.py" --print-sources --sources-base "$port" \
    "${https_args[@]}" >"$demo_config/quillbox/sources.txt"
# The demo's settings name the site's judge: added when they name none, brought to this port
# when they name the judge of a run on another one; a judge_url of your own stays.
demo_settings="$demo_config/quillbox/quillbox.conf"
judge_url=$(demo_judge_url "$port")
if grep -qs '^[[:space:]]*judge_url[[:space:]]*=' "$demo_settings"; then
    sed 's|^\([[:space:]]*judge_url[[:space:]]*=[[:space:]]*\)http://127\.0\.0\.3:[0-9]*/get[[:space:]]*$|\1'"$judge_url"'|' \
        "$demo_settings" >"$demo_settings.new"
    mv "$demo_settings.new" "$demo_settings"
else
    {
        if [ -s "$demo_settings" ]; then echo; fi
        echo "[check]"
        echo "# the sample site's judge (tools/demo.sh)"
        echo "judge_url = $judge_url"
    } >>"$demo_settings"
fi
# The demo's proxies and site are on loopback, which the gateway reaches directly by default:
# the demo's settings send nothing direct, so that 用作网关 shows its proxies at work. A direct
# key of your own stays.
if ! grep -qs '^[[:space:]]*direct[[:space:]]*=' "$demo_settings"; then
    if grep -qs '^[[:space:]]*\[gateway\]' "$demo_settings"; then
        sed 's|^[[:space:]]*\[gateway\].*$|&\n# the demo site is on loopback (tools/demo.sh)\ndirect =|' \
            "$demo_settings" >"$demo_settings.new"
        mv "$demo_settings.new" "$demo_settings"
    else
        printf '\n[gateway]\n# the demo site is on loopback (tools/demo.sh)\ndirect =\n' >>"$demo_settings"
    fi
fi
python3 "$repo/tools/sample-list-site.py" --port "$port" --brand "$DEMO_BRAND" \
    --judge-port "$port" "${DEMO_SITE_PROXY_ARGS[@]}" "${https_args[@]}" &
site_pid=$!
pids+=("$site_pid")
for _ in $(seq 200); do # up to 10 s
    site_answers && break
    kill -0 "$site_pid" 2>/dev/null || { echo "the sample list site did not start" >&2; exit 1; }
    sleep 0.05
done
site_answers || { echo "the sample list site did not answer on port $port" >&2; exit 1; }
if $with_proxies; then
    for _ in $(seq 200); do
        demo_proxies_listen && break
        sleep 0.05
    done
    demo_proxies_listen || { echo "the demo proxies did not start:" >&2; cat "$work"/*.log >&2; exit 1; }
fi

echo "Quillbox fetches from the sample list site at http://127.0.0.1:$port/proxy/index.php."
echo "Click 一键获取 to fill the three tabs: the site's lines first, then the entries of the list"
echo "sources in $demo_config/quillbox/sources.txt (plain, URL, credentials, JSON, HTML table, CSV,"
echo "GBK and BOM lists, repeats left out); 列表来源 shows each source's result, the HTTPS one 证书无效."
echo "Quit with the tray menu's 退出."
if $with_proxies; then
    echo "检测可用 checks the list shown: 127.0.0.1:$DEMO_HTTP_PORT (tinyproxy, HTTP tab) and" \
        "127.0.0.1:$DEMO_SOCKS5_PORT (microsocks, SOCKS5 tab) work, 127.0.0.1:${DEMO_DEAD_PORTS[0]}" \
        "and :${DEMO_DEAD_PORTS[1]} refuse; the judge on 127.0.0.3:$port finds both 高匿, so" \
        "用作网关 takes them."
fi
set +e
XDG_CONFIG_HOME="$demo_config" "$build/bin/quillbox"
status=$?
set -e
echo "Quillbox ended (exit code $status); the sample list site and the proxies are stopped."
exit "$status"
