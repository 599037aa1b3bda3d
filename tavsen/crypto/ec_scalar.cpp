#include <cstring>

#include "tavsen/crypto/ec_curve.h"
#include "tavsen/crypto/ec_field.h"

namespace tavsen {
namespace {

const uint64_t* TableEntry(const EcTable* table, const EcCurve* curve, int i) {
  const size_t n = curve->width / 8;
  return table->limbs + static_cast<size_t>(i) * 3 * n;
}

// Yao's method with signed digits: R = sum of d_i * T_i.
int FixedBaseMul(EcPoint* out, const uint8_t* scalar, EcScratch* scratch, const EcCurve* curve,
                 const EcTable* table) {
  int16_t digits[kEcTableEntries] = {};
  int m = 0;
  const bool wide = curve->width == 64;
  const int count = wide ? EcRecodeBytes(scalar, digits, &m) : EcRecodeWindow4(scalar, digits, &m);
  EcPoint* A = &scratch->p1;
  EcPoint* R = &scratch->p2;
  EcPointInit(A, curve->form, curve->width);
  EcPointInit(R, curve->form, curve->width);
  int ok = 1;
  const int h = wide ? 8 : 1;
  for (int j = m - m % h; j >= h; j -= h) {
    for (int i = 0; i < count; ++i) {
      const int d = digits[i];
      if (d >= j && d < j + h) {
        ok &= EcPointAddTableEntry(curve, A, TableEntry(table, curve, i), 0, scratch);
      } else if (-d >= j && -d < j + h) {
        ok &= EcPointAddTableEntry(curve, A, TableEntry(table, curve, i), 1, scratch);
      }
    }
    ok &= EcPointAdd(R, R, A, scratch, curve);
  }
  if (wide) {
    // So far R = sum of 8*floor(|d_i|/8) * (+-T_i) / 8; scale it, then add the
    // residues d_i mod 8 by a second, shorter Yao pass.
    if (!R->infinity) {
      for (int k = 0; k < 3; ++k) ok &= EcPointDouble(R, R, scratch, curve);
    }
    EcPointInit(A, curve->form, curve->width);
    for (int r = 7; r >= 1; --r) {
      for (int i = 0; i < count; ++i) {
        const int d = digits[i];
        if (d > 0 && d % 8 == r) {
          ok &= EcPointAddTableEntry(curve, A, TableEntry(table, curve, i), 0, scratch);
        } else if (d < 0 && (-d) % 8 == r) {
          ok &= EcPointAddTableEntry(curve, A, TableEntry(table, curve, i), 1, scratch);
        }
      }
      // Inside the residue loop: an entry added at residue r must count r times.
      if (!A->infinity) ok &= EcPointAdd(R, R, A, scratch, curve);
    }
  }
  EcPointCopy(out, R, curve);
  EcPointClear(A);
  EcPointClear(R);
  return ok;
}

// R = 2^k R for a finite R on a Weierstrass curve with a = -3, through
// Jacobian coordinates (dbl-2001-b, 3M + 5S a doubling against 9M + 2S in
// homogeneous ones): R enters and leaves in homogeneous coordinates, the same
// point with another Z.
int DoubleInJacobian(EcPoint* R, int k, EcScratch* scratch, const EcCurve* curve) {
  detail::EcField f(curve, scratch);
  uint64_t *X = f.T(0), *Y = f.T(1), *Z = f.T(2), *delta = f.T(3), *gamma = f.T(4);
  uint64_t *beta = f.T(5), *alpha = f.T(6), *t = f.T(7), *u = f.T(8);
  // (X, Y, Z) homogeneous is (XZ, YZ^2, Z) Jacobian.
  f.Sqr(t, R->Z);
  f.Mul(X, R->X, R->Z);
  f.Mul(Y, R->Y, t);
  f.Copy(Z, R->Z);
  for (int i = 0; i < k; ++i) {
    f.Sqr(delta, Z);
    f.Sqr(gamma, Y);
    f.Mul(beta, X, gamma);
    f.Sub(t, X, delta);
    f.Add(u, X, delta);
    f.Mul(alpha, t, u);
    f.Twice(t, alpha);
    f.Add(alpha, alpha, t);  // alpha = 3(X - delta)(X + delta)
    f.Add(t, Y, Z);
    f.Sqr(t, t);
    f.Sub(t, t, gamma);
    f.Sub(Z, t, delta);  // Z3 = (Y + Z)^2 - gamma - delta
    f.Twice(beta, beta);
    f.Twice(beta, beta);  // 4 beta
    f.Sqr(X, alpha);
    f.Twice(u, beta);
    f.Sub(X, X, u);  // X3 = alpha^2 - 8 beta
    f.Sub(beta, beta, X);
    f.Mul(beta, alpha, beta);
    f.Sqr(gamma, gamma);
    f.Twice(gamma, gamma);
    f.Twice(gamma, gamma);
    f.Twice(gamma, gamma);
    f.Sub(Y, beta, gamma);  // Y3 = alpha(4 beta - X3) - 8 gamma^2
  }
  // (X, Y, Z) Jacobian is (XZ, Y, Z^3) homogeneous.
  f.Sqr(t, Z);
  f.Mul(R->X, X, Z);
  f.Copy(R->Y, Y);
  f.Mul(R->Z, t, Z);
  f.ClearTemps();
  return f.ok;
}

// R = 2^k R: runs of three or more doublings of a = -3 curves go through
// Jacobian coordinates, where converting there and back costs less than the
// doublings save.
int DoubleRepeatedly(EcPoint* R, int k, bool jacobian, EcScratch* scratch, const EcCurve* curve) {
  if (k <= 0 || R->infinity) return 1;
  if (jacobian && k >= 3) return DoubleInJacobian(R, k, scratch, curve);
  int ok = 1;
  for (int i = 0; i < k; ++i) ok &= EcPointDouble(R, R, scratch, curve);
  return ok;
}

// R = k * R by the width-5 window. Returns -1 when an odd multiple of R is the
// neutral element (a point of small order), which the window cannot hold; the
// caller then takes the plain ladder.
int WindowMul(EcPoint* R, const uint64_t* k, EcScratch* scratch, const EcCurve* curve) {
  const size_t n = curve->width / 8;
  int8_t digits[kEcMaxLimbs * 64 + 1];
  const int count = EcRecodeNaf(k, n, 5, digits);
  EcPoint* P = &scratch->p1;
  EcPoint* twice = &scratch->p2;
  EcPointCopy(P, R, curve);
  int ok = EcPointDouble(twice, P, scratch, curve);
  bool degenerate = twice->infinity != 0;
  for (size_t i = 0; i < kEcWindowEntries && !degenerate; ++i) {
    if (i > 0) ok &= EcPointAdd(P, P, twice, scratch, curve);
    degenerate = P->infinity != 0;
    uint64_t* entry = scratch->window + i * 3 * n;
    std::memcpy(entry, P->X, n * 8);
    std::memcpy(entry + n, P->Y, n * 8);
    std::memcpy(entry + 2 * n, P->Z, n * 8);
  }
  EcPointClear(P);
  EcPointClear(twice);
  if (degenerate) {
    std::memset(scratch->window, 0, sizeof(scratch->window));
    std::memset(digits, 0, sizeof(digits));
    return -1;
  }
  EcPointInit(R, curve->form, curve->width);
  const bool jacobian = curve->form == kEcFormWeierstrass &&
                        detail::EcField(curve, scratch).CoefficientIsMinusThree();
  // Doublings owed to R since its last addition (none while it is neutral).
  int owed = 0;
  for (int i = count - 1; i >= 0; --i) {
    if (!R->infinity) ++owed;
    const int d = digits[i];
    if (d != 0) {
      ok &= DoubleRepeatedly(R, owed, jacobian, scratch, curve);
      owed = 0;
      const size_t index = static_cast<size_t>((d < 0 ? -d : d) >> 1);
      ok &= EcPointAddTableEntry(curve, R, scratch->window + index * 3 * n, d < 0, scratch);
    }
  }
  ok &= DoubleRepeatedly(R, owed, jacobian, scratch, curve);
  std::memset(scratch->window, 0, sizeof(scratch->window));
  std::memset(digits, 0, sizeof(digits));
  return ok;
}

// The variable-base product: the window, or the plain ladder for points of small order.
int VariableBaseMul(EcPoint* R, const uint8_t* scalar, EcScratch* scratch, const EcCurve* curve) {
  const size_t n = curve->width / 8;
  uint64_t k[kEcMaxLimbs];
  BnFromBytes(k, scalar, curve->width);
  if (BnIsZero(k, n)) return 0;
  if (BnIsZero(R->Z, n)) EcPointCopy(R, &curve->G, curve);
  const int windowed = WindowMul(R, k, scratch, curve);
  if (windowed >= 0) {
    std::memset(k, 0, sizeof(k));
    return windowed;
  }
  EcPoint* P = &scratch->p1;
  EcPointCopy(P, R, curve);
  int ok = 1;
  bool started = false;
  for (size_t limb = n; limb-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      const bool set = (k[limb] >> bit) & 1;
      if (!started) {
        started = set;  // the first set bit leaves R = P
        continue;
      }
      ok &= EcPointDouble(R, R, scratch, curve);
      if (set) ok &= EcPointAdd(R, R, P, scratch, curve);
    }
  }
  EcPointClear(P);
  std::memset(k, 0, sizeof(k));
  return ok;
}

}  // namespace

