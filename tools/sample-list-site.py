#!/usr/bin/env python3
"""A sample proxy-list site on 127.0.0.1 for the demo, the screenshot and the end-to-end test.

Serves /proxy/index.php (HTTP), /proxy/socks4.php and /proxy/socks5.php in the markup that
Quillbox's list cleanup expects: the list is the first <article>, a <ul> of <li> entries with the
four div cells ip, port, type and addr. Every other path answers 404. The entries are made up
from a fixed seed, with addresses from the documentation ranges only, so every run serves the
same bytes.

Each page exercises another charset rule of the client:
  index.php   GBK bytes, header "text/html" without charset, <meta charset="gbk"> in the head
  socks4.php  UTF-8 bytes, header "text/html; charset=utf-8", no meta charset
  socks5.php  GB2312 bytes, header "text/html; charset=iso-8859-1" overridden by an http-equiv
              meta Content-Type naming gb2312

The same port serves list sources under /lists/, one per shape a real list publishes (see LISTS
below for the exact contents): plain.txt (ip:port), mixed.txt (http://, https://, socks4://,
socks4a://, socks5://, socks5h:// lines), auth.txt (credentials, percent-encoded), proxies.json,
table.html (an HTML table), list.csv (a header row), gbk.html (GBK bytes, "charset=gbk" in the
header, Chinese text around the table) and bom-crlf.txt (UTF-8 with a byte order mark, CR LF).
Some entries repeat one another across the lists and some repeat the built-in pages' entries, so
the de-duplication shows. /lists/delay/<ms>/<name> answers <name> after <ms> milliseconds (at
most 60000); requests are served concurrently. --https-port PORT serves the same paths over HTTPS
with a self-signed certificate made at start (openssl), which a verifying client refuses.

For the proxy check, a page can also list proxies on 127.0.0.1, in front of the made-up ones:
--working-http/--working-socks4/--working-socks5 PORT name a proxy of that protocol that the
caller runs on PORT (it goes on that protocol's page), and every --dead-port PORT (a port where
nothing listens) goes on every page. --local-only leaves the made-up entries out, so that a check
contacts loopback only; then the lists too hold only loopback entries. Every --source-dead-port
PORT goes on the credentials list only, as "http://quill:box@127.0.0.1:PORT": a line of a source's
own for the check to read.

--judge-port PORT also serves a proxy judge on 127.0.0.3:PORT (not 127.0.0.1, so that neither
its address nor the Host header holds the address of a client on 127.0.0.1): every GET is
answered with httpbin's JSON of the request's headers and the address it came from ("origin").

  sample-list-site.py --port 47652 [--https-port PORT] [--judge-port PORT] [--brand TEXT]
                      [--log FILE] [LOCAL ENTRIES]
      serve until SIGTERM or Ctrl+C
  sample-list-site.py --expected http|socks4|socks5 --publisher TEXT [--brand TEXT]
                      [LOCAL ENTRIES]
      print, as UTF-8 without a final line end, the list text the program must show for that
      page: CR LF before every entry (so the first line is empty), each entry as
      "ip port type location", with the brand text replaced by the publisher's site name
  sample-list-site.py --print-sources --sources-base PORT_OR_URL [--https-port PORT] [--delay MS]
      print a sources.txt naming every list in LISTS order (with --https-port, one more line
      naming plain.txt over HTTPS, which fails certificate verification; with --delay, each
      list through /lists/delay/MS/)
  sample-list-site.py --expected-sources http|socks4|socks5 --sources-base PORT_OR_URL
                      [LOCAL ENTRIES]
      print, as UTF-8 without a final line end, what that tab gets after the built-in lines for
      the printed sources.txt: LF before every line, "address port TYPE host:port" with
      credentials as "user:pass@address", each protocol, host and port once (the built-in
      page's entries and earlier lists count), in the lists' order

Python 3 standard library only.
"""

import argparse
import html
import http.server
import ipaddress
import json
import random
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass

DEFAULT_BRAND = "PROXYLIST.EXAMPLE"
CRLF = "\r\n"
ACTIVE = ' class="active"'

