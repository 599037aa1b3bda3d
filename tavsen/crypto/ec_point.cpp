/*
 * Elliptic curve point arithmetic for short Weierstrass and Edwards curves, with points held as X,
 * Y, Z so that adding and doubling need no field inversion. A point enters as affine bytes, is
 * mapped to the form the curve computes in, passes through additions and doublings, and leaves as
 * an affine Weierstrass x. The add and double formulas work in EcField temporaries taken from the
 * caller's scratch and store the result last, so the output may be an input. One scratch serves
 * one operation at a time. The infinity flag, not the coordinates, marks the neutral element.
 */
#include <cstring>

#include "tavsen/crypto/ec_curve.h"
#include "tavsen/crypto/ec_field.h"

namespace tavsen {

using detail::EcField;

namespace {

// Clears the whole point first so that limbs above n hold no old data; X, Y and Z must therefore
// not point into out. A width of 32 bytes gives n = 4 limbs.
void StoreFinite(EcPoint* out, const EcCurve* curve, const uint64_t* X, const uint64_t* Y,
                 const uint64_t* Z) {
  const size_t n = curve->width / 8;
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->X, X, n * 8);
  std::memcpy(out->Y, Y, n * 8);
  std::memcpy(out->Z, Z, n * 8);
  out->infinity = 0;
  out->form = curve->form;
  out->width = curve->width;
}

void StoreNeutral(EcPoint* out, const EcCurve* curve) {
  EcPointInit(out, curve->form, curve->width);
}

}  // namespace

void EcPointInit(EcPoint* point, uint32_t form, uint32_t width) {
  std::memset(point, 0, sizeof(*point));
  point->infinity = 1;
  point->form = form;
  point->width = width;
}

void EcPointCopy(EcPoint* dest, const EcPoint* src, const EcCurve* /*curve*/) {
  if (dest != src) std::memcpy(dest, src, sizeof(*dest));
}

// Leaves infinity at 0, so a cleared point is not the neutral element; EcPointInit makes that one.
void EcPointClear(EcPoint* point) {
  std::memset(point, 0, sizeof(*point));
}

// Returns 0 for a coordinate outside 0..p-1 or an unsupported pair of forms, and writes out only
// on success. It does not test the curve equation; EcPointIsOnCurve does. The input is staged in
// scratch->p3, which is wiped at the end, so out must be another point.
int EcPointFromAffine(const EcCurve* curve, const uint8_t* x, const uint8_t* y, uint32_t inputForm,
                      EcPoint* out, EcScratch* scratch) {
  EcField f(curve, scratch);
  const size_t n = f.n;
  EcPoint* work = &scratch->p3;
  EcPointInit(work, inputForm, curve->width);
  BnFromBytes(work->X, x, curve->width);
  BnFromBytes(work->Y, y, curve->width);
  f.Set(work->Z, 1);
  work->infinity = 0;
  // Coordinates are field elements; a value at or above p is not a canonical encoding.
  if (BnCompare(work->X, curve->p, n) >= 0 || BnCompare(work->Y, curve->p, n) >= 0) {
    EcPointClear(work);
    return 0;
  }
  uint64_t* X = f.T(0);
  uint64_t* Y = f.T(1);
  uint64_t* Z = f.T(2);
  if (inputForm == curve->form) {
    f.Copy(X, work->X);
    f.Copy(Y, work->Y);
    f.Copy(Z, work->Z);
  } else if (inputForm == kEcFormWeierstrass && curve->form == kEcFormEdwards) {
    // X = y / (x - t), Y = (x - t + s) / (x - t - s), Z = 1.
    uint64_t* xt = f.T(3);
    uint64_t* num = f.T(4);
    uint64_t* den = f.T(5);
    // In plain fractions, t = 1, s = 2 and x = 6 give x - t = 5 and Y = 7/3. The reverse map
    // returns 2(7/3 + 1)/(7/3 - 1) + 1 = 6.
    f.Sub(xt, work->X, curve->t);
    f.Inv(den, xt);
    f.Mul(X, work->Y, den);
    f.Add(num, xt, curve->s);
    f.Sub(den, xt, curve->s);
    f.Inv(den, den);
    f.Mul(Y, num, den);
    f.Set(Z, 1);
  } else if (inputForm == kEcFormEdwards && curve->form == kEcFormWeierstrass) {
    // x = s(Y + Z)/(Y - Z) + t, y = s(Y + Z)X / ((Y - Z)Z).
    uint64_t* sum = f.T(3);
    uint64_t* diff = f.T(4);
    uint64_t* k = f.T(5);
    f.Add(sum, work->Y, work->Z);
    f.Sub(diff, work->Y, work->Z);
    f.Inv(diff, diff);
    f.Mul(k, sum, diff);
    f.Mul(k, k, curve->s);
    f.Add(X, k, curve->t);
    // k equals x - t, so multiplying by X/Z undoes X = y / (x - t).
    f.Mul(Y, k, work->X);
    f.Inv(diff, work->Z);
    f.Mul(Y, Y, diff);
    f.Set(Z, 1);
  } else {
    f.ok = 0;
  }
  if (f.ok) StoreFinite(out, curve, X, Y, Z);
  EcPointClear(work);
  f.ClearTemps();
  return f.ok;
}

