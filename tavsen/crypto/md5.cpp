#include "tavsen/crypto/md5.h"

#include <cstring>

namespace tavsen {
namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

void Md5Init(Md5Context* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->A = 0x67452301;
  ctx->B = 0xEFCDAB89;
  ctx->C = 0x98BADCFE;
  ctx->D = 0x10325476;
}

void Md5Transform(Md5Context* ctx, const uint8_t block[64]) {
  uint32_t* x = ctx->scratch;
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D;
  for (int i = 0; i < 64; ++i) {
    uint32_t f = 0;
    int g = 0;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t tmp = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kK[i] + x[g], kShift[i]);
    a = tmp;
  }
  ctx->A += a;
  ctx->B += b;
  ctx->C += c;
  ctx->D += d;
}

void Md5Update(Md5Context* ctx, const uint8_t* bytes, uint32_t length) {
  uint32_t index = (ctx->bitCountLow >> 3) & 0x3F;
  const uint32_t before = ctx->bitCountLow;
  ctx->bitCountLow += length << 3;
  if (ctx->bitCountLow < before) ++ctx->bitCountHigh;
  ctx->bitCountHigh += length >> 29;
  const uint32_t partLength = 64 - index;
  uint32_t i = 0;
  if (length >= partLength) {
    std::memcpy(ctx->buffer + index, bytes, partLength);
    Md5Transform(ctx, ctx->buffer);
    for (i = partLength; i + 63 < length; i += 64) Md5Transform(ctx, bytes + i);
    index = 0;
  }
  if (length > i) std::memcpy(ctx->buffer + index, bytes + i, length - i);
}

void Md5Final(Md5Context* ctx, uint8_t out[16]) {
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(ctx->bitCountLow >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(ctx->bitCountHigh >> (8 * i));
  }
  static const uint8_t kPadding[64] = {0x80};
  const uint32_t index = (ctx->bitCountLow >> 3) & 0x3F;
  const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
  Md5Update(ctx, kPadding, padLength);
  Md5Update(ctx, bits, 8);
  const uint32_t words[4] = {ctx->A, ctx->B, ctx->C, ctx->D};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
}

}  // namespace tavsen