DOC_NETWORKS = [ipaddress.ip_network(n) for n in ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24")]

# Locations as list sites print them: city and carrier, a few foreign ones, and the site's own
# nodes, which carry its brand text. Every character is in GB2312, so all three pages can hold it.
CHINESE_LOCATIONS = [
    "北京 电信", "北京 联通", "上海 联通", "上海 电信", "广东 广州 电信", "广东 深圳 移动",
    "浙江 杭州 电信", "江苏 南京 联通", "四川 成都 电信", "湖北 武汉 移动", "山东 青岛 联通",
    "福建 厦门 电信", "陕西 西安 电信", "辽宁 大连 联通", "河南 郑州 移动", "天津 联通",
    "重庆 电信", "湖南 长沙 电信", "安徽 合肥 移动", "云南 昆明 电信", "香港 数据中心",
    "台湾 台北", "日本 东京", "韩国 首尔", "新加坡", "美国 加利福尼亚州", "德国 法兰克福",
]
LATIN_LOCATIONS = ["Example City", "Sample Town", "Testville DC-2", "Nowhere Valley"]
BRAND_LOCATION_FORMS = ["{brand} 节点", "{brand} 高速节点", "香港 {brand} 节点"]


@dataclass(frozen=True)
class Kind:
    key: str
    path: str
    title: str
    count: int
    seed: int
    types: tuple
    ports: tuple
    charset: str            # the bytes' encoding
    content_type: str       # the header
    meta: str               # the charset declaration in the head


KINDS = [
    Kind("http", "/proxy/index.php", "HTTP代理", 320, 20150418,
         ("HTTP", "HTTPS", "高匿", "透明", "HTTP 高匿", "HTTPS 透明"),
         (80, 8080, 3128, 8888, 8118, 8000, 9999, 81, 443),
         "gbk", "text/html", '<meta charset="gbk">'),
    Kind("socks4", "/proxy/socks4.php", "SOCKS4代理", 240, 4145,
         ("SOCKS4", "SOCKS4 高匿", "SOCKS4/5"),
         (1080, 4145, 1081, 9050, 10800, 5678),
         "utf-8", "text/html; charset=utf-8", ""),
    Kind("socks5", "/proxy/socks5.php", "SOCKS5代理", 200, 1080,
         ("SOCKS5", "SOCKS5 高匿", "SOCKS4/5"),
         (1080, 1081, 7891, 10808, 9050, 4145, 2080),
         "gb2312", "text/html; charset=iso-8859-1",
         '<meta http-equiv="Content-Type" content="text/html; charset=gb2312">'),
]
KIND_BY_KEY = {k.key: k for k in KINDS}
KIND_BY_PATH = {k.path: k for k in KINDS}


@dataclass(frozen=True)
class Entry:
    ip: str
    port: int
    type: str
    addr: str


@dataclass(frozen=True)
class LocalProxies:
    """Entries on 127.0.0.1 for the proxy check: working proxies per kind, refused ports."""
    working: dict      # kind key -> port
    dead: tuple        # ports
    local_only: bool
    source_dead: tuple = ()  # ports only the credentials list names
    hijacking: tuple = ()  # ports of peers that answer every request with their own page

    def entries(self, kind):
        label = kind.types[0]
        local = []
        if kind.key in self.working:
            local.append(Entry("127.0.0.1", self.working[kind.key], label, "本机 演示代理"))
        local += [Entry("127.0.0.1", port, label, "本机 端口已关闭") for port in self.dead]
        if kind.key == "http":
            local += [Entry("127.0.0.1", port, label, "本机 劫持页面") for port in self.hijacking]
        return local


NO_LOCAL_PROXIES = LocalProxies({}, (), False)


def make_entries(kind, brand, local=NO_LOCAL_PROXIES):
    """The kind's entries, the same on every run (the random generator has a fixed seed)."""
    entries = local.entries(kind)
    if local.local_only:
        return entries
    rng = random.Random(kind.seed)
    hosts = [str(host) for net in DOC_NETWORKS for host in net.hosts()]
    for ip in rng.sample(hosts, kind.count):
        port = rng.choice(kind.ports)
        type_ = rng.choice(kind.types)
        roll = rng.random()
        if roll < 0.12:
            addr = rng.choice(BRAND_LOCATION_FORMS).format(brand=brand)
        elif roll < 0.20:
            addr = rng.choice(LATIN_LOCATIONS)
        else:
            addr = rng.choice(CHINESE_LOCATIONS)
        entries.append(Entry(ip, port, type_, addr))
    return entries


def entry_markup(e):
    return (f'<li><div class="ip">{e.ip}</div><div class="port">{e.port}</div>'
            f'<div class="type">{e.type}</div><div class="addr">{e.addr}</div></li>')


def render_page(kind, brand, local=NO_LOCAL_PROXIES):
    """The whole page as text; lines end in CR LF as a PHP site on a Windows host writes them."""
    nav = "\n".join(
        f'        <li{ACTIVE if k is kind else ""}><a href="{k.path}">{k.title}</a></li>'
        for k in KINDS)
    head_meta = f"    {kind.meta}\n" if kind.meta else ""
    # The list itself stays unindented: blanks in front of an entry would end up in the list text.
    entries = make_entries(kind, brand, local)
    items = "\n".join(entry_markup(e) for e in entries)
    page = f"""<!DOCTYPE html>
<html lang="zh-CN">
<head>
{head_meta}    <title>免费{kind.title}列表 - {brand}</title>
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <meta name="keywords" content="免费代理,代理服务器,{kind.title},{brand}">
    <link rel="stylesheet" href="/static/site.css">
    <script src="/static/site.js"></script>
</head>
<body>
<header class="top">
    <a class="logo" href="/">{brand}</a>
    <nav>
    <ul class="menu">
{nav}
        <li><a href="/proxy/check.php">代理验证</a></li>
    </ul>
    </nav>
</header>
<main>
    <h1>免费{kind.title}</h1>
    <p class="tip">每小时更新一次，共 {len(entries)} 个，仅供测试使用。</p>
    <article>
<ul>
{items}
</ul>
    </article>
    <aside>
        <h2>说明</h2>
        <p>以上代理由 {brand} 自动采集并验证。</p>
    </aside>
</main>
<footer>
    <p>&copy; 2015 {brand} &middot; <a href="/about.php">关于我们</a></p>
</footer>
</body>
</html>
"""
    return page.replace("\n", CRLF)


def expected_list_text(kind, brand, publisher, local=NO_LOCAL_PROXIES):
    """The list text for the kind's page, built from the entries, not from the page markup."""
    lines = [f"{e.ip} {e.port} {e.type} {e.addr}" for e in make_entries(kind, brand, local)]
    return "".join(CRLF + line.replace(brand, publisher) for line in lines)


# --- list sources under /lists/ ---

@dataclass(frozen=True)
class SourceItem:
    host: str
    port: int
    scheme: str = ""     # "" for the source's kind
    user: str = ""       # as the list writes it, percent-encoded
    password: str = ""


def item(text):
    """'[scheme://][user:pass@]host:port' into a SourceItem."""
    scheme, _, rest = text.rpartition("://")
    userinfo, _, hostport = rest.rpartition("@")
    user, _, password = userinfo.partition(":")
    host, _, port = hostport.rpartition(":")
    return SourceItem(host, int(port), scheme, user, password)


def items(*texts):
    return tuple(item(t) for t in texts)


@dataclass(frozen=True)
class SourceList:
    name: str
    kind: str               # the kind sources.txt gives it
    content_type: str
    items: tuple            # the entries, in the list's order
    refused: tuple = ()     # text lines the program must read nothing from


# Repeats on purpose: 192.0.2.114:8888 and 198.51.100.211:80 are on the built-in HTTP page,
# 192.0.2.57:5678 on the SOCKS4 page, 198.51.100.251:9050 on the SOCKS5 page; 192.0.2.10:8080,
# 198.51.100.41:1080 and 203.0.113.62:1080 come again in later lists.
LISTS = (
    SourceList("plain.txt", "http", "text/plain; charset=utf-8", items(
        "192.0.2.10:8080", "192.0.2.114:8888", "198.51.100.21:3128", "203.0.113.30:80",
        "198.51.100.211:80", "203.0.113.31:8118"),
        refused=("192.0.2.300:8080", "203.0.113.32:0")),
    SourceList("mixed.txt", "http", "text/plain", items(
        "http://192.0.2.10:8080", "https://192.0.2.12:443", "socks4://198.51.100.40:4145",
        "socks4a://198.51.100.41:1080", "socks5://203.0.113.60:1080",
        "socks5h://203.0.113.61:1081", "socks5://198.51.100.251:9050"),
        refused=("ftp://192.0.2.13:21",)),
    SourceList("auth.txt", "socks5", "text/plain", items(
        "socks5://quill:box@203.0.113.62:1080", "http://user%40mail:p%3Ass@198.51.100.50:8080",
        "socks4://reader@192.0.2.41:1080", "203.0.113.63:7891",
        "socks5://other:pass@203.0.113.60:1080")),
    SourceList("proxies.json", "socks4", "application/json", items(
        "192.0.2.57:5678", "192.0.2.60:4145", "198.51.100.41:1080", "203.0.113.90:4145")),
    SourceList("table.html", "http", "text/html; charset=utf-8", items(
        "198.51.100.70:8080", "203.0.113.71:3128", "192.0.2.10:8080", "192.0.2.72:80")),
    SourceList("list.csv", "socks5", "text/csv", items(
        "198.51.100.81:1080", "203.0.113.62:1080", "192.0.2.82:10808")),
    SourceList("gbk.html", "http", "text/html; charset=gbk", items(
        "203.0.113.100:8080", "198.51.100.101:3128", "192.0.2.114:8888")),
    SourceList("bom-crlf.txt", "socks4", "text/plain; charset=utf-8", items(
        "198.51.100.110:4145", "192.0.2.111:1080", "198.51.100.40:4145")),
)
LIST_BY_NAME = {lst.name: lst for lst in LISTS}
# The list that names the --source-dead-port ports.
SOURCE_ONLY_LIST = "auth.txt"


def source_lists(local):
    """LISTS as served with these local entries (only loopback ones with --local-only)."""
    served = []
    for lst in LISTS:
        entries = ()
        if local.local_only:
            kind = KIND_BY_KEY[lst.kind]
            entries = tuple(SourceItem(e.ip, e.port) for e in local.entries(kind))
        if lst.name == SOURCE_ONLY_LIST:
            entries += tuple(SourceItem("127.0.0.1", port, "http", "quill", "box")
                             for port in local.source_dead)
        if not local.local_only:
            entries += lst.items
        served.append(SourceList(lst.name, lst.kind, lst.content_type, entries,
                                 () if local.local_only else lst.refused))
    return served


def item_url(entry, kind):
    userinfo = ""
    if entry.user or entry.password:
        userinfo = entry.user + (":" + entry.password if entry.password else "") + "@"
    return f"{entry.scheme or kind}://{userinfo}{entry.host}:{entry.port}"


def render_list(lst):
    """The list's bytes."""
    es = lst.items
    if lst.name == "plain.txt":
        text = "".join(f"{e.host}:{e.port}\n" for e in es)
        text += "".join(line + "\n" for line in lst.refused)
        return text.encode("utf-8")
    if lst.name in ("mixed.txt", "auth.txt"):
        lines = ["# proxies, one URL a line"]
        lines += [item_url(e, "") if e.scheme else f"{e.host}:{e.port}" for e in es]
        lines += list(lst.refused)
        return ("\n".join(lines) + "\n").encode("utf-8")
    if lst.name == "proxies.json":
        # ip and port side by side, as the reader pairs them; the port once as a string.
        rows = []
        for i, e in enumerate(es):
            port = str(e.port) if i % 2 == 0 else f'"{e.port}"'
            rows.append(f'  {{"ip": "{e.host}", "port": {port}, "country": "CN", '
                        f'"anonymity": "elite", "uptime": 97.5}}')
        return ("[\n" + ",\n".join(rows) + "\n]\n").encode("utf-8")
    if lst.name in ("table.html", "gbk.html"):
        chinese = lst.name == "gbk.html"
        rows = "\n".join(f"<tr><td>{e.host}</td><td>{e.port}</td><td>{'高匿' if chinese else 'elite'}"
                         f"</td><td>{'中国 北京' if chinese else 'CN'}</td></tr>" for e in es)
        head = ("<tr><th>IP地址</th><th>端口</th><th>匿名度</th><th>位置</th></tr>" if chinese else
                "<tr><th>IP Address</th><th>Port</th><th>Anonymity</th><th>Country</th></tr>")
        intro = ("<h1>免费代理列表</h1>\n<p>以下代理每小时更新，仅供测试。</p>" if chinese else
                 "<h1>Free proxy list</h1>\n<p>Updated hourly, for testing only.</p>")
        outro = "<p>共 %d 个代理。</p>" % len(es) if chinese else "<p>%d proxies.</p>" % len(es)
        page = (f"<!DOCTYPE html>\n<html><head><title>{'代理列表' if chinese else 'Proxy list'}"
                f"</title></head>\n<body>\n{intro}\n<table>\n{head}\n{rows}\n</table>\n{outro}\n"
                f"</body></html>\n")
        return page.encode("gbk" if chinese else "utf-8")
    if lst.name == "list.csv":
        lines = ["ip,port,country,anonymity"] + [f"{e.host},{e.port},CN,elite" for e in es]
        return ("\n".join(lines) + "\n").encode("utf-8")
    if lst.name == "bom-crlf.txt":
        return b"\xef\xbb\xbf" + "".join(f"{e.host}:{e.port}\r\n" for e in es).encode("utf-8")
    raise ValueError(lst.name)


def sources_base(text):
    """A port number or an address like http://127.0.0.1:47652, without a final slash."""
    if text.isdigit():
        return f"http://127.0.0.1:{text}"
    return text.rstrip("/")


def list_locations(base, delay_ms=None):
    prefix = f"{base}/lists/" + (f"delay/{delay_ms}/" if delay_ms is not None else "")
    return [(lst.kind, prefix + lst.name) for lst in LISTS]


def sources_file_text(base, https_port=None, delay_ms=None):
    lines = ["# list sources on the sample list site (tools/sample-list-site.py)"]
    lines += [f"{kind} {location}" for kind, location in list_locations(base, delay_ms)]
    if https_port is not None:
        lines.append("# over HTTPS with a self-signed certificate: refused as 证书无效")
        lines.append(f"http https://127.0.0.1:{https_port}/lists/plain.txt")
    return "\n".join(lines) + "\n"


TAB_OF_SCHEME = {"http": "http", "https": "http", "socks4": "socks4", "socks4a": "socks4",
                 "socks5": "socks5", "socks5h": "socks5"}


def place_of(host):
    """Where the location database (Debian 12's, 2022-10-29) places the lists' addresses: the
    documentation networks 192.0.2.0/24 and 198.51.100.0/24 and loopback nowhere; 203.0.113.0/24
    lies in APNIC's 203.0.0.0/8, in Australia, without an AS."""
    return "澳大利亚" if host.startswith("203.") else "未知"


def expected_sources_text(kind_key, base, local):
    """What the program appends to the kind's tab for sources_file_text(base)."""
    seen = {(kind_key, e.ip, e.port) for e in make_entries(KIND_BY_KEY[kind_key], DEFAULT_BRAND, local)}
    # The other tabs' built-in entries count for their own tabs only.
    for other in KINDS:
        if other.key != kind_key:
            seen |= {(other.key, e.ip, e.port) for e in make_entries(other, DEFAULT_BRAND, local)}
    out = []
    for lst in source_lists(local):
        for e in lst.items:
            tab = TAB_OF_SCHEME[e.scheme] if e.scheme else lst.kind
            key = (tab, e.host, e.port)
            if key in seen:
                continue
            seen.add(key)
            if tab != kind_key:
                continue
            user = urllib.parse.quote(urllib.parse.unquote(e.user), safe="")
            password = urllib.parse.quote(urllib.parse.unquote(e.password), safe="")
            userinfo = (user + (":" + password if password else "") + "@") if (user or password) else ""
            out.append(f"\n{userinfo}{e.host} {e.port} {tab.upper()} {place_of(e.host)}")
    return "".join(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Apache/2.4.10 (Win32) PHP/5.4.45"

    def version_string(self):
        return self.server_version

    def do_GET(self):  # noqa: N802 (the standard library's names)
        self.respond(send_body=True)

    def do_HEAD(self):  # noqa: N802
        self.respond(send_body=False)

    def respond(self, send_body):
        path = self.path.split("?", 1)[0]
        kind = KIND_BY_PATH.get(path)
        if path.startswith("/lists/"):
            self.respond_list(path[len("/lists/"):], send_body)
        elif kind is None:
            self.not_found(path, send_body)
        else:
            self.answer(200, kind.content_type, self.server.pages[kind.key], send_body)

    def respond_list(self, name, send_body):
        parts = name.split("/")
        if len(parts) == 3 and parts[0] == "delay" and parts[1].isdigit() and len(parts[1]) <= 5:
            # Sleeps in this request's own thread: the others are served meanwhile.
            time.sleep(min(int(parts[1]), 60000) / 1000)
            name = parts[2]
        found = self.server.lists.get(name)
        if found is None:
            self.not_found(self.path.split("?", 1)[0], send_body)
        else:
            self.answer(200, *found, send_body)

    def not_found(self, path, send_body):
        body = (f"<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
                f"<p>The requested URL {html.escape(path)} was not found on this server.</p></body></html>"
                ).encode("ascii", "replace")
        self.answer(404, "text/html; charset=iso-8859-1", body, send_body)

    def answer(self, status, content_type, body, send_body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Powered-By", "PHP/5.4.45")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def log_request(self, code="-", size="-"):
        if self.server.log is not None:
            self.server.log.write(f"{self.command} {self.path} {code}\n")
            self.server.log.flush()

    def log_message(self, format, *args):  # noqa: A002 (the standard library's name)
        pass


class JudgeHandler(http.server.BaseHTTPRequestHandler):
    """The proxy judge: any GET gets back what it carried, as httpbin's /get answers."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the standard library's names)
        headers = dict(self.headers.items())
        body = json.dumps({"args": {}, "headers": headers, "origin": self.client_address[0],
                           "url": f"http://{headers.get('Host', '')}{self.path}"},
                          indent=2).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):  # noqa: A002 (the standard library's name)
        pass


JUDGE_ADDRESS = "127.0.0.3"


class Server(http.server.ThreadingHTTPServer):
    # A thread per request: the delayed lists answer side by side.
    daemon_threads = True
    block_on_close = False  # a delayed answer never holds up the exit
    allow_reuse_address = True


class TlsServer(Server):
    """The same site over TLS; the handshake runs in the request's thread, not in accept."""
    context = None

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that refuses the certificate ends here, which is the point
        super().finish_request(request, client_address)


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1, made with the openssl command line."""
    cert, key = f"{folder}/cert.pem", f"{folder}/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def serve(port, brand, log_path, local, https_port=None, judge_port=None):
    try:
        pages = {k.key: render_page(k, brand, local).encode(k.charset) for k in KINDS}
    except UnicodeEncodeError:
        sys.exit("the brand text must be written in characters that GB2312 has")
    lists = {lst.name: (lst.content_type, render_list(lst)) for lst in source_lists(local)}
    log = open(log_path, "a", encoding="utf-8") if log_path else None
    servers = [Server(("127.0.0.1", port), Handler)]
    if https_port is not None:
        with tempfile.TemporaryDirectory(prefix="quillbox-sample-site-") as folder:
            TlsServer.context = make_certificate(folder)  # read in, the files can go
        servers.append(TlsServer(("127.0.0.1", https_port), Handler))
    for server in servers:
        server.pages, server.lists, server.log = pages, lists, log
    if judge_port is not None:
        servers.append(Server((JUDGE_ADDRESS, judge_port), JudgeHandler))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"sample list site on http://127.0.0.1:{servers[0].server_address[1]}/proxy/index.php",
          file=sys.stderr, flush=True)
    if https_port is not None:
        print(f"list sources over HTTPS (self-signed) on https://127.0.0.1:{https_port}/lists/",
              file=sys.stderr, flush=True)
    if judge_port is not None:
        print(f"proxy judge on http://{JUDGE_ADDRESS}:{judge_port}/get", file=sys.stderr, flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        for server in servers:
            server.server_close()


def port_number(text):
    port = int(text)
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text}")
    return port


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=47652)
    parser.add_argument("--brand", default=DEFAULT_BRAND,
                        help="the site's brand text (the program's SourceBrandText)")
    parser.add_argument("--log", help="append one line per request to this file")
    parser.add_argument("--expected", choices=sorted(KIND_BY_KEY),
                        help="print the list text expected for that page and exit")
    parser.add_argument("--publisher", help="the program's PublisherSiteText (with --expected)")
    for kind in KINDS:
        parser.add_argument(f"--working-{kind.key}", type=port_number, metavar="PORT",
                            help=f"list a {kind.title} running on 127.0.0.1:PORT")
    parser.add_argument("--dead-port", type=port_number, action="append", default=[],
                        metavar="PORT", help="list 127.0.0.1:PORT, where nothing listens")
    parser.add_argument("--source-dead-port", type=port_number, action="append", default=[],
                        metavar="PORT", help="list 127.0.0.1:PORT on the credentials list only")
    parser.add_argument("--hijacking-port", type=port_number, action="append", default=[],
                        metavar="PORT", help="list 127.0.0.1:PORT, a peer that answers every "
                        "request with its own page, on the HTTP page")
    parser.add_argument("--local-only", action="store_true",
                        help="list only the entries on 127.0.0.1")
    parser.add_argument("--https-port", type=port_number, metavar="PORT",
                        help="also serve over HTTPS on 127.0.0.1:PORT (self-signed)")
    parser.add_argument("--judge-port", type=port_number, metavar="PORT",
                        help=f"also serve a proxy judge on {JUDGE_ADDRESS}:PORT")
    parser.add_argument("--sources-base", type=sources_base, metavar="PORT_OR_URL",
                        help="where the lists are served (with --print-sources, --expected-sources)")
    parser.add_argument("--print-sources", action="store_true",
                        help="print a sources.txt naming every list and exit")
    parser.add_argument("--delay", type=int, metavar="MS",
                        help="with --print-sources: every list answers after MS milliseconds")
    parser.add_argument("--expected-sources", choices=sorted(KIND_BY_KEY), metavar="KIND",
                        help="print what the sources add to that tab and exit")
    args = parser.parse_args()
    if not args.brand:
        parser.error("--brand must not be empty")
    working = {k.key: getattr(args, f"working_{k.key}") for k in KINDS
               if getattr(args, f"working_{k.key}") is not None}
    local = LocalProxies(working, tuple(args.dead_port), args.local_only,
                         tuple(args.source_dead_port), tuple(args.hijacking_port))
    if args.print_sources or args.expected_sources:
        if not args.sources_base:
            parser.error("--print-sources and --expected-sources need --sources-base")
        if args.print_sources:
            text = sources_file_text(args.sources_base, args.https_port, args.delay)
        else:
            text = expected_sources_text(args.expected_sources, args.sources_base, local)
        sys.stdout.buffer.write(text.encode("utf-8"))
        return
    if args.expected:
        if not args.publisher:
            parser.error("--expected needs --publisher")
        text = expected_list_text(KIND_BY_KEY[args.expected], args.brand, args.publisher, local)
        sys.stdout.buffer.write(text.encode("utf-8"))
        return
    serve(args.port, args.brand, args.log, local, args.https_port, args.judge_port)


if __name__ == "__main__":
    main()
