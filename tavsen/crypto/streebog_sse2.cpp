// Streebog compression with the 512-bit chaining value, round key and state held
// in XMM registers across the twelve rounds and across blocks. Table look-ups
// move the words to general registers; everything else stays in SSE2.

#include <cstring>

#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/streebog.h"
#include "tavsen/crypto/streebog_tables.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tavsen {

#if defined(__x86_64__)
namespace {

using detail::kStreebogC;
using detail::kStreebogLps;

// Register x[i] holds words 2i and 2i + 1 of the vector, the even one in its low half.
struct V512 {
  __m128i x[4];
};

// Unaligned loads are needed because message data may start at any address.
inline V512 Load(const void* p) {
  const auto* q = static_cast<const __m128i*>(p);
  return {
      {_mm_loadu_si128(q), _mm_loadu_si128(q + 1), _mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)}};
}

inline void Store(void* p, const V512& v) {
  auto* q = static_cast<__m128i*>(p);
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(q + i, v.x[i]);
}

inline V512 Xor(const V512& a, const V512& b) {
  return {{_mm_xor_si128(a.x[0], b.x[0]), _mm_xor_si128(a.x[1], b.x[1]),
           _mm_xor_si128(a.x[2], b.x[2]), _mm_xor_si128(a.x[3], b.x[3])}};
}

inline uint64_t Low(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v));
}
// SSE2 can move only the low half to a general register, so the upper half is first copied down.
inline uint64_t High(__m128i v) {
  return Low(_mm_unpackhi_epi64(v, v));
}

// Computes output word shift / 8: shift 16 picks byte 2 of each input word and so gives word 2.
inline uint64_t LpsWord(const uint64_t w[8], int shift) {
  return kStreebogLps[7][(w[0] >> shift) & 0xFF] ^ kStreebogLps[6][(w[1] >> shift) & 0xFF] ^
         kStreebogLps[5][(w[2] >> shift) & 0xFF] ^ kStreebogLps[4][(w[3] >> shift) & 0xFF] ^
         kStreebogLps[3][(w[4] >> shift) & 0xFF] ^ kStreebogLps[2][(w[5] >> shift) & 0xFF] ^
         kStreebogLps[1][(w[6] >> shift) & 0xFF] ^ kStreebogLps[0][(w[7] >> shift) & 0xFF];
}

inline __m128i Pack(uint64_t lo, uint64_t hi) {
  return _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(lo)),
                            _mm_cvtsi64_si128(static_cast<long long>(hi)));
}

inline V512 Lps(const V512& a) {
  // All eight words are unpacked before any look-up, since every output word depends on every
  // input word.
  const uint64_t w[8] = {Low(a.x[0]), High(a.x[0]), Low(a.x[1]), High(a.x[1]),
                         Low(a.x[2]), High(a.x[2]), Low(a.x[3]), High(a.x[3])};
  return {{Pack(LpsWord(w, 0), LpsWord(w, 8)), Pack(LpsWord(w, 16), LpsWord(w, 24)),
           Pack(LpsWord(w, 32), LpsWord(w, 40)), Pack(LpsWord(w, 48), LpsWord(w, 56))}};
}

// g_N(h, m).
inline V512 Compress(const V512& h, const V512& n, const V512& m) {
  V512 k = Lps(Xor(h, n));
  V512 state = m;
  for (int i = 0; i < 12; ++i) {
    // The order matters: the state takes this round's key, and only then is k advanced with the
    // round constant.
    state = Lps(Xor(k, state));
    k = Lps(Xor(k, Load(kStreebogC[i])));
  }
  return Xor(Xor(k, state), Xor(h, m));
}

}  // namespace

// Here h stays in registers for the whole run and ctx->h is written once at the end, so it is
// stale inside the loop. K and state in the context are never touched and keep the zeros from
// init, matching what the portable routines leave.
void StreebogBlocksSse2(StreebogContext* ctx, const uint8_t* data, size_t blocks) {
  if (blocks == 0) return;
  V512 h = Load(ctx->h);
  for (size_t b = 0; b < blocks; ++b, data += 64) {
    const V512 m = Load(data);
    const V512 n = Load(ctx->N);
    // Advancing the counter before compressing is fine because n already holds the old value.
    StreebogAddWord512(ctx->N, 512);
    uint64_t words[8];
    // The copy avoids reading words from an unaligned pointer. On x86-64 the bytes are already in
    // little-endian word order, so no conversion is needed.
    std::memcpy(words, data, 64);
    StreebogAdd512(ctx->Sigma, words);
    h = Compress(h, n, m);
  }
  Store(ctx->h, h);
}

void StreebogFinishSse2(StreebogContext* ctx) {
  const uint64_t bits = StreebogPadLastBlock(ctx);
  const V512 m = Load(ctx->last);
  const V512 zero = Load(ctx->zero);
  V512 h = Load(ctx->h);
  h = Compress(h, Load(ctx->N), m);
  // N and Sigma are updated in memory and loaded again below, so both updates must precede the
  // compressions that take them as message blocks.
  StreebogAddWord512(ctx->N, bits);
  uint64_t words[8];
  std::memcpy(words, ctx->last, 64);
  StreebogAdd512(ctx->Sigma, words);
  h = Compress(h, zero, Load(ctx->N));
  h = Compress(h, zero, Load(ctx->Sigma));
  Store(ctx->h, h);
}

#else

// Without SSE2 the processor test answers 0 and these are never chosen.
void StreebogBlocksSse2(StreebogContext* ctx, const uint8_t* data, size_t blocks) {
  // Forwarding keeps both names defined on other processors, so the routine selection links
  // without conditional code.
  StreebogBlocksPortable(ctx, data, blocks);
}

void StreebogFinishSse2(StreebogContext* ctx) {
  StreebogFinishPortable(ctx);
}

#endif

}  // namespace tavsen
