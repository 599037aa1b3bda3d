#pragma once

// Field arithmetic modulo a curve's p over the curve's scratch, for the point
// routines only. Every step ANDs its success flag into ok.

#include <cstring>

#include "tavsen/crypto/ec_curve.h"

namespace tavsen::detail {

struct EcField {
  const EcCurve* curve;
  EcScratch* scratch;
  size_t n;  // limbs
  int ok = 1;

  EcField(const EcCurve* c, EcScratch* s) : curve(c), scratch(s), n(c->width / 8) {}

  uint64_t* T(int i) { return scratch->t[i]; }
  void Mul(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    ok &= BnModMul(o, a, b, curve->p, curve->width, curve->reductionMode, scratch->division,
                   scratch->product);
  }
  void Sqr(uint64_t* o, const uint64_t* a) { Mul(o, a, a); }
  void Add(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    ok &= BnModAdd(o, a, b, curve->p, curve->width);
  }
  void Sub(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    ok &= BnModSub(o, a, b, curve->p, curve->width);
  }
  void Twice(uint64_t* o, const uint64_t* a) { Add(o, a, a); }
  void Neg(uint64_t* o, const uint64_t* a) {
    if (BnIsZero(a, n)) {
      std::memset(o, 0, n * 8);
      return;
    }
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
  void Copy(uint64_t* o, const uint64_t* a) const { std::memmove(o, a, n * 8); }
  void Set(uint64_t* o, uint64_t word) const {
    std::memset(o, 0, n * 8);
    o[0] = word;
  }
  void ClearTemps() { std::memset(scratch->t, 0, sizeof(scratch->t)); }
};

}  // namespace tavsen::detail
