#!/bin/sh
# Builds the PE fixtures into a folder (default: here) with the MinGW-w64
# binutils (binutils-mingw-w64) and writes what python3-pefile reads of each
# into <name>.expected: two programs and a 64-bit library (lib64.dll, an
# unsigned DLL with one export). The images are sections aligned to 4 KiB in
# the file too, so the file is also the image as mapped.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'LIBRARY kernel32.dll\nEXPORTS\nExitProcess\n' > kernel32.def
printf 'LIBRARY user32.dll\nEXPORTS\nMessageBoxW\n' > user32.def
cat > app64.s <<'ASM'
    .text
    .globl start
start:
    call *__imp_ExitProcess(%rip)
    call *__imp_MessageBoxW(%rip)
    ret
ASM
cat > app32.s <<'ASM'
    .text
    .globl _start
_start:
    call *__imp__ExitProcess
    call *__imp__MessageBoxW
    ret
ASM
printf 'LIBRARY lib64.dll\nEXPORTS\nFixtureProbe\n' > lib64.def
cat > lib64.s <<'ASM'
    .text
    .globl DllMain
DllMain:
    mov $1, %eax
    ret
    .globl FixtureProbe
FixtureProbe:
    call *__imp_ExitProcess(%rip)
    ret
ASM
# A fixed link time (2020-01-01), so the stamp is read from a known value.
stamp() {
  /usr/bin/python3 -c 'import sys, pefile
pe = pefile.PE(sys.argv[1]); pe.FILE_HEADER.TimeDateStamp = 0x5E0BE100; pe.write(sys.argv[1])' "$1"
}
# $1 bits, $2 dlltool machine, $3 windres target, $4 ld emulation, $5 entry, $6 tool prefix
build() {
  P=$6
  ${P}as --"$1" -o app$1.o app$1.s
  ${P}dlltool -d kernel32.def -l k$1.a -m "$2"
  ${P}dlltool -d user32.def -l u$1.a -m "$2"
  ${P}windres --preprocessor=cpp -F "$3" "$here/version.rc" -o ver$1.o
  ${P}ld -m "$4" --subsystem windows -e "$5" --file-alignment 0x1000 --section-alignment 0x1000 \
    --no-insert-timestamp -s -o "$out/app$1.exe" app$1.o ver$1.o k$1.a u$1.a
  stamp "$out/app$1.exe"
  /usr/bin/python3 "$here/expected.py" "$out/app$1.exe" > "$out/app$1.expected"
}
build 64 i386:x86-64 pe-x86-64 i386pep start x86_64-w64-mingw32-
build 32 i386 pe-i386 i386pe _start i686-w64-mingw32-
# The library: DLL characteristics, its own names in the version resource
# (file type 2, a DLL) and the program's kernel32 import.
P=x86_64-w64-mingw32-
${P}as --64 -o lib64.o lib64.s
${P}windres --preprocessor=cpp -F pe-x86-64 -D 'FIXTURE_NAME=\"lib64\"' \
  -D 'FIXTURE_FILE=\"lib64.dll\"' -D FIXTURE_TYPE=2 "$here/version.rc" -o verlib64.o
${P}ld -m i386pep --dll --subsystem windows -e DllMain --file-alignment 0x1000 \
  --section-alignment 0x1000 --no-insert-timestamp -s -o "$out/lib64.dll" lib64.o lib64.def \
  verlib64.o k64.a
stamp "$out/lib64.dll"
/usr/bin/python3 "$here/expected.py" "$out/lib64.dll" > "$out/lib64.expected"
