#!/bin/sh
# Builds the PE fixtures of the file-term tests with the MinGW-w64 binutils
# (binutils-mingw-w64) and writes what python3-pefile reads of each into
# <name>.expected (read_expected.py):
#   dll64.dll, dll32.dll  a DLL with code, data, read-only data and bss
#                         sections, exports by name and by ordinal only,
#                         imports by name from "kernel32.dll" and by ordinal
#                         from "KERNEL32.dll", resources; the 64-bit one has a
#                         zero checksum, the 32-bit one the linker's
#   tail64.dll            dll64.dll with 37 bytes appended
#   zerosec64.dll         dll64.dll with its second section header zeroed
#   signed64.dll          dll64.dll signed by osslsigncode with a throw-away key
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'LIBRARY kernel32.dll\nEXPORTS\nCreateFileW\nCloseHandle\n' > kernel32.def
printf 'LIBRARY KERNEL32.dll\nEXPORTS\nByOrdinal @12 NONAME\n' > kernel32u.def
printf 'LIBRARY fixture.dll\nEXPORTS\nAlpha\nBeta\nHidden @7 NONAME\n' > fixture.def
cat > fixture.s <<'ASM'
    .text
    .globl Alpha, Beta, Hidden, _Alpha, _Beta, _Hidden, entry, _entry
entry:
_entry:
Alpha:
_Alpha:
    ret
Beta:
_Beta:
    ret
Hidden:
_Hidden:
    ret
    .data
counter: .long 7
    .section .rdata,"dr"
text: .ascii "read only\0"
    .bss
buffer: .space 64
ASM
# $1 bits, $2 dlltool machine, $3 windres target, $4 ld emulation, $5 entry, $6 prefix, $7 thunk
build() {
  P=$6
  ${P}as --"$1" -o f$1.o fixture.s
  [ "$1" = 32 ] && printf '    .text\n    call *%s\n    call *%s\n' "$7CreateFileW" "$7ByOrdinal" > use$1.s
  [ "$1" = 64 ] && printf '    .text\n    call *%s(%%rip)\n    call *%s(%%rip)\n' "$7CreateFileW" "$7ByOrdinal" > use$1.s
  ${P}as --"$1" -o use$1.o use$1.s
  ${P}dlltool -d kernel32.def -l k$1.a -m "$2" $8
  ${P}dlltool -d kernel32u.def -l ku$1.a -m "$2" $8
  ${P}windres --preprocessor=cpp -F "$3" "$here/fixture.rc" -o res$1.o
  ${P}ld -m "$4" --dll -e "$5" --no-insert-timestamp -s -o "$out/dll$1.dll" \
    f$1.o use$1.o res$1.o fixture.def k$1.a ku$1.a
  /usr/bin/python3 -c 'import sys, pefile
pe = pefile.PE(sys.argv[1]); pe.FILE_HEADER.TimeDateStamp = 0x5E0BE100
if sys.argv[2] == "64": pe.OPTIONAL_HEADER.CheckSum = 0
pe.write(sys.argv[1])' "$out/dll$1.dll" "$1"
}
build 64 i386:x86-64 pe-x86-64 i386pep entry x86_64-w64-mingw32- __imp_ ""
build 32 i386 pe-i386 i386pe _entry i686-w64-mingw32- __imp__ "-k"
cp "$out/dll64.dll" "$out/tail64.dll"
head -c 37 /dev/zero | tr '\0' 'x' >> "$out/tail64.dll"
/usr/bin/python3 - "$out/dll64.dll" "$out/zerosec64.dll" <<'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1])
at = pe.sections[1].get_file_offset()
data = bytearray(pe.__data__)
data[at:at + 40] = bytes(40)
open(sys.argv[2], "wb").write(bytes(data))
PY
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 3650 \
  -subj "/CN=Velta Fixture Signer" >/dev/null 2>&1
rm -f "$out/signed64.dll"
osslsigncode sign -certs cert.pem -key key.pem -n "fixture" -in "$out/dll64.dll" \
  -out "$out/signed64.dll" >/dev/null
for f in dll64 dll32 tail64 zerosec64 signed64; do
  /usr/bin/python3 "$here/read_expected.py" "$out/$f.dll" > "$out/$f.expected"
done
