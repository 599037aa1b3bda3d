#!/usr/bin/env python3
"""Makes the archives the ZIP tests extract, with Python's own zipfile.

make_zip.py OUT [--stored] ITEM...
  name=text      an entry holding the text (deflated unless --stored)
  name@N         an entry of N zero bytes, written in pieces (a bomb for large N)
  name/          an explicit folder entry
  --many=N       N empty entries f0 ... f<N-1>
The same name given twice makes two entries of that name.
"""
import sys
import warnings
import zipfile


def main(argv):
    out = argv[1]
    items = argv[2:]
    method = zipfile.ZIP_DEFLATED
    if items and items[0] == "--stored":
        method = zipfile.ZIP_STORED
        items = items[1:]
    warnings.simplefilter("ignore")  # duplicate names are what some tests ask for
    with zipfile.ZipFile(out, "w", compression=method) as archive:
        for item in items:
            if item.startswith("--many="):
                for i in range(int(item[len("--many="):])):
                    archive.writestr("f%d" % i, b"")
            elif "=" in item:
                name, text = item.split("=", 1)
                archive.writestr(name, text.encode("utf-8"))
            elif "@" in item:
                name, size = item.rsplit("@", 1)
                left = int(size)
                with archive.open(name, "w", force_zip64=left >= 0xFFFFFFFF) as entry:
                    piece = bytes(1 << 20)
                    while left > 0:
                        n = min(left, len(piece))
                        entry.write(piece[:n])
                        left -= n
            elif item.endswith("/"):
                archive.writestr(zipfile.ZipInfo(item), b"")
            else:
                raise SystemExit("unknown item " + item)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
