/*
 * Computes Streebog digests incrementally in a context that lives in the caller's memory. Init
 * fixes the digest size and picks one pair of block and finish routines, update feeds whole
 * 64-byte blocks to the first and keeps the remainder in the buffer, and final runs the second
 * before cutting the digest out of h. The portable pair and the padding and 512-bit addition
 * helpers are here too. Across blocks, h carries the chaining value, N the number of message bits
 * processed and Sigma the sum of the blocks modulo 2^512.
 */
#include "tavsen/crypto/streebog.h"

#include <cstring>

#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/streebog_tables.h"

namespace tavsen {
namespace {

using detail::kStreebogC;
using detail::kStreebogLps;

// Each output word takes one byte from all eight input words, so the result is built in r first;
// this lets callers pass the same array as input and output.
void Lps(uint64_t out[8], const uint64_t x[8]) {
  uint64_t r[8];
  for (int i = 0; i < 8; ++i) {
    const int shift = 8 * i;
    r[i] = kStreebogLps[7][(x[0] >> shift) & 0xFF] ^ kStreebogLps[6][(x[1] >> shift) & 0xFF] ^
           kStreebogLps[5][(x[2] >> shift) & 0xFF] ^ kStreebogLps[4][(x[3] >> shift) & 0xFF] ^
           kStreebogLps[3][(x[4] >> shift) & 0xFF] ^ kStreebogLps[2][(x[5] >> shift) & 0xFF] ^
           kStreebogLps[1][(x[6] >> shift) & 0xFF] ^ kStreebogLps[0][(x[7] >> shift) & 0xFF];
  }
  std::memcpy(out, r, sizeof(r));
}

void Xor(uint64_t out[8], const uint64_t a[8], const uint64_t b[8]) {
  for (int i = 0; i < 8; ++i) out[i] = a[i] ^ b[i];
}

// h = g_N(h, m), using the context's K and state work areas.
void Compress(StreebogContext* ctx, const uint64_t N[8], const uint64_t m[8]) {
  // K, state and h are overwritten here, so m and N must not point into them; ctx->N and
  // ctx->Sigma are fine as m.
  uint64_t* K = ctx->K;
  uint64_t* state = ctx->state;
  Xor(K, ctx->h, N);
  Lps(K, K);
  std::memcpy(state, m, 64);
  for (int i = 0; i < 12; ++i) {
    // The state uses the current round key before the key advances. After twelve passes K holds a
    // thirteenth key, which the last line mixes in without another Lps.
    Xor(state, K, state);
    Lps(state, state);
    Xor(K, K, kStreebogC[i]);
    Lps(K, K);
  }
  for (int i = 0; i < 8; ++i) ctx->h[i] ^= K[i] ^ state[i] ^ m[i];
}

void LoadBlock(uint64_t m[8], const uint8_t* data) {
  for (int i = 0; i < 8; ++i) {
    uint64_t w = 0;
    // Going from byte 7 down to byte 0 leaves byte 0 in the low bits whatever the byte order of
    // the host.
    for (int k = 7; k >= 0; --k) w = (w << 8) | data[i * 8 + k];
    m[i] = w;
  }
}

// The work areas hold round keys of the last block; they are cleared after each
// call so that both implementations leave identical contexts behind.
void ClearWorkAreas(StreebogContext* ctx) {
  std::memset(ctx->K, 0, sizeof(ctx->K));
  std::memset(ctx->state, 0, sizeof(ctx->state));
}

void ChooseRoutines(StreebogContext* ctx) {
  if (CpuSupportsSse2()) {
    ctx->block = StreebogBlocksSse2;
    ctx->finish = StreebogFinishSse2;
  } else {
    ctx->block = StreebogBlocksPortable;
    ctx->finish = StreebogFinishPortable;
  }
}

}  // namespace

void StreebogAdd512(uint64_t a[8], const uint64_t b[8]) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t s = a[i] + b[i];
    const uint64_t c1 = s < a[i];
    a[i] = s + carry;
    // At most one of the two carries is set: if a[i] + b[i] wraps, s is at most 2^64 - 2 and
    // adding the carry can't wrap again.
    carry = c1 | (a[i] < s);
  }
}

void StreebogAddWord512(uint64_t a[8], uint64_t word) {
  // After the first step word is only the carry, so the loop ends as soon as nothing is left to
  // propagate.
  for (int i = 0; i < 8 && word; ++i) {
    a[i] += word;
    word = a[i] < word ? 1 : 0;
  }
}

// Needs count below 64, which update maintains. With count 3, byte 3 becomes 0x01, bytes 4 to 63
// become zero and 24 is returned; with count 0 the block is padding alone.
uint64_t StreebogPadLastBlock(StreebogContext* ctx) {
  const uint64_t count = ctx->count;
  std::memset(ctx->buffer + count, 0, 64 - count);
  ctx->buffer[count] = 0x01;
  std::memcpy(ctx->last, ctx->buffer, 64);
  return 8 * count;
}

