# What python3-pefile reads of a fixture, one line each, in the order the
# file-term tests compare them:
#   section <name> <characteristics hex> <raw size>
#   export <name, or the ordinal for one without a name>
#   import <module> <function, or module:ordinal>
#   resource <type id or name> <name id or name> <language id> <size> <sha256>
#   checksum <hex>, eof <bytes after the image data>
import hashlib
import sys

import pefile

pe = pefile.PE(sys.argv[1])
for s in pe.sections:
    print("section %s 0x%08X %d" % (s.Name.rstrip(b"\0").decode(), s.Characteristics,
                                    s.SizeOfRawData))
if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
    for e in sorted(pe.DIRECTORY_ENTRY_EXPORT.symbols, key=lambda e: e.ordinal):
        print("export %s" % (e.name.decode() if e.name else e.ordinal))
for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    module = d.dll.decode()
    for i in d.imports:
        print("import %s %s" % (module, i.name.decode() if i.name else "%s:%d" % (module, i.ordinal)))
def label(entry):
    return str(entry.name) if entry.name is not None else str(entry.id)
root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
for t in root.entries if root else []:
    for n in t.directory.entries:
        for l in n.directory.entries:
            data = pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)
            print("resource %s %s %d %d %s" % (label(t), label(n), l.id, l.data.struct.Size,
                                             hashlib.sha256(data).hexdigest()))
print("checksum 0x%08X" % pe.OPTIONAL_HEADER.CheckSum)
security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size
end = pe.OPTIONAL_HEADER.SizeOfHeaders + security + sum(s.SizeOfRawData for s in pe.sections)
print("eof %d" % max(0, len(pe.__data__) - end))
