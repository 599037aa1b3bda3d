#pragma once

// Modular addition, subtraction and multiplication for the point routines, of
// a fixed limb count so that every loop unrolls and nothing is called per
// limb. They give the numbers BnModAdd, BnModSub and BnModMul give for
// operands below p (the only ones the point routines hold), and report
// failure where those do.

#include <cstddef>
#include <cstdint>

#include "tavsen/crypto/bignum.h"

namespace tavsen::detail {

using EcU128 = unsigned __int128;

template <size_t n>
inline uint64_t FieldAddLimbs(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t carry = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) {
    const EcU128 s = static_cast<EcU128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

template <size_t n>
inline uint64_t FieldSubLimbs(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t borrow = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) {
    const EcU128 d = static_cast<EcU128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

template <size_t n>
inline bool FieldBelow(const uint64_t* a, const uint64_t* p) {
#pragma GCC unroll 16
  for (size_t k = 0; k < n; ++k) {
    const size_t i = n - 1 - k;
    if (a[i] != p[i]) return a[i] < p[i];
  }
  return false;
}

template <size_t n>
inline void FieldCopy(uint64_t* r, const uint64_t* a) {
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) r[i] = a[i];
}

// a + b mod p for a, b < p.
template <size_t n>
inline void FieldAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* p) {
  uint64_t s[n], t[n];
  const uint64_t carry = FieldAddLimbs<n>(s, a, b);
  const uint64_t borrow = FieldSubLimbs<n>(t, s, p);
  // Limb by limb, so that no wide load reads what was just stored narrowly.
  const uint64_t take = 0 - (carry | (borrow ^ 1));
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) r[i] = (t[i] & take) | (s[i] & ~take);
}

// a - b mod p for a, b < p.
template <size_t n>
inline void FieldSub(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* p) {
  uint64_t d[n];
  const uint64_t take = 0 - FieldSubLimbs<n>(d, a, b);
  uint64_t carry = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) {
    const EcU128 s = static_cast<EcU128>(d[i]) + (p[i] & take) + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
}

// The 2n-limb product, row by row.
template <size_t n>
inline void FieldProduct(uint64_t* r, const uint64_t* a, const uint64_t* b) {
#pragma GCC unroll 16
  for (size_t i = 0; i < 2 * n; ++i) r[i] = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) {
    uint64_t c = 0;
#pragma GCC unroll 16
    for (size_t j = 0; j < n; ++j) {
      const EcU128 t = static_cast<EcU128>(a[i]) * b[j] + r[i + j] + c;
      r[i + j] = static_cast<uint64_t>(t);
      c = static_cast<uint64_t>(t >> 64);
    }
    r[i + n] = c;
  }
}

// The 2n-limb square: each cross product once, doubled, then the squares of
// the limbs added on the diagonal.
template <size_t n>
inline void FieldSquare(uint64_t* r, const uint64_t* a) {
#pragma GCC unroll 16
  for (size_t i = 0; i < 2 * n; ++i) r[i] = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i + 1 < n; ++i) {
    uint64_t c = 0;
#pragma GCC unroll 16
    for (size_t j = i + 1; j < n; ++j) {
      const EcU128 t = static_cast<EcU128>(a[i]) * a[j] + r[i + j] + c;
      r[i + j] = static_cast<uint64_t>(t);
      c = static_cast<uint64_t>(t >> 64);
    }
    r[i + n] = c;
  }
#pragma GCC unroll 16
  for (size_t k = 0; k < 2 * n; ++k) {
    const size_t i = 2 * n - 1 - k;
    r[i] = (r[i] << 1) | (i > 0 ? r[i - 1] >> 63 : 0);
  }
  uint64_t c = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) {
    const EcU128 sq = static_cast<EcU128>(a[i]) * a[i];
    const EcU128 lo = static_cast<EcU128>(r[2 * i]) + static_cast<uint64_t>(sq) + c;
    r[2 * i] = static_cast<uint64_t>(lo);
    const EcU128 hi =
        static_cast<EcU128>(r[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) + (lo >> 64);
    r[2 * i + 1] = static_cast<uint64_t>(hi);
    c = static_cast<uint64_t>(hi >> 64);
  }
}

// out = word * b (n + 1 limbs).
template <size_t n>
inline void FieldMulWord(uint64_t* out, uint64_t word, const uint64_t* b) {
  uint64_t c = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) {
    const EcU128 t = static_cast<EcU128>(word) * b[i] + c;
    out[i] = static_cast<uint64_t>(t);
    c = static_cast<uint64_t>(t >> 64);
  }
  out[n] = c;
}

