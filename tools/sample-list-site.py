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

For the proxy check, a page can also list proxies on 127.0.0.1, in front of the made-up ones:
--working-http/--working-socks4/--working-socks5 PORT name a proxy of that protocol that the
caller runs on PORT (it goes on that protocol's page), and every --dead-port PORT (a port where
nothing listens) goes on every page. --local-only leaves the made-up entries out, so that a check
contacts loopback only.

  sample-list-site.py --port 47652 [--brand TEXT] [--log FILE] [LOCAL ENTRIES]
      serve until SIGTERM or Ctrl+C
  sample-list-site.py --expected http|socks4|socks5 --publisher TEXT [--brand TEXT]
                      [LOCAL ENTRIES]
      print, as UTF-8 without a final line end, the list text the program must show for that
      page: CR LF before every entry (so the first line is empty), each entry as
      "ip port type location", with the brand text replaced by the publisher's site name

Python 3 standard library only.
"""

import argparse
import html
import http.server
import ipaddress
import random
import signal
import socketserver
import sys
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

    def entries(self, kind):
        label = kind.types[0]
        local = []
        if kind.key in self.working:
            local.append(Entry("127.0.0.1", self.working[kind.key], label, "本机 演示代理"))
        local += [Entry("127.0.0.1", port, label, "本机 端口已关闭") for port in self.dead]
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
        if kind is None:
            body = (f"<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
                    f"<p>The requested URL {html.escape(path)} was not found on this server.</p></body></html>"
                    ).encode("ascii", "replace")
            self.answer(404, "text/html; charset=iso-8859-1", body, send_body)
        else:
            self.answer(200, kind.content_type, self.server.pages[kind.key], send_body)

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


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port, brand, log_path, local):
    try:
        pages = {k.key: render_page(k, brand, local).encode(k.charset) for k in KINDS}
    except UnicodeEncodeError:
        sys.exit("the brand text must be written in characters that GB2312 has")
    server = Server(("127.0.0.1", port), Handler)
    server.pages = pages
    server.log = open(log_path, "a", encoding="utf-8") if log_path else None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"sample list site on http://127.0.0.1:{server.server_address[1]}/proxy/index.php",
          file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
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
    parser.add_argument("--local-only", action="store_true",
                        help="list only the entries on 127.0.0.1")
    args = parser.parse_args()
    if not args.brand:
        parser.error("--brand must not be empty")
    working = {k.key: getattr(args, f"working_{k.key}") for k in KINDS
               if getattr(args, f"working_{k.key}") is not None}
    local = LocalProxies(working, tuple(args.dead_port), args.local_only)
    if args.expected:
        if not args.publisher:
            parser.error("--expected needs --publisher")
        text = expected_list_text(KIND_BY_KEY[args.expected], args.brand, args.publisher, local)
        sys.stdout.buffer.write(text.encode("utf-8"))
        return
    serve(args.port, args.brand, args.log, local)


if __name__ == "__main__":
    main()
