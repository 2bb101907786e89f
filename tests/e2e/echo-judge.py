#!/usr/bin/env python3
"""A proxy judge on 127.0.0.3 for the end-to-end test: every GET is answered with httpbin's JSON
of the request's headers and the address it came from, and written as one JSON line (path,
origin, headers) to the log, for the test to read which proxy carried what.

  echo-judge.py --log FILE --port-file FILE

Listens on a port the system picks (written to --port-file once it listens), loopback only, so
that the program's own 127.0.0.1 appears nowhere in the judge's address or the Host header.
Python 3 standard library only.
"""

import argparse
import http.server
import json
import os
import signal
import sys
import threading

ADDRESS = "127.0.0.3"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (the standard library's name)
        headers = {name: value for name, value in self.headers.items()}
        origin = self.client_address[0]
        with self.server.log_lock:
            self.server.log.write(json.dumps({"path": self.path, "origin": origin,
                                              "headers": headers}) + "\n")
            self.server.log.flush()
        body = json.dumps({"args": {}, "headers": headers, "origin": origin,
                           "url": f"http://{self.headers.get('Host', '')}{self.path}"},
                          indent=2).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):  # noqa: A002 (the standard library's name)
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = Server((ADDRESS, 0), Handler)
    server.log = open(args.log, "a", encoding="utf-8")
    server.log_lock = threading.Lock()
    with open(args.port_file + ".new", "w", encoding="ascii") as f:
        f.write(f"{server.server_address[1]}\n")
    # Renamed into place: a reader never sees half a number.
    os.replace(args.port_file + ".new", args.port_file)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
