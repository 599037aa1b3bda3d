#!/usr/bin/env python3
"""A fake management server for the agent's web API client: JSON over HTTPS
on 127.0.0.1, one POST per method under /api/v1.0/.

  management_server.py CERT KEY SCENARIO

Prints "port N" once it listens, then one JSON line per request it receives
({"path", "headers", "body"}), written before the answer goes out.

SCENARIO is a JSON file:
  "user", "pass"   the account the login accepts (domain items are ignored)
  "alive"          TestApi.TestError answers 200 even without a login
  "hosts"          managed host records (the fields of QVHST_WKS_*)
  "tasks"          [{"id", "name", "group"}] group tasks of the product
  "status"         {path: [code, body]} answers forced on those paths
  "null"           [path, ...] answered 200 with the JSON literal null
  "big"            [path, ...] answered 200 with 17 MiB of JSON (blanks, then {})
Every method but the login and the liveness test needs the login cookie.
"""
import base64
import gzip
import http.server
import json
import re
import ssl
import sys
import threading

COOKIE = "CvnSession"


class State:
    def __init__(self, scenario):
        self.scenario = scenario
        self.sessions = set()
        self.accessors = {}
        self.iterators = {}
        self.tasks = list(scenario.get("tasks", []))
        self.next_id = 1
        self.lock = threading.Lock()

    def new_id(self, kind):
        self.next_id += 1
        return "%s-%d" % (kind, self.next_id)


def parse_authorization(text):
    if not text or not text.startswith("CvnBasic "):
        return None
    items = []
    for key, value in re.findall(r'(\w+)="([^"]*)"', text[len("CvnBasic "):]):
        items.append((key, value))
    return items


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def session(self):
        for part in self.headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE and value in self.server.state.sessions:
                return True
        return False

    def answer(self, code, body, cookie=None):
        data = body if isinstance(body, bytes) else body.encode()
        headers = [("Content-Type", "application/json; charset=utf-8")]
        if "gzip" in self.headers.get("Accept-Encoding", "") and data:
            data = gzip.compress(data)
            headers.append(("Content-Encoding", "gzip"))
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if cookie:
            self.send_header("Set-Cookie", "%s=%s; Path=/; Secure; HttpOnly" % (COOKIE, cookie))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw.decode()) if raw else None
        except ValueError:
            body = raw.decode(errors="replace")
        record = {"path": self.path, "body": body,
                  "headers": {k: v for k, v in self.headers.items()}}
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()
        state = self.server.state
        scenario = state.scenario
        with state.lock:
            forced = scenario.get("status", {}).get(self.path)
            if forced:
                return self.answer(forced[0], forced[1])
            if self.path in scenario.get("null", []):
                return self.answer(200, "null")
            if self.path in scenario.get("big", []):
                return self.answer(200, " " * (17 << 20) + "{}")
            if self.path == "/api/v1.0/login":
                return self.login(state)
            if self.path == "/api/v1.0/TestApi.TestError":
                if scenario.get("alive") or self.session():
                    return self.answer(200, json.dumps({"PxgRetVal": None}))
                return self.answer(401, "no session")
            if not self.session():
                return self.answer(401, "no session")
            method = self.path[len("/api/v1.0/"):]
            handler = METHODS.get(method)
            if not handler or not isinstance(body, dict):
                return self.answer(404, "no method " + method)
            code, result = handler(state, body)
            self.answer(code, result if isinstance(result, str) else json.dumps(result))

    def login(self, state):
        items = parse_authorization(self.headers.get("Authorization"))
        if items is None:
            if self.session():
                return self.answer(200, "{}")
            return self.answer(401, "login needed")
        values = dict((k, v) for k, v in items if k != "user")
        users = [base64.b64decode(v).decode() for k, v in items if k == "user"]
        password = base64.b64decode(values.get("pass", "")).decode()
        if users and users[0] == state.scenario.get("user") and \
                password == state.scenario.get("pass") and values.get("internal") == "1":
            token = state.new_id("s")
            state.sessions.add(token)
            return self.answer(200, "{}", cookie=token)
        return self.answer(403, "wrong account")


def typed(record):
    return {"type": "params", "value": record}


def find_hosts(state, body):
    match = re.search(r'QVHST_WKS_WINHOSTNAME = "([^"]*)"', body["wstrFilter"])
    name = match.group(1) if match else None
    hosts = [h for h in state.scenario.get("hosts", []) if h.get("QVHST_WKS_WINHOSTNAME") == name]
    accessor = state.new_id("acc")
    state.accessors[accessor] = hosts
    return 200, {"strAccessor": accessor, "PxgRetVal": len(hosts)}


def items_chunk(state, body):
    hosts = state.accessors.get(body["strAccessor"])
    if hosts is None:
        return 400, "unknown accessor"
    start, count = body["nStart"], body["nCount"]
    chunk = [typed(h) for h in hosts[start:start + count]]
    return 200, {"pChunk": {"QVCSP_ITERATOR_ARRAY": chunk}, "PxgRetVal": len(chunk)}


def reset_iterator(state, body):
    if body.get("wstrViewName") != "GroupTasksSrvView":
        return 400, "unknown view"
    group = body["pParams"]["nGroupId"]
    records = [{"strGroupTaskId": t["id"], "txtDisplayName": t["name"], "nState": 0,
                "nGroupTaskId": i, "strTask": t["id"]}
               for i, t in enumerate(state.tasks) if t["group"] == group]
    iterator = state.new_id("it")
    state.iterators[iterator] = records
    return 200, {"wstrIteratorId": iterator}


def record_count(state, body):
    records = state.iterators.get(body["wstrIteratorId"])
    if records is None:
        return 400, "unknown iterator"
    return 200, {"PxgRetVal": len(records)}


def record_range(state, body):
    records = state.iterators.get(body["wstrIteratorId"])
    if records is None:
        return 400, "unknown iterator"
    chosen = records[body["nStart"]:body["nEnd"]]
    return 200, {"pRecords": {"QVCSP_ITERATOR_ARRAY": [typed(r) for r in chosen]}}


def add_task(state, body):
    data = body["pData"]
    info = data["TASK_INFO_PARAMS"]["value"]
    task = {"id": state.new_id("task"), "name": info["DisplayName"],
            "group": info["PRTS_TASK_GROUPID"]}
    state.tasks.append(task)
    return 200, {"PxgRetVal": task["id"]}


def delete_task(state, body):
    for task in state.tasks:
        if task["id"] == body["strTask"]:
            state.tasks.remove(task)
            return 200, "{}"
    return 404, "no task " + body["strTask"]


METHODS = {
    "HostGroup.FindHosts": find_hosts,
    "ChunkAccessor.GetItemsChunk": items_chunk,
    "SrvView.ResetIterator": reset_iterator,
    "SrvView.GetRecordCount": record_count,
    "SrvView.GetRecordRange": record_range,
    "Tasks.AddTask": add_task,
    "Tasks.DeleteTask": delete_task,
}


def main():
    cert, key, scenario_file = sys.argv[1:4]
    with open(scenario_file) as f:
        scenario = json.load(f)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.state = State(scenario)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    # The test ends the server by closing its standard input.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
