#!/usr/bin/env python3
"""Builds the shortcut fixtures of the shell-link tests from the shell-link
binary format's layout tables (header, target ID list with shell items,
LinkInfo, string data, extra data blocks), independently of the reader under
test. Run it from this folder; it rewrites every *.lnk here."""
import struct

CLSID_SHELL_LINK = bytes.fromhex("0114020000000000c000000000000046")
CLSID_MY_COMPUTER = bytes.fromhex("e04fd020ea3a6910a2d808002b30309d")

HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = 0x10, 0x20, 0x40, 0x80
HAS_EXP_STRING = 0x200

FILETIME = 133_000_000_000_000_000  # 2022-06-18


def header(flags, attributes=0x20, size=0):
    return struct.pack("<I16sIIQQQIiIHHII", 0x4C, CLSID_SHELL_LINK, flags, attributes,
                       FILETIME, FILETIME, FILETIME, size, 0, 1, 0, 0, 0, 0)


def item(data):
    return struct.pack("<H", len(data) + 2) + data


def root_item():
    return item(bytes([0x1F, 0x50]) + CLSID_MY_COMPUTER)


def volume_item(letter):
    return item(bytes([0x2F]) + (letter + ":\\").encode("ascii").ljust(22, b"\0"))


def file_item(long_name, short_name, is_folder, version=9):
    """A file entry shell item with its 0xbeef0004 extension block."""
    primary = short_name.encode("ascii") + b"\0"
    if len(primary) % 2:
        primary += b"\0"
    fixed = bytes([0x31 if is_folder else 0x32, 0]) + struct.pack("<IHHH", 0, 0x5A21, 0x6000,
                                                                  0x10 if is_folder else 0x20)
    offsets = {3: 20, 7: 38, 8: 42, 9: 46}  # where the long name starts, by version
    ext = struct.pack("<HHIIIH", 0, version, 0xBEEF0004, 0x5A216000, 0x5A216000,
                      offsets[version])
    if version >= 7:
        ext += struct.pack("<HQQ", 0, 0x0001000000001234, 0)
    ext += struct.pack("<H", 0)  # no localized name
    ext += b"\0" * (offsets[version] - len(ext))
    ext += long_name.encode("utf-16-le") + b"\0\0"
    start = 2 + len(fixed) + len(primary)  # the block's offset inside the item
    ext += struct.pack("<H", start)
    ext = struct.pack("<H", len(ext)) + ext[2:]
    return item(fixed + primary + ext)


def id_list(items):
    body = b"".join(items) + b"\0\0"
    return struct.pack("<H", len(body)) + body


def link_info(local_base=None, suffix="", net_name=None, unicode_paths=False, label="System"):
    header_size = 0x24 if unicode_paths else 0x1C
    parts = []
    offset = header_size
    volume_offset = base_offset = net_offset = 0
    flags = 0
    if local_base is not None:
        flags |= 1
        label_bytes = label.encode("ascii") + b"\0"
        volume = struct.pack("<IIII", 16 + len(label_bytes), 3, 0x1234ABCD, 16) + label_bytes
        volume_offset = offset
        parts.append(volume)
        offset += len(volume)
        base = local_base.encode("cp1252", "replace") + b"\0"
        base_offset = offset
        parts.append(base)
        offset += len(base)
    if net_name is not None:
        flags |= 2
        name = net_name.encode("ascii") + b"\0"
        net = struct.pack("<IIIII", 20 + len(name), 0, 20, 0, 0x20000) + name
        net_offset = offset
        parts.append(net)
        offset += len(net)
    suffix_bytes = suffix.encode("cp1252", "replace") + b"\0"
    suffix_offset = offset
    parts.append(suffix_bytes)
    offset += len(suffix_bytes)
    extra = b""
    if unicode_paths:
        base_u = (local_base or "").encode("utf-16-le") + b"\0\0"
        base_u_offset = offset
        parts.append(base_u)
        offset += len(base_u)
        suffix_u = suffix.encode("utf-16-le") + b"\0\0"
        suffix_u_offset = offset
        parts.append(suffix_u)
        offset += len(suffix_u)
        extra = struct.pack("<II", base_u_offset if local_base is not None else 0, suffix_u_offset)
    head = struct.pack("<IIIIIII", offset, header_size, flags, volume_offset, base_offset,
                       net_offset, suffix_offset) + extra
    return head + b"".join(parts)


def string_data(text, unicode):
    if unicode:
        return struct.pack("<H", len(text)) + text.encode("utf-16-le")
    return struct.pack("<H", len(text)) + text.encode("cp1252")


def environment_block(target):
    return (struct.pack("<II", 0x314, 0xA0000001) + target.encode("ascii").ljust(260, b"\0") +
            target.encode("utf-16-le").ljust(520, b"\0"))


def link(flags, items=None, info=None, strings=(), blocks=()):
    out = header(flags)
    if flags & HAS_ID_LIST:
        out += id_list(items)
    if flags & HAS_LINK_INFO:
        out += info
    for text in strings:
        out += string_data(text, flags & IS_UNICODE)
    for block in blocks:
        out += block
    return out + b"\0\0\0\0"


FIXTURES = {
    # A program on C: with its folder, arguments and a relative path.
    "local.lnk": link(
        HAS_ID_LIST | HAS_LINK_INFO | HAS_RELATIVE_PATH | HAS_WORKING_DIR | HAS_ARGUMENTS
        | IS_UNICODE,
        items=[root_item(), volume_item("C"), file_item("Program Files", "PROGRA~1", True),
               file_item("Velta", "Velta", True), file_item("velta.exe", "velta.exe", False)],
        info=link_info("C:\\Program Files\\Velta\\velta.exe"),
        strings=["..\\Velta\\velta.exe", "C:\\Program Files\\Velta", "--tray /x \"a b\""]),
    # No LinkInfo: the target comes from the ID list (Windows 7 extension blocks).
    "idlist.lnk": link(
        HAS_ID_LIST | HAS_ARGUMENTS | HAS_WORKING_DIR,
        items=[root_item(), volume_item("D"), file_item("Portable Tools", "PORTAB~1", True, 8),
               file_item("tool.exe", "tool.exe", False, 8)],
        strings=["D:\\Portable Tools", "-q"]),
    # The path with characters outside ASCII, in the LinkInfo's Unicode fields.
    "unicode.lnk": link(
        HAS_LINK_INFO | HAS_NAME | HAS_WORKING_DIR | IS_UNICODE,
        info=link_info("C:\\Users\\Zo\u00eb\\", "na\u00efve \u03a9.exe", unicode_paths=True),
        strings=["A \u2603 shortcut", "C:\\Users\\Zo\u00eb"]),
    # The target as environment text, with the expanded LinkInfo beside it.
    "environment.lnk": link(
        HAS_LINK_INFO | HAS_ARGUMENTS | IS_UNICODE | HAS_EXP_STRING,
        info=link_info("C:\\Windows\\system32\\notepad.exe"),
        strings=["C:\\notes.txt"],
        blocks=[environment_block("%windir%\\system32\\notepad.exe")]),
    # A file on a share: network name and common path suffix.
    "network.lnk": link(
        HAS_LINK_INFO | HAS_WORKING_DIR | IS_UNICODE,
        info=link_info(None, "apps\\setup.exe", net_name="\\\\FILES\\PUBLIC"),
        strings=["\\\\FILES\\PUBLIC\\apps"]),
}

if __name__ == "__main__":
    for name, data in FIXTURES.items():
        with open(name, "wb") as f:
            f.write(data)
