# Working proxies for the proxy check in the demo, the screenshot and the end-to-end test: a real
# tinyproxy (HTTP) and microsocks (SOCKS5) on free ports of 127.0.0.1 with a temporary
# configuration, plus ports where nothing listens. Both leave from 127.0.0.2
# ($DEMO_EXIT_ADDRESS), so that a judge on 127.0.0.3 (the sample site's --judge-port, named by
# demo_judge_url) sees another address than the user's own 127.0.0.1 and finds them 高匿.
# Source it from bash; it defines functions only.
#
# demo_proxies_prepare DIR: picks the ports and writes the configuration into DIR; sets
#   DEMO_HTTP_PORT DEMO_SOCKS5_PORT, DEMO_DEAD_PORTS (array), DEMO_SITE_PROXY_ARGS (the
#   sample list site's options that list them), DEMO_TINYPROXY_CMD and DEMO_MICROSOCKS_CMD
#   (arrays: the commands that run each in the foreground). The caller starts and stops them.
# demo_proxies_listen: succeeds once both proxies accept connections.
# demo_judge_url PORT: the address of the sample site's judge on 127.0.0.3:PORT.
# demo_tinyproxy_conf PORT EXIT: prints a tinyproxy configuration for 127.0.0.1:PORT whose
#   requests leave from the address EXIT.
#
# Needs: tinyproxy (package tinyproxy-bin, no system service), microsocks, python3.

# shellcheck disable=SC2034 # the DEMO_* variables are results for the caller

DEMO_EXIT_ADDRESS=127.0.0.2

# demo_free_port: a port of 127.0.0.1 that nothing listens on at this moment.
demo_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Loopback only, for loopback clients only; no log file, no pid file, no Via header.
demo_tinyproxy_conf() {
    cat <<CONF
Port $1
Listen 127.0.0.1
Bind $2
Allow 127.0.0.1
Timeout 30
MaxClients 100
DisableViaHeader Yes
LogLevel Error
CONF
}

demo_proxies_prepare() {
    local dir=$1
    DEMO_HTTP_PORT=$(demo_free_port)
    DEMO_SOCKS5_PORT=$(demo_free_port)
    DEMO_DEAD_PORTS=("$(demo_free_port)" "$(demo_free_port)")
    while [ "$DEMO_SOCKS5_PORT" = "$DEMO_HTTP_PORT" ]; do DEMO_SOCKS5_PORT=$(demo_free_port); done
    demo_tinyproxy_conf "$DEMO_HTTP_PORT" "$DEMO_EXIT_ADDRESS" >"$dir/tinyproxy.conf"
    DEMO_TINYPROXY_CMD=(tinyproxy -d -c "$dir/tinyproxy.conf")
    DEMO_MICROSOCKS_CMD=(microsocks -i 127.0.0.1 -p "$DEMO_SOCKS5_PORT" -b "$DEMO_EXIT_ADDRESS")
    DEMO_SITE_PROXY_ARGS=(--working-http "$DEMO_HTTP_PORT" --working-socks5 "$DEMO_SOCKS5_PORT")
    local port
    for port in "${DEMO_DEAD_PORTS[@]}"; do DEMO_SITE_PROXY_ARGS+=(--dead-port "$port"); done
}

demo_port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
demo_proxies_listen() { demo_port_answers "$DEMO_HTTP_PORT" && demo_port_answers "$DEMO_SOCKS5_PORT"; }
demo_judge_url() { echo "http://127.0.0.3:$1/get"; }
