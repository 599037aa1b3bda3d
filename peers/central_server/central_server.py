#!/usr/bin/env python3
"""The central analysis server as the agent's telemetry producer meets it.

HTTPS on a loopback port (0 picks one) with the certificate and key the test
made, optionally demanding a client certificate signed by a given authority
(recorded with each request); a plain-HTTP control listener on loopback that
sets identity and API answers, forces answers per route, stops and restarts the HTTPS listener on its port
and answers what was recorded. Both ports go to stdout as the first line:
"https=<port> control=<port>". With --events-file every accepted event is
appended to that file as one JSON line: {"host": ..., "event": {...}}.

Routes sit in ROUTES, one entry per API family (see agent_api.py), so other
families join beside these.
"""
import argparse
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import agent_api
import settings_api
import task_api

MAX_BODY = 16 * 1024 * 1024

ROUTES = list(agent_api.ROUTES) + task_api.ROUTES + settings_api.ROUTES


def empty_records():
    """The record lists of a fresh or reset server."""
    return {"connects": [], "documents": [], "headers": [], "reports": [], "violations": [],
            "tasks": [], "downloads": []}


class State:
    def __init__(self, path, events_file=None):
        self.path = path
        self.events_file = events_file
        self.lock = threading.Lock()
        self.identity = {"installationId": "server-a", "version": "1.0"}
        self.api = {}           # extra members of "server" in the connect answer
        self.forced = {}        # route name -> {"status", "body", "contentType", "count"}
        self.records = empty_records()
        self.load()

    def load(self):
        if not self.path:
            return
        try:
            with open(self.path, encoding="utf-8") as f:
                saved = json.load(f)
        except FileNotFoundError:
            return
        self.identity = saved.get("identity", self.identity)
        self.api = saved.get("api", self.api)
        self.records = saved.get("records", self.records)

    def save(self):
        if not self.path:
            return
        with open(self.path, "w", encoding="utf-8") as f:
            json.dump({"identity": self.identity, "api": self.api, "records": self.records}, f)

    def append_events(self, document):
        """Every event of an accepted document as one JSON line of the events
        file, each with the sensor's host name, flushed at once so that a
        reader sees it as soon as the agent has its answer."""
        if not self.events_file or not isinstance(document, dict):
            return
        events = document.get("events")
        if not isinstance(events, list):
            return
        agent = document.get("agent") if isinstance(document.get("agent"), dict) else {}
        with open(self.events_file, "a", encoding="utf-8") as f:
            for event in events:
                line = {"host": agent.get("hostName"), "event": event}
                f.write(json.dumps(line, sort_keys=True) + "\n")
            f.flush()

    def take_forced(self, route):
        forced = self.forced.get(route)
        if not forced:
            return None
        if forced.get("count") is not None:
            forced["count"] -= 1
            if forced["count"] <= 0:
                del self.forced[route]
        return forced