// Adds one word at limb 0 and carries it through; returns the carry out.
template <size_t n>
inline uint64_t FieldAddWord(uint64_t* a, uint64_t word) {
  uint64_t carry = word;
#pragma GCC unroll 16
  for (size_t i = 0; i < n; ++i) {
    const EcU128 s = static_cast<EcU128>(a[i]) + carry;
    a[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

// The special-form reductions of BnModMul (modes 2 and 1), step for step.
template <size_t n>
[[gnu::always_inline]] inline int FieldReduceSpecialInline(uint64_t* out, uint64_t* P,
                                                           const uint64_t* p, uint32_t mode) {
  uint64_t* L = P;
  const uint64_t* H = P + n;
  uint64_t T[n + 1];
  uint64_t factor;
  uint64_t k;
  if (mode == ReduceMinusC) {
    // 2^w == c (mod p).
    factor = 0 - p[0];
    if (factor >> 32) return 0;
    FieldMulWord<n>(T, factor, H);
    k = FieldAddLimbs<n>(L, L, T);
  } else {
    // 2^w == -2c (mod p).
    if (p[0] >> 31) return 0;
    factor = 2 * p[0];
    FieldMulWord<n>(T, factor, H);
    k = FieldSubLimbs<n>(L, L, T);
  }
  const EcU128 add = static_cast<EcU128>(T[n] + k) * factor;
  if (add >> 64) return 0;
  if (FieldAddWord<n>(L, static_cast<uint64_t>(add))) {
    if (!FieldSubLimbs<n>(L, L, p)) FieldSubLimbs<n>(L, L, p);
  }
  if (!FieldBelow<n>(L, p)) FieldSubLimbs<n>(L, L, p);
  FieldCopy<n>(out, L);
  return 1;
}

// The same, where the compiler chooses whether to inline: the 8-limb point
// formulas measured faster with it out of line, the 4-limb ones with it in.
template <size_t n>
inline int FieldReduceSpecial(uint64_t* out, uint64_t* P, const uint64_t* p, uint32_t mode) {
  return FieldReduceSpecialInline<n>(out, P, p, mode);
}

// x mod p for a 2n-limb x < p^2 by Barrett's method, with mu = floor(2^(128n) / p)
// of n + 1 limbs and p's top limb not zero.
template <size_t n>
inline void FieldReduceBarrett(uint64_t* out, const uint64_t* x, const uint64_t* p,
                               const uint64_t* mu) {
  // q = floor(floor(x / 2^(64(n-1))) * mu / 2^(64(n+1))), at most 2 below the quotient.
  const uint64_t* q1 = x + (n - 1);  // n + 1 limbs
  uint64_t q2[2 * n + 2] = {};
#pragma GCC unroll 16
  for (size_t i = 0; i < n + 1; ++i) {
    uint64_t c = 0;
#pragma GCC unroll 16
    for (size_t j = 0; j < n + 1; ++j) {
      const EcU128 t = static_cast<EcU128>(q1[i]) * mu[j] + q2[i + j] + c;
      q2[i + j] = static_cast<uint64_t>(t);
      c = static_cast<uint64_t>(t >> 64);
    }
    q2[i + n + 1] = c;
  }
  const uint64_t* q3 = q2 + (n + 1);  // n + 1 limbs
  // r = x - q*p modulo 2^(64(n+1)).
  uint64_t qp[n + 1] = {};
#pragma GCC unroll 16
  for (size_t i = 0; i < n + 1; ++i) {
    uint64_t c = 0;
    for (size_t j = 0; j < n && i + j < n + 1; ++j) {
      const EcU128 t = static_cast<EcU128>(q3[i]) * p[j] + qp[i + j] + c;
      qp[i + j] = static_cast<uint64_t>(t);
      c = static_cast<uint64_t>(t >> 64);
    }
    if (i + n < n + 1) qp[i + n] = c;
  }
  uint64_t r[n + 1];
  FieldSubLimbs<n + 1>(r, x, qp);
  uint64_t pw[n + 1];
  FieldCopy<n>(pw, p);
  pw[n] = 0;
  for (int i = 0; i < 3 && !FieldBelow<n + 1>(r, pw); ++i) FieldSubLimbs<n + 1>(r, r, pw);
  FieldCopy<n>(out, r);
}

}  // namespace tavsen::detail
