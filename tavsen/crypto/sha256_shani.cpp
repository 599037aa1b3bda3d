// SHA-256 blocks with the processor's SHA extensions: the state is held as
// ABEF and CDGH in two XMM registers, each SHA256RNDS2 does two rounds, and
// SHA256MSG1/MSG2 extend the message schedule four words at a time.

#include "tavsen/crypto/cpu_features.h"
#include "tavsen/crypto/md5_block.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavsen {

#if defined(__x86_64__)

namespace {

alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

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
    __m128i words =
        _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&kK[4 * g])));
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
