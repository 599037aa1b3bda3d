#!/usr/bin/env python3
"""Key files and offline reputation databases of the cloud network, as the
fake cloud server hands them out: written from tables and dumped back, with
an implementation of the binary serializer's encoding of its own
(qel/interfaces/binary_encoding.md).

  fixtures.py write-keys OUT JSON        key records -> "VK10" key file
  fixtures.py dump-keys FILE             key file -> key records (JSON)
  fixtures.py write-offline OUT JSON     [[digest hex, verdict], ...] -> "QLRL" database
  fixtures.py dump-offline FILE          database -> [[key hex, verdict], ...] (JSON)
  fixtures.py lookup FILE DIGEST         the verdict of a digest, or "none"

A key record is {"type", "keyId", "ctime", "ttl", "pubKeys", "privKeys"};
a key is {"format", "data": hex}.
"""
import json
import struct
import sys

CRYPTO_KEY_INFO = 0x4AB6F487
KEY_DATA = 0x01CD69ED
KEY_TAG = b"VK10"
OFFLINE_TAG = b"QLRL"
RECORD_SIZE = 9
# Byte 5 + i of a record is XOR-ed with byte SCRAMBLE[i] (the reader's
# kRecordScramble in qel/qel_env/offline_base.h).
SCRAMBLE = (2, 0, 3, 1)


class Malformed(Exception):
    pass


# ---- binary serializer encoding -------------------------------------------------

def encode_key_data(key):
    data = bytes.fromhex(key["data"])
    return struct.pack("<III", KEY_DATA, 2, key["format"]) + struct.pack("<I", len(data)) + data


def encode_key_info(record):
    out = struct.pack("<II", CRYPTO_KEY_INFO, 6)
    out += struct.pack("<IIII", record["type"], record["keyId"], record["ctime"], record["ttl"])
    for field in ("pubKeys", "privKeys"):
        keys = record.get(field, [])
        out += struct.pack("<I", len(keys))
        for key in keys:
            out += encode_key_data(key)
    return out


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def u32(self):
        if self.at + 4 > len(self.data):
            raise Malformed("truncated")
        (value,) = struct.unpack_from("<I", self.data, self.at)
        self.at += 4
        return value

    def take(self, n):
        if self.at + n > len(self.data):
            raise Malformed("truncated")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def header(self, type_id, fields):
        if self.u32() != type_id or self.u32() != fields:
            raise Malformed("type id or field count")


def decode_key_data(reader):
    reader.header(KEY_DATA, 2)
    fmt = reader.u32()
    n = reader.u32()
    return {"format": fmt, "data": reader.take(n).hex()}


def decode_key_info(data):
    reader = Reader(data)
    reader.header(CRYPTO_KEY_INFO, 6)
    record = {name: reader.u32() for name in ("type", "keyId", "ctime", "ttl")}
    for field in ("pubKeys", "privKeys"):
        count = reader.u32()
        if count > (len(data) - reader.at) // 8:
            raise Malformed("count")
        record[field] = [decode_key_data(reader) for _ in range(count)]
    if reader.at != len(data):
        raise Malformed("trailing bytes")
    return record


# ---- key files ---------------------------------------------------------------------

def write_keys(records):
    out = KEY_TAG
    for record in records:
        chunk = encode_key_info(record)
        out += struct.pack(">I", len(chunk)) + chunk
    return out + struct.pack(">I", 0)


def read_keys(data):
    if data[:4] != KEY_TAG:
        raise Malformed("Bad key file format or version")
    records = []
    at = 4
    while at + 4 <= len(data):
        (n,) = struct.unpack_from(">I", data, at)
        at += 4
        if n == 0:
            break
        if at + n > len(data):
            raise Malformed("Can not read chunk data from keyfile")
        records.append(decode_key_info(data[at:at + n]))
        at += n
    return records


# ---- offline databases -----------------------------------------------------------

def key_of_digest(digest):
    return bytes(digest[i] ^ digest[i + 8] for i in range(8))


def scramble(record):
    out = bytearray(record)
    for i, partner in enumerate(SCRAMBLE):
        out[5 + i] ^= out[partner]
    return bytes(out)


def write_offline(entries):
    records = sorted((key_of_digest(bytes.fromhex(d)), v) for d, v in entries)
    records.sort(key=lambda r: int.from_bytes(r[0], "little"))
    table = b"".join(scramble(key + bytes([verdict])) for key, verdict in records)
    return OFFLINE_TAG + struct.pack("<HHII", 1, 0, 16, len(records)) + table


def read_offline(data):
    if len(data) < 16 or data[:4] != OFFLINE_TAG:
        raise Malformed("Offline DB format invalid")
    version, _, offset, count = struct.unpack_from("<HHII", data, 4)
    if version != 1:
        raise Malformed("Offline DB version invalid")
    if len(data) < 16 + RECORD_SIZE * count or offset + RECORD_SIZE * count > len(data):
        raise Malformed("Offline DB file size invalid")
    out = []
    for i in range(count):
        plain = scramble(data[offset + i * RECORD_SIZE:offset + (i + 1) * RECORD_SIZE])
        out.append([plain[:8].hex(), plain[8]])
    return out


def lookup(data, digest):
    key = key_of_digest(bytes.fromhex(digest)).hex()
    for record_key, verdict in read_offline(data):
        if record_key == key:
            return verdict
    return None


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    verb, path = argv[1], argv[2]
    try:
        if verb == "write-keys":
            with open(argv[3]) as source, open(path, "wb") as out:
                out.write(write_keys(json.load(source)))
        elif verb == "dump-keys":
            with open(path, "rb") as source:
                print(json.dumps(read_keys(source.read()), sort_keys=True))
        elif verb == "write-offline":
            with open(argv[3]) as source, open(path, "wb") as out:
                out.write(write_offline(json.load(source)))
        elif verb == "dump-offline":
            with open(path, "rb") as source:
                print(json.dumps(read_offline(source.read())))
        elif verb == "lookup":
            with open(path, "rb") as source:
                verdict = lookup(source.read(), argv[3])
            print("none" if verdict is None else verdict)
        else:
            sys.stderr.write(__doc__)
            return 2
    except Malformed as e:
        sys.stderr.write("malformed: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
