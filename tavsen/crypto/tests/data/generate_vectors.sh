#!/usr/bin/env bash
# Regenerates the peer-made vectors in this folder:
#   streebog_peer.txt   "<bits> <message hex> <digest hex>" from rhash, cross-checked with openssl
#   gost_peer.txt       "<curve id> <key hex> <digest hex> <signature hex>" from OpenSSL's GOST engine
# Keys are x||y and signatures r||s, each half little-endian, as the verifier takes them.
# Needs: openssl with the gost engine (libengine-gost-openssl), rhash, xxd.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

hex() { xxd -p -c 100000 "$1" | tr -d '\n'; }
reverse_hex() { fold -w2 | tac | tr -d '\n'; }

: > streebog_peer.txt
for len in 0 1 2 31 32 33 55 56 63 64 65 100 127 128 129 191 192 193 255 256 500 1000 4097 $((RANDOM % 3000)) $((RANDOM % 3000)); do
  head -c "$len" /dev/urandom > "$work/m"
  for bits in 256 512; do
    d=$(rhash --gost12-$bits -p '%x{gost12-'$bits'}' "$work/m")
    o=$(openssl dgst -engine gost -md_gost12_$bits -r "$work/m" 2>/dev/null | cut -d' ' -f1)
    [ "$d" = "$o" ] || { echo "peers disagree on $len bytes" >&2; exit 1; }
    echo "$bits $(hex "$work/m") $d" >> streebog_peer.txt
  done
done

# curve id, algorithm, parameter set name of the engine
sets="1 gost2012_256 A
2 gost2012_256 B
3 gost2012_256 C
4 gost2012_256 TCA
100 gost2012_512 A
101 gost2012_512 B
102 gost2012_512 C"
: > gost_peer.txt
while read -r id alg ps; do
  n=32; [ "$alg" = gost2012_512 ] && n=64
  for i in 1 2 3; do
    openssl genpkey -engine gost -algorithm "$alg" -pkeyopt paramset:"$ps" -out "$work/k.pem" 2>/dev/null
    openssl pkey -engine gost -in "$work/k.pem" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
    key=$(tail -c $((2 * n)) "$work/pub.der" | xxd -p -c 1000 | tr -d '\n')
    if [ "$i" = 1 ]; then head -c "$n" /dev/zero > "$work/d"; else head -c "$n" /dev/urandom > "$work/d"; fi
    openssl pkeyutl -engine gost -sign -inkey "$work/k.pem" -in "$work/d" -out "$work/s" 2>/dev/null
    # The engine writes s||r big-endian; reversing the whole string gives r||s little-endian.
    sig=$(hex "$work/s" | reverse_hex)
    echo "$id $key $(hex "$work/d") $sig" >> gost_peer.txt
  done
done <<< "$sets"
echo "ok"
