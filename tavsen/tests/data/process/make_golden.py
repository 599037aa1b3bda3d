#!/usr/bin/env python3
"""Writes the golden outputs of the process information classes 0-8, the
process list and the protection lists, byte by byte from the layout tables of
the driver's process commands. Bytes a command does not write stay 0xCC (the
test fills every output with 0xCC first). The inputs are the ones
tavsen/tests/process_golden_test.cpp enters into the process table.

    python3 make_golden.py   (writes the .bin files beside this script)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
UNWRITTEN = 0xCC

WIDTH = {1: '<B', 2: '<H', 4: '<I', 8: '<Q'}


def layout(size, fields):
    """fields: (offset, width, value); bytes not named stay unwritten."""
    out = bytearray([UNWRITTEN] * size)
    for offset, width, value in fields:
        assert offset + width <= size
        out[offset:offset + width] = struct.pack(WIDTH[width], value & ((1 << (8 * width)) - 1))
    return bytes(out)


def utf16(text):
    return text.encode('utf-16-le')


# ---- inputs ----------------------------------------------------------------------------
T = 0x01DB123400000000
ID_A, ID_B, ID_C = 12, 20, 28
CREATE_A, CREATE_B, CREATE_C = T + 0x3000000, T + 0x1000000, T + 0x2000000
UNIQUE_A, UNIQUE_B, UNIQUE_C = 0x800000000000A1A1, 0x800000000000B2B2, 0x800000000000C3C3
VOL = '\\Device\\HarddiskVolume1\\'


def sha(first):
    return bytes(range(first, first + 32))


def md5(first):
    return bytes(range(first + 0x80, first + 0x90))


C = {
    'ProcessId': ID_C, 'ParentProcessId': ID_B, 'GrandparentProcessId': ID_A,
    'CreatingProcessId': ID_A,
    'ProcessUniqueId': UNIQUE_C, 'ParentProcessUniqueId': UNIQUE_B,
    'GrandparentProcessUniqueId': UNIQUE_A, 'CreatingProcessUniqueId': UNIQUE_A,
    'ProcessCreateTime': CREATE_C, 'SectionBaseAddress': 0x140000000,
    'ProcessFlags': 0x123456789, 'FilterFlags': 0x10007,
    'CreationTime': 0x21, 'LastWriteTime': 0x22, 'ChangeTime': 0x23, 'FileSize': 0x24,
    'FileAttributes': 0x25, 'NumberOfLinks': 0x26, 'NumberOfStreams': 0x27, 'Usn': 0x28,
    'LogonSessionId': 0x29, 'SessionId': 0x2A, 'LogonType': 0x2B,
    'Characteristics': 0x2C, 'DllCharacteristics': 0x2D, 'Subsystem': 0x2E,
    'ImageType': 0x2F, 'AccountFlags': 0x30, 'FileVersion': 0x31, 'ProductVersion': 0x32,
}
PRIVILEGES = b''.join(struct.pack('<I', v) for v in (2, 23, 0, 3, 5, 0, 0))
USER_SID = bytes([1, 5, 0, 0, 0, 0, 0, 5]) + b''.join(
    struct.pack('<I', v) for v in (21, 1, 2, 3, 1001))
ITEMS = [  # the 19 descriptor items of classes 1 and 6, in descriptor order
    PRIVILEGES, USER_SID,
    utf16(VOL + 'c.exe'), utf16('c.exe --run'), utf16('C:\\work\\'),
    utf16(VOL + 'b.exe'), utf16('b.exe --run'),
    utf16(VOL + 'a.exe'), utf16('a.exe --run'),
    sha(0x20), md5(0x20), sha(0x60), sha(0x40),
] + [utf16(s) for s in ('Lumetrica', 'Cee', '1.2.3.4', 'c.exe', 'Cee', '1.2')]
PATH = utf16('C:\\Windows;C:\\bin')

# ---- layout tables -----------------------------------------------------------------------
RECORD = [  # class 0, 176 bytes
    (0, 4, 'ProcessId'), (4, 4, 'ParentProcessId'), (8, 4, 'GrandparentProcessId'),
    (12, 4, 'CreatingProcessId'), (16, 8, 'ProcessUniqueId'), (24, 8, 'ParentProcessUniqueId'),
    (32, 8, 'GrandparentProcessUniqueId'), (40, 8, 'ProcessCreateTime'),
    (48, 8, 'SectionBaseAddress'), (56, 4, 'ProcessFlags'),
    (64, 8, 'CreationTime'), (72, 8, 'LastWriteTime'), (80, 8, 'ChangeTime'),
    (88, 8, 'FileSize'), (96, 4, 'FileAttributes'), (100, 4, 'NumberOfLinks'),
    (104, 4, 'NumberOfStreams'), (112, 8, 'Usn'), (120, 8, 'LogonSessionId'),
    (128, 4, 0), (132, 4, 'SessionId'), (136, 4, 'LogonType'), (140, 4, 0), (144, 2, 0),
    (146, 1, 0), (148, 2, 'Characteristics'), (150, 2, 'DllCharacteristics'),
    (152, 2, 'Subsystem'), (160, 8, 'FileVersion'), (168, 8, 'ProductVersion'),
]
EXTENDED = [  # class 5, 200 bytes
    (0, 4, 'ProcessId'), (4, 4, 'ParentProcessId'), (8, 4, 'GrandparentProcessId'),
    (12, 4, 'CreatingProcessId'), (16, 8, 'ProcessUniqueId'), (24, 8, 'ParentProcessUniqueId'),
    (32, 8, 'GrandparentProcessUniqueId'), (40, 8, 'CreatingProcessUniqueId'),
    (48, 8, 'ProcessCreateTime'), (56, 8, 'SectionBaseAddress'), (64, 8, 'ProcessFlags'),
    (72, 8, 'FilterFlags'),
    (80, 8, 'CreationTime'), (88, 8, 'LastWriteTime'), (96, 8, 'ChangeTime'),
    (104, 8, 'FileSize'), (112, 4, 'FileAttributes'), (116, 4, 'NumberOfLinks'),
    (120, 4, 'NumberOfStreams'), (128, 8, 'Usn'), (136, 8, 'LogonSessionId'),
    (144, 4, 0), (148, 4, 'SessionId'), (152, 4, 'LogonType'), (156, 4, 0), (160, 2, 0),
    (162, 1, 0), (164, 2, 'Characteristics'), (166, 2, 'DllCharacteristics'),
    (168, 2, 'Subsystem'), (172, 4, 'ImageType'), (176, 8, 'AccountFlags'),
    (184, 8, 'FileVersion'), (192, 8, 'ProductVersion'),
]
KEY = [(0, 4, 'ProcessId'), (8, 8, 'ProcessCreateTime'), (16, 8, 'ProcessUniqueId')]
RELATIVES = KEY + [(24, 4, 'ParentProcessId'), (28, 4, 'GrandparentProcessId'),
                   (32, 4, 'CreatingProcessId'), (40, 8, 'ParentProcessUniqueId'),
                   (48, 8, 'GrandparentProcessUniqueId')]


def fields(table, values):
    return [(o, w, values[v] if isinstance(v, str) else v) for o, w, v in table]


def with_strings(record_table, record_size, fixed):
    """The record, 19 descriptors {u32 length, u32 offset}, then the items packed."""
    out = bytearray(layout(record_size, fields(record_table, C)))
    offset = fixed
    tail = b''
    for item in ITEMS:
        if item:
            out += struct.pack('<II', len(item), offset)
            offset += len(item)
            tail += item
        else:
            out += struct.pack('<II', 0, 0)
    assert len(out) == fixed
    return bytes(out) + tail


def hashes():
    out = bytearray(layout(80, fields(KEY, C) + [(24, 4, 1)]))
    out[28:44] = md5(0x20)
    out[44:76] = sha(0x20)
    return bytes(out)


def process_list():
    entries = sorted([(CREATE_A, ID_A, UNIQUE_A), (CREATE_B, ID_B, UNIQUE_B),
                      (CREATE_C, ID_C, UNIQUE_C)])
    table = [(0, 4, len(entries))]
    for i, (create, pid, unique) in enumerate(entries):
        base = 8 + 24 * i
        table += [(base, 4, pid), (base + 8, 8, create), (base + 16, 8, unique)]
    return layout(8 + 24 * len(entries), table)


def protection_list(records):
    size = max(20, 4 + 16 * len(records))
    table = [(0, 4, len(records))]
    if not records:
        table += [(4, 8, 0), (12, 8, 0)]
    for i, record in enumerate(records):
        table += [(4 + 16 * i + 4 * k, 4, v) for k, v in enumerate(record)]
    return layout(size, table)


GOLDEN = {
    'class0': layout(176, fields(RECORD, C)),
    'class1': with_strings(RECORD, 176, 328),
    'class2': layout(24, fields(KEY, C)),
    'class3': layout(56, fields(RELATIVES, C)),
    'class4': hashes(),
    'class5': layout(200, fields(EXTENDED, C)),
    'class6': with_strings(EXTENDED, 200, 352),
    'class7': struct.pack('<I', len(PATH)) + PATH,
    'class8': struct.pack('<I', 1),  # b.exe has one child
    'process_list': process_list(),
    # a.exe and c.exe protected, in table order (by process id).
    'protection_list': protection_list([(ID_A, 0x1FFF, 0x0FFF, 0), (ID_C, 0x0401, 0x0002, 1)]),
    'protection_empty': protection_list([]),
}

if __name__ == '__main__':
    for name, data in GOLDEN.items():
        with open(os.path.join(HERE, name + '.bin'), 'wb') as f:
            f.write(data)
