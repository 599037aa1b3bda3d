#!/usr/bin/env python3
# Writes classic_record.bin: one EVENTLOGRECORD built field by field from the
# documented layout (fixed part of 56 bytes, names, SID, strings, data, closing
# length), independently of the reader under test.
import struct

source = "VeltaTest\0".encode("utf-16-le")
computer = "HOST1\0".encode("utf-16-le")
sid = bytes([1, 1, 0, 0, 0, 0, 0, 5]) + struct.pack("<I", 18)  # S-1-5-18
strings = "alpha\0".encode("utf-16-le") + "b\0".encode("utf-16-le")
data = bytes([1, 2, 3])
unix = 1767225600  # 2026-01-01T00:00:00Z

body = source + computer
pad = (-(56 + len(body))) % 4
body += b"\0" * pad
sid_offset = 56 + len(body)
body += sid
string_offset = 56 + len(body)
body += strings
data_offset = 56 + len(body)
body += data
body += b"\0" * ((-(56 + len(body))) % 4)
length = 56 + len(body) + 4
head = struct.pack("<IIIIIIHHHHIIIIII", length, 0x654C664C, 1, unix, unix,
                   0x400003E8, 2, 2, 3, 0, 0, string_offset, len(sid), sid_offset,
                   len(data), data_offset)
assert len(head) == 56
open("classic_record.bin", "wb").write(head + body + struct.pack("<I", length))
