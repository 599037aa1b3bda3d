// k1 * P1 + k2 * P2 on the twisted Edwards curves (a = 1) in extended
// coordinates (X : Y : Z : T), x = X/Z, y = Y/Z, T = XY/Z: unified addition of
// 9 multiplications (8 when the sum is doubled next), doubling of 3M + 4S
// (4M + 4S when an addition follows), both scalars in one pass of width-6
// signed windows. Points enter and leave in the curves' inverted form, which
// converts either way without an inversion.
#include <cstring>

#include "tavsen/crypto/ec_curve.h"
#include "tavsen/crypto/ec_field_ops.h"

namespace tavsen {
namespace {

using detail::FieldAdd;
using detail::FieldBelow;
using detail::FieldCopy;
using detail::FieldProduct;
using detail::FieldReduceSpecial;
using detail::FieldSquare;
using detail::FieldSub;

// Signed window width of the joint product: odd digits up to 31.
constexpr int kJointWidth = 6;
static_assert(kEcJointEntries == size_t{1} << (kJointWidth - 2));

// Products and squares reduced modulo p = 2^w - c. The 8-limb ones stay out of
// line with their reduction inlined, which keeps the point formulas small; the
// 4-limb ones inline into them. Both measured faster than the other way.
template <size_t N>
inline void MulReduce(uint64_t* o, const uint64_t* a, const uint64_t* b, const uint64_t* p,
                      int& ok) {
  uint64_t product[2 * N];
  if (a == b) {
    FieldSquare<N>(product, a);
  } else {
    FieldProduct<N>(product, a, b);
  }
  ok &= FieldReduceSpecial<N>(o, product, p, ReduceMinusC);
}

[[gnu::noinline]] void MulReduceWide(uint64_t* o, const uint64_t* a, const uint64_t* b,
                                     const uint64_t* p, int& ok) {
  MulReduce<8>(o, a, b, p, ok);
}

// Field of N limbs modulo p = 2^w - c (the reduction mode of both Edwards sets).
template <size_t N>
struct EdwardsField {
  const uint64_t* p;
  int ok = 1;

