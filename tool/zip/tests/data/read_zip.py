#!/usr/bin/env python3
"""Reads an archive back with Python's zipfile and prints one line per entry:
the compression method (0 stored, 8 deflated), the size, the CRC-32 of the
bytes read (checked against the archive's by zipfile) and the name.
"""
import sys
import zipfile
import zlib


def main(path):
    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()
        if bad is not None:
            raise SystemExit("bad entry " + bad)
        for info in archive.infolist():
            data = archive.read(info)
            print("%d %d %08x %s" % (info.compress_type, len(data), zlib.crc32(data), info.filename))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