// Tangent doubling with x = X/Z, y = Y/Z, s = YZ and slope w / 2s. The three results share the
// denominator 8 s^3 Z, which becomes Z3 and replaces the inversion.
int EcWeierstrassDouble(EcPoint* out, const EcPoint* P, EcScratch* scratch, const EcCurve* curve) {
  if (P->infinity) {
    StoreNeutral(out, curve);
    return 1;
  }
  EcField f(curve, scratch);
  uint64_t *s = f.T(0), *w = f.T(1), *t = f.T(2), *zz = f.T(3), *ss = f.T(4), *xss = f.T(5);
  uint64_t *h = f.T(6), *u = f.T(7), *X3 = f.T(8), *Y3 = f.T(9), *sss = f.T(10), *v = f.T(11);
  uint64_t* Z3 = f.T(12);
  f.Mul(s, P->Y, P->Z);
  // This branch feeds X and Z straight into Sub and Add, hence the range test; the other passes
  // them only to Sqr and Mul. X = 5, Z = 2 gives 3 * 3 * 7 = 63, the same as 75 - 12.
  if (f.CoefficientIsMinusThree() && BnCompare(P->X, curve->p, f.n) < 0 &&
      BnCompare(P->Z, curve->p, f.n) < 0) {
    // With a = -3, 3X^2 + aZ^2 = 3(X - Z)(X + Z): the same number modulo p
    // for one multiplication instead of three.
    f.Sub(t, P->X, P->Z);
    f.Add(zz, P->X, P->Z);
    f.Mul(t, t, zz);
    f.Twice(w, t);
    f.Add(w, w, t);
  } else {
    f.Sqr(t, P->X);
    f.Twice(w, t);
    f.Add(w, w, t);
    f.Sqr(zz, P->Z);
    f.Mul(zz, zz, curve->a);
    f.Add(w, w, zz);  // w = 3X^2 + aZ^2
  }
  f.Sqr(ss, s);
  f.Mul(xss, P->X, ss);
  f.Sqr(h, w);
  f.Mul(h, h, P->Z);
  f.Twice(u, xss);
  f.Twice(u, u);
  f.Twice(u, u);
  f.Sub(h, h, u);  // h = w^2 Z - 8 s^2 X
  f.Mul(X3, s, h);
  f.Twice(X3, X3);
  f.Twice(u, xss);
  f.Twice(u, u);
  f.Sub(u, u, h);
  f.Mul(Y3, w, u);
  f.Mul(sss, s, ss);
  f.Mul(v, sss, P->Y);
  f.Twice(v, v);
  f.Twice(v, v);
  f.Twice(v, v);
  f.Sub(Y3, Y3, v);  // Y3 = w(4 s^2 X - h) - 8 s^3 Y
  f.Mul(Z3, sss, P->Z);
  f.Twice(Z3, Z3);
  f.Twice(Z3, Z3);
  f.Twice(Z3, Z3);
  StoreFinite(out, curve, X3, Y3, Z3);
  f.ClearTemps();
  return f.ok;
}

