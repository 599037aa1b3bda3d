/*
 * Does multi-precision arithmetic on little-endian arrays of 64-bit limbs, mainly 4 limbs (256
 * bits) and 8 limbs (512 bits). Word helpers carry the carries and borrows, and the array routines
 * and modular operations are built on them. A modular product is formed at full width in caller
 * scratch, then reduced by folding for the two special prime shapes or by BnDivMod. BnModInverse
 * uses a binary method where its conditions hold and division-based Euclid otherwise. Functions
 * returning int as a status give 1 for success and 0 for failure.
 */
#include "tavsen/crypto/bignum.h"

#include <cstring>

#include "tavsen/crypto/ec_field_ops.h"

namespace tavsen {
namespace {

using u128 = unsigned __int128;

// Second fold and final correction shared by both widths: L (n limbs) holds the
// low half after the first fold and t the word left above it.
// Both are instantiated per width, so that every limb loop has a known length.
template <size_t n>
int FinishReduction(uint64_t* out, uint64_t* L, uint64_t t, uint64_t factor, uint32_t mode,
                    const uint64_t* p) {
  uint64_t k = 0;
  if (mode == ReduceMinusC || mode == ReduceHalfPlusC) {
    // The excess t stands for t * 2^w. After the addition in MinusC mode it is worth +t * factor.
    // In HalfPlusC mode it was a debt, and as 2^w is -factor there, -t * 2^w is +t * factor as
    // well. Hence both modes add.
    const u128 add = static_cast<u128>(t) * factor;
    if (add >> 64) return 0;  // cannot happen with the bounds on c
    uint64_t carry = 0;
    L[0] = BnAddCarryWord(&carry, L[0], static_cast<uint64_t>(add));
    for (size_t i = 1; i < n; ++i) L[i] = BnAddCarryWord(&carry, L[i], 0);
    k = carry;
  }
  if (k) {
    // A carry means the value is 2^w + L. The subtraction that borrows uses up that carry; if the
    // first does not borrow, a second is needed.
    if (!BnSubN(L, p, n)) BnSubN(L, p, n);
  }
  if (BnCompare(L, p, n) >= 0) BnSubN(L, p, n);
  std::memcpy(out, L, n * sizeof(uint64_t));
  return 1;
}

// Reduces the 2n-limb product P (in place) modulo p.
template <size_t n>
int ReduceProductOf(uint64_t* out, uint64_t* P, const uint64_t* p, uint32_t mode,
                    uint64_t* divScratch) {
  if (mode == ReduceGeneric) {
    return BnDivMod(nullptr, out, P, p, 0, 2 * n, n, divScratch);
  }
  uint64_t* L = P;
  const uint64_t* H = P + n;
  // Holds n limbs and the overflow word, so 9 is the most needed, for n = 8.
  uint64_t T[9];
  uint64_t factor = 0;
  uint64_t k = 0;
  if (mode == ReduceMinusC) {
    // 2^w == c (mod p): L + H*2^w == L + c*H.
    factor = 0 - p[0];
    // With the factor below 2^32, the word above the low half is at most the factor, so the second
    // fold's product fits in 64 bits.
    if (factor >> 32) return 0;
    BnMulWordN(T, factor, H, n);
    k = BnAddN(L, T, n);
    return FinishReduction<n>(out, L, T[n] + k, factor, mode, p);
  }
  if (mode == ReduceHalfPlusC) {
    // 2^w == -2c (mod p): L + H*2^w == L - 2c*H.
    if (p[0] >> 31) return 0;
    // Here p is 2^(w-1) + c, so 2p = 2^w + 2c and 2^w is congruent to -2c. Bounding c below 2^31
    // keeps the doubled factor below 2^32.
    factor = 2 * p[0];
    BnMulWordN(T, factor, H, n);
    k = BnSubN(L, T, n);
    return FinishReduction<n>(out, L, T[n] + k, factor, mode, p);
  }
  return 0;
}

int ReduceProduct(uint64_t* out, uint64_t* P, const uint64_t* p, size_t n, uint32_t mode,
                  uint64_t* divScratch) {
  return n == 4 ? ReduceProductOf<4>(out, P, p, mode, divScratch)
                : ReduceProductOf<8>(out, P, p, mode, divScratch);
}

}  // namespace

// Any nonzero incoming carry counts as one, and the outgoing one is 0 or 1. For a = 2^64 - 1, b =
// 1 and no carry, the result is 0 with carry 1.
uint64_t BnAddCarryWord(uint64_t* carry, uint64_t a, uint64_t b) {
  const u128 s = static_cast<u128>(a) + b + (*carry ? 1 : 0);
  *carry = static_cast<uint64_t>(s >> 64);
  return static_cast<uint64_t>(s);
}

// A negative difference wraps in 128 bits and fills the upper half with ones, which is what the
// borrow test detects.
uint64_t BnSubBorrowWord(uint64_t* borrow, uint64_t a, uint64_t b) {
  const u128 d = static_cast<u128>(a) - b - (*borrow ? 1 : 0);
  *borrow = static_cast<uint64_t>(d >> 64) ? 1 : 0;
  return static_cast<uint64_t>(d);
}

// The carry is overwritten, not accumulated, so the caller must add it to its next word before the
// following call. A sum smaller than the old accumulator means the 128 bits wrapped.
void BnMulAccWord(uint64_t acc[2], uint64_t a, uint64_t b, uint64_t* carry) {
  const u128 prod = static_cast<u128>(a) * b;
  const u128 cur = (static_cast<u128>(acc[1]) << 64) | acc[0];
  const u128 sum = cur + prod;
  *carry = sum < cur ? 1 : 0;
  acc[0] = static_cast<uint64_t>(sum);
  acc[1] = static_cast<uint64_t>(sum >> 64);
}

// The quotient fits in one word only when high is below d; otherwise its upper part is cut off. d
// must not be zero.
uint64_t BnDivWord(uint64_t* remainder, uint64_t high, uint64_t low, uint64_t d) {
  const u128 n = (static_cast<u128>(high) << 64) | low;
  const u128 q = n / d;
  if (remainder) *remainder = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(q);
}

int BnTopBitIndex(uint64_t word) {
  // Zero needs its own answer because __builtin_clzll(0) is undefined.
  return word == 0 ? -1 : 63 - __builtin_clzll(word);
}

void BnAdd256(uint64_t out[4], const uint64_t a[4], const uint64_t b[4], uint64_t* carry) {
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) out[i] = BnAddCarryWord(&c, a[i], b[i]);
  *carry = c;
}

