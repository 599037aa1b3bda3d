#!/usr/bin/env python3
"""A fake management console: what the management server's console asks of a
managed host, sent through the network agent host (nodrel-host) over its
control socket, one JSON line per request. It keeps what it pulls, puts and
hears in a sqlite3 store.

  management_console.py --socket PATH [--store DB] COMMAND ...

Commands (each prints one JSON line, the result or {"error": ...}; the exit
code is 0 on success, 1 when the plug-in raised an SDK error or refused, 2
for a usage error):
  push-section NAME FILE       settings section from FILE (a container document)
  push-policy NAME FILE        policy section
  pull-section NAME            settings section, stored and printed
  pull-policy NAME
  sections                     the settings sections the host offers
  put-task ID TYPE FILE        FILE: {"params": container, "info": container,
                               "schedule": {"type": 0|1} or null}
  get-task ID
  list-tasks
  new-task-id
  task-action ID start|stop
  task-status ID
  delete-task ID
  start-integration / stop-integration
  follow-events [--call C] [--type T] [--after N] [--count N] [--timeout MS]
                               waits for N matching callbacks, stores them
  page-list LIST POSITION COUNT
  list-item LIST ID
  fetch-item LIST ID OUT [--packed] [--chunk N]
                               the item's file pulled in chunks, unscrambled
                               when the file says so, written to OUT
  get-killchain DETECT_ID OUT [--timeout MS]
  clock SECONDS                moves the agent's clock
  unload                       the host's unload report
  raw OBJECT OP [ARGS]         any request, ARGS a JSON object

Container documents (the host's form): an object of NAME: VALUE members in
order, each VALUE an object of one typed member: {"str": text}, {"bool": b},
{"int": n}, {"long": n}, {"time": seconds}, {"date": text}, {"bin": hex},
{"float": x}, {"double": x}, {"params": container or null},
{"array": [VALUE, ...]}, {"empty": null}. The codec below reads and writes
that form into plain Python values and back, checking every member.
"""
import argparse
import binascii
import json
import os
import socket
import sqlite3
import sys
import time

# What an item file's "scrambled" data is XORed with, byte i with KEY[i % 8].
# Chunks come in whole multiples of 8 bytes, each scrambled from its start.
SCRAMBLE_KEY = bytes([0x5A, 0xC3, 0x17, 0x9E, 0x42, 0xB8, 0x6D, 0xF1])
# The quarantine restores an item's file in its stored form: its bytes XORed
# with the store's key from the file's start.
STORE_KEY = bytes([0x5A, 0xC3, 0x17, 0x9E, 0x64, 0xB1, 0x2D, 0xF8])

TYPES = ("str", "bool", "int", "long", "time", "date", "bin", "float", "double",
         "params", "array", "empty")
MAX_NAME = 512


class CodecError(ValueError):
    pass


class Typed:
    """One SDK value: its type name and a Python value (bytes for "bin", a
    Container for "params", a list of Typed for "array", None for "empty")."""

    def __init__(self, kind, value=None):
        if kind not in TYPES:
            raise CodecError("unknown type %r" % (kind,))
        self.kind = kind
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Typed) and (self.kind, self.value) == (other.kind, other.value)

    def __repr__(self):
        return "Typed(%r, %r)" % (self.kind, self.value)


class Container:
    """Named values in order; names are unique."""

    def __init__(self, items=()):
        self.items = []
        for name, value in items:
            self.add(name, value)

    def add(self, name, value):
        if not isinstance(name, str) or not name or len(name.encode()) > MAX_NAME:
            raise CodecError("a name has 1-%d bytes" % MAX_NAME)
        if any(n == name for n, _ in self.items):
            raise CodecError("name given twice: %s" % name)
        if not isinstance(value, Typed):
            raise CodecError("%s: not a typed value" % name)
        self.items.append((name, value))

    def get(self, name, default=None):
        for n, v in self.items:
            if n == name:
                return v
        return default

    def __eq__(self, other):
        return isinstance(other, Container) and self.items == other.items

    def __repr__(self):
        return "Container(%r)" % (self.items,)


