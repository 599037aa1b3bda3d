/*
 * Decodes Base64 text through a 256-entry lookup table and computes buffer sizes. Both decoding
 * functions measure the same leading run of alphabet characters, so the size from
 * Base64DecodedSize fits what Base64Decode writes. A null text counts as empty.
 */
#include "tavsen/crypto/base64.h"

#include <array>

namespace tavsen {
namespace {

// One above the largest 6-bit value, so it cannot collide with a decoded character.
constexpr uint8_t kInvalid = 64;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  return t;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

size_t AlphabetRun(const char* text) {
  // The terminating zero is marked invalid too, so the scan stops there at the latest.
  size_t k = 0;
  while (kDecode[static_cast<uint8_t>(text[k])] != kInvalid) ++k;
  return k;
}

}  // namespace

size_t Base64DecodedSize(const char* text) {
  const size_t k = text ? AlphabetRun(text) : 0;
  // Rounds up to whole groups: "TWE=" has a run of 3, giving 1 * 3 + 1 = 4 bytes for 2 decoded
  // ones and the zero.
  return ((k + 3) / 4) * 3 + 1;
}

size_t Base64Decode(uint8_t* out, const char* text) {
  const size_t k = text ? AlphabetRun(text) : 0;
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  size_t o = 0;
  size_t i = 0;
  // Stops with up to four characters left, so the last group, full or partial, is handled below.
  while (k - i > 4) {
    const uint32_t v = (kDecode[in[i]] << 18) | (kDecode[in[i + 1]] << 12) |
                       (kDecode[in[i + 2]] << 6) | kDecode[in[i + 3]];
    out[o++] = static_cast<uint8_t>(v >> 16);
    out[o++] = static_cast<uint8_t>(v >> 8);
    out[o++] = static_cast<uint8_t>(v);
    i += 4;
  }
  const size_t rest = k - i;
  // A single leftover character holds only 6 bits and yields no byte. Two give one byte, three
  // give two and four give three.
  if (rest >= 2) {
    uint32_t v = (kDecode[in[i]] << 18) | (kDecode[in[i + 1]] << 12);
    if (rest >= 3) v |= kDecode[in[i + 2]] << 6;
    if (rest == 4) v |= kDecode[in[i + 3]];
    out[o++] = static_cast<uint8_t>(v >> 16);
    if (rest >= 3) out[o++] = static_cast<uint8_t>(v >> 8);
    if (rest == 4) out[o++] = static_cast<uint8_t>(v);
  }
  out[o] = 0;
  return o;
}

size_t Base64EncodedSize(size_t n) {
  return ((n + 2) / 3) * 4 + 1;
}

}  // namespace tavsen
