#!/usr/bin/env python3
"""Writes the golden user data of the sensor events and of diagnostic events
5000-5003, byte by byte from the field tables of each template (counted
strings: u16 character count + UTF-16LE characters; PackedData blocks at
their documented offsets with zero padding). The inputs are the ones
tavsen/tests/sensor_events_test.cpp hands to the writers.

    python3 make_golden.py   (writes the .bin files beside this script)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack('<B', v)
def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def u64(v): return struct.pack('<Q', v)


def counted(text):
    if text is None:
        return u16(0)
    data = text.encode('utf-16-le')
    return u16(len(data) // 2) + data


def block(size, fields):
    """fields: (offset, bytes); everything else is zero."""
    out = bytearray(size)
    for offset, data in fields:
        assert offset + len(data) <= size
        out[offset:offset + len(data)] = data
    return bytes(out)


USER_SID = bytes([1, 5, 0, 0, 0, 0, 0, 5]) + b''.join(u32(v) for v in (21, 1, 2, 3, 1001))
PRIVILEGES = u32(2) + u32(23) + u32(0) + u32(3) + u32(20) + u32(0) + u32(0)
NEW_PRIVILEGES = u32(1) + u32(23) + u32(0) + u32(3)
MD5 = bytes(range(0x10, 0x20))
SHA = bytes(range(0x20, 0x40))
PARENT_SHA = bytes(range(0x40, 0x60))
T = 0x01D0000000000000
VOL = '\\Device\\HarddiskVolume1\\'
KEY = '\\REGISTRY\\MACHINE\\SOFTWARE\\Test'


def event_1000():
    strings = (counted(VOL + 'app.exe') + counted('app.exe /x') + counted(None))
    tail = b''.join(counted(s) for s in ('Lumetrica', 'App', '1.2.3.4', 'app.exe', 'App', '1.2',
                                          VOL + 'parent.exe', 'parent', None, None))
    fields = strings + USER_SID + u32(len(PRIVILEGES)) + PRIVILEGES + tail
    payload = 16 + len(fields) + 344  # descriptor + fields + block
    packed = block(344, [
        (0, u32(1000)), (4, u32(500)), (8, u32(4)), (12, u32(500)), (16, u32(1)),
        (20, u32(0x3E7) + u32(0)), (28, u32(2)),
        (43, MD5), (59, SHA),
        (96, u64(T + 1)), (104, u64(T + 2)), (112, u64(T + 3)), (120, u32(0x20)),
        (128, u64(4096)), (136, u32(1)), (144, u64(0x1234)), (152, u32(1)),
        (160, u64(T + 0x10)), (168, u64(0x2)), (176, u64(0x1111)), (184, u64(0x400000)),
        (192, u64(0x0001000200030004)), (200, u64(0x0001000200000000)),
        (208, u16(0x22)), (210, u16(0x8160)), (212, u16(2)), (216, u32(1)),
        (224, u64(0x10)), (232, u64(0x2222)), (240, u64(0x2222)), (248, u64(0x3333)),
        (256, u64(0)), (264, PARENT_SHA),
        (328, u32(9)), (332, u32(7)), (336, u32(8)), (340, u32(payload)),
    ])
    return fields + packed


def event_1001():
    return u32(1000) + u64(T + 0x10) + u64(T + 0x20) + u32(0xC0000005) + u64(0x1111)


def event_1002():
    strings = b''.join(counted(s) for s in (VOL + 'lib.dll', 'Lumetrica', None, None, None, 'Lib', None))
    payload = len(strings) + 272
    packed = block(272, [
        (0, u32(1000)), (4, u32(1000)), (8, u64(0x7FF000000000)), (16, u64(0x10000)),
        (24, USER_SID), (94, MD5), (110, SHA),
        (144, u64(T + 4)), (152, u64(T + 5)), (160, u64(T + 6)), (168, u32(0x20)),
        (176, u64(8192)), (184, u64(0x55)), (192, u32(1)), (200, u64(0x100)),
        (208, u64(0x1111)), (216, u64(0x1111)), (224, u64(0x0001000200030004)),
        (232, u64(0x0001000200000000)), (240, u16(0x2022)), (242, u16(0x160)), (244, u16(3)),
        (248, u32(2)), (252, u32(11)), (256, u32(12)), (260, u32(13)), (264, u32(payload)),
    ])
    return strings + packed


def event_1007():
    return u32(500) + u64(0x2222) + u32(1000) + u64(0x1111) + u32(1204)


def event_1008():
    return (u32(1000) + u64(0x1111) + u64(0x3E7) + u64(0x12345) + u32(0) + u32(0) +
            u32(len(PRIVILEGES)) + PRIVILEGES + u32(len(NEW_PRIVILEGES)) + NEW_PRIVILEGES + u32(0x6))


SD = bytes([1, 0, 4, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
MOTW = b'[ZoneTransfer]\r\nZoneId=3\r\n'


def event_1009():
    fields = counted(VOL + 'new.txt') + u32(len(SD)) + SD + u32(len(MOTW)) + MOTW
    payload = len(fields) + 88
    packed = block(88, [
        (0, u32(1000)), (8, u64(0x1111)), (16, u64(T + 7)), (24, u64(T + 8)), (32, u64(T + 9)),
        (40, u32(0x20)), (48, u64(12)), (56, u64(0x66)), (64, u32(2)), (68, u32(0x8)),
        (72, u32(0)), (76, u32(0x3)), (80, u32(2)), (84, u32(payload)),
    ])
    return fields + packed


NEW_DATA = bytes(i & 0xFF for i in range(3000))
OLD_DATA = bytes([1, 0, 0, 0])


def event_1010():
    captured = NEW_DATA[:2048]
    fields = (counted(KEY) + counted('Run') + u32(len(captured)) + captured +
              u32(len(OLD_DATA)) + OLD_DATA)
    payload = len(fields) + 48
    packed = block(48, [
        (0, u32(3)), (4, u32(3000)), (8, u32(4)), (12, u32(4)), (16, u32(0)),
        (20, u32(1000)), (24, u64(0x1111)), (32, u32(15)), (36, u32(16)), (40, u32(payload)),
    ])
    return fields + packed


def registry_tail(flags, processing, before):
    body = u32(flags) + u32(1000) + u64(0x1111) + u32(processing)
    return body + u32(len(before) + len(body))


def event_1011():
    head = counted(KEY) + counted('Old')
    return head + registry_tail(0x1, 17, head)


def event_1012():
    head = counted(KEY + '\\Sub') + u16(len(KEY)) + u32(0) + u32(0)
    return head + registry_tail(0x2, 18, head)


def event_1013():
    head = counted(KEY + '\\Sub')
    return head + registry_tail(0, 19, head)


def event_1014():
    head = counted(KEY + '\\Sub') + counted(KEY + '\\Sub2')
    return head + registry_tail(0, 20, head)


def requestor():
    return u32(1000) + u64(0x1111)


def event_1015():
    return (counted(VOL + 'a.txt') + counted(VOL + 'b.txt') + requestor() + u32(0x1) + u32(0x2) +
            u32(0x4) + u32(2))


def event_1016():
    return counted(VOL + 'a.txt') + requestor() + u32(0x10) + u32(0x1) + u32(2)


def event_1017():
    return counted(VOL + 'a.txt') + u64(0) + u64(T + 0x99) + requestor() + u32(0x20) + u32(2)


def event_5000():
    return u64(T + 0x100) + u32(1) + u32(0) + u32(0x9) + u16(3790) + b'srv03_sp2_rtm\0'


def event_5001():
    return u32(1) + counted('4.0.1.2')


def end_fields():
    return (u32(0x1) + u32(0x1) + counted('4.0.1.2') + u64(0x5F000000) + u32(0xABCD) +
            u64(T + 0x200) + u32(0) + u32(0x1) + counted('\\Device\\HarddiskVolume1') + u32(1234))


def event_5002():
    return end_fields()


def event_5003():
    return u32(0xC000026C) + u32(5) + end_fields()


if __name__ == '__main__':
    for name, make in sorted(globals().items()):
        if name.startswith('event_'):
            with open(os.path.join(HERE, name.replace('_', '') + '.bin'), 'wb') as f:
                f.write(make())
