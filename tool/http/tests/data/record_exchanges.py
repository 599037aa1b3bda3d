#!/usr/bin/env python3
"""Records real HTTP exchanges between Python's http.client and http.server on
loopback as byte streams, and writes what Python itself reads from those bytes
(http.client.HTTPResponse for responses, the email header parser for
requests) beside them. The framer's test reads both and compares.

    tool/http/tests/data/record_exchanges.py   (rewrites exchanges/)

Per exchange NAME: NAME.client (bytes to the server), NAME.server (bytes to
the client), NAME.expected: one block per message:

    request METHOD TARGET | response STATUS
    header NAME: VALUE      (the first value of each name, Python's order)
    body HEX
    end
"""
import http.client
import http.server
import io
import os
import socket
import threading

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exchanges")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def version_string(self):
        return "recorder/1.0"

    def date_time_string(self, timestamp=None):
        return "Thu, 01 Jan 2026 00:00:00 GMT"

    def send_plain(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.send_plain(200, b"hello world")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        self.send_plain(201, b"created " + str(len(data)).encode())

    def do_GET(self):
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Checksum")
            self.end_headers()
            for piece in (b"hello ", b"chunked ", b"world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Checksum: abc123\r\n\r\n")
        elif self.path == "/nothing":
            self.send_response(204)
            self.end_headers()
        elif self.path == "/cached":
            self.send_response(304)
            self.send_header("ETag", '"v1"')
            self.end_headers()
        elif self.path == "/upgrade":
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.end_headers()
            self.close_connection = True
        elif self.path == "/stream":
            self.send_response(200)
            self.send_header("Content-Type", "text/event")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"streamed until the server closes")
            self.close_connection = True
        else:
            self.send_plain(200, ("page " + self.path).encode())


class Recorder:
    """A loopback relay that keeps what passes in each direction."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.client_bytes = bytearray()
        self.server_bytes = bytearray()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        conn, _ = self.listener.accept()
        upstream = socket.create_connection(("127.0.0.1", self.server_port))

        def pump(src, dst, into):
            while True:
                data = src.recv(65536)
                if not data:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                into.extend(data)
                dst.sendall(data)

        a = threading.Thread(target=pump, args=(conn, upstream, self.client_bytes))
        b = threading.Thread(target=pump, args=(upstream, conn, self.server_bytes))
        a.start()
        b.start()
        a.join()
        b.join()
        conn.close()
        upstream.close()
        self.listener.close()

    def wait(self):
        self.thread.join()


def exchange(server_port, talk):
    recorder = Recorder(server_port)
    talk(recorder.port)
    recorder.wait()
    return bytes(recorder.client_bytes), bytes(recorder.server_bytes)


def client_requests(requests):
    def talk(port):
        conn = http.client.HTTPConnection("127.0.0.1", port)
        for method, target, body, headers in requests:
            conn.request(method, target, body=body, headers=headers)
            response = conn.getresponse()
            response.read()
        conn.close()

    return talk


def pipelined(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET /one HTTP/1.1\r\nHost: pipelined\r\n\r\n"
                 b"GET /two HTTP/1.1\r\nHost: pipelined\r\nConnection: close\r\n\r\n")
    while sock.recv(65536):
        pass
    sock.close()


def raw_get(target):
    def talk(port):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: raw\r\n\r\n")
        sock.shutdown(socket.SHUT_WR)
        while sock.recv(65536):
            pass
        sock.close()

    return talk


class Unclosable(io.BytesIO):
    def close(self):
        pass


class FakeSocket:
    def __init__(self, fp):
        self.fp = fp

    def makefile(self, *args, **kwargs):
        return self.fp


def read_requests(data):
    stream = Unclosable(data)
    out = []
    while stream.tell() < len(data):
        line = stream.readline().decode("latin-1").rstrip("\r\n")
        if not line:
            continue
        method, target, _ = line.split(" ", 2)
        headers = http.client.parse_headers(stream)
        body = stream.read(int(headers.get("Content-Length", "0")))
        out.append((method, target, headers, body))
    return out


def read_responses(data, methods):
    stream = Unclosable(data)
    out = []
    for method in methods:
        if stream.tell() >= len(data):
            break
        response = http.client.HTTPResponse(FakeSocket(stream), method=method)
        response.begin()
        out.append((response.status, response.msg, response.read()))
    return out


def block(first, headers, body):
    lines = [first]
    seen = set()
    for name in headers.keys():
        if name.lower() in seen:
            continue
        seen.add(name.lower())
        lines.append("header %s: %s" % (name, headers.get(name)))
    lines.append("body " + body.hex())
    lines.append("end")
    return lines


def write(name, client, server):
    with open(os.path.join(HERE, name + ".client"), "wb") as f:
        f.write(client)
    with open(os.path.join(HERE, name + ".server"), "wb") as f:
        f.write(server)
    lines = []
    requests = read_requests(client)
    for method, target, headers, body in requests:
        lines += block("request %s %s" % (method, target), headers, body)
    for status, headers, body in read_responses(server, [r[0] for r in requests]):
        lines += block("response %d" % status, headers, body)
    with open(os.path.join(HERE, name + ".expected"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(HERE, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    cases = {
        "get": client_requests([("GET", "/index.html", None, {"Accept": "*/*"})]),
        "post": client_requests([("POST", "/submit?x=1", b"a=1&b=two",
                                  {"Content-Type": "application/x-www-form-urlencoded"})]),
        "keepalive": client_requests([("GET", "/first", None, {}), ("POST", "/second", b"xyz", {}),
                                      ("GET", "/third", None, {})]),
        "pipelined": pipelined,
        "chunked": client_requests([("GET", "/chunked", None, {})]),
        "head": client_requests([("HEAD", "/index.html", None, {}), ("GET", "/after-head", None, {})]),
        "no_content": client_requests([("GET", "/nothing", None, {})]),
        "not_modified": client_requests([("GET", "/cached", None, {"If-None-Match": '"v1"'})]),
        "switching": raw_get(b"/upgrade"),
        "until_close": raw_get(b"/stream"),
    }
    for name, talk in cases.items():
        client, server_bytes = exchange(port, talk)
        write(name, client, server_bytes)
    server.shutdown()


if __name__ == "__main__":
    main()