def make_https_handler(state, connections):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        # Open connections, so that a stop ends the kept-alive ones too.
        def setup(self):
            super().setup()
            with connections.lock:
                connections.sockets.add(self.connection)

        def finish(self):
            with connections.lock:
                connections.sockets.discard(self.connection)
            super().finish()

        def log_message(self, fmt, *args):
            pass

        def answer(self, status, body=b"", content_type="application/json"):
            if isinstance(body, str):
                body = body.encode()
            # JSON replies go gzipped to a client that asks for it, as a real
            # server's front end does.
            accepted = [c.strip().split(";")[0].lower()
                        for c in self.headers.get("Accept-Encoding", "").split(",")]
            compress = body and content_type == "application/json" and "gzip" in accepted
            if compress:
                body = gzip.compress(body)
            self.send_response(status)
            if compress:
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.dispatch("GET", b"")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            if length < 0 or length > MAX_BODY:
                self.answer(413, "too large", "text/plain")
                return
            raw = self.rfile.read(length)
            self.dispatch("POST", raw)

        def dispatch(self, method, raw):
            # What came on the wire, before any inflation.
            wire = {"wireLength": len(raw), "wireStart": raw[:2].hex()}
            if self.headers.get("Content-Encoding", "").lower() == "gzip":
                try:
                    raw = gzip.decompress(raw)
                except OSError as e:
                    with state.lock:
                        state.records["violations"].append("body is no gzip stream: %s" % e)
                    self.answer(400, "bad gzip", "text/plain")
                    return
            path = self.path.split("?", 1)[0]
            for route in ROUTES:
                if getattr(route, "method", "POST") != method:
                    continue
                match = route.match(path, state)
                if match is None:
                    continue
                with state.lock:
                    record = {"route": route.name, "path": path, "target": self.path,
                              "headers": dict(self.headers.items())}
                    record.update(wire)
                    # The client certificate of the connection, Base64 of its DER.
                    peer = getattr(self.connection, "getpeercert", lambda binary_form: None)(
                        binary_form=True)
                    if peer:
                        record["clientCertificate"] = base64.b64encode(peer).decode()
                    state.records["headers"].append(record)
                    forced = state.take_forced(route.name)
                if forced:
                    self.answer(forced.get("status", 200), forced.get("body", ""),
                                forced.get("contentType", "text/plain"))
                    return
                if getattr(route, "takes_headers", False):
                    status, body, content_type = route.handle(match, raw, state, self.headers)
                else:
                    status, body, content_type = route.handle(match, raw, state)
                with state.lock:
                    state.save()
                self.answer(status, body, content_type)
                return
            self.answer(404, "no such route", "text/plain")

    return Handler


class Connections:
    def __init__(self):
        self.lock = threading.Lock()
        self.sockets = set()

    def close_all(self):
        with self.lock:
            sockets, self.sockets = self.sockets, set()
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class HttpsListener:
    def __init__(self, state, args, port):
        self.state = state
        self.args = args
        self.port = port
        self.server = None
        self.thread = None
        self.connections = Connections()

    def start(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.args.cert, self.args.key)
        if self.args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(self.args.client_ca)
        server = ThreadingHTTPServer((self.args.host, self.port),
                                     make_https_handler(self.state, self.connections))
        server.daemon_threads = True
        server.socket = context.wrap_socket(server.socket, server_side=True)
        self.port = server.server_address[1]
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join()
            self.server = None
        # A stopped listener keeps no connection open: the agent's next
        # request finds the port closed, as with a server that went down.
        self.connections.close_all()


def make_control_handler(state, listener):
    class Control(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def reply(self, value):
            body = json.dumps(value).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/records":
                with state.lock:
                    self.reply(state.records)
            else:
                self.send_error(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            value = json.loads(self.rfile.read(length) or b"{}")
            with state.lock:
                if task_api.control(state, self.path, value):
                    pass
                elif settings_api.control(state, self.path, value):
                    pass
                elif self.path == "/identity":
                    state.identity = value
                elif self.path == "/api":
                    state.api = value
                elif self.path == "/force":
                    state.forced[value["route"]] = value
                elif self.path == "/reset":
                    state.forced.clear()
                    state.records = empty_records()
                elif self.path in ("/stop", "/start"):
                    pass
                else:
                    self.send_error(404)
                    return
                state.save()
            if self.path == "/stop":
                listener.stop()
            elif self.path == "/start":
                listener.start()
            self.reply({"ok": True})

    return Control


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca")
    parser.add_argument("--port", type=int, default=0)
    # The address of the HTTPS listener: another loopback address can stand
    # for a remote host (the control listener stays on 127.0.0.1).
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--state")
    # Appends every event the server accepts to this file, one JSON line each.
    parser.add_argument("--events-file")
    # A test that starts the server keeps its standard input open; when the
    # test ends without stopping it (a crash), the input closes and the
    # server goes too instead of holding the test's output open.
    parser.add_argument("--end-with-input", action="store_true")
    args = parser.parse_args()
    if args.end_with_input:
        def watch_input():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch_input, daemon=True).start()
    state = State(args.state, args.events_file)
    listener = HttpsListener(state, args, args.port)
    listener.start()
    control = ThreadingHTTPServer(("127.0.0.1", 0), make_control_handler(state, listener))
    control.daemon_threads = True
    print("https=%d control=%d" % (listener.port, control.server_address[1]), flush=True)
    try:
        control.serve_forever()
    finally:
        listener.stop()


if __name__ == "__main__":
    sys.exit(main())
