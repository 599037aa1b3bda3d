/*
 * Computes SHA-256 incrementally, and can feed an MD5 context from the same bytes in the same
 * pass. An update first tops up a partly filled buffer, then hashes whole blocks straight from the
 * caller's memory and keeps a tail of under 64 bytes for the next call. Blocks go to the SHA
 * instructions where the processor has them and to the portable transform otherwise, and both
 * routes advance the same H words. The bit count covers completed blocks only, until the final
 * step adds the buffered rest.
 */
#include "tavsen/crypto/sha256.h"

#include <algorithm>
#include <cstring>

#include "tavsen/crypto/cpu_features.h"

namespace tavsen {
namespace {

using sha256_detail::kSha256K;

uint32_t Rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// A wrapped sum is smaller than the old value: 0xFFFFFE00 + 0x200 gives 0, so the carry goes into
// the high word.
void AddBits(Sha256Context* ctx, uint32_t bits) {
  const uint32_t before = ctx->bitCountLow;
  ctx->bitCountLow += bits;
  if (ctx->bitCountLow < before) ++ctx->bitCountHigh;
}

}  // namespace

void Sha256Init(Sha256Context* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  static const uint32_t kH[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->H, kH, sizeof(kH));
}

// Advances H by one block and leaves the bit count alone, so LastBlock can run padding through it
// uncounted.
void Sha256Transform(Sha256Context* ctx, const uint8_t block[64]) {
  uint32_t* w = ctx->schedule;
  for (int i = 0; i < 16; ++i) {
    w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) |
           (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3];
  uint32_t e = ctx->H[4], f = ctx->H[5], g = ctx->H[6], h = ctx->H[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx->H[0] += a;
  ctx->H[1] += b;
  ctx->H[2] += c;
  ctx->H[3] += d;
  ctx->H[4] += e;
  ctx->H[5] += f;
  ctx->H[6] += g;
  ctx->H[7] += h;
}

namespace {

// A padding block of the buffer (its bits are not counted).
void LastBlock(Sha256Context* ctx) {
  if (CpuSupportsShaExtensions()) {
    Sha256BlocksShaExtensions(ctx->H, ctx->buffer, 1);
  } else {
    Sha256Transform(ctx, ctx->buffer);
  }
}

// Whole blocks straight from the caller's bytes.
void Blocks(Sha256Context* ctx, const uint8_t* data, uint32_t blocks) {
  if (CpuSupportsShaExtensions()) {
    Sha256BlocksShaExtensions(ctx->H, data, blocks);
  } else {
    for (uint32_t i = 0; i < blocks; ++i) Sha256Transform(ctx, data + 64 * i);
  }
  // blocks * 512 bits, the low word with its carry and then the high part.
  AddBits(ctx, blocks << 9);
  // The shift by 9 drops the top nine bits of blocks from the low word. 2^23 blocks are 2^32 bits:
  // the low word gains 0 and this adds 1.
  ctx->bitCountHigh += blocks >> 23;
}

}  // namespace

void Sha256Update(Sha256Context* ctx, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  if (ctx->buffered > 0) {
    const uint32_t take = std::min<uint32_t>(64 - ctx->buffered, length);
    std::memcpy(ctx->buffer + ctx->buffered, bytes, take);
    ctx->buffered += take;
    bytes += take;
    length -= take;
    // Input that leaves the block short must stop here, since the last line would set buffered to
    // 0 and lose it.
    if (ctx->buffered < 64) return;
    Blocks(ctx, ctx->buffer, 1);
    ctx->buffered = 0;
  }
  if (const uint32_t blocks = length / 64; blocks > 0) {
    Blocks(ctx, bytes, blocks);
    bytes += 64 * blocks;
    length -= 64 * blocks;
  }
  if (length > 0) std::memcpy(ctx->buffer, bytes, length);
  ctx->buffered = length;
}

void Md5Sha256Update(Md5Context* md5, Sha256Context* sha, const uint8_t* bytes, uint32_t length) {
  // MD5's fill is derived from its bit count: 520 bits are 65 bytes, which leaves 1 byte buffered.
  const uint32_t md5Buffered = (md5->bitCountLow >> 3) & 0x3F;
  const uint32_t blocks = length / 64;
  // The joint pass takes whole blocks from the caller's bytes, so both contexts must stand on a
  // block boundary.
  if (blocks == 0 || md5Buffered != 0 || sha->buffered != 0 || !CpuSupportsShaExtensions()) {
    Md5Update(md5, bytes, length);
    Sha256Update(sha, bytes, length);
    return;
  }
  const uint32_t whole = 64 * blocks;
  uint32_t state[4] = {md5->A, md5->B, md5->C, md5->D};
  Md5Sha256BlocksShaExtensions(state, sha->H, bytes, blocks);
  md5->A = state[0];
  md5->B = state[1];
  md5->C = state[2];
  md5->D = state[3];
  // The counts as Md5Update and Blocks keep them.
  const uint32_t before = md5->bitCountLow;
  md5->bitCountLow += whole << 3;
  if (md5->bitCountLow < before) ++md5->bitCountHigh;
  md5->bitCountHigh += whole >> 29;
  AddBits(sha, blocks << 9);
  sha->bitCountHigh += blocks >> 23;
  if (length > whole) {
    Md5Update(md5, bytes + whole, length - whole);
    Sha256Update(sha, bytes + whole, length - whole);
  }
}

void Sha256Final(Sha256Context* ctx, uint8_t out[32]) {
  uint32_t i = ctx->buffered;
  ctx->buffer[i++] = 0x80;
  // With 55 buffered bytes the marker lands at 55 and the length still fits at 56. From 56 on it
  // does not, so the marker closes one block and the length goes into a second.
  if (ctx->buffered >= 56) {
    std::memset(ctx->buffer + i, 0, 64 - i);
    LastBlock(ctx);
    std::memset(ctx->buffer, 0, 56);
  } else {
    std::memset(ctx->buffer + i, 0, 56 - i);
  }
  // Only i moved past the marker, so buffered still holds the number of message bytes not yet
  // counted. They must be added before the length is written.
  AddBits(ctx, ctx->buffered * 8);
  for (int k = 0; k < 4; ++k) {
    ctx->buffer[56 + k] = static_cast<uint8_t>(ctx->bitCountHigh >> (24 - 8 * k));
    ctx->buffer[60 + k] = static_cast<uint8_t>(ctx->bitCountLow >> (24 - 8 * k));
  }
  LastBlock(ctx);
  for (int w = 0; w < 8; ++w) {
    for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<uint8_t>(ctx->H[w] >> (24 - 8 * k));
  }
}

}  // namespace tavsen
