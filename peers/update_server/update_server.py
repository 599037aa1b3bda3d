#!/usr/bin/env python3
"""A stand-in for an update source on loopback: serves the files of a folder
over HTTP (GET only, paths below the folder only) and records each request.

    update_server.py <folder>

Prints "port=<port>" as its first line, then serves until its standard input
closes. Requests go to <folder>/../requests.log, one path per line.
"""
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

ROOT = os.path.realpath(sys.argv[1])
LOG = os.path.join(os.path.dirname(ROOT), "requests.log")
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        path = unquote(urlsplit(self.path).path)
        with LOCK:
            with open(LOG, "a", encoding="utf-8") as log:
                log.write(path + "\n")
        target = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if not target.startswith(ROOT + os.sep) or not os.path.isfile(target):
            self.send_error(404)
            return
        with open(target, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port=%d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
