#!/usr/bin/env python3
"""A list site on 127.0.0.1 whose every page stalls: each GET is logged as it arrives
("arrived PATH from PID parent PPID", PID being the process that holds the client's end of the
connection and PPID its parent, or "?"), held for --stall seconds, then answered with a one-entry list page and logged again
("answered PATH"). Requests are served each on a thread of its own, so that a second request
shows in the log while the first is held. "listening" on standard output says that the site, and
no other, holds the port.

  stalling-list-site.py --port PORT --stall SECONDS --log FILE

Python 3 standard library only.
"""

import argparse
import http.server
import os
import signal
import sys
import time

PAGE = (b"<html><body><article><ul><li><div class=\"ip\">192.0.2.1</div>"
        b"<div class=\"port\">8080</div><div class=\"type\">HTTP</div>"
        b"<div class=\"addr\">Somewhere</div></li></ul></article></body></html>")


def client_pid(client_port, server_port):
    """The process whose socket is 127.0.0.1:client_port connected to server_port, or "?".

    The port is fixed in the program's build, so another run on the same port can reach this site
    too: the log must say whose request it was.
    """
    local = "0100007F:%04X" % client_port
    remote = "0100007F:%04X" % server_port
    inode = None
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] == local and fields[2] == remote:
                inode = fields[9]
                break
    if inode is None:
        return "?"
    socket_link = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == socket_link:
                    return pid
        except OSError:
            continue  # gone meanwhile, or not ours to look into
    return "?"


def parent_of(pid):
    """The parent process of pid, or "?"."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[1]
    except (OSError, IndexError):
        return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--stall", type=float, required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1, encoding="utf-8")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):  # noqa: N802 (the standard library's name)
            pid = client_pid(self.client_address[1], args.port)
            log.write(f"arrived {self.path} from {pid} parent {parent_of(pid)}\n")
            time.sleep(args.stall)
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(PAGE)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(PAGE)
            except OSError:
                pass  # the client has gone
            log.write(f"answered {self.path}\n")

        def log_message(self, format, *args):  # noqa: A002 (the standard library's name)
            pass

    http.server.ThreadingHTTPServer.daemon_threads = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("listening", flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
