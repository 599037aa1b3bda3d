#!/usr/bin/env python3
"""The sandbox of the central analysis server as the agent's sandbox client meets it.

Speaks the "ssb/v1" REST protocol on a loopback port (0 picks one), over HTTPS
when given a certificate and key, else plain HTTP:

  GET  /ssb/v1/config                the sandbox configuration (a JSON object)
  GET  /ssb/v1/status                the cluster status: {"nodes": [...]}
  POST /ssb/v1/multitasks?hash=<md5> a tar package; 201 {"id": "<multitask id>"}
  GET  /ssb/v1/multitasks?id=<a,b>   {"data": [one element per known multitask]}
  GET  /ssb/v1/cache/<md5>           the cached verdict of a package, 404 without one

A test steers it under /__control/, on the same listener or on a plain-HTTP
control listener of its own (the agent never goes there): "set" merges configuration, status, multitask results and cache
answers; "force" makes the next answers of one route a given status and body;
"records" answers every request received (method, path, query, headers and,
for a posted package, its size and MD5). The port goes to stdout as the first
line: "port=<port> control=<port>".
"""
import argparse
import hashlib
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MAX_BODY = 64 * 1024 * 1024


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.config = {"vms": [{"vm_id": "Win10x64"}], "version": "1"}
        self.status = {"nodes": [{"active": True, "SandboxBaseVersion": "2024-03-05T07:08:09Z"}]}
        self.results = {}   # multitask id -> reply element
        self.cache = {}     # lower-case md5 -> verdict document
        self.forced = {}    # route -> {"status", "body", "count"}
        self.requests = []
        self.next_id = 1


STATE = State()


def route_of(method, parts):
    if parts[:2] != ["ssb", "v1"] or len(parts) < 3:
        return None
    name = parts[2]
    if method == "GET" and name in ("config", "status") and len(parts) == 3:
        return name
    if name == "multitasks" and len(parts) == 3:
        return "post_multitasks" if method == "POST" else "get_multitasks"
    if method == "GET" and name == "cache" and len(parts) == 4:
        return "cache"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer_json(self, status, document):
        self.answer(status, json.dumps(document))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def control(self, name, body):
        if name == "set":
            change = json.loads(body or b"{}")
            with STATE.lock:
                if "config" in change:
                    STATE.config = change["config"]
                if "status" in change:
                    STATE.status = change["status"]
                STATE.results.update(change.get("results", {}))
                STATE.cache.update(change.get("cache", {}))
                if "next_id" in change:
                    STATE.next_id = change["next_id"]
            return self.answer_json(200, {})
        if name == "force":
            order = json.loads(body)
            with STATE.lock:
                STATE.forced[order["route"]] = {"status": order["status"],
                                                "body": order.get("body", ""),
                                                "count": order.get("count", 1)}
            return self.answer_json(200, {})
        if name == "records":
            with STATE.lock:
                return self.answer_json(200, {"requests": list(STATE.requests)})
        return self.answer_json(404, {"type": "NotFound", "message": "no such control"})

    def handle_any(self, method):
        split = urlsplit(self.path)
        parts = [p for p in split.path.split("/") if p]
        try:
            body = self.read_body()
        except ValueError:
            return self.answer_json(413, {"type": "TooLarge", "message": "body too large"})
        if parts[:1] == ["__control"] and len(parts) == 2:
            return self.control(parts[1], body)
        query = parse_qs(split.query, keep_blank_values=True)
        record = {"method": method, "path": split.path, "rawQuery": split.query,
                  "query": {k: v[0] for k, v in query.items()},
                  "headers": {k: v for k, v in self.headers.items()}}
        if method == "POST":
            record["size"] = len(body)
            record["md5"] = hashlib.md5(body).hexdigest()
        route = route_of(method, parts)
        with STATE.lock:
            STATE.requests.append(record)
            forced = STATE.forced.get(route)
            if forced is not None:
                forced["count"] -= 1
                if forced["count"] <= 0:
                    del STATE.forced[route]
        if forced is not None:
            return self.answer(forced["status"], forced["body"])
        if route is None:
            return self.answer_json(404, {"type": "NotFound", "message": "unknown route"})
        if route == "config":
            with STATE.lock:
                return self.answer_json(200, STATE.config)
        if route == "status":
            with STATE.lock:
                return self.answer_json(200, STATE.status)
        if route == "post_multitasks":
            if "hash" not in query or self.headers.get("Content-Type") != "application/tar":
                return self.answer_json(400, {"type": "BadRequest", "message": "hash and tar wanted"})
            with STATE.lock:
                task_id = "mt-%d" % STATE.next_id
                STATE.next_id += 1
                STATE.results.setdefault(task_id, {"state": "running", "multitaskID": task_id})
            return self.answer_json(201, {"id": task_id})
        if route == "get_multitasks":
            ids = query.get("id", [""])[0].split(",")
            with STATE.lock:
                data = [STATE.results[i] for i in ids if i in STATE.results]
            return self.answer_json(200, {"data": data})
        if route == "cache":
            with STATE.lock:
                document = STATE.cache.get(parts[3].lower())
            if document is None:
                return self.answer_json(404, {"type": "NotFound", "message": "not in cache"})
            return self.answer_json(200, document)
        return self.answer_json(404, {"type": "NotFound", "message": "unknown route"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    control = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    control.daemon_threads = True
    print("port=%d control=%d" % (server.server_address[1], control.server_address[1]), flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()
    # The test ends the server by closing its input.
    sys.stdin.read()
    server.shutdown()
    control.shutdown()


if __name__ == "__main__":
    main()