void BnSub256(uint64_t out[4], const uint64_t a[4], const uint64_t b[4], uint64_t* borrow) {
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) out[i] = BnSubBorrowWord(&c, a[i], b[i]);
  *borrow = c;
}

void BnAdd512(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], uint64_t* carry) {
  *carry = 0;
  BnAdd512Carry(out, a, b, carry);
}

// Unlike BnAdd512, this takes an incoming carry, so additions can be chained across several
// blocks; the carry must be set before the call.
void BnAdd512Carry(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], uint64_t* carry) {
  uint64_t c = *carry;
  for (int i = 0; i < 8; ++i) out[i] = BnAddCarryWord(&c, a[i], b[i]);
  *carry = c;
}

void BnSub512(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], uint64_t* borrow) {
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) out[i] = BnSubBorrowWord(&c, a[i], b[i]);
  *borrow = c;
}

void BnAddWord256(uint64_t a[4], uint64_t word, uint64_t* carry) {
  uint64_t c = 0;
  a[0] = BnAddCarryWord(&c, a[0], word);
  for (int i = 1; i < 4; ++i) a[i] = BnAddCarryWord(&c, a[i], 0);
  *carry = c;
}

void BnAddWord512(uint64_t a[8], uint64_t word, uint64_t* carry) {
  uint64_t c = 0;
  a[0] = BnAddCarryWord(&c, a[0], word);
  for (int i = 1; i < 8; ++i) a[i] = BnAddCarryWord(&c, a[i], 0);
  *carry = c;
}

void BnMul256(uint64_t out[8], const uint64_t a[4], const uint64_t b[4]) {
  // Row by row: each step adds one 128-bit product and two words, which
  // cannot overflow 128 bits.
  uint64_t r[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(a[i]) * b[j] + r[i + j] + c;
      r[i + j] = static_cast<uint64_t>(t);
      c = static_cast<uint64_t>(t >> 64);
    }
    // Earlier rows reached no further than limb i + 3, so this limb is still unused and can be
    // assigned.
    r[i + 4] = c;
  }
  // Working in a local array lets out overlap a or b.
  std::memcpy(out, r, sizeof(r));
}

