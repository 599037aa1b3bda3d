#!/usr/bin/env python3
"""A fake Kafka broker for the Kafka producer's tests, written from the Kafka
protocol: ApiVersions v0, Metadata v1 and Produce v3 (request header v1,
response header v0, no tagged fields), record batches of magic 2 with their
CRC-32C, uncompressed or gzip.

  kafka_broker.py --records FILE [--port N]... [--brokers N]
                  [--topic NAME:PARTITIONS]...
                  [--cert PEM --key PEM --client-ca PEM] [--damage MODE]

Prints its port as its first line (with --brokers, the ports of every broker,
separated by spaces), then serves on 127.0.0.1 until stdin closes or SIGTERM.

--brokers N makes a cluster of N brokers (node ids 0 to N-1, one port each,
given by the --port options in order or chosen by the system) that share one
metadata view: partition P of every topic is led by node P % N, Metadata
tells every node and each partition's leader, and a broker answers a produce
to a partition it does not lead with NOT_LEADER_OR_FOLLOWER, recorded as
{"kind": "refused", "node", "topic", "partition", "error"}. Lines on stdin
change the view, each answered with "ok" on stdout:
  move TOPIC PARTITION NODE   the partition's leader is now NODE
  unavailable TOPIC PARTITION  no leader: Metadata tells LEADER_NOT_AVAILABLE
  down NODE                    the broker stops: its port and connections close
  stale                        Metadata keeps telling the view of this moment
  fresh                        Metadata tells the view as it is again Every request is checked against the protocol: its size,
header, API key and version, every field of its body, and for a produce every
record batch (base offset 0, batch length, magic 2, CRC-32C over attributes
to the end, codec, no transactional or control bit, last offset delta, the
timestamps, no producer id, the record count) and every record (its length,
attributes 0, offset deltas 0, 1, ..., key, value and headers, nothing left
over). A violation is written to the records file as
{"kind": "violation", "text": ...} and to stderr; a broken request closes the
connection, a broken batch is answered with CORRUPT_MESSAGE (a CRC mismatch)
or INVALID_RECORD and none of its records is kept.

The records file (JSON lines, appended, so a restarted broker on the same
file and port goes on where it stopped) gets one line per accepted record:
{"kind": "record", "topic", "partition", "offset", "key", "value",
"timestamp", "codec", "client_id", "peer_cn", "node"}; key and value are UTF-8 text
(or "key_hex"/"value_hex" when they are not UTF-8). Offsets go on from the
records already in the file.

Each connection taken (after its TLS handshake) is recorded as
{"kind": "connection", "node", "peer_cn"}.

With --cert, connections are TLS; with --client-ca as well, the client must
present a certificate that authority issued, whose common name is recorded.

--damage answers every produce wrongly: "correlation" (another correlation
id), "truncated" (a size prefix larger than the bytes, then the connection
closes), "huge" (a size prefix of 1 GiB), "garbage" (the right size, a body
of random bytes), "error" (NOT_LEADER_OR_FOLLOWER for every partition),
"silent" (no answer at all).

--produce-versions LOW:HIGH tells (and takes) those Produce versions only.

--max-message BYTES answers MESSAGE_TOO_LARGE to a partition's records
beyond that size, as a broker's max.message.bytes does.

--unchecked (for benchmarks only) answers a produce after its request's
fields without walking its record batches and records nothing: the
producer's cost is then measured, not this broker's.
"""
import argparse
import gzip
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading

API_PRODUCE = 0
API_METADATA = 3
API_VERSIONS = 18
# The versions this broker speaks, as ApiVersions tells them.
SUPPORTED = {API_PRODUCE: (3, 3), API_METADATA: (1, 1), API_VERSIONS: (0, 0)}

NONE = 0
CORRUPT_MESSAGE = 2
UNKNOWN_TOPIC_OR_PARTITION = 3
LEADER_NOT_AVAILABLE = 5
NOT_LEADER_OR_FOLLOWER = 6
MESSAGE_TOO_LARGE = 10
UNSUPPORTED_VERSION = 35
INVALID_REQUEST = 42
UNSUPPORTED_COMPRESSION_TYPE = 76
INVALID_RECORD = 87

MAX_REQUEST = 100 * 1024 * 1024


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    c = 0xFFFFFFFF
    table = CRC32C_TABLE
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


class Violation(Exception):
    """A request the protocol does not allow: the connection closes."""


