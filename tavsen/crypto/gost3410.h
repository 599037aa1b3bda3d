#pragma once

#include <cstddef>
#include <cstdint>

#include "tavsen/crypto/ec_curve.h"

// GOST R 34.10-2012 signature verification over a caller-allocated context.
// Numbers at this interface are little-endian byte strings of the curve width
// n (32 or 64): the digest (n bytes), the signature r||s and the public key
// x||y (2n bytes each, x and y the affine Weierstrass coordinates).
namespace tavsen {

constexpr int kGostOk = 0;
constexpr int kGostInvalidArgument = -1;  // also a failed computation
constexpr int kGostBufferTooSmall = -2;
constexpr int kGostBadSignature = -3;

// Flags of Gost3410VerifierInit.
constexpr uint32_t kGostPrecomputeKeyTable = 1;

struct Gost3410Verifier {
  uint64_t size;  // bytes the context was created with
  EcPoint Q;
  EcCurve curve;
  EcScratch scratch;
  uint8_t key[128];
  uint64_t s[kEcMaxLimbs];
  uint64_t v[kEcMaxLimbs];
  uint64_t z1[kEcMaxLimbs];
  uint64_t z2[kEcMaxLimbs];
  uint64_t rv[kEcMaxLimbs];
  uint64_t zero[kEcMaxLimbs];
  uint64_t e[kEcMaxLimbs];
  uint64_t R[kEcMaxLimbs];
  EcPoint C1;
  EcPoint C2;
  EcPoint C;
  // With kGostPrecomputeKeyTable, the fixed-base table of Q follows.
};

// Size query protocol: without a buffer, or with *size below the needed size,
// stores the needed size and returns -2. The buffer must be 8-byte aligned.
int Gost3410VerifierInit(void* buffer, size_t* size, uint32_t curveId, uint32_t flags,
                         Gost3410Verifier** context);
int Gost3410VerifierSetKey(Gost3410Verifier* context, const uint8_t* key, size_t keyLength);
int Gost3410Verify(Gost3410Verifier* context, const uint8_t* digest, size_t digestLength,
                   const uint8_t* signature, size_t signatureLength);
int Gost3410VerifierClear(Gost3410Verifier* context);

}  // namespace tavsen
