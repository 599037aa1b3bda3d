/*
 * Binds a curve to its scratch buffers and does modular arithmetic by limb count: 4 and 8 limbs go
 * to fixed-size routines where their conditions hold, the rest to the general Bn functions. A
 * failure does not stop a computation; it is collected in one flag, which the caller reads after
 * the last step and before relying on a result. The numbered temporaries belong to the scratch, so
 * two instances over one scratch share them.
 */
#pragma once

// Field arithmetic modulo a curve's p over the curve's scratch, for the point
// routines only. Every step ANDs its success flag into ok.

#include <cstring>

#include "tavsen/crypto/ec_curve.h"
#include "tavsen/crypto/ec_field_ops.h"

namespace tavsen::detail {

struct EcField {
  const EcCurve* curve;
  EcScratch* scratch;
  size_t n;  // limbs
  // Sticky: the methods only AND into it, so a later success cannot hide an earlier failure.
  int ok = 1;

  EcField(const EcCurve* c, EcScratch* s) : curve(c), scratch(s), n(c->width / 8) {}

  uint64_t* T(int i) { return scratch->t[i]; }
  void Mul(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    if (n == 4) {
      MulOf<4>(o, a, b);
    } else if (n == 8) {
      MulOf<8>(o, a, b);
    } else {
      ok &= BnModMul(o, a, b, curve->p, curve->width, curve->reductionMode, scratch->division,
                     scratch->product);
    }
  }
  void Sqr(uint64_t* o, const uint64_t* a) {
    if (n == 4) {
      SqrOf<4>(o, a);
    } else if (n == 8) {
      SqrOf<8>(o, a);
    } else {
      Mul(o, a, a);
    }
  }
  void Add(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    // FieldAdd subtracts p at most once, so it is right only for operands already below p; others
    // take the general routine.
    if (n == 4 && FieldBelow<4>(a, curve->p) && FieldBelow<4>(b, curve->p)) {
      FieldAdd<4>(o, a, b, curve->p);
    } else if (n == 8 && FieldBelow<8>(a, curve->p) && FieldBelow<8>(b, curve->p)) {
      FieldAdd<8>(o, a, b, curve->p);
    } else {
      ok &= BnModAdd(o, a, b, curve->p, curve->width);
    }
  }
  void Sub(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    if (n == 4 && FieldBelow<4>(a, curve->p) && FieldBelow<4>(b, curve->p)) {
      FieldSub<4>(o, a, b, curve->p);
    } else if (n == 8 && FieldBelow<8>(a, curve->p) && FieldBelow<8>(b, curve->p)) {
      FieldSub<8>(o, a, b, curve->p);
    } else {
      ok &= BnModSub(o, a, b, curve->p, curve->width);
    }
  }
  void Twice(uint64_t* o, const uint64_t* a) { Add(o, a, a); }
  void Neg(uint64_t* o, const uint64_t* a) {
    // p - 0 would give p itself, which is not a reduced element, so zero is its own negative.
    if (BnIsZero(a, n)) {
      std::memset(o, 0, n * 8);
      return;
    }
    // Built aside so that o may be a: copying p straight into o would overwrite the operand.
    uint64_t tmp[kEcMaxLimbs];
    std::memcpy(tmp, curve->p, n * 8);
    BnSubN(tmp, a, n);
    std::memcpy(o, tmp, n * 8);
  }
  void Inv(uint64_t* o, const uint64_t* a) {
    ok &= BnModInverse(o, a, curve->p, n, curve->reductionMode, scratch->inverse);
  }
  bool IsZero(const uint64_t* a) const { return BnIsZero(a, n) != 0; }
  bool Equal(const uint64_t* a, const uint64_t* b) const { return BnCompare(a, b, n) == 0; }
  // Whether the curve's a is p - 3 (five of the seven parameter sets).
  bool CoefficientIsMinusThree() const {
    // Tests a + 3 == p without a carry out. For id 2 the low limbs give 0xc96 + 3 = 0xc99 and the
    // upper limbs agree.
    uint64_t sum[kEcMaxLimbs];
    uint64_t three[kEcMaxLimbs] = {3};
    std::memcpy(sum, curve->a, n * 8);
    return BnAddN(sum, three, n) == 0 && BnCompare(sum, curve->p, n) == 0;
  }
  // Whether a is a reduced field element (below p).
  bool Below(const uint64_t* a) const { return BnCompare(a, curve->p, n) < 0; }
  void Copy(uint64_t* o, const uint64_t* a) const { std::memmove(o, a, n * 8); }
  void Set(uint64_t* o, uint64_t word) const {
    std::memset(o, 0, n * 8);
    o[0] = word;
  }
  // Zeroes the temporaries; no routine writes beyond n + 1 limbs of one.
  void ClearTemps() {
    for (auto& t : scratch->t) std::memset(t, 0, (n + 1) * sizeof(uint64_t));
  }

 private:
  // Squares of the special forms through the square routine; the rest as products.
  template <size_t N>
  void SqrOf(uint64_t* o, const uint64_t* a) {
    const uint32_t mode = curve->reductionMode;
    if (mode == ReduceMinusC || mode == ReduceHalfPlusC) {
      // The reduction works inside product and writes o last, so o may be a; if it fails, o keeps
      // its old value.
      uint64_t product[2 * N];
      FieldSquare<N>(product, a);
      ok &= FieldReduceSpecialInline<N>(o, product, curve->p, mode);
    } else {
      MulOf<N>(o, a, a);
    }
  }
  template <size_t N>
  void MulOf(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    const uint32_t mode = curve->reductionMode;
    uint64_t product[2 * N];
    if (mode == ReduceMinusC || mode == ReduceHalfPlusC) {
      FieldProduct<N>(product, a, b);
      ok &= FieldReduceSpecialInline<N>(o, product, curve->p, mode);
    } else if (N == 4 && mode == ReduceGeneric && curve->barrett != nullptr &&
               curve->p[N - 1] != 0) {
      // Needs a and b below p, since Barrett's method takes a product below p^2. It returns no
      // status, so ok stays unchanged here.
      FieldProduct<N>(product, a, b);
      FieldReduceBarrett<N>(o, product, curve->p, curve->barrett);
    } else {
      ok &= BnModMul(o, a, b, curve->p, curve->width, mode, scratch->division, scratch->product);
    }
  }
};

}  // namespace tavsen::detail
