#!/usr/bin/env python3
"""A stand-in for an update source on loopback: serves the files of a folder
over HTTP (GET only, paths below the folder only) and records each request.

    update_server.py <folder> [--sign CERT KEY]

With --sign, every index document it serves (a file whose root element is
UpdateIndex, not signed already) goes out signed the way the product's signature component reads
signed files: the document, a DER CMS SignedData over it (detached, the
signer's certificate inside, made by openssl with the PEM certificate and key
given), the SignedData's length (4 bytes, little-endian) and the tag "VXS1".
The other files go out as they are, so a file changed after its digest went
into the index reaches the client changed.

Prints "port=<port>" as its first line, then serves until its standard input
closes. Requests go to <folder>/../requests.log, one path per line.
"""
import os
import re
import struct
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

ROOT = os.path.realpath(sys.argv[1])
LOG = os.path.join(os.path.dirname(ROOT), "requests.log")
LOCK = threading.Lock()
SIGNER = None
if len(sys.argv) == 5 and sys.argv[2] == "--sign":
    SIGNER = (sys.argv[3], sys.argv[4])

INDEX_ROOT = re.compile(rb"^\s*(<\?xml[^>]*\?>\s*)?<UpdateIndex[\s>/]")


def sign(content):
    """content | DER CMS (detached) | u32 length | "VXS1"."""
    cert, key = SIGNER
    der = subprocess.run(
        ["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-signer", cert,
         "-inkey", key, "-outform", "DER"],
        input=content, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout
    return content + der + struct.pack("<I", len(der)) + b"VXS1"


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
        if SIGNER is not None and INDEX_ROOT.match(body) and not body.endswith(b"VXS1"):
            body = sign(body)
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