int EcRecodeNaf(const uint64_t* k, size_t n, int w, int8_t* digits) {
  const int window = 1 << w;
  uint64_t v[kEcMaxLimbs + 1] = {};
  std::memcpy(v, k, n * 8);
  const size_t limbs = n + 1;
  int count = 0;
  auto isZero = [&] {
    for (size_t i = 0; i < limbs; ++i) {
      if (v[i]) return false;
    }
    return true;
  };
  while (!isZero()) {
    int d = 0;
    if (v[0] & 1) {
      d = static_cast<int>(v[0] & static_cast<uint64_t>(window - 1));
      if (d >= window / 2) d -= window;
      // v -= d, exact: the low five bits become zero.
      if (d > 0) {
        uint64_t borrow = static_cast<uint64_t>(d);
        for (size_t i = 0; i < limbs && borrow; ++i) {
          const uint64_t before = v[i];
          v[i] -= borrow;
          borrow = v[i] > before ? 1 : 0;
        }
      } else {
        uint64_t carry = static_cast<uint64_t>(-d);
        for (size_t i = 0; i < limbs && carry; ++i) {
          v[i] += carry;
          carry = v[i] < carry ? 1 : 0;
        }
      }
    }
    digits[count++] = static_cast<int8_t>(d);
    for (size_t i = 0; i < limbs; ++i) {
      v[i] = (v[i] >> 1) | (i + 1 < limbs ? v[i + 1] << 63 : 0);
    }
  }
  std::memset(v, 0, sizeof(v));
  return count;
}

