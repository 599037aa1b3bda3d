# What python3-pefile reads of a PE image, one "name=value" line each, in the
# order the image tests compare them.
import sys

import pefile

pe = pefile.PE(sys.argv[1])
o = pe.OPTIONAL_HEADER
print("machine=0x%04X" % pe.FILE_HEADER.Machine)
print("magic=0x%03X" % o.Magic)
print("characteristics=0x%04X" % pe.FILE_HEADER.Characteristics)
print("dll_characteristics=0x%04X" % o.DllCharacteristics)
print("subsystem=%d" % o.Subsystem)
print("size_of_image=0x%X" % o.SizeOfImage)
print("time_date_stamp=0x%08X" % pe.FILE_HEADER.TimeDateStamp)
print("checksum=0x%08X" % o.CheckSum)
for entry in pe.DIRECTORY_ENTRY_IMPORT:
    print("import=%s" % entry.dll.decode())
fixed = pe.VS_FIXEDFILEINFO[0]
print("file_version=0x%08X%08X" % (fixed.FileVersionMS, fixed.FileVersionLS))
print("product_version=0x%08X%08X" % (fixed.ProductVersionMS, fixed.ProductVersionLS))
for info in pe.FileInfo:
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            for key, value in table.entries.items():
                print("string.%s=%s" % (key.decode(), value.decode()))
