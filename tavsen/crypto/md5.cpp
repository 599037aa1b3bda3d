/*
 * Computes an MD5 digest incrementally: initialise the context once, feed data in pieces, then
 * finalise. The context carries the chaining state, the bit count and the unfinished block from
 * call to call. Finalising pads through the update path and so alters the context, which needs a
 * new initialisation before reuse.
 */
#include "tavsen/crypto/md5.h"

#include <cstring>

#include "tavsen/crypto/md5_block.h"

namespace tavsen {

void Md5Init(Md5Context* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->A = 0x67452301;
  ctx->B = 0xEFCDAB89;
  ctx->C = 0x98BADCFE;
  ctx->D = 0x10325476;
}

void Md5Transform(Md5Context* ctx, const uint8_t block[64]) {
  md5_detail::Block(ctx->A, ctx->B, ctx->C, ctx->D, block, ctx->scratch);
}

void Md5Update(Md5Context* ctx, const uint8_t* bytes, uint32_t length) {
  uint32_t index = (ctx->bitCountLow >> 3) & 0x3F;
  const uint32_t before = ctx->bitCountLow;
  ctx->bitCountLow += length << 3;
  // A sum smaller than the old value means the low word wrapped, so a carry is due.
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
  // The count is saved before padding, because Md5Update adds the padding to it.
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(ctx->bitCountLow >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(ctx->bitCountHigh >> (8 * i));
  }
  static const uint8_t kPadding[64] = {0x80};
  const uint32_t index = (ctx->bitCountLow >> 3) & 0x3F;
  // Padding ends at byte 56 of a block: index 55 takes 1 byte, index 56 takes 64.
  const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
  Md5Update(ctx, kPadding, padLength);
  Md5Update(ctx, bits, 8);
  const uint32_t words[4] = {ctx->A, ctx->B, ctx->C, ctx->D};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
}

}  // namespace tavsen
