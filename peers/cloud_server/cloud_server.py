#!/usr/bin/env python3
"""The fake cloud reputation server of the cloud-client modules' tests.

  cloud_server.py SCRIPT.json         serve until stdin closes or SIGTERM
  cloud_server.py --seeds DIR         write the frames it sends, one a file

Serves, on loopback: discovery over HTTPS (GET /discovery answers the
endpoints, one "host:port" a line), the frames over TLS on TCP as the direct
cloud and as a TCP proxy, and as UDP datagrams as a UDP proxy. Its first
output line is a JSON object of its ports: discovery, direct, proxy_tcp,
proxy_udp, closed (a port that accepts and closes at once).

Frames: u32 length of what follows, u32 kind, u32 request id, payload
(little-endian). A datagram is a 16-byte nonce, a frame and an HMAC-SHA256
tag over nonce and frame under the UDP key; the answer echoes the nonce.
An upload chunk is u32 name length, name, u64 offset, u8 flags (1: last
chunk, 2: a 16-byte digest follows), the digest, the bytes; requests.log
gets "upload NAME OFFSET LAST [DIGEST]" for each.

The script (JSON): "cert", "key" (PEM files; "other_cert", "other_key" for the
"another certificate" switch), "reputation" {md5 hex: [status, ttl]},
"services" {name: {"result": n, "value_file": path, "sign": {"cert": PEM file,
"key": PEM file}}} (with "sign" the value goes out signed as the product's
signature component reads signed files: the value, a DER CMS SignedData over
it, its length as u32 and "VXS1"), "out" (folder where
statistics and uploads are written), "udp_key" (hex), "fail" (a list of
"close_after_accept", "answer_late", "bad_tag", "replay", "other_cert",
"oversize"), "late_ms".
"""
import hashlib
import hmac
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

MAX_FRAME = 1 << 20
REPUTATION_REQUEST, REPUTATION_ANSWER = 1, 2
SERVICE_REQUEST, SERVICE_RESPONSE = 3, 4
STATISTICS, STATISTICS_ACK = 5, 6
P2P_CHUNK, P2P_ACK = 7, 8
PING, PONG = 9, 10
ERROR = 11

# Records of the payloads, in the binary serializer's encoding
# (qel/interfaces/binary_encoding.md).
REPUTATION_REQUEST_TYPE = 0x5EB7A001
REPUTATION_ANSWER_TYPE = 0x5EB7A002
SIMPLE_REQUEST_TYPE = 0x2A05E2DD
SIMPLE_RESPONSE_TYPE = 0xA6B8B92A


def read_simple_request(data):
    """(type, key) of a qel::simple::service::Request record, or None."""
    try:
        type_id, fields, kind, key_count = struct.unpack_from("<IIII", data)
        if type_id != SIMPLE_REQUEST_TYPE or fields != 4:
            return None
        key = data[16:16 + key_count]
        if len(key) != key_count:
            return None
        return kind, key
    except struct.error:
        return None


def simple_response(result, key, value):
    return (struct.pack("<III", SIMPLE_RESPONSE_TYPE, 3, result) +
            struct.pack("<I", len(key)) + key + struct.pack("<I", len(value)) + value)