  void Mul(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    if constexpr (N == 8) {
      MulReduceWide(o, a, b, p, ok);
    } else {
      MulReduce<N>(o, a, b, p, ok);
    }
  }
  void Sqr(uint64_t* o, const uint64_t* a) { Mul(o, a, a); }
  void Add(uint64_t* o, const uint64_t* a, const uint64_t* b) { FieldAdd<N>(o, a, b, p); }
  void Sub(uint64_t* o, const uint64_t* a, const uint64_t* b) { FieldSub<N>(o, a, b, p); }
  void Neg(uint64_t* o, const uint64_t* a) {
    const uint64_t zero[N] = {};
    FieldSub<N>(o, zero, a, p);
  }
  static bool IsZero(const uint64_t* a) {
    uint64_t any = 0;
    for (size_t i = 0; i < N; ++i) any |= a[i];
    return any == 0;
  }
};

// An extended point; table entries hold d*T in place of T.
template <size_t N>
struct Extended {
  uint64_t X[N], Y[N], Z[N], T[N];
};

// The last step of both doubling and addition: (EF : GH : FG : EH), the
// last coordinate only when the caller needs it.
template <size_t N>
inline void FromEfgh(EdwardsField<N>& f, Extended<N>& R, const uint64_t* E, const uint64_t* F,
                     const uint64_t* G, const uint64_t* H, bool withT) {
  f.Mul(R.X, E, F);
  f.Mul(R.Y, G, H);
  f.Mul(R.Z, F, G);
  if (withT) f.Mul(R.T, E, H);
}

// R = 2R; T is computed only when wanted (an addition follows).
template <size_t N>
void Double(EdwardsField<N>& f, Extended<N>& R, bool withT) {
  uint64_t A[N], B[N], C[N], E[N], F[N], G[N], H[N];
  f.Sqr(A, R.X);
  f.Sqr(B, R.Y);
  f.Sqr(C, R.Z);
  f.Add(C, C, C);
  f.Add(E, R.X, R.Y);
  f.Sqr(E, E);
  f.Sub(E, E, A);
  f.Sub(E, E, B);  // E = 2XY
  f.Add(G, A, B);
  f.Sub(F, G, C);
  f.Sub(H, A, B);
  FromEfgh(f, R, E, F, G, H, withT);
}

// R = R + Q, Q's T already multiplied by d; negate adds -Q.
template <size_t N>
void AddEntry(EdwardsField<N>& f, Extended<N>& R, const Extended<N>& Q, bool negate, bool withT) {
  uint64_t A[N], B[N], C[N], D[N], E[N], F[N], G[N], H[N], s[N];
  const uint64_t* qx = Q.X;
  const uint64_t* qdt = Q.T;
  uint64_t nx[N], ndt[N];
  if (negate) {
    f.Neg(nx, Q.X);
    f.Neg(ndt, Q.T);
    qx = nx;
    qdt = ndt;
  }
  f.Mul(A, R.X, qx);
  f.Mul(B, R.Y, Q.Y);
  f.Mul(C, R.T, qdt);
  f.Mul(D, R.Z, Q.Z);
  f.Add(E, R.X, R.Y);
  f.Add(s, qx, Q.Y);
  f.Mul(E, E, s);
  f.Sub(E, E, A);
  f.Sub(E, E, B);  // E = X1 Y2 + Y1 X2
  f.Sub(F, D, C);
  f.Add(G, D, C);
  f.Sub(H, B, A);
  FromEfgh(f, R, E, F, G, H, withT);
}

// The extended point of an inverted (X : Y : Z), x = Z/X, y = Z/Y:
// (ZY : ZX : XY : Z^2).
template <size_t N>
void FromInverted(EdwardsField<N>& f, Extended<N>& out, const EcPoint& P) {
  f.Mul(out.X, P.Z, P.Y);
  f.Mul(out.Y, P.Z, P.X);
  f.Mul(out.Z, P.X, P.Y);
  f.Sqr(out.T, P.Z);
}

// P, 3P, ..., 31P with d*T, from P in extended coordinates.
template <size_t N>
void BuildWindow(EdwardsField<N>& f, Extended<N>* window, const Extended<N>& P, const uint64_t* d) {
  Extended<N> twice = P;
  Double(f, twice, true);
  f.Mul(twice.T, twice.T, d);
  window[0] = P;
  f.Mul(window[0].T, P.T, d);
  // The running point keeps its plain T; each entry stores d*T.
  Extended<N> running = P;
  for (size_t i = 1; i < kEcJointEntries; ++i) {
    AddEntry(f, running, twice, false, true);
    window[i] = running;
    f.Mul(window[i].T, running.T, d);
  }
}

// Whether P's Y and Z are field elements below p.
bool FieldBelow8Or4(const EcPoint* P, const EcCurve* curve) {
  if (curve->width == 32) return FieldBelow<4>(P->Y, curve->p) && FieldBelow<4>(P->Z, curve->p);
  return curve->width == 64 && FieldBelow<8>(P->Y, curve->p) && FieldBelow<8>(P->Z, curve->p);
}

template <size_t N>
int PrepareOf(const EcPoint* P1, const EcPoint* P2, EcScratch* scratch, const EcCurve* curve) {
  static_assert(sizeof(Extended<N>) * 2 * kEcJointEntries <= sizeof(EcScratch::joint));
  EdwardsField<N> f{curve->p};
  if (!FieldBelow<N>(P1->X, curve->p) || !FieldBelow<N>(P1->Y, curve->p) ||
      !FieldBelow<N>(P1->Z, curve->p) || !FieldBelow<N>(P2->X, curve->p) ||
      !FieldBelow<N>(P2->Y, curve->p) || !FieldBelow<N>(P2->Z, curve->p)) {
    return -1;
  }
  auto* windows = reinterpret_cast<Extended<N>*>(scratch->joint);
  Extended<N> R;
  FromInverted(f, R, *P1);
  BuildWindow(f, windows, R, curve->d);
  FromInverted(f, R, *P2);
  BuildWindow(f, windows + kEcJointEntries, R, curve->d);
  std::memset(&R, 0, sizeof(R));
  if (!f.ok) return 0;
  scratch->jointReady = 1;
  return 1;
}

template <size_t N>
int MulAddOf(EcPoint* out, const uint64_t* k1, const uint64_t* k2, EcScratch* scratch,
             const EcCurve* curve) {
  EdwardsField<N> f{curve->p};
  const auto* windows = reinterpret_cast<const Extended<N>*>(scratch->joint);
  Extended<N> R;
  int8_t digits1[kEcMaxLimbs * 64 + 1];
  int8_t digits2[kEcMaxLimbs * 64 + 1];
  const int count1 = EcRecodeNaf(k1, N, kJointWidth, digits1);
  const int count2 = EcRecodeNaf(k2, N, kJointWidth, digits2);
  const int count = count1 > count2 ? count1 : count2;
  // The neutral element (0 : 1 : 1 : 0).
  std::memset(&R, 0, sizeof(R));
  R.Y[0] = 1;
  R.Z[0] = 1;
  bool started = false;
  for (int i = count - 1; i >= 0; --i) {
    const int d1 = i < count1 ? digits1[i] : 0;
    const int d2 = i < count2 ? digits2[i] : 0;
    if (started) Double(f, R, d1 != 0 || d2 != 0);
    if (d1 != 0) {
      AddEntry(f, R, windows[(d1 < 0 ? -d1 : d1) >> 1], d1 < 0, d2 != 0);
      started = true;
    }
    if (d2 != 0) {
      AddEntry(f, R, windows[kEcJointEntries + ((d2 < 0 ? -d2 : d2) >> 1)], d2 < 0, false);
      started = true;
    }
  }
  std::memset(digits1, 0, sizeof(digits1));
  std::memset(digits2, 0, sizeof(digits2));
  if (!f.ok || f.IsZero(R.Z)) {
    // An exceptional sum (possible only for points off the prime-order
    // subgroup): the caller takes the generic routines.
    std::memset(&R, 0, sizeof(R));
    return f.ok ? -1 : 0;
  }
  // Back to inverted coordinates: (ZY : ZX : XY); x = 0 is the neutral element
  // or the point of order two, neither representable there.
  EcPointInit(out, curve->form, curve->width);
  if (f.IsZero(R.X)) {
    std::memset(&R, 0, sizeof(R));
    return 1;
  }
  f.Mul(out->X, R.Z, R.Y);
  f.Mul(out->Y, R.Z, R.X);
  f.Mul(out->Z, R.X, R.Y);
  out->infinity = 0;
  std::memset(&R, 0, sizeof(R));
  return f.ok;
}

// Whether the Weierstrass x of P, s(Y + Z)/(Y - Z) + t, is r modulo q: each
// x = r + jq below p is tried as (x - t)(Y - Z) == s(Y + Z), one product
// each, where the conversion would take an inversion.
template <size_t N>
int XMatchesOf(const EcPoint* P, const uint64_t* r, const EcCurve* curve, int* match) {
  EdwardsField<N> f{curve->p};
  uint64_t sum[N], diff[N], rhs[N], x[N], lhs[N];
  f.Add(sum, P->Y, P->Z);
  f.Sub(diff, P->Y, P->Z);
  if (f.IsZero(diff)) return 0;
  f.Mul(rhs, sum, curve->s);
  FieldCopy<N>(x, r);
  *match = 0;
  while (FieldBelow<N>(x, curve->p)) {
    f.Sub(lhs, x, curve->t);
    f.Mul(lhs, lhs, diff);
    uint64_t differs = 0;
    for (size_t i = 0; i < N; ++i) differs |= lhs[i] ^ rhs[i];
    if (differs == 0) *match = 1;
    if (detail::FieldAddLimbs<N>(x, x, curve->q)) break;
  }
  return f.ok;
}

}  // namespace

int EcEdwardsXMatches(const EcPoint* P, const uint64_t* r, const EcCurve* curve, int* match) {
  const size_t n = curve->width / 8;
  if (P->infinity || curve->form != kEcFormEdwards || curve->reductionMode != ReduceMinusC ||
      BnCompare(r, curve->q, n) >= 0) {
    return 0;
  }
  if (!FieldBelow8Or4(P, curve)) return 0;
  if (n == 4) return XMatchesOf<4>(P, r, curve, match);
  if (n == 8) return XMatchesOf<8>(P, r, curve, match);
  return 0;
}

int EcEdwardsPrepare(const EcPoint* P1, const EcPoint* P2, EcScratch* scratch,
                     const EcCurve* curve) {
  scratch->jointReady = 0;
  std::memset(scratch->joint, 0, sizeof(scratch->joint));
  if (curve->form != kEcFormEdwards || curve->reductionMode != ReduceMinusC) return -1;
  if (P1->infinity || P2->infinity || P1->form != kEcFormEdwards || P2->form != kEcFormEdwards) {
    return -1;
  }
  if (curve->width == 32) return PrepareOf<4>(P1, P2, scratch, curve);
  if (curve->width == 64) return PrepareOf<8>(P1, P2, scratch, curve);
  return -1;
}

int EcEdwardsMulAdd(EcPoint* out, const uint8_t* k1, const uint8_t* k2, EcScratch* scratch,
                    const EcCurve* curve) {
  if (!scratch->jointReady || curve->form != kEcFormEdwards) return -1;
  const size_t n = curve->width / 8;
  uint64_t a[kEcMaxLimbs] = {};
  uint64_t b[kEcMaxLimbs] = {};
  BnFromBytes(a, k1, curve->width);
  BnFromBytes(b, k2, curve->width);
  int rc = -1;
  if (n == 4) {
    rc = MulAddOf<4>(out, a, b, scratch, curve);
  } else if (n == 8) {
    rc = MulAddOf<8>(out, a, b, scratch, curve);
  }
  std::memset(a, 0, sizeof(a));
  std::memset(b, 0, sizeof(b));
  return rc;
}

}  // namespace tavsen
