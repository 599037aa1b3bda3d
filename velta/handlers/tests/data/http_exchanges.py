#!/usr/bin/env python3
"""Real HTTP exchanges on loopback for the network connection handler's test.

http.server serves the files this script writes into FOLDER; http.client asks
for each of them, one connection each, through a relay that records every
chunk each side sent. Prints, per connection, a line "connection PATH" and a
line "out HEX" or "in HEX" per chunk; "out" is what the client sent.
"""
import http.client
import http.server
import io
import os
import socket
import sys
import threading
import zipfile


def write_files(folder):
    files = {}
    files["small.exe"] = b"MZ" + bytes(range(256)) * 4
    jar = io.BytesIO()
    with zipfile.ZipFile(jar, "w") as z:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n")
        z.writestr("a/Main.class", b"\xca\xfe\xba\xbe" + b"\0" * 64)
    files["lib.jar"] = jar.getvalue()
    files["tool.bin"] = b"\xcf\xfa\xed\xfe" + b"\x07" * 300
    image = bytearray(b"\x11" * 600)
    image[88:92] = b"koly"
    files["disk.img"] = bytes(image)
    files["wpad.dat"] = b"function FindProxyForURL(url, host) { return \"DIRECT\"; }\n"
    files["script.ps1"] = b"Write-Output 'hello'\r\n"
    files["setup.msi"] = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 100
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def relay(listener, server_port, chunks):
    client, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", server_port))
    lock = threading.Lock()

    def pump(src, dst, tag):
        while True:
            data = src.recv(65536)
            if not data:
                break
            with lock:
                chunks.append([tag, data.hex()])
                dst.sendall(data)
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=pump, args=(upstream, client, "in"))
    t.start()
    pump(client, upstream, "out")
    t.join()
    client.close()
    upstream.close()


def exchange(server_port, method, path):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    chunks = []
    t = threading.Thread(target=relay, args=(listener, server_port, chunks))
    t.start()
    conn = http.client.HTTPConnection("127.0.0.1", listener.getsockname()[1], timeout=10)
    headers = {"User-Agent": "Velta-Test/1.0 \u00e9", "Referer": "http://example.org/start"}
    conn.putrequest(method, path, skip_accept_encoding=True)
    for name, value in headers.items():
        conn.putheader(name, value.encode("utf-8"))
    conn.endheaders()
    response = conn.getresponse()
    response.read()
    conn.close()
    t.join()
    listener.close()
    return chunks


def main():
    folder = sys.argv[1]
    write_files(folder)
    handler = lambda *a, **k: Handler(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    asks = [("GET", "/small.exe"), ("GET", "/lib.jar"), ("GET", "/tool.bin"),
            ("GET", "/disk.img"), ("GET", "/wpad.dat"), ("GET", "/script.ps1"),
            ("GET", "/setup.msi"), ("GET", "/missing.txt"), ("CONNECT", "example.com:443")]
    for method, path in asks:
        chunks = exchange(port, method, path)
        print("connection", path)
        for tag, data in chunks:
            print(tag, data)
    server.shutdown()


if __name__ == "__main__":
    main()