void BnMulWord256(uint64_t out[5], uint64_t word, const uint64_t b[4]) {
  BnMulWordN(out, word, b, 4);
}

// Adds word * b to the five limbs already in out, so they must be initialised; the carry reports
// overflow beyond the fifth.
void BnMulWordAdd256(uint64_t out[5], uint64_t word, const uint64_t b[4], uint64_t* carry) {
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(word) * b[i] + out[i] + c;
    out[i] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
  uint64_t k = 0;
  out[4] = BnAddCarryWord(&k, out[4], c);
  *carry = k;
}

void BnMulWord512(uint64_t out[9], uint64_t word, const uint64_t b[8]) {
  // Two 4-limb products: low half into out[0..4], high half added at limb 4.
  uint64_t high[5];
  BnMulWord256(out, word, b);
  BnMulWord256(high, word, b + 4);
  uint64_t c = 0;
  out[4] = BnAddCarryWord(&c, out[4], high[0]);
  // The final carry is dropped because a 64-bit by 512-bit product always fits in 9 limbs.
  for (int i = 1; i < 5; ++i) out[4 + i] = BnAddCarryWord(&c, high[i], 0);
}

uint64_t BnAddN(uint64_t* a, const uint64_t* b, size_t n) {
  uint64_t c = 0;
  for (size_t i = 0; i < n; ++i) a[i] = BnAddCarryWord(&c, a[i], b[i]);
  return c;
}

uint64_t BnSubN(uint64_t* a, const uint64_t* b, size_t n) {
  uint64_t c = 0;
  for (size_t i = 0; i < n; ++i) a[i] = BnSubBorrowWord(&c, a[i], b[i]);
  return c;
}

// Writes n + 1 limbs, the last being the overflow word, so out needs one limb more than b.
void BnMulWordN(uint64_t* out, uint64_t word, const uint64_t* b, size_t n) {
  uint64_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    const u128 s = static_cast<u128>(word) * b[i] + c;
    out[i] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
  out[n] = c;
}

