// SHA-256 blocks with the processor's SHA extensions: the state is held as
// ABEF and CDGH in two XMM registers, each SHA256RNDS2 does two rounds, and
// SHA256MSG1/MSG2 extend the message schedule four words at a time.

#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/md5_block.h"
#include "tavsen/crypto/sha256.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavsen {

#if defined(__x86_64__)

using sha256_detail::kSha256K;

namespace {

// The state as the instructions take it: ABEF and CDGH.
struct ShaState {
  __m128i abef;
  __m128i cdgh;
};

__attribute__((target("sha,ssse3,sse4.1"))) inline ShaState LoadState(const uint32_t state[8]) {
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

__attribute__((target("sha,ssse3,sse4.1"))) inline void StoreState(const ShaState& s,
                                                                   uint32_t state[8]) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

__attribute__((target("sha,ssse3,sse4.1"), always_inline)) inline void Block(ShaState& s,
                                                                            const uint8_t* data) {
  // Big-endian words of the block.
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const ShaState before = s;
  __m128i abef = s.abef;
  __m128i cdgh = s.cdgh;
  // w[g & 3]: the schedule words 4g..4g+3 of the group of four rounds g.
  __m128i w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                            kByteSwap);
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * g]));
    __m128i words = _mm_add_epi32(w[g & 3], k);
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if (g < 12) {
      // Words of group g + 4 from groups g .. g + 3:
      // w[t-16] + s0(w[t-15]) + w[t-7] + s1(w[t-2]).
      __m128i next = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
      next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
      w[g & 3] = _mm_sha256msg2_epu32(next, w[(g + 3) & 3]);
    }
  }
  s.abef = _mm_add_epi32(abef, before.abef);
  s.cdgh = _mm_add_epi32(cdgh, before.cdgh);
}

}  // namespace

__attribute__((target("sha,ssse3,sse4.1"))) void Sha256BlocksShaExtensions(uint32_t state[8],
                                                                            const uint8_t* data,
                                                                            size_t blocks) {
  ShaState s = LoadState(state);
  for (; blocks > 0; --blocks, data += 64) Block(s, data);
  StoreState(s, state);
}

// Both chains are bound by their latencies, MD5's in the integer units and
// SHA-256's in the SHA unit: taken block by block in one loop, the processor
// runs them side by side.
__attribute__((target("sha,ssse3,sse4.1"))) void Md5Sha256BlocksShaExtensions(
    uint32_t md5[4], uint32_t sha[8], const uint8_t* data, size_t blocks) {
  ShaState s = LoadState(sha);
  uint32_t a = md5[0], b = md5[1], c = md5[2], d = md5[3];
  uint32_t x[16];
  for (; blocks > 0; --blocks, data += 64) {
    Block(s, data);
    md5_detail::Block(a, b, c, d, data, x);
  }
  md5[0] = a;
  md5[1] = b;
  md5[2] = c;
  md5[3] = d;
  StoreState(s, sha);
}

#else

void Sha256BlocksShaExtensions(uint32_t*, const uint8_t*, size_t) {}
void Md5Sha256BlocksShaExtensions(uint32_t*, uint32_t*, const uint8_t*, size_t) {}

#endif

}  // namespace tavsen
