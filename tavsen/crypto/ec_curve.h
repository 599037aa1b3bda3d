#pragma once

#include <cstddef>
#include <cstdint>

#include "tavsen/crypto/bignum.h"

// Elliptic curves of GOST R 34.10-2012: the seven standard parameter sets, the
// point record in projective short Weierstrass or inverted twisted Edwards
// coordinates, point arithmetic and scalar multiplication. Every routine
// returns 1 on success and 0 on failure; callers AND the flags of a whole
// computation. Nothing allocates: points, tables and temporaries live in
// caller memory.
namespace tavsen {

constexpr uint32_t kEcFormWeierstrass = 1;
constexpr uint32_t kEcFormEdwards = 2;

// Curve ids.
constexpr uint32_t kEcCryptoProA = 1;      // 1.2.643.2.2.35.1
constexpr uint32_t kEcCryptoProB = 2;      // 1.2.643.2.2.35.2
constexpr uint32_t kEcCryptoProC = 3;      // 1.2.643.2.2.35.3
constexpr uint32_t kEcTc26Gost256A = 4;    // 1.2.643.7.1.2.1.1.1
constexpr uint32_t kEcTc26Gost512A = 100;  // 1.2.643.7.1.2.1.2.1
constexpr uint32_t kEcTc26Gost512B = 101;  // 1.2.643.7.1.2.1.2.2
constexpr uint32_t kEcTc26Gost512C = 102;  // 1.2.643.7.1.2.1.2.3

constexpr size_t kEcMaxLimbs = 8;
constexpr size_t kEcTableEntries = 65;
// Odd multiples P, 3P, ..., 15P of the variable-base window.
constexpr size_t kEcWindowEntries = 8;
// Odd multiples P, 3P, ..., 31P of each point of the joint Edwards product.
constexpr size_t kEcJointEntries = 16;

struct EcPoint {
  uint64_t X[kEcMaxLimbs];
  uint64_t Y[kEcMaxLimbs];
  uint64_t Z[kEcMaxLimbs];
  uint32_t infinity;  // 1: the neutral element, coordinates meaningless
  uint32_t form;
  uint32_t width;  // bytes, 32 or 64
};

// 65 entries of X, Y, Z of the curve width, contiguous; sized for 512-bit
// curves. Entry i is 2^(w*i) times the point, w = 4 (256-bit) or 8 (512-bit).
struct EcTable {
  uint64_t limbs[kEcTableEntries * 3 * kEcMaxLimbs];
};

struct EcCurve {
  uint32_t form;
  uint32_t width;
  const uint64_t* p;
  const uint64_t* q;
  const uint64_t* a;
  const uint64_t* b;
  // Edwards sets only: d, s = (1 - d)/4 and t = (1 + d)/6 modulo p.
  const uint64_t* d;
  const uint64_t* s;
  const uint64_t* t;
  uint32_t reductionMode;
  EcPoint G;
  const EcTable* table;  // fixed-base table of G
  uint32_t id;
  // floor(2^512 / p) for the 256-bit prime without special form (reduction
  // mode 4), which the point routines reduce by Barrett's method; else null.
  const uint64_t* barrett;
};

// Working memory of the point routines.
struct EcScratch {
  uint64_t t[14][kEcMaxLimbs + 1];
  uint64_t division[kBnDivScratchLimbs];
  uint64_t product[kBnProductScratchLimbs];
  uint64_t inverse[kBnInverseScratchLimbs];
  EcPoint p1;
  EcPoint p2;
  EcPoint p3;
  // X, Y, Z of the window's odd multiples, each of the curve width.
  uint64_t window[kEcWindowEntries * 3 * kEcMaxLimbs];
  // Two windows of X, Y, Z, d*T for EcEdwardsMulAdd, kept between products
  // while jointReady is 1.
  uint64_t joint[2 * kEcJointEntries * 4 * kEcMaxLimbs];
  uint32_t jointReady;
};

int EcCurveIsKnown(uint32_t id);
int EcCurveLoad(uint32_t id, EcScratch* scratch, EcCurve* curve);

void EcPointInit(EcPoint* point, uint32_t form, uint32_t width);
void EcPointCopy(EcPoint* dest, const EcPoint* src, const EcCurve* curve);
void EcPointClear(EcPoint* point);
// x and y are little-endian numbers of the curve width in the given form
// (Weierstrass affine coordinates for inputForm 1).
int EcPointFromAffine(const EcCurve* curve, const uint8_t* x, const uint8_t* y, uint32_t inputForm,
                      EcPoint* out, EcScratch* scratch);

int EcPointAdd(EcPoint* out, const EcPoint* p1, const EcPoint* p2, EcScratch* scratch,
               const EcCurve* curve);
int EcPointDouble(EcPoint* out, const EcPoint* p, EcScratch* scratch, const EcCurve* curve);
int EcWeierstrassAdd(EcPoint* out, const EcPoint* p1, const EcPoint* p2, EcScratch* scratch,
                     const EcCurve* curve);
int EcWeierstrassDouble(EcPoint* out, const EcPoint* p, EcScratch* scratch, const EcCurve* curve);
int EcEdwardsAdd(EcPoint* out, const EcPoint* p1, const EcPoint* p2, EcScratch* scratch,
                 const EcCurve* curve);
int EcEdwardsDouble(EcPoint* out, const EcPoint* p, EcScratch* scratch, const EcCurve* curve);
int EcPointAddTableEntry(const EcCurve* curve, EcPoint* accumulator, const uint64_t* entry,
                         int negate, EcScratch* scratch);
int EcPointIsOnCurve(const EcPoint* point, const EcCurve* curve, EcScratch* scratch);
int EcWeierstrassAffineX(const EcCurve* curve, EcPoint* point, EcScratch* scratch);
int EcEdwardsToWeierstrassX(uint64_t* out, EcPoint* point, const EcCurve* curve,
                            EcScratch* scratch);

// R = k * base, k a little-endian scalar of the curve width. With a table the
// fixed-base method runs over it; without, R itself (or G when R's Z is zero)
// is multiplied by a signed sliding window of width 5 over the scratch's odd
// multiples, and k must not be zero.
int EcScalarMul(EcPoint* R, const uint8_t* scalar, EcScratch* scratch, const EcCurve* curve,
                const EcTable* table);
// The joint Edwards product out = k1 * P1 + k2 * P2 on a curve whose p is
// 2^w - c. EcEdwardsPrepare keeps the odd multiples of two finite points of
// the curve's form in the scratch (public points: a verifier prepares G and
// its key once); it returns 1, 0 on failure, or -1 when the product does not
// apply to this curve or these points. EcEdwardsMulAdd then takes k1 and k2,
// little-endian of the curve width, and returns 1 or 0 as the other routines,
// or -1 when nothing is prepared or the sum is exceptional (points off the
// prime-order subgroup): the caller then takes EcScalarMul and EcPointAdd.
int EcEdwardsPrepare(const EcPoint* P1, const EcPoint* P2, EcScratch* scratch,
                     const EcCurve* curve);
int EcEdwardsMulAdd(EcPoint* out, const uint8_t* k1, const uint8_t* k2, EcScratch* scratch,
                    const EcCurve* curve);
// Whether the Weierstrass x of a finite P on an Edwards curve whose p is
// 2^w - c, reduced modulo q, is r (r < q): *match is 1 or 0. Returns 0 where
// EcEdwardsToWeierstrassX fails (P with Y = Z) or does not apply.
int EcEdwardsXMatches(const EcPoint* P, const uint64_t* r, const EcCurve* curve, int* match);
int EcBuildTable(const EcPoint* point, EcTable* table, const EcCurve* curve, EcScratch* scratch);

// Signed-digit recoding; digits has room for 65 entries. Return the digit count
// and report the largest absolute digit.
int EcRecodeWindow4(const uint8_t scalar[32], int16_t digits[65], int* maxDigit);
int EcRecodeBytes(const uint8_t scalar[64], int16_t digits[65], int* maxDigit);
// Width-w NAF (2 <= w <= 7) of an n-limb k, least significant first: every
// non-zero digit is odd, below 2^(w-1) in magnitude, and followed by at least
// w - 1 zeros. digits has room for 64n + 1 entries; returns the digit count.
int EcRecodeNaf(const uint64_t* k, size_t n, int w, int8_t* digits);

}  // namespace tavsen