int EcRecodeWindow4(const uint8_t scalar[32], int16_t digits[65], int* maxDigit) {
  int carry = 0;
  int m = 0;
  for (int i = 0; i < 65; ++i) {
    int bits = 0;
    if (i < 64) bits = (scalar[i / 2] >> ((i % 2) * 4)) & 0xF;
    int v = bits + carry;
    if (v == 16) {
      digits[i] = 0;
      carry = 1;
    } else if (v >= 8) {
      digits[i] = static_cast<int16_t>(v - 16);
      carry = 1;
    } else {
      digits[i] = static_cast<int16_t>(v);
      carry = 0;
    }
    const int a = digits[i] < 0 ? -digits[i] : digits[i];
    if (a > m) m = a;
  }
  if (maxDigit) *maxDigit = m;
  return 65;
}

int EcRecodeBytes(const uint8_t scalar[64], int16_t digits[65], int* maxDigit) {
  int carry = 0;
  int m = 0;
  for (int i = 0; i < 64; ++i) {
    const int v = scalar[i] + carry;
    if (v > 255) {
      digits[i] = 0;
      carry = 1;
    } else if (v < 128) {
      digits[i] = static_cast<int16_t>(v);
      carry = 0;
    } else {
      digits[i] = static_cast<int16_t>(v - 256);
      carry = 1;
    }
    const int a = digits[i] < 0 ? -digits[i] : digits[i];
    if (a > m) m = a;
  }
  int count = 64;
  digits[64] = 0;
  if (carry) {
    digits[64] = 1;
    count = 65;
    if (m < 1) m = 1;
  }
  if (maxDigit) *maxDigit = m;
  return count;
}

int EcScalarMul(EcPoint* R, const uint8_t* scalar, EcScratch* scratch, const EcCurve* curve,
                const EcTable* table) {
  if (table) return FixedBaseMul(R, scalar, scratch, curve, table);
  return VariableBaseMul(R, scalar, scratch, curve);
}

int EcBuildTable(const EcPoint* point, EcTable* table, const EcCurve* curve, EcScratch* scratch) {
  if (point->infinity) return 0;
  const size_t n = curve->width / 8;
  const int w = curve->width == 64 ? 8 : 4;
  EcPoint* P = &scratch->p2;
  EcPointCopy(P, point, curve);
  std::memset(table, 0, sizeof(*table));
  int ok = 1;
  for (size_t i = 0; i < kEcTableEntries; ++i) {
    if (i > 0) {
      for (int k = 0; k < w; ++k) ok &= EcPointDouble(P, P, scratch, curve);
    }
    uint64_t* entry = table->limbs + i * 3 * n;
    std::memcpy(entry, P->X, n * 8);
    std::memcpy(entry + n, P->Y, n * 8);
    std::memcpy(entry + 2 * n, P->Z, n * 8);
  }
  EcPointClear(P);
  return ok;
}

}  // namespace tavsen