// Chord addition with U = Y2 Z1 - Y1 Z2 and V = X2 Z1 - X1 Z2, so the slope is U / V. A neutral
// operand is settled first by copying the other one; finite points of different forms return 0 and
// leave out alone.
int EcWeierstrassAdd(EcPoint* out, const EcPoint* P1, const EcPoint* P2, EcScratch* scratch,
                     const EcCurve* curve) {
  if (P1->infinity) {
    EcPointCopy(out, P2, curve);
    return 1;
  }
  if (P2->infinity) {
    EcPointCopy(out, P1, curve);
    return 1;
  }
  if (P1->form != P2->form) return 0;
  EcField f(curve, scratch);
  uint64_t *u = f.T(0), *y1z2 = f.T(1), *v = f.T(2), *x1z2 = f.T(3), *W = f.T(4);
  uint64_t *uu = f.T(5), *vv = f.T(6), *vvv = f.T(7), *R = f.T(8), *A = f.T(9);
  uint64_t *X3 = f.T(10), *Y3 = f.T(11), *Z3 = f.T(12);
  // A second operand with Z = 1 (the base points' table entries) spares three
  // multiplications by one.
  uint64_t one[kEcMaxLimbs] = {1};
  // Copy takes the coordinates of P1 as they are, where Mul would give a product modulo p, so the
  // shortcut also needs them below p.
  const bool z2IsOne = f.Equal(P2->Z, one) && f.Below(P1->X) && f.Below(P1->Y) && f.Below(P1->Z);
  f.Mul(u, P2->Y, P1->Z);
  if (z2IsOne) {
    f.Copy(y1z2, P1->Y);
  } else {
    f.Mul(y1z2, P1->Y, P2->Z);
  }
  f.Sub(u, u, y1z2);
  f.Mul(v, P2->X, P1->Z);
  if (z2IsOne) {
    f.Copy(x1z2, P1->X);
  } else {
    f.Mul(x1z2, P1->X, P2->Z);
  }
  f.Sub(v, v, x1z2);
  // V = 0 means equal x, where the chord has no slope. With U = 0 too the points are equal and the
  // tangent formula takes over; otherwise they are opposite and the sum is neutral.
  if (f.IsZero(v)) {
    // Both values are read before the temporaries are cleared, since the doubling reuses the same
    // scratch.
    const int ok = f.ok;
    const bool same = f.IsZero(u);
    f.ClearTemps();
    if (same) return ok & EcWeierstrassDouble(out, P1, scratch, curve);
    StoreNeutral(out, curve);
    return ok;
  }
  if (z2IsOne) {
    f.Copy(W, P1->Z);
  } else {
    f.Mul(W, P1->Z, P2->Z);
  }
  f.Sqr(uu, u);
  f.Sqr(vv, v);
  f.Mul(vvv, v, vv);
  f.Mul(R, vv, x1z2);
  f.Mul(A, uu, W);
  f.Sub(A, A, vvv);
  f.Sub(A, A, R);
  f.Sub(A, A, R);  // A = U^2 W - V^3 - 2 V^2 X1 Z2
  f.Mul(X3, v, A);
  f.Sub(Y3, R, A);
  f.Mul(Y3, Y3, u);
  f.Mul(R, vvv, y1z2);
  f.Sub(Y3, Y3, R);  // Y3 = U (V^2 X1 Z2 - A) - V^3 Y1 Z2
  f.Mul(Z3, vvv, W);
  StoreFinite(out, curve, X3, Y3, Z3);
  f.ClearTemps();
  return f.ok;
}

