/*
 * Verifies GOST R 34.10 signatures inside a buffer that the caller owns. The initialiser loads the
 * curve into that buffer, setting a key checks and converts the public point Q, and verification
 * then combines multiples of G and Q and compares the resulting x with r. Curve, key, scratch
 * space and intermediate values share the one context, so two verifications must not run on it at
 * once.
 */
#include "tavsen/crypto/gost3410.h"

#include <cstring>

namespace tavsen {
namespace {

constexpr size_t kBaseSize = sizeof(Gost3410Verifier);
constexpr size_t kTableSize = kBaseSize + sizeof(EcTable);

// The key table, when requested, lies directly behind the context; the recorded size tells whether
// it is there.
EcTable* KeyTable(Gost3410Verifier* ctx) {
  if (ctx->size < kTableSize) return nullptr;
  return reinterpret_cast<EcTable*>(reinterpret_cast<uint8_t*>(ctx) + kBaseSize);
}

// Returns 1 once a verdict is in *result, a bad signature included, and 0 when the arithmetic
// itself fails.
int Compute(Gost3410Verifier* ctx, const uint8_t* digest, const uint8_t* signature, int* result) {
  EcCurve* curve = &ctx->curve;
  EcScratch* sc = &ctx->scratch;
  const size_t width = curve->width;
  const size_t n = width / 8;
  const uint64_t* q = curve->q;
  uint64_t r[kEcMaxLimbs] = {};
  uint64_t d[kEcMaxLimbs] = {};
  BnFromBytes(r, signature, width);
  BnFromBytes(ctx->s, signature + width, width);
  // r and s must lie in 1..q-1; anything else is a bad signature, not an error.
  if (BnIsZero(r, n) || BnCompare(r, q, n) >= 0 || BnIsZero(ctx->s, n) ||
      BnCompare(ctx->s, q, n) >= 0) {
    *result = kGostBadSignature;
    return 1;
  }
  BnFromBytes(d, digest, width);
  int ok = BnDivMod(nullptr, ctx->e, d, q, 0, n, n, sc->division);
  // A digest that is a multiple of q reduces to 0, which has no inverse; the standard puts 1 in
  // its place.
  if (ok && BnIsZero(ctx->e, n)) ctx->e[0] = 1;
  // v = 1/e, z1 = s v and z2 = -r v, all modulo q. With q = 11, e = 3, s = 5, r = 2: v = 4, z1 =
  // 20 mod 11 = 9, z2 = -8 mod 11 = 3.
  ok &= BnModInverse(ctx->v, ctx->e, q, n, ReduceGeneric, sc->inverse);
  ok &= BnModMul(ctx->z1, ctx->s, ctx->v, q, width, ReduceGeneric, sc->division, sc->product);
  ok &= BnModMul(ctx->rv, r, ctx->v, q, width, ReduceGeneric, sc->division, sc->product);
  std::memset(ctx->zero, 0, sizeof(ctx->zero));
  ok &= BnModSub(ctx->z2, ctx->zero, ctx->rv, q, width);
  if (!ok) return 0;

  uint8_t scalar[64];
  EcTable* keyTable = KeyTable(ctx);
  // Edwards curves without a key table: both products in one pass.
  int joint = -1;
  if (curve->form == kEcFormEdwards && !keyTable) {
    uint8_t scalar2[64];
    BnToBytes(scalar, ctx->z1, width);
    BnToBytes(scalar2, ctx->z2, width);
    joint = EcEdwardsMulAdd(&ctx->C, scalar, scalar2, sc, curve);
    std::memset(scalar2, 0, sizeof(scalar2));
  }
  if (joint < 0) {
    BnToBytes(scalar, ctx->z1, width);
    // The neutral C1 has Z = 0, which EcScalarMul without a table reads as a request for G. C2
    // must hold Q beforehand, because that path multiplies the point in place.
    EcPointInit(&ctx->C1, curve->form, curve->width);
    ok &= EcScalarMul(&ctx->C1, scalar, sc, curve, curve->table);
    BnToBytes(scalar, ctx->z2, width);
    EcPointCopy(&ctx->C2, &ctx->Q, curve);
    ok &= EcScalarMul(&ctx->C2, scalar, sc, curve, keyTable);
    ok &= EcPointAdd(&ctx->C, &ctx->C1, &ctx->C2, sc, curve);
  } else {
    ok &= joint;
  }
  std::memset(scalar, 0, sizeof(scalar));
  if (!ok) return 0;
  // The neutral element has no x to compare with r.
  if (ctx->C.infinity) {
    *result = kGostBadSignature;
    return 1;
  }
  if (joint >= 0) {
    int match = 0;
    if (!EcEdwardsXMatches(&ctx->C, r, curve, &match)) return 0;
    *result = match ? kGostOk : kGostBadSignature;
    return 1;
  }
  if (curve->form == kEcFormEdwards) {
    ok &= EcEdwardsToWeierstrassX(nullptr, &ctx->C, curve, sc);
  } else {
    ok &= EcWeierstrassAffineX(curve, &ctx->C, sc);
  }
  // x is a residue modulo p and may exceed q, so it is reduced first: x = 13 with q = 11 matches r
  // = 2.
  ok &= BnDivMod(nullptr, ctx->R, ctx->C.X, q, 0, n, n, sc->division);
  if (!ok) return 0;
  *result = BnCompare(ctx->R, r, n) == 0 ? kGostOk : kGostBadSignature;
  return 1;
}

}  // namespace

// A null or short buffer stores the needed size in *size and returns kGostBufferTooSmall, so a
// first call can ask for the size, even with a null context.
int Gost3410VerifierInit(void* buffer, size_t* size, uint32_t curveId, uint32_t flags,
                         Gost3410Verifier** context) {
  if (!size) return kGostInvalidArgument;
  const size_t needed =
      (flags & kGostPrecomputeKeyTable) && EcCurveIsKnown(curveId) ? kTableSize : kBaseSize;
  if (!buffer || *size < needed) {
    *size = needed;
    return kGostBufferTooSmall;
  }
  if (!context) return kGostInvalidArgument;
  if (reinterpret_cast<uintptr_t>(buffer) % alignof(Gost3410Verifier) != 0) {
    return kGostInvalidArgument;
  }
  std::memset(buffer, 0, needed);
  auto* ctx = static_cast<Gost3410Verifier*>(buffer);
  if (!EcCurveLoad(curveId, &ctx->scratch, &ctx->curve)) {
    std::memset(buffer, 0, needed);
    return kGostInvalidArgument;
  }
  EcPointInit(&ctx->Q, ctx->curve.form, ctx->curve.width);
  // Records the size needed, not the size offered: a larger buffer without the table flag still
  // gets no key table.
  ctx->size = needed;
  *context = ctx;
  return kGostOk;
}

// The key is the affine Weierstrass x followed by y, each of the curve's width. Argument errors
// keep the previous key; a failure after that leaves Q neutral, which makes Gost3410Verify refuse
// the context.
int Gost3410VerifierSetKey(Gost3410Verifier* ctx, const uint8_t* key, size_t keyLength) {
  if (!ctx || !key) return kGostInvalidArgument;
  const EcCurve* curve = &ctx->curve;
  const size_t width = curve->width;
  if (keyLength != 2 * width) return kGostInvalidArgument;
  EcPointInit(&ctx->Q, curve->form, curve->width);
  std::memcpy(ctx->key, key, keyLength);
  int ok = EcPointFromAffine(curve, ctx->key, ctx->key + width, kEcFormWeierstrass, &ctx->Q,
                             &ctx->scratch);
  ok = ok && EcPointIsOnCurve(&ctx->Q, curve, &ctx->scratch);
  EcTable* table = KeyTable(ctx);
  if (ok && table) ok = EcBuildTable(&ctx->Q, table, curve, &ctx->scratch);
  // Without a key table, Edwards curves keep the odd multiples of G and Q for
  // the joint product (-1: that product does not apply, the generic one runs).
  ctx->scratch.jointReady = 0;
  if (ok && !table) ok = EcEdwardsPrepare(&curve->G, &ctx->Q, &ctx->scratch, curve) != 0;
  if (!ok) {
    ctx->scratch.jointReady = 0;
    EcPointInit(&ctx->Q, curve->form, curve->width);
    std::memset(ctx->key, 0, sizeof(ctx->key));
    if (table) std::memset(table, 0, sizeof(*table));
    return kGostInvalidArgument;
  }
  return kGostOk;
}

// Needs a digest of exactly the curve's width and a signature of twice that, r before s. The
// computed points are wiped whatever the outcome.
int Gost3410Verify(Gost3410Verifier* ctx, const uint8_t* digest, size_t digestLength,
                   const uint8_t* signature, size_t signatureLength) {
  if (!ctx || !digest || !signature) return kGostInvalidArgument;
  const size_t width = ctx->curve.width;
  if (digestLength != width || signatureLength != 2 * width) return kGostInvalidArgument;
  // A context without a key has a neutral Q; nothing can verify against it.
  if (ctx->Q.infinity) return kGostInvalidArgument;
  int result = kGostBadSignature;
  const int ok = Compute(ctx, digest, signature, &result);
  EcPointClear(&ctx->C1);
  EcPointClear(&ctx->C2);
  EcPointClear(&ctx->C);
  return ok ? result : kGostInvalidArgument;
}

int Gost3410VerifierClear(Gost3410Verifier* ctx) {
  if (!ctx) return kGostInvalidArgument;
  // The size is read before the wipe zeroes it too, so a second call clears nothing.
  std::memset(static_cast<void*>(ctx), 0, ctx->size);
  return kGostOk;
}

}  // namespace tavsen