def _integer(value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise CodecError("%s: an integer in %d..%d expected" % (what, low, high))
    return value


def decode_value(document):
    if not isinstance(document, dict) or len(document) != 1:
        raise CodecError("a value is an object of one typed member")
    (kind, value), = document.items()
    if kind == "empty":
        if value is not None:
            raise CodecError("empty: null expected")
        return Typed("empty")
    if kind in ("str", "date"):
        if not isinstance(value, str) or "\0" in value:
            raise CodecError("%s: a text without NUL expected" % kind)
        return Typed(kind, value)
    if kind == "bool":
        if not isinstance(value, bool):
            raise CodecError("bool: true or false expected")
        return Typed(kind, value)
    if kind == "int":
        return Typed(kind, _integer(value, -2**31, 2**31 - 1, kind))
    if kind == "long":
        return Typed(kind, _integer(value, -2**63, 2**63 - 1, kind))
    if kind == "time":
        return Typed(kind, _integer(value, -2**31, 2**31 - 1, kind))
    if kind == "bin":
        if not isinstance(value, str) or len(value) % 2:
            raise CodecError("bin: hex text expected")
        try:
            return Typed(kind, binascii.unhexlify(value))
        except binascii.Error:
            raise CodecError("bin: hex text expected")
    if kind in ("float", "double"):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise CodecError("%s: a number expected" % kind)
        return Typed(kind, float(value))
    if kind == "params":
        return Typed(kind, decode_container(value))
    if kind == "array":
        if not isinstance(value, list):
            raise CodecError("array: a list expected")
        return Typed(kind, [decode_value(v) for v in value])
    raise CodecError("unknown type %r" % (kind,))


def decode_container(document):
    """A container document (an object whose members keep their order, as
    json.loads gives them) to a Container; null gives None."""
    if document is None:
        return None
    if not isinstance(document, dict):
        raise CodecError("a container is an object")
    return Container((name, decode_value(value)) for name, value in document.items())


def encode_value(typed):
    kind, value = typed.kind, typed.value
    if kind == "empty":
        return {"empty": None}
    if kind == "bin":
        return {"bin": binascii.hexlify(value).decode()}
    if kind == "params":
        return {"params": encode_container(value)}
    if kind == "array":
        return {"array": [encode_value(v) for v in value]}
    return {kind: value}


def encode_container(container):
    if container is None:
        return None
    return {name: encode_value(value) for name, value in container.items}


def _reject_repeats(pairs):
    names = set()
    for name, _ in pairs:
        if name in names:
            raise CodecError("member named twice: %s" % name)
        names.add(name)
    return dict(pairs)


def read_document(text):
    return json.loads(text, object_pairs_hook=_reject_repeats)


class HostError(Exception):
    def __init__(self, answer):
        super().__init__(json.dumps(answer))
        self.answer = answer


class Host:
    """One connection to nodrel-host's control socket."""

    def __init__(self, path, timeout=120):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 0

    def close(self):
        self.sock.close()

    def request(self, obj, op, **args):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "object": obj, "op": op, "args": args},
                          separators=(",", ":"))
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise HostError({"refused": "the host closed the connection"})
            self.buffer += chunk
        answer_line, self.buffer = self.buffer.split(b"\n", 1)
        answer = read_document(answer_line.decode())
        if answer.get("id") not in (self.next_id, None) or not answer.get("ok"):
            raise HostError(answer)
        return answer.get("result")


class Store:
    """What the console keeps of the host."""

    SCHEMA = """
    CREATE TABLE IF NOT EXISTS sections (kind TEXT, name TEXT, document TEXT, at REAL,
                                         PRIMARY KEY (kind, name));
    CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, type TEXT, document TEXT, at REAL);
    CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY, call TEXT, args TEXT);
    CREATE TABLE IF NOT EXISTS items (list TEXT, id TEXT, path TEXT, size INTEGER, at REAL,
                                      PRIMARY KEY (list, id));
    """

    def __init__(self, path):
        self.db = sqlite3.connect(path)
        self.db.executescript(self.SCHEMA)

    def close(self):
        self.db.commit()
        self.db.close()

    def section(self, kind, name, document):
        self.db.execute("INSERT OR REPLACE INTO sections VALUES (?, ?, ?, ?)",
                        (kind, name, json.dumps(document), time.time()))

    def task(self, task_id, task_type, document):
        self.db.execute("INSERT OR REPLACE INTO tasks VALUES (?, ?, ?, ?)",
                        (task_id, task_type, json.dumps(document), time.time()))

    def event(self, record):
        self.db.execute("INSERT OR REPLACE INTO events VALUES (?, ?, ?)",
                        (record["seq"], record["call"], json.dumps(record["args"])))

    def item(self, list_name, item_id, path, size):
        self.db.execute("INSERT OR REPLACE INTO items VALUES (?, ?, ?, ?, ?)",
                        (list_name, item_id, path, size, time.time()))