// Coordinates are reciprocal: the usual Edwards pair is (Z/X, Z/Y), so the neutral element (0, 1)
// has no finite X here and needs the flag. Equal operands need no branch; they give the point of
// EcEdwardsDouble with its coordinates scaled by Z^2.
int EcEdwardsAdd(EcPoint* out, const EcPoint* P1, const EcPoint* P2, EcScratch* scratch,
                 const EcCurve* curve) {
  if (P1->infinity) {
    EcPointCopy(out, P2, curve);
    return 1;
  }
  if (P2->infinity) {
    EcPointCopy(out, P1, curve);
    return 1;
  }
  if (P1->form != kEcFormEdwards || P2->form != kEcFormEdwards) return 0;
  EcField f(curve, scratch);
  uint64_t *A = f.T(0), *B = f.T(1), *C = f.T(2), *D = f.T(3), *E = f.T(4), *H = f.T(5);
  uint64_t *I = f.T(6), *X3 = f.T(7), *Y3 = f.T(8), *Z3 = f.T(9), *k = f.T(10);
  f.Mul(A, P1->Z, P2->Z);
  f.Sqr(B, A);
  f.Mul(B, B, curve->d);
  f.Mul(C, P1->X, P2->X);
  f.Mul(D, P1->Y, P2->Y);
  f.Mul(E, C, D);
  f.Sub(H, C, D);
  f.Add(I, P1->X, P1->Y);
  f.Add(k, P2->X, P2->Y);
  f.Mul(I, I, k);
  // Leaves I = X1 Y2 + Y1 X2 for one multiplication instead of two. For (2, 3) and (5, 7): 5 * 12
  // - 10 - 21 = 29 = 14 + 15.
  f.Sub(I, I, C);
  f.Sub(I, I, D);
  f.Add(X3, E, B);
  f.Mul(X3, X3, H);
  f.Sub(Y3, E, B);
  f.Mul(Y3, Y3, I);
  f.Mul(Z3, A, H);
  f.Mul(Z3, Z3, I);
  StoreFinite(out, curve, X3, Y3, Z3);
  if (f.IsZero(Z3)) out->infinity = 1;
  f.ClearTemps();
  return f.ok;
}

// The curve equation replaces X^2 Y^2 + d Z^4 by (X^2 + Y^2) Z^2, and Z^2 then cancels from the
// three results. The formula therefore holds only for a P on the curve.
int EcEdwardsDouble(EcPoint* out, const EcPoint* P, EcScratch* scratch, const EcCurve* curve) {
  if (P->infinity) {
    StoreNeutral(out, curve);
    return 1;
  }
  EcField f(curve, scratch);
  uint64_t *A = f.T(0), *B = f.T(1), *C = f.T(2), *D = f.T(3), *E = f.T(4), *X3 = f.T(5);
  uint64_t *k = f.T(6), *Y3 = f.T(7), *Z3 = f.T(8);
  f.Sqr(A, P->X);
  f.Sqr(B, P->Y);
  f.Add(C, A, B);
  f.Sub(D, A, B);
  f.Add(E, P->X, P->Y);
  f.Sqr(E, E);
  // E = 2XY; for X = 3, Y = 4 that is 49 - 25 = 24.
  f.Sub(E, E, C);
  f.Mul(X3, C, D);
  f.Sqr(k, P->Z);
  f.Mul(k, k, curve->d);
  f.Twice(k, k);
  f.Sub(k, C, k);
  f.Mul(Y3, E, k);  // Y3 = E (C - 2 d Z^2)
  f.Mul(Z3, D, E);
  StoreFinite(out, curve, X3, Y3, Z3);
  f.ClearTemps();
  return f.ok;
}

int EcPointAdd(EcPoint* out, const EcPoint* P1, const EcPoint* P2, EcScratch* scratch,
               const EcCurve* curve) {
  if (curve->form == kEcFormEdwards) return EcEdwardsAdd(out, P1, P2, scratch, curve);
  return EcWeierstrassAdd(out, P1, P2, scratch, curve);
}

int EcPointDouble(EcPoint* out, const EcPoint* P, EcScratch* scratch, const EcCurve* curve) {
  if (curve->form == kEcFormEdwards) return EcEdwardsDouble(out, P, scratch, curve);
  return EcWeierstrassDouble(out, P, scratch, curve);
}

// An entry is X, Y, Z of n limbs each, without an infinity flag, so it is taken as finite. The
// accumulator must not be scratch->p3, which holds the entry during the addition.
int EcPointAddTableEntry(const EcCurve* curve, EcPoint* accumulator, const uint64_t* entry,
                         int negate, EcScratch* scratch) {
  const size_t n = curve->width / 8;
  EcField f(curve, scratch);
  // A neutral accumulator receives the entry directly and no addition runs. The choice must
  // precede StoreFinite, which clears the flag it depends on.
  EcPoint* target = accumulator->infinity ? accumulator : &scratch->p3;
  StoreFinite(target, curve, entry, entry + n, entry + 2 * n);
  // Negative digits reuse the entry of the positive one, so tables need no negated points.
  if (negate) {
    if (curve->form == kEcFormEdwards) {
      f.Neg(target->X, target->X);
    } else {
      f.Neg(target->Y, target->Y);
    }
  }
  if (target == accumulator) return 1;
  const int ok = EcPointAdd(accumulator, accumulator, target, scratch, curve);
  EcPointClear(target);
  return ok;
}