def vxs_signed(content, cert, key):
    """content | DER CMS SignedData over it (detached, the signer's certificate
    inside) | u32 length | "VXS1": a file signed as the product's signature
    component reads it."""
    der = subprocess.run(
        ["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-signer", cert,
         "-inkey", key, "-outform", "DER"],
        input=content, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout
    return content + der + struct.pack("<I", len(der)) + b"VXS1"


def frame(kind, request_id, payload=b""):
    return struct.pack("<III", 8 + len(payload), kind, request_id) + payload


def reputation_answer(status, ttl):
    return struct.pack("<IIII", REPUTATION_ANSWER_TYPE, 2, status, ttl)


def read_reputation_request(payload):
    """The 16-byte digest of a request record, or None."""
    if len(payload) != 4 + 4 + 4 + 16:
        return None
    type_id, fields, count = struct.unpack_from("<III", payload)
    if type_id != REPUTATION_REQUEST_TYPE or fields != 1 or count != 16:
        return None
    return payload[12:]


class Cloud:
    def __init__(self, script):
        self.script = script
        self.fail = set(script.get("fail", []))
        self.lock = threading.Lock()
        self.log = open(os.path.join(script["out"], "requests.log"), "a") if "out" in script else None

    def note(self, text):
        if self.log:
            with self.lock:
                self.log.write(text + "\n")
                self.log.flush()

    def answer(self, kind, request_id, payload):
        """The frame answering one request frame."""
        if kind == REPUTATION_REQUEST:
            digest = read_reputation_request(payload)
            if digest is None:
                return frame(ERROR, request_id)
            self.note("reputation %s" % digest.hex())
            status, ttl = self.script.get("reputation", {}).get(digest.hex(), [1, 0])
            return frame(REPUTATION_ANSWER, request_id, reputation_answer(status, ttl))
        if kind == SERVICE_REQUEST and len(payload) >= 4:
            (name_size,) = struct.unpack_from("<I", payload)
            name = payload[4:4 + name_size].decode("utf-8", "replace")
            request = read_simple_request(payload[4 + name_size:])
            service = self.script.get("services", {}).get(name)
            if request is None or service is None:
                return frame(ERROR, request_id)
            self.note("service %s %s" % (name, request[1].hex()))
            value = b""
            if "value_file" in service:
                with open(service["value_file"], "rb") as source:
                    value = source.read()
            if "sign" in service:
                value = vxs_signed(value, service["sign"]["cert"], service["sign"]["key"])
            return frame(SERVICE_RESPONSE, request_id,
                         simple_response(service.get("result", 0), request[1], value))
        if kind == STATISTICS and len(payload) >= 8:
            stat_id, name_size = struct.unpack_from("<II", payload)
            name = payload[8:8 + name_size]
            if len(name) != name_size:
                return frame(ERROR, request_id)
            safe = "".join(c for c in name.decode("ascii", "replace") if c.isalnum() or c == "_")
            path = os.path.join(self.script["out"], "stat_%08x_%s.bin" % (stat_id, safe))
            with self.lock, open(path, "ab") as out:
                out.write(payload[8 + name_size:])
            self.note("statistics %08x %s" % (stat_id, safe))
            return frame(STATISTICS_ACK, request_id)
        if kind == P2P_CHUNK and len(payload) >= 4:
            (name_size,) = struct.unpack_from("<I", payload)
            head = 4 + name_size + 9
            if len(payload) < head:
                return frame(ERROR, request_id)
            name = payload[4:4 + name_size].decode("ascii", "replace")
            offset, flags = struct.unpack_from("<QB", payload, 4 + name_size)
            digest = ""
            if flags & ~3 or (flags & 2 and len(payload) < head + 16):
                return frame(ERROR, request_id)
            if flags & 2:
                digest = " " + payload[head:head + 16].hex()
                head += 16
            safe = "".join(c for c in name if c.isalnum() or c in "_.-")
            path = os.path.join(self.script["out"], "upload_" + safe)
            with self.lock, open(path, "r+b" if offset else "wb") as out:
                out.seek(offset)
                out.write(payload[head:])
            self.note("upload %s %d %d%s" % (safe, offset, flags & 1, digest))
            return frame(P2P_ACK, request_id)
        if kind == PING:
            return frame(PONG, request_id)
        return frame(ERROR, request_id)


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_stream(cloud, connection):
    try:
        while True:
            head = read_exact(connection, 12)
            if head is None:
                return
            length, kind, request_id = struct.unpack("<III", head)
            if length < 8 or length > MAX_FRAME:
                return
            payload = read_exact(connection, length - 8)
            if payload is None:
                return
            if "answer_late" in cloud.fail:
                time.sleep(cloud.script.get("late_ms", 500) / 1000.0)
            if "oversize" in cloud.fail:
                connection.sendall(struct.pack("<III", MAX_FRAME + 1, REPUTATION_ANSWER, request_id))
                connection.sendall(b"\0" * 64)
                continue
            connection.sendall(cloud.answer(kind, request_id, payload))
    except (OSError, ssl.SSLError):
        return
    finally:
        try:
            connection.close()
        except OSError:
            pass


def tls_context(cloud):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    if "other_cert" in cloud.fail:
        context.load_cert_chain(cloud.script["other_cert"], cloud.script["other_key"])
    else:
        context.load_cert_chain(cloud.script["cert"], cloud.script["key"])
    return context


def listen_tcp():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    return listener


def accept_tls(cloud, listener, close_at_once=False):
    context = tls_context(cloud)
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        if close_at_once or "close_after_accept" in cloud.fail:
            raw.close()
            continue

        def run(raw=raw):
            try:
                connection = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve_stream(cloud, connection)

        threading.Thread(target=run, daemon=True).start()


def serve_udp(cloud, udp):
    key = bytes.fromhex(cloud.script.get("udp_key", ""))
    last = None
    while True:
        try:
            datagram, peer = udp.recvfrom(65536)
        except OSError:
            return
        if len(datagram) < 16 + 12 + 32:
            continue
        nonce, body, tag = datagram[:16], datagram[16:-32], datagram[-32:]
        if not hmac.compare_digest(hmac.new(key, nonce + body, hashlib.sha256).digest(), tag):
            cloud.note("udp bad tag")
            continue
        length, kind, request_id = struct.unpack_from("<III", body)
        if length != len(body) - 4:
            continue
        answer = cloud.answer(kind, request_id, body[12:])
        if "replay" in cloud.fail and last is not None:
            udp.sendto(last, peer)  # the answer to an earlier request, its nonce and all
            continue
        reply_tag = hmac.new(key, nonce + answer, hashlib.sha256).digest()
        if "bad_tag" in cloud.fail:
            reply_tag = bytes(32)
        last = nonce + answer + reply_tag
        udp.sendto(last, peer)


def discovery_handler(cloud, endpoints):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/discovery":
                self.send_error(404)
                return
            body = "".join("%s\n" % e for e in endpoints).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def write_seeds(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "reputation_answer": frame(REPUTATION_ANSWER, 1, reputation_answer(3, 3600)),
        "pong": frame(PONG, 7),
        "error": frame(ERROR, 2),
        "two_frames": frame(PONG, 1) + frame(REPUTATION_ANSWER, 2, reputation_answer(0, 60)),
        "oversize": struct.pack("<III", MAX_FRAME + 1, REPUTATION_ANSWER, 1),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def main(argv):
    if len(argv) == 3 and argv[1] == "--seeds":
        write_seeds(argv[2])
        return 0
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as source:
        cloud = Cloud(json.load(source))

    direct, proxy_tcp, closed = listen_tcp(), listen_tcp(), listen_tcp()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    endpoints = ["127.0.0.1:%d" % direct.getsockname()[1]]
    discovery = http.server.ThreadingHTTPServer(("127.0.0.1", 0), discovery_handler(cloud, endpoints))
    discovery.socket = tls_context(cloud).wrap_socket(discovery.socket, server_side=True)

    threads = [
        threading.Thread(target=accept_tls, args=(cloud, direct), daemon=True),
        threading.Thread(target=accept_tls, args=(cloud, proxy_tcp), daemon=True),
        threading.Thread(target=accept_tls, args=(cloud, closed, True), daemon=True),
        threading.Thread(target=serve_udp, args=(cloud, udp), daemon=True),
        threading.Thread(target=discovery.serve_forever, daemon=True),
    ]
    for thread in threads:
        thread.start()
    ports = {
        "discovery": discovery.server_address[1],
        "direct": direct.getsockname()[1],
        "proxy_tcp": proxy_tcp.getsockname()[1],
        "proxy_udp": udp.getsockname()[1],
        "closed": closed.getsockname()[1],
    }
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    # Until the test closes our stdin.
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