int BnCompare(const uint64_t* a, const uint64_t* b, size_t n) {
  // The highest differing limb decides, hence the walk from the top.
  for (size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

int BnIsZero(const uint64_t* a, size_t n) {
  uint64_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= a[i];
  return acc == 0 ? 1 : 0;
}

// Needs s below 64 and room for n + 1 limbs. A shift of zero is handled apart, because shifting a
// 64-bit word right by 64 is undefined.
void BnShiftLeft(uint64_t* out, const uint64_t* a, unsigned s, size_t n) {
  // From the top down so that out may alias a.
  if (s == 0) {
    out[n] = 0;
    for (size_t i = n; i-- > 0;) out[i] = a[i];
    return;
  }
  out[n] = a[n - 1] >> (64 - s);
  for (size_t i = n - 1; i > 0; --i) out[i] = (a[i] << s) | (a[i - 1] >> (64 - s));
  out[0] = a[0] << s;
}

// Treats the first byte as the most significant, the opposite of the byte order in BnFromBytes.
int BnCompareBytes(const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// Schoolbook long division with 64-bit digits. Either output may be null. It fails for a zero
// divisor, for operands too long for the scratch, and for a quotient that does not fit in
// quotientLimbs. Leading zero limbs are dropped first, so the work follows the actual sizes.
int BnDivMod(uint64_t* quotient, uint64_t* remainder, const uint64_t* a, const uint64_t* m,
             size_t quotientLimbs, size_t limbsA, size_t limbsM, uint64_t* scratch) {
  size_t n = limbsM;
  while (n > 0 && m[n - 1] == 0) --n;
  if (n == 0) return 0;
  size_t na = limbsA;
  while (na > 0 && a[na - 1] == 0) --na;

  // a < m: the quotient is 0 and the remainder a.
  bool less = na < n;
  if (na == n) less = BnCompare(a, m, n) < 0;
  if (less) {
    if (quotient) std::memset(quotient, 0, quotientLimbs * sizeof(uint64_t));
    if (remainder) {
      uint64_t r[16] = {};
      std::memcpy(r, a, na * sizeof(uint64_t));
      if (limbsM > 16) return 0;
      std::memcpy(remainder, r, limbsM * sizeof(uint64_t));
    }
    return 1;
  }
  if (na + 1 + 2 * (n + 1) > kBnDivScratchLimbs) return 0;

  uint64_t* u = scratch;     // na + 1 limbs: the running remainder
  uint64_t* v = u + na + 1;  // n + 1 limbs: the normalised divisor, top limb 0
  uint64_t* t = v + n + 1;   // n + 1 limbs: divisor times the estimate
  // Moves the divisor's top bit to bit 63; a top limb of 1 gives shift 63. Without this the digit
  // estimate could be far too large and the correction loop long. Shifting both operands equally
  // leaves the quotient unchanged.
  const unsigned shift = static_cast<unsigned>(63 - BnTopBitIndex(m[n - 1]));
  BnShiftLeft(u, a, shift, na);
  BnShiftLeft(v, m, shift, n);  // v[n] is 0 since the top bit lands at bit 63
  const uint64_t vTop = v[n - 1];

  const size_t qCount = na - n + 1;
  uint64_t qLimbs[17] = {};
  for (size_t j = qCount; j-- > 0;) {
    const uint64_t uTop = u[j + n];
    uint64_t qhat = 0;
    // The two-word division would overflow here, so the largest digit is taken as the estimate.
    if (uTop >= vTop) {
      qhat = ~0ull;
    } else {
      qhat = BnDivWord(nullptr, uTop, u[j + n - 1], vTop);
    }
    BnMulWordN(t, qhat, v, n);
    uint64_t borrow = BnSubN(u + j, t, n + 1);
    // The estimate is never too small and at most two too large, so a borrow is repaired by adding
    // the divisor back once or twice.
    while (borrow) {
      --qhat;
      // Adding the divisor back wraps the window past zero exactly once.
      if (BnAddN(u + j, v, n + 1)) borrow = 0;
    }
    qLimbs[j] = qhat;
  }

  if (quotient) {
    for (size_t i = quotientLimbs; i < qCount; ++i) {
      if (qLimbs[i] != 0) return 0;
    }
    for (size_t i = 0; i < quotientLimbs; ++i) quotient[i] = i < qCount ? qLimbs[i] : 0;
  }
  if (remainder) {
    // Undoes the normalising shift. It goes upwards because each limb takes bits from the next
    // one, which must still be unshifted.
    for (size_t i = 0; i < n; ++i) {
      uint64_t w = u[i] >> shift;
      if (shift != 0) w |= u[i + 1] << (64 - shift);
      u[i] = w;
    }
    for (size_t i = 0; i < limbsM; ++i) remainder[i] = i < n ? u[i] : 0;
  }
  return 1;
}

namespace {

// x / 2 mod m for odd m and x < m.
template <size_t n>
void HalveModOdd(uint64_t* x, const uint64_t* m) {
  uint64_t top = 0;
  // An odd x becomes even by adding the odd m, which does not change it modulo m. For x = 3 and m
  // = 7 the result is (3 + 7) / 2 = 5. The carry of the addition returns as the top bit after the
  // shift.
  if (x[0] & 1) top = detail::FieldAddLimbs<n>(x, x, m);
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) x[i] = (x[i] >> 1) | (i + 1 < n ? x[i + 1] << 63 : top << 63);
}

template <size_t n>
void HalveLimbs(uint64_t* u) {
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) u[i] = (u[i] >> 1) | (i + 1 < n ? u[i + 1] << 63 : 0);
}

template <size_t n>
bool IsOneOf(const uint64_t* u) {
  uint64_t high = 0;
#pragma GCC unroll 16
  for (size_t i = 1; i < n; ++i) high |= u[i];
  return u[0] == 1 && high == 0;
}

// a^-1 mod m for odd m and 0 < a < m by the binary extended Euclid method, on
// numbers of a fixed limb count: shifts and subtractions in place of the long
// divisions. The inverse is unique, so it is the number the division method
// gives. Returns 0 when a and m share a factor.
template <size_t n>
int BinaryInverseOf(uint64_t* out, const uint64_t* a, const uint64_t* m) {
  uint64_t u[n], v[n], x1[n] = {1}, x2[n] = {};
  detail::FieldCopy<n>(u, a);
  detail::FieldCopy<n>(v, m);
  int ok = 1;
  // Throughout, u is a * x1 and v is a * x2 modulo m, so whichever reaches 1 has the inverse
  // beside it. For a = 3 and m = 7, v goes 7, 4, 2, 1 while x2 goes 0, 6, 3, 5, and 3 * 5 = 15 is
  // 1 modulo 7.
  while (!IsOneOf<n>(u) && !IsOneOf<n>(v)) {
    // Equal values above 1 are a common factor, and their subtraction leaves u at zero. Without
    // this exit the halving loop below would never end.
    if (BnIsZero(u, n)) {
      ok = 0;
      break;
    }
    while ((u[0] & 1) == 0) {
      HalveLimbs<n>(u);
      HalveModOdd<n>(x1, m);
    }
    while ((v[0] & 1) == 0) {
      HalveLimbs<n>(v);
      HalveModOdd<n>(x2, m);
    }
    if (detail::FieldBelow<n>(u, v)) {
      // Both are odd here, so the difference is even and the next pass can halve it. The
      // coefficient undergoes the same step modulo m, which keeps the relation intact.
      detail::FieldSubLimbs<n>(v, v, u);
      detail::FieldSub<n>(x2, x2, x1, m);
    } else {
      detail::FieldSubLimbs<n>(u, u, v);
      detail::FieldSub<n>(x1, x1, x2, m);
    }
  }
  if (ok) detail::FieldCopy<n>(out, IsOneOf<n>(u) ? x1 : x2);
  std::memset(u, 0, sizeof(u));
  std::memset(v, 0, sizeof(v));
  std::memset(x1, 0, sizeof(x1));
  std::memset(x2, 0, sizeof(x2));
  return ok;
}

}  // namespace

int BnModInverse(uint64_t* out, const uint64_t* a, const uint64_t* m, size_t limbs, uint32_t mode,
                 uint64_t* scratch) {
  if (limbs == 0 || limbs > 8) return 0;
  // The binary method needs an odd modulus and a reduced, nonzero a. Other inputs take the
  // division path, where a zero a fails in the first BnDivMod.
  if ((m[0] & 1) && !BnIsZero(a, limbs) && BnCompare(a, m, limbs) < 0) {
    if (limbs == 4) return BinaryInverseOf<4>(out, a, m);
    if (limbs == 8) return BinaryInverseOf<8>(out, a, m);
  }
  uint64_t* r0 = scratch;
  uint64_t* r1 = r0 + 9;
  uint64_t* r2 = r1 + 9;
  uint64_t* q = r2 + 9;
  uint64_t* x0 = q + 9;
  uint64_t* x1 = x0 + 9;
  uint64_t* x = x1 + 9;
  // The scratch begins with room for eight 9-limb numbers, followed by the division area and then
  // the product area, which takes up to 16 limbs for 512-bit operands.
  uint64_t* div = scratch + 8 * 9;
  uint64_t* product = div + kBnDivScratchLimbs;
  const size_t width = limbs * 8;

  std::memcpy(r0, m, width);
  std::memcpy(r1, a, width);
  std::memset(x0, 0, width);
  std::memset(x1, 0, width);
  x1[0] = 1;
  // The coefficients alternate in sign, so only magnitudes are stored and parity records the sign.
  // For m = 10 and a = 3, one pass gives x1 = 3 with parity 1, so the result is 10 - 3 = 7, and 3
  // * 7 = 21 is 1 modulo 10.
  int parity = 0;
  int ok = BnDivMod(q, r2, r0, r1, limbs, limbs, limbs, div);
  if (!ok) return 0;
  while (!BnIsZero(r2, limbs)) {
    ok &= BnModMul(x, q, x1, m, width, mode, div, product);
    ok &= BnModAdd(x, x, x0, m, width);
    std::memcpy(x0, x1, width);
    std::memcpy(x1, x, width);
    parity ^= 1;
    std::memcpy(r0, r1, width);
    std::memcpy(r1, r2, width);
    ok &= BnDivMod(q, r2, r0, r1, limbs, limbs, limbs, div);
    if (!ok) return 0;
  }
  if (parity) {
    std::memcpy(x, m, width);
    BnSubN(x, x1, limbs);
    std::memcpy(out, x, width);
  } else {
    std::memcpy(out, x1, width);
  }
  return ok;
}

namespace {

template <size_t n>
int ModAddOf(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p) {
  // The sum is built in a local copy, so out may be the same array as a, b or p.
  uint64_t s[n];
  std::memcpy(s, a, n * 8);
  if (BnAddN(s, b, n)) {
    // The true sum is 2^w + s; each subtraction that borrows consumes that carry.
    int i = 0;
    for (; i < 3; ++i) {
      if (BnSubN(s, p, n)) break;
    }
    // Inputs below p need one subtraction at most; operands so far above p that three do not
    // absorb the carry are refused.
    if (i == 3) return 0;
  }
  if (BnCompare(s, p, n) >= 0) BnSubN(s, p, n);
  std::memcpy(out, s, n * 8);
  return 1;
}

template <size_t n>
int ModSubOf(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p) {
  uint64_t d[n];
  std::memcpy(d, a, n * 8);
  // A borrow means the difference is negative and stored as 2^w + d. Adding p until it carries
  // brings it back to zero or above, which takes one addition for reduced inputs.
  if (BnSubN(d, b, n)) {
    int i = 0;
    for (; i < 3; ++i) {
      if (BnAddN(d, p, n)) break;
    }
    if (i == 3) return 0;
  }
  if (BnCompare(d, p, n) >= 0) BnSubN(d, p, n);
  std::memcpy(out, d, n * 8);
  return 1;
}

}  // namespace

int BnModAdd(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p, size_t width) {
  // The width is in bytes: 32 selects 4 limbs, and any other value is treated as 8 limbs.
  return width == 32 ? ModAddOf<4>(out, a, b, p) : ModAddOf<8>(out, a, b, p);
}

int BnModSub(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p, size_t width) {
  return width == 32 ? ModSubOf<4>(out, a, b, p) : ModSubOf<8>(out, a, b, p);
}

int BnModMul256(uint64_t out[4], const uint64_t a[4], const uint64_t b[4], const uint64_t p[4],
                uint32_t mode, uint64_t* divScratch, uint64_t* productScratch) {
  // The product needs 8 limbs of scratch separate from a and b. The result is written after both
  // were read, so out may overlap them.
  BnMul256(productScratch, a, b);
  return ReduceProduct(out, productScratch, p, 4, mode, divScratch);
}

int BnModMul512(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], const uint64_t p[8],
                uint32_t mode, uint64_t* divScratch, uint64_t* productScratch) {
  uint64_t* P = productScratch;
  // Splits each operand into 4-limb halves. The low and high products fill P side by side, and the
  // two cross products are added at limb 4, their weight being 2^256.
  uint64_t cross[8];
  BnMul256(P, a, b);
  BnMul256(P + 8, a + 4, b + 4);
  uint64_t carry = 0;
  BnMul256(cross, a, b + 4);
  carry += BnAddN(P + 4, cross, 8);
  BnMul256(cross, a + 4, b);
  carry += BnAddN(P + 4, cross, 8);
  // The cross additions end at limb 11, so their carries, up to 2 in total, enter at limb 12 and
  // move up while any remain.
  for (int i = 12; i < 16 && carry; ++i) {
    uint64_t c = 0;
    P[i] = BnAddCarryWord(&c, P[i], carry);
    carry = c;
  }
  return ReduceProduct(out, P, p, 8, mode, divScratch);
}

int BnModMul(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* p, size_t width,
             uint32_t mode, uint64_t* divScratch, uint64_t* productScratch) {
  // Rejects unknown modes before any scratch is written.
  if (mode != ReduceHalfPlusC && mode != ReduceMinusC && mode != ReduceGeneric) return 0;
  if (width == 32) return BnModMul256(out, a, b, p, mode, divScratch, productScratch);
  return BnModMul512(out, a, b, p, mode, divScratch, productScratch);
}

// The least significant byte comes first, whatever the host's byte order: bytes 01 02 followed by
// six zeros give 0x0201. A length that is not a multiple of 8 has its last bytes ignored.
void BnFromBytes(uint64_t* out, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length / 8; ++i) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | bytes[i * 8 + k];
    out[i] = w;
  }
}

// The inverse of BnFromBytes, with the same rounding down of length to whole limbs; bytes of out
// beyond that are not written.
void BnToBytes(uint8_t* out, const uint64_t* a, size_t length) {
  for (size_t i = 0; i < length / 8; ++i) {
    for (int k = 0; k < 8; ++k) out[i * 8 + k] = static_cast<uint8_t>(a[i] >> (8 * k));
  }
}

}  // namespace tavsen