// Compares both sides with the denominators multiplied out, which avoids an inversion. The neutral
// element counts as not on the curve.
int EcPointIsOnCurve(const EcPoint* P, const EcCurve* curve, EcScratch* scratch) {
  if (P->infinity) return 0;
  EcField f(curve, scratch);
  uint64_t *lhs = f.T(0), *rhs = f.T(1), *xx = f.T(2), *yy = f.T(3), *zz = f.T(4), *k = f.T(5);
  f.Sqr(xx, P->X);
  f.Sqr(zz, P->Z);
  if (curve->form == kEcFormEdwards) {
    // (X^2 + Y^2) Z^2 = X^2 Y^2 + d Z^4
    f.Sqr(yy, P->Y);
    f.Add(lhs, xx, yy);
    f.Mul(lhs, lhs, zz);
    f.Mul(rhs, xx, yy);
    f.Sqr(k, zz);
    f.Mul(k, k, curve->d);
    f.Add(rhs, rhs, k);
  } else {
    // Y^2 Z = X^3 + a X Z^2 + b Z^3
    f.Sqr(yy, P->Y);
    f.Mul(lhs, yy, P->Z);
    f.Mul(rhs, xx, P->X);
    f.Mul(k, P->X, zz);
    f.Mul(k, k, curve->a);
    f.Add(rhs, rhs, k);
    f.Mul(k, zz, P->Z);
    f.Mul(k, k, curve->b);
    f.Add(rhs, rhs, k);
  }
  const int equal = f.Equal(lhs, rhs) ? 1 : 0;
  const int ok = f.ok;
  f.ClearTemps();
  return ok & equal;
}

// Replaces X by X/Z and zeroes Y and Z, so P is no longer usable as a point. A neutral P returns 1
// with nothing converted; callers must test infinity themselves.
int EcWeierstrassAffineX(const EcCurve* curve, EcPoint* P, EcScratch* scratch) {
  if (P->infinity) return 1;
  EcField f(curve, scratch);
  // (0 : Y : 0) satisfies the curve equation, both sides being zero, so Z = 0 needs its own test
  // before the inversion.
  if (f.IsZero(P->Z)) return 0;
  if (!EcPointIsOnCurve(P, curve, scratch)) return 0;
  // Taken after the curve test, which uses and clears the same temporaries.
  uint64_t* zi = f.T(0);
  f.Inv(zi, P->Z);
  f.Mul(P->X, P->X, zi);
  std::memset(P->Y, 0, sizeof(P->Y));
  std::memset(P->Z, 0, sizeof(P->Z));
  f.ClearTemps();
  return f.ok;
}

// Needs only Y and Z of the Edwards point. On success P->X holds the Weierstrass x and the other
// coordinates are zeroed; out may be null.
int EcEdwardsToWeierstrassX(uint64_t* out, EcPoint* P, const EcCurve* curve, EcScratch* scratch) {
  EcField f(curve, scratch);
  uint64_t *sum = f.T(0), *diff = f.T(1), *x = f.T(2);
  f.Add(sum, P->Y, P->Z);
  f.Sub(diff, P->Y, P->Z);
  // Y = Z has no affine x, as the map would divide by zero; P and out stay untouched.
  if (f.IsZero(diff)) {
    f.ClearTemps();
    return 0;
  }
  f.Inv(diff, diff);
  f.Mul(x, sum, diff);
  f.Mul(x, x, curve->s);
  f.Add(x, x, curve->t);
  f.Copy(P->X, x);
  if (out) f.Copy(out, x);
  std::memset(P->Y, 0, sizeof(P->Y));
  std::memset(P->Z, 0, sizeof(P->Z));
  f.ClearTemps();
  return f.ok;
}

}  // namespace tavsen