def load_container(path):
    with open(path) as f:
        document = read_document(f.read())
    # Checked through the codec before it goes out.
    return encode_container(decode_container(document))


def fetch_item(host, list_name, item_id, out, packed=False, chunk=65536):
    op = "GetItemPackedFile" if packed else "GetItemFile"
    opened = host.request("network_list", op, list=list_name, item=item_id)
    if not opened:
        raise HostError({"refused": "no item file"})
    handle = opened["file"]
    try:
        info = decode_container(host.request("file", "GetFileInfo", file=handle))
        size = info.get("QVCONN_NLST_FIZE")
        data = bytearray()
        while True:
            got = host.request("file", "GetFileChunk", file=handle, start=len(data), size=chunk)
            piece = binascii.unhexlify(got["data"])
            # An item's own file comes scrambled over its stored form, a
            # packed one as it is.
            if not packed:
                offset = len(data)
                piece = bytes(b ^ SCRAMBLE_KEY[i % 8] ^ STORE_KEY[(offset + i) % 8]
                              for i, b in enumerate(piece))
            data += piece
            if got["code"] == 1:
                break
            if got["code"] != 0:
                raise HostError({"refused": "chunk failed with %d" % got["code"]})
            if got["written"] == 0:
                raise HostError({"refused": "no progress"})
        if size is not None and size.value != len(data):
            raise HostError({"refused": "size %d announced, %d read" % (size.value, len(data))})
    finally:
        try:
            host.request("file", "Release", file=handle)
        except HostError:
            pass
    with open(out, "wb") as f:
        f.write(data)
    name = info.get("QVCONN_NLST_FNAME")
    return {"file": name.value if name else None, "size": len(data)}


def main(argv):
    parser = argparse.ArgumentParser(description="fake management console")
    parser.add_argument("--socket", required=True)
    parser.add_argument("--store", default=":memory:")
    parser.add_argument("command")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    host = Host(options.socket)
    store = Store(options.store)
    rest = options.rest
    try:
        result = run(host, store, options.command, rest)
        print(json.dumps({"result": result}), flush=True)
        return 0
    except HostError as error:
        print(json.dumps({"error": error.answer}), flush=True)
        return 1
    except (CodecError, ValueError, IndexError) as error:
        print(json.dumps({"error": {"usage": str(error)}}), flush=True)
        return 2
    finally:
        store.close()
        host.close()