class BatchError(Exception):
    """A record batch that is refused with an error code."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


class Cursor:
    def __init__(self, data, what):
        self.data = data
        self.at = 0
        self.what = what

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise Violation("%s: %d bytes wanted at %d of %d" % (self.what, n, self.at, len(self.data)))
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def int8(self):
        return struct.unpack(">b", self.take(1))[0]

    def int16(self):
        return struct.unpack(">h", self.take(2))[0]

    def int32(self):
        return struct.unpack(">i", self.take(4))[0]

    def uint32(self):
        return struct.unpack(">I", self.take(4))[0]

    def int64(self):
        return struct.unpack(">q", self.take(8))[0]

    def string(self, nullable=False):
        n = self.int16()
        if n == -1 and nullable:
            return None
        if n < 0:
            raise Violation("%s: string length %d" % (self.what, n))
        raw = self.take(n)
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise Violation("%s: a string that is not UTF-8" % self.what)

    def nullable_bytes(self):
        n = self.int32()
        if n == -1:
            return None
        if n < 0:
            raise Violation("%s: bytes length %d" % (self.what, n))
        return self.take(n)

    def array(self, nullable=False):
        n = self.int32()
        if n == -1 and nullable:
            return None
        if n < 0:
            raise Violation("%s: array length %d" % (self.what, n))
        return n

    def varlong(self, bits=64):
        shift = 0
        value = 0
        while True:
            b = self.take(1)[0]
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                break
            shift += 7
            if shift >= bits + 7:
                raise Violation("%s: varint longer than %d bits" % (self.what, bits))
        if value >= 1 << bits:
            raise Violation("%s: varint beyond %d bits" % (self.what, bits))
        return (value >> 1) ^ -(value & 1)

    def varint(self):
        return self.varlong(32)

    def done(self):
        return self.at == len(self.data)


class Broker:
    def __init__(self, args):
        self.args = args
        self.topics = {}
        for spec in args.topic or []:
            name, _, count = spec.rpartition(":")
            self.topics[name] = int(count)
        self.lock = threading.Lock()
        self.offsets = {}
        self.records = open(args.records, "a+", encoding="utf-8")
        self.records.seek(0)
        for line in self.records:
            try:
                item = json.loads(line)
            except ValueError:
                continue
            if item.get("kind") == "record":
                key = (item["topic"], item["partition"])
                self.offsets[key] = max(self.offsets.get(key, 0), item["offset"] + 1)
        self.records.seek(0, os.SEEK_END)
        self.ports = []
        # The leader of every partition, and the view Metadata tells while stale.
        self.nodes = max(1, args.brokers)
        self.leaders = {}
        for name, count in self.topics.items():
            for index in range(count):
                self.leaders[(name, index)] = index % self.nodes
        self.told = None
        self.listeners = []
        self.connections = [set() for _ in range(self.nodes)]
        self.context = None
        if args.cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(args.cert, args.key)
            if args.client_ca:
                self.context.verify_mode = ssl.CERT_REQUIRED
                self.context.load_verify_locations(args.client_ca)

    def write(self, item):
        with self.lock:
            self.records.write(json.dumps(item) + "\n")
            self.records.flush()

    def violation(self, text):
        print("violation: " + text, file=sys.stderr, flush=True)
        self.write({"kind": "violation", "text": text})

    # ---- answers ----

    def api_versions(self, version, body):
        if version not in range(SUPPORTED[API_VERSIONS][0], SUPPORTED[API_VERSIONS][1] + 1):
            # A newer client is told the versions in the v0 form.
            return self.api_versions_body(UNSUPPORTED_VERSION)
        if not body.done():
            raise Violation("ApiVersions v0: %d bytes in a body that has no field" % (len(body.data) - body.at))
        return self.api_versions_body(NONE)

    def api_versions_body(self, error):
        out = struct.pack(">hi", error, len(SUPPORTED))
        for key, (low, high) in sorted(SUPPORTED.items()):
            out += struct.pack(">hhh", key, low, high)
        return out

    def command(self, line):
        """A change of the cluster's view from the test; False for a line not understood."""
        words = line.split()
        with self.lock:
            if words[:1] == ["move"] and len(words) == 4 and (words[1], int(words[2])) in self.leaders:
                self.leaders[(words[1], int(words[2]))] = int(words[3])
            elif words[:1] == ["unavailable"] and len(words) == 3 and (words[1], int(words[2])) in self.leaders:
                self.leaders[(words[1], int(words[2]))] = -1
            elif words[:1] == ["down"] and len(words) == 2 and 0 <= int(words[1]) < len(self.listeners):
                node = int(words[1])
                for sock in [self.listeners[node]] + list(self.connections[node]):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    sock.close()
            elif words == ["stale"]:
                self.told = dict(self.leaders)
            elif words == ["fresh"]:
                self.told = None
            else:
                return False
        return True

    def leader(self, topic, index, told=False):
        with self.lock:
            view = self.told if told and self.told is not None else self.leaders
            return view.get((topic, index), -1)

    def metadata(self, body):
        count = body.array(nullable=True)
        names = None if count is None else [body.string() for _ in range(count)]
        if not body.done():
            raise Violation("Metadata v1: bytes after the topics")
        if names is None:
            names = sorted(self.topics)
        out = struct.pack(">i", len(self.ports))
        host = b"127.0.0.1"
        for node, port in enumerate(self.ports):
            out += struct.pack(">ih", node, len(host)) + host + struct.pack(">ih", port, -1)
        out += struct.pack(">i", 0)  # controller
        out += struct.pack(">i", len(names))
        for name in names:
            raw = name.encode("utf-8")
            partitions = self.topics.get(name)
            if partitions is None:
                out += struct.pack(">hh", UNKNOWN_TOPIC_OR_PARTITION, len(raw)) + raw + b"\0"
                out += struct.pack(">i", 0)
                continue
            out += struct.pack(">hh", NONE, len(raw)) + raw + b"\0"
            out += struct.pack(">i", partitions)
            for index in range(partitions):
                leader = self.leader(name, index, told=True)
                error = NONE if leader >= 0 else LEADER_NOT_AVAILABLE
                replica = max(leader, 0)
                out += struct.pack(">hiiiiii", error, index, leader, 1, replica, 1, replica)
        return out

    def read_batches(self, data, topic, partition):
        """The records of the record batches in data; raises BatchError."""
        cursor = Cursor(data, "record batch of %s/%d" % (topic, partition))
        records = []
        if not data:
            raise BatchError(INVALID_RECORD, "a partition's records are empty")
        while not cursor.done():
            try:
                base_offset = cursor.int64()
                length = cursor.int32()
            except Violation as e:
                raise BatchError(CORRUPT_MESSAGE, str(e))
            if base_offset != 0:
                raise BatchError(INVALID_RECORD, "a producer's base offset is 0, not %d" % base_offset)
            if length < 49 or length > len(data) - cursor.at:
                raise BatchError(CORRUPT_MESSAGE, "batch length %d with %d bytes left" % (length, len(data) - cursor.at))
            batch = Cursor(cursor.take(length), cursor.what)
            batch.int32()  # partition leader epoch
            magic = batch.int8()
            if magic != 2:
                raise BatchError(CORRUPT_MESSAGE, "magic %d" % magic)
            crc = batch.uint32()
            rest = batch.data[batch.at:]
            if crc32c(rest) != crc:
                raise BatchError(CORRUPT_MESSAGE, "CRC-32C %08x, the bytes give %08x" % (crc, crc32c(rest)))
            attributes = batch.int16()
            codec = attributes & 7
            if attributes & ~7:
                raise BatchError(INVALID_RECORD, "attributes %#x: log-append time, transactional or control bits" % attributes)
            if codec not in (0, 1):
                raise BatchError(UNSUPPORTED_COMPRESSION_TYPE, "codec %d" % codec)
            last_delta = batch.int32()
            first_ts = batch.int64()
            max_ts = batch.int64()
            producer_id = batch.int64()
            epoch = batch.int16()
            sequence = batch.int32()
            if (producer_id, epoch, sequence) != (-1, -1, -1):
                raise BatchError(INVALID_RECORD, "producer id %d, epoch %d, sequence %d without idempotence" % (producer_id, epoch, sequence))
            count = batch.int32()
            if count < 1 or count != last_delta + 1:
                raise BatchError(INVALID_RECORD, "%d records with last offset delta %d" % (count, last_delta))
            payload = batch.data[batch.at:]
            if codec == 1:
                try:
                    payload = gzip.decompress(payload)
                except (OSError, EOFError) as e:
                    raise BatchError(CORRUPT_MESSAGE, "gzip: %s" % e)
            body = Cursor(payload, batch.what + " records")
            latest = first_ts
            try:
                for i in range(count):
                    size = body.varint()
                    if size < 6:
                        raise Violation("record length %d" % size)
                    record = Cursor(body.take(size), body.what)
                    if record.int8() != 0:
                        raise Violation("record attributes are not 0")
                    ts_delta = record.varlong()
                    if ts_delta < 0:
                        raise Violation("negative timestamp delta")
                    latest = max(latest, first_ts + ts_delta)
                    offset_delta = record.varint()
                    if offset_delta != i:
                        raise Violation("offset delta %d of record %d" % (offset_delta, i))
                    key_length = record.varint()
                    key = None if key_length == -1 else record.take(key_length)
                    value_length = record.varint()
                    value = None if value_length == -1 else record.take(value_length)
                    headers = record.varint()
                    if headers < 0:
                        raise Violation("header count %d" % headers)
                    for _ in range(headers):
                        record.take(record.varint())
                        n = record.varint()
                        if n != -1:
                            record.take(n)
                    if not record.done():
                        raise Violation("%d bytes after a record's fields" % (len(record.data) - record.at))
                    records.append((key, value, first_ts + ts_delta, "gzip" if codec else "none"))
                if not body.done():
                    raise Violation("%d bytes after the batch's %d records" % (len(body.data) - body.at, count))
            except Violation as e:
                raise BatchError(INVALID_RECORD, str(e))
            if max_ts != latest:
                raise BatchError(INVALID_RECORD, "max timestamp %d, the records give %d" % (max_ts, latest))
        return records

    def produce(self, body, client_id, peer_cn, node):
        body.string(nullable=True)  # transactional id: none is allowed without a transaction
        acks = body.int16()
        if acks not in (-1, 0, 1):
            raise Violation("acks %d" % acks)
        timeout = body.int32()
        if timeout < 0:
            raise Violation("timeout %d" % timeout)
        answers = []
        for _ in range(body.array()):
            topic = body.string()
            partitions = []
            for _ in range(body.array()):
                index = body.int32()
                data = body.nullable_bytes()
                partitions.append((index, data))
            answers.append((topic, partitions))
        if not body.done():
            raise Violation("Produce v3: bytes after the topics")
        out = struct.pack(">i", len(answers))
        for topic, partitions in answers:
            raw = topic.encode("utf-8")
            out += struct.pack(">h", len(raw)) + raw + struct.pack(">i", len(partitions))
            for index, data in partitions:
                error, base = NONE, -1
                if topic not in self.topics or not 0 <= index < self.topics[topic]:
                    error = UNKNOWN_TOPIC_OR_PARTITION
                elif self.leader(topic, index) != node:
                    error = NOT_LEADER_OR_FOLLOWER
                    self.write({"kind": "refused", "node": node, "topic": topic,
                                "partition": index, "error": error})
                elif self.args.damage == "error":
                    error = NOT_LEADER_OR_FOLLOWER
                elif self.args.max_message and data and len(data) > self.args.max_message:
                    error = MESSAGE_TOO_LARGE
                elif self.args.unchecked:
                    base = self.count(topic, index, data)
                else:
                    try:
                        records = self.read_batches(data or b"", topic, index)
                    except BatchError as e:
                        self.violation(str(e))
                        error = e.code
                    else:
                        base = self.keep(topic, index, records, client_id, peer_cn, node)
                out += struct.pack(">ihqq", index, error, base, -1)
        out += struct.pack(">i", 0)  # throttle time
        return None if acks == 0 else out

    def count(self, topic, partition, data):
        """The unchecked form of keep: the offsets of the batch's records, nothing written."""
        records = struct.unpack_from(">i", data, 57)[0] if data and len(data) >= 61 else 0
        with self.lock:
            base = self.offsets.get((topic, partition), 0)
            self.offsets[(topic, partition)] = base + records
            return base

    def keep(self, topic, partition, records, client_id, peer_cn, node):
        with self.lock:
            base = self.offsets.get((topic, partition), 0)
            for i, (key, value, timestamp, codec) in enumerate(records):
                item = {"kind": "record", "topic": topic, "partition": partition,
                        "offset": base + i, "timestamp": timestamp, "codec": codec,
                        "client_id": client_id, "peer_cn": peer_cn, "node": node}
                for name, raw in (("key", key), ("value", value)):
                    if raw is None:
                        item[name] = None
                        continue
                    try:
                        item[name] = raw.decode("utf-8")
                    except UnicodeDecodeError:
                        item[name + "_hex"] = raw.hex()
                self.records.write(json.dumps(item) + "\n")
            self.records.flush()
            self.offsets[(topic, partition)] = base + len(records)
            return base

    # ---- connections ----

    def serve(self, conn, node):
        peer_cn = None
        with self.lock:
            self.connections[node].add(conn)
        try:
            if self.context:
                plain = conn
                conn = self.context.wrap_socket(conn, server_side=True)
                with self.lock:
                    self.connections[node].discard(plain)
                    self.connections[node].add(conn)
                cert = conn.getpeercert()
                if cert:
                    for rdn in cert.get("subject", ()):
                        for name, value in rdn:
                            if name == "commonName":
                                peer_cn = value
            self.write({"kind": "connection", "node": node, "peer_cn": peer_cn})
            while True:
                head = read_exactly(conn, 4)
                if head is None:
                    return
                (size,) = struct.unpack(">i", head)
                if size < 8 or size > MAX_REQUEST:
                    raise Violation("request size %d" % size)
                data = read_exactly(conn, size)
                if data is None:
                    raise Violation("the connection ended inside a request")
                answer, close = self.answer(Cursor(data, "request"), peer_cn, node)
                if answer is not None:
                    conn.sendall(answer)
                if close:
                    return
        except Violation as e:
            self.violation(str(e))
        except (ssl.SSLError, OSError) as e:
            print("connection: %s" % e, file=sys.stderr, flush=True)
        finally:
            with self.lock:
                self.connections[node].discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def answer(self, request, peer_cn, node):
        api = request.int16()
        version = request.int16()
        correlation = request.int32()
        client_id = request.string(nullable=True)
        if api not in SUPPORTED:
            raise Violation("API key %d is not spoken here" % api)
        low, high = SUPPORTED[api]
        if api != API_VERSIONS and not low <= version <= high:
            raise Violation("API key %d version %d (this broker speaks %d-%d)" % (api, version, low, high))
        if api == API_VERSIONS:
            body = self.api_versions(version, request)
        elif api == API_METADATA:
            body = self.metadata(request)
        else:
            body = self.produce(request, client_id, peer_cn, node)
            if body is None:
                return None, False
            damage = self.args.damage
            if damage == "silent":
                return None, False
            if damage == "correlation":
                correlation += 1000
            elif damage == "huge":
                return struct.pack(">I", 0x40000000) + struct.pack(">i", correlation), False
            elif damage == "truncated":
                whole = struct.pack(">i", correlation) + body
                return struct.pack(">I", len(whole) + 100) + whole, True
            elif damage == "garbage":
                junk = os.urandom(len(body))
                return struct.pack(">I", len(junk) + 4) + struct.pack(">i", correlation) + junk, False
        whole = struct.pack(">i", correlation) + body
        return struct.pack(">I", len(whole)) + whole, False


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", required=True)
    parser.add_argument("--port", type=int, action="append", default=[])
    parser.add_argument("--brokers", type=int, default=1)
    parser.add_argument("--topic", action="append")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--unchecked", action="store_true")
    parser.add_argument("--max-message", type=int, default=0)
    parser.add_argument("--produce-versions", help="LOW:HIGH, as an older broker tells them")
    parser.add_argument("--damage", choices=["correlation", "truncated", "huge", "garbage", "error", "silent"])
    args = parser.parse_args()
    if args.produce_versions:
        low, high = (int(v) for v in args.produce_versions.split(":"))
        SUPPORTED[API_PRODUCE] = (low, high)
    broker = Broker(args)
    listeners = []
    for node in range(broker.nodes):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port[node] if node < len(args.port) else 0))
        listener.listen(16)
        listeners.append(listener)
        broker.listeners.append(listener)
        broker.ports.append(listener.getsockname()[1])
    print(" ".join(str(port) for port in broker.ports), flush=True)

    def accept(listener, node):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=broker.serve, args=(conn, node), daemon=True).start()

    for node, listener in enumerate(listeners):
        threading.Thread(target=accept, args=(listener, node), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    for line in sys.stdin:  # until the test closes our input
        if line.strip():
            print("ok" if broker.command(line) else "unknown command", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