void StreebogBlocksPortable(StreebogContext* ctx, const uint8_t* data, size_t blocks) {
  uint64_t m[8];
  for (size_t b = 0; b < blocks; ++b, data += 64) {
    LoadBlock(m, data);
    // N must still be the bit count before this block, so it grows by 512 only after the
    // compression.
    Compress(ctx, ctx->N, m);
    StreebogAddWord512(ctx->N, 512);
    StreebogAdd512(ctx->Sigma, m);
  }
  ClearWorkAreas(ctx);
}

void StreebogFinishPortable(StreebogContext* ctx) {
  const uint64_t bits = StreebogPadLastBlock(ctx);
  uint64_t m[8];
  uint64_t zero[8];
  LoadBlock(m, ctx->last);
  LoadBlock(zero, ctx->zero);
  Compress(ctx, ctx->N, m);
  StreebogAddWord512(ctx->N, bits);
  StreebogAdd512(ctx->Sigma, m);
  // The length and the checksum go in last, under a zero N, and both must already include the
  // padded block; N counts just its message bits.
  Compress(ctx, zero, ctx->N);
  Compress(ctx, zero, ctx->Sigma);
  ClearWorkAreas(ctx);
}

int StreebogInit(void* buffer, size_t* size, uint32_t bits, StreebogContext** context) {
  if (!size) return kStreebogInvalidArgument;
  // Checked before bits and context, so a null buffer serves as a size query whatever the other
  // arguments are.
  if (!buffer || *size < kStreebogContextSize) {
    *size = kStreebogContextSize;
    return kStreebogBufferTooSmall;
  }
  if ((bits != 256 && bits != 512) || !context) return kStreebogInvalidArgument;
  std::memset(buffer, 0, kStreebogContextSize);
  auto* ctx = static_cast<StreebogContext*>(buffer);
  ctx->bits = bits;
  // The 512-bit variant starts from the all-zero h left by the memset above; the 256-bit one
  // starts with every byte 0x01.
  if (bits == 256) std::memset(ctx->h, 0x01, sizeof(ctx->h));
  ChooseRoutines(ctx);
  *context = ctx;
  return kStreebogOk;
}

int StreebogUpdate(StreebogContext* ctx, const void* data, size_t length) {
  if (!ctx) return kStreebogInvalidArgument;
  if (length == 0) return kStreebogOk;
  if (!data) return kStreebogInvalidArgument;
  const auto* in = static_cast<const uint8_t*>(data);
  if (ctx->count + length < 64) {
    std::memcpy(ctx->buffer + ctx->count, in, length);
    ctx->count += length;
    return kStreebogOk;
  }
  if (ctx->count > 0) {
    // With 60 bytes pending and 10 arriving, 4 complete the block and the other 6 end up as the
    // new pending bytes.
    const size_t fill = 64 - ctx->count;
    std::memcpy(ctx->buffer + ctx->count, in, fill);
    ctx->block(ctx, ctx->buffer, 1);
    ctx->count = 0;
    in += fill;
    length -= fill;
  }
  const size_t blocks = length / 64;
  if (blocks) ctx->block(ctx, in, blocks);
  in += blocks * 64;
  length -= blocks * 64;
  if (length) std::memcpy(ctx->buffer, in, length);
  // This is below 64 even after an exact multiple of 64, where it is 0 and the padding later gets
  // a block of its own.
  ctx->count = length;
  return kStreebogOk;
}

int StreebogFinal(StreebogContext* ctx, uint8_t* out, size_t outLength) {
  if (!ctx || !out) return kStreebogInvalidArgument;
  const size_t digestSize = ctx->bits / 8;
  if (outLength < digestSize) return kStreebogBufferTooSmall;
  // Finishing changes h, N, Sigma and the buffer, so the size check comes first and a refused call
  // leaves the context usable. For a digest midway, finish a copy.
  ctx->finish(ctx);
  uint8_t h[64];
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 8; ++k) h[i * 8 + k] = static_cast<uint8_t>(ctx->h[i] >> (8 * k));
  }
  // The 256-bit digest is the upper half of the chaining value, bytes 32 to 63.
  std::memcpy(out, h + (64 - digestSize), digestSize);
  std::memset(h, 0, sizeof(h));
  return kStreebogOk;
}

int StreebogCopy(const StreebogContext* ctx, void* buffer, size_t* size, StreebogContext** copy) {
  if (!size) return kStreebogInvalidArgument;
  if (!buffer || *size < kStreebogContextSize) {
    *size = kStreebogContextSize;
    return kStreebogBufferTooSmall;
  }
  if (!ctx || !copy) return kStreebogInvalidArgument;
  // The chosen routine pointers are copied along with the hash state, so the copy needs no init.
  std::memcpy(buffer, ctx, kStreebogContextSize);
  *copy = static_cast<StreebogContext*>(buffer);
  return kStreebogOk;
}

// This also wipes the routine pointers, so the memory needs a new init before it can hash again.
void StreebogClear(StreebogContext* ctx) {
  if (ctx) std::memset(static_cast<void*>(ctx), 0, kStreebogContextSize);
}

}  // namespace tavsen