def run(host, store, command, rest):
    if command in ("push-section", "push-policy"):
        name, path = rest[0], rest[1]
        obj = "settings" if command == "push-section" else "policy"
        document = load_container(path)
        result = host.request(obj, "PutSection", section=name, data=document)
        store.section(obj, name, document)
        return result
    if command in ("pull-section", "pull-policy"):
        obj = "settings" if command == "pull-section" else "policy"
        document = host.request(obj, "GetSection", section=rest[0])
        decode_container(document)
        store.section(obj, rest[0], document)
        return document
    if command == "sections":
        return host.request("settings", "GetSectionsList")
    if command == "put-task":
        task_id, task_type = rest[0], rest[1]
        with open(rest[2]) as f:
            task = read_document(f.read())
        args = {"id": task_id, "type": task_type,
                "params": encode_container(decode_container(task.get("params"))),
                "info": encode_container(decode_container(task.get("info"))),
                "schedule": task.get("schedule")}
        result = host.request("task_settings", "PutTask", **args)
        store.task(task_id, task_type, args)
        return result
    if command == "get-task":
        task = host.request("task_settings", "GetTask", id=rest[0])
        decode_container(task["params"])
        decode_container(task["info"])
        store.task(rest[0], task["type"], task)
        return task
    if command == "list-tasks":
        return host.request("task_settings", "GetTasksList")
    if command == "new-task-id":
        return host.request("task_settings", "GenerateTaskId")
    if command == "delete-task":
        return host.request("task_settings", "DeleteTask", id=rest[0])
    if command == "task-action":
        actions = {"start": 5, "stop": 0}
        if rest[1] not in actions:
            raise ValueError("task-action: start or stop")
        return host.request("tasks", "SendTaskAction", id=rest[0], action=actions[rest[1]])
    if command == "task-status":
        return host.request("tasks", "GetTaskStatus", id=rest[0])
    if command == "start-integration":
        return host.request("connector", "StartIntegration")
    if command == "stop-integration":
        return host.request("connector", "StopIntegration")
    if command == "follow-events":
        options = argparse.ArgumentParser(prog="follow-events")
        options.add_argument("--call", default="")
        options.add_argument("--type")
        options.add_argument("--after", type=int, default=0)
        options.add_argument("--count", type=int, default=1)
        options.add_argument("--timeout", type=int, default=30000)
        options.add_argument("--match", default=None)
        o = options.parse_args(rest)
        match = read_document(o.match) if o.match else {}
        if o.type is not None:
            match["event_type"] = o.type
        records = []
        after = o.after
        deadline = time.monotonic() + o.timeout / 1000.0
        while len(records) < o.count:
            left = int((deadline - time.monotonic()) * 1000)
            if left <= 0:
                break
            record = host.request("host", "wait", call=o.call, match=match, after=after,
                                  timeout_ms=left)
            if record is None:
                break
            if record["call"] in ("OnEvent", "OnTaskStateChanged"):
                key = "params" if record["call"] == "OnEvent" else "data"
                decode_container(record["args"].get(key))
            store.event(record)
            records.append(record)
            after = record["seq"]
        if len(records) < o.count:
            raise HostError({"refused": "%d of %d events came" % (len(records), o.count),
                             "records": records})
        return records
    if command == "page-list":
        return host.request("network_list", "GetItemsList", list=rest[0], position=int(rest[1]),
                            count=int(rest[2]))
    if command == "list-item":
        return host.request("network_list", "GetItem", list=rest[0], item=rest[1])
    if command == "fetch-item":
        options = argparse.ArgumentParser(prog="fetch-item")
        options.add_argument("list")
        options.add_argument("id")
        options.add_argument("out")
        options.add_argument("--packed", action="store_true")
        options.add_argument("--chunk", type=int, default=65536)
        o = options.parse_args(rest)
        result = fetch_item(host, o.list, o.id, o.out, o.packed, o.chunk)
        store.item(o.list, o.id, os.path.abspath(o.out), result["size"])
        return result
    if command == "get-killchain":
        options = argparse.ArgumentParser(prog="get-killchain")
        options.add_argument("id")
        options.add_argument("out")
        options.add_argument("--timeout", type=int, default=30000)
        o = options.parse_args(rest)
        params = encode_container(Container([("detect_id", Typed("str", o.id))]))
        call = host.request("gui", "Call", name="get_killchain", connection="console-1",
                            params=params)["call"]
        record = host.request("host", "wait", call="OnResult", match={"call": call},
                              timeout_ms=o.timeout)
        if record is None:
            raise HostError({"refused": "no result"})
        args = record["args"]
        if args["code"] != 0 or args["result"] is None:
            raise HostError({"code": args["code"], "error": args["error"]})
        result = decode_container(args["result"])
        data = result.get("killchain")
        if data is None or data.kind != "bin":
            raise HostError({"refused": "no killchain value"})
        with open(o.out, "wb") as f:
            f.write(data.value)
        store.item("KillChain", o.id, os.path.abspath(o.out), len(data.value))
        return {"size": len(data.value)}
    if command == "clock":
        return host.request("host", "clock", advance_seconds=int(rest[0]))
    if command == "unload":
        return host.request("host", "unload")
    if command == "raw":
        args = read_document(rest[2]) if len(rest) > 2 else {}
        return host.request(rest[0], rest[1], **args)
    raise ValueError("unknown command %s" % command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
