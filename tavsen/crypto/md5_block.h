/*
 * Applies one 64-byte MD5 block to a chaining state that the caller holds as four separate words.
 * The block is decoded into sixteen words, four groups of sixteen steps mix them into working
 * copies, and the copies are added back to the state. Padding and length counting are left to the
 * caller.
 */
#pragma once

#include <cstdint>

// One MD5 (RFC 1321) block, written out so that every index and shift is a
// constant: for the driver's MD5 and for routines that hash a block with MD5
// beside another digest.
namespace tavsen::md5_detail {

inline constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie between 1 and 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The four round functions, in the forms with fewest operations.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  // Bits set in x select y, clear bits select z.
  return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  // The same selection as F with z as the selector: set bits take x, clear bits take y.
  return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}

template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  // Only a changes. Callers pass the four variables in rotated order instead of moving values, so
  // after four steps each is back in its first role.
  a = b + Rotl(a + Round(b, c, d) + x + k, s);
}

// Step i takes word g(i) and shift s(i); `x` receives the block's words.
inline void Block(uint32_t& A, uint32_t& B, uint32_t& C, uint32_t& D, const uint8_t block[64],
                  uint32_t x[16]) {
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  // The incoming state must stay intact until the final additions.
  uint32_t a = A, b = B, c = C, d = D;
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    Step<F>(a, b, c, d, x[i], kK[i], 7);
    Step<F>(d, a, b, c, x[i + 1], kK[i + 1], 12);
    Step<F>(c, d, a, b, x[i + 2], kK[i + 2], 17);
    Step<F>(b, c, d, a, x[i + 3], kK[i + 3], 22);
  }
#pragma GCC unroll 4
  for (int i = 16; i < 32; i += 4) {
    // The word index advances by 5 per step modulo 16: i = 16 gives words 1, 6, 11 and 0.
    Step<G>(a, b, c, d, x[(5 * i + 1) % 16], kK[i], 5);
    Step<G>(d, a, b, c, x[(5 * i + 6) % 16], kK[i + 1], 9);
    Step<G>(c, d, a, b, x[(5 * i + 11) % 16], kK[i + 2], 14);
    Step<G>(b, c, d, a, x[(5 * i + 16) % 16], kK[i + 3], 20);
  }
#pragma GCC unroll 4
  for (int i = 32; i < 48; i += 4) {
    // Here the index advances by 3: i = 32 gives words 5, 8, 11 and 14.
    Step<H>(a, b, c, d, x[(3 * i + 5) % 16], kK[i], 4);
    Step<H>(d, a, b, c, x[(3 * i + 8) % 16], kK[i + 1], 11);
    Step<H>(c, d, a, b, x[(3 * i + 11) % 16], kK[i + 2], 16);
    Step<H>(b, c, d, a, x[(3 * i + 14) % 16], kK[i + 3], 23);
  }
#pragma GCC unroll 4
  for (int i = 48; i < 64; i += 4) {
    // Here the index advances by 7: i = 48 gives words 0, 7, 14 and 5.
    Step<I>(a, b, c, d, x[(7 * i) % 16], kK[i], 6);
    Step<I>(d, a, b, c, x[(7 * i + 7) % 16], kK[i + 1], 10);
    Step<I>(c, d, a, b, x[(7 * i + 14) % 16], kK[i + 2], 15);
    Step<I>(b, c, d, a, x[(7 * i + 21) % 16], kK[i + 3], 21);
  }
  A += a;
  B += b;
  C += c;
  D += d;
}

}  // namespace tavsen::md5_detail
