/*
 * Builds a certificate path from a signer up to a trusted root, validates it, and verifies the
 * GOST signatures that link it. The builder follows key identifiers through the supplied
 * certificates, checks each link's signature as it goes, and takes the last certificate from the
 * root set. The path is stored signer first and root last, and validation walks it from the root
 * down because limits are inherited that way. Findings about trust are gathered as status bits and
 * handed to the engine's callbacks, while return codes carry errors that stop the work.
 */
#include <cstring>

#include "tavsen/crypto/gost3410.h"
#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_verify.h"

namespace tavsen {
namespace {

// Kind 0 and kinds above 7 give 0, which SigGostVerify treats as a bad signature.
uint32_t CurveIdForKind(uint32_t kind) {
  static const uint32_t kIds[] = {0,
                                  kEcCryptoProA,
                                  kEcCryptoProB,
                                  kEcCryptoProC,
                                  kEcTc26Gost256A,
                                  kEcTc26Gost512A,
                                  kEcTc26Gost512B,
                                  kEcTc26Gost512C};
  return kind >= 1 && kind <= 7 ? kIds[kind] : 0;
}

bool SameBytes(const ByteView& a, const ByteView& b) {
  return ByteViewEquals(&a, b.data, b.length) == 1;
}

}  // namespace

// The output buffer must have room for the digest size of the kind. Once created, the digest
// object is destroyed whether or not hashing succeeds.
int SigDigestBytes(uint32_t kind, const uint8_t* bytes, uint64_t length, uint8_t* out) {
  SigDigest* d = nullptr;
  int rc = SigDigestCreate(kind, &d);
  if (rc != kSigOk) return rc;
  rc = SigDigestUpdate(d, bytes, length);
  if (rc == kSigOk) rc = SigDigestFinal(d, out, SigDigestSize(d));
  SigDigestDestroy(d);
  return rc;
}

int SigGostVerify(uint32_t curveKind, const uint8_t* signature, uint64_t signatureLength,
                  const uint8_t* digest, uint64_t digestLength, const ByteView* key) {
  const uint32_t curve = CurveIdForKind(curveKind);
  if (!curve) return kSigBadSignature;
  // Kinds 5 to 7 are the 512-bit curves, so n is 64 there, with a 64-byte digest and a 128-byte
  // signature and key. For kinds 1 to 4 these are 32, 64 and 64.
  const uint64_t n = curveKind >= 5 ? 64 : 32;
  if (signatureLength != 2 * n || digestLength != n || key->length != 2 * n) {
    return kSigBadSignature;
  }
  size_t size = 0;
  Gost3410Verifier* ctx = nullptr;
  // The call without a buffer only asks for the size, so kGostBufferTooSmall is the expected
  // answer and anything else is a failure.
  if (Gost3410VerifierInit(nullptr, &size, curve, 0, &ctx) != kGostBufferTooSmall) {
    return kSigPrimitiveFailed;
  }
  void* buffer = TavsenAllocatePool(size);
  if (!buffer) return kSigNoMemory;
  int rc = kSigOk;
  uint8_t reversed[128];
  // The verifier is given the signature back to front: of 64 bytes, the last one becomes
  // reversed[0]. The length check above caps the signature at 128 bytes, the size of the array.
  for (uint64_t i = 0; i < signatureLength; ++i) reversed[i] = signature[signatureLength - 1 - i];
  if (Gost3410VerifierInit(buffer, &size, curve, 0, &ctx) != kGostOk) {
    rc = kSigPrimitiveFailed;
  } else if (Gost3410VerifierSetKey(ctx, key->data, key->length) != kGostOk) {
    rc = kSigBadSignature;
  } else if (Gost3410Verify(ctx, digest, digestLength, reversed, signatureLength) != kGostOk) {
    rc = kSigBadSignature;
  }
  // The verifier was set up in this buffer, so it must be cleared before the buffer is freed.
  if (ctx) Gost3410VerifierClear(ctx);
  TavsenFreePool(buffer);
  return rc;
}

int SigVerifySignatureValue(const ByteView* signature, const AlgorithmId* digestAlgorithm,
                            const uint8_t* digest, uint64_t digestLength, const ByteView* publicKey,
                            const AlgorithmId* keyAlgorithm) {
  ByteView set, digestParam;
  if (GostParseKeyParams(&keyAlgorithm->parameters, &set, &digestParam) != kX509Ok) {
    return kSigMalformed;
  }
  // Key parameters may omit the digest, in which case the parameter set decides it. The digest
  // that the signature declares must then be the same one.
  if (digestParam.length == 0) digestParam = GostDigestOidForParamSet(&set);
  if (!OidIs(&digestParam, digestAlgorithm->oid)) return kSigBadSignature;
  const uint32_t curveKind = OidCurveKind(&set);
  if (!curveKind) return kSigBadSignature;
  ByteView key;
  if (GostParseKeyBits(publicKey, &key) != kX509Ok) return kSigMalformed;
  return SigGostVerify(curveKind, signature->data, signature->length, digest, digestLength, &key);
}

// Checks only the signature, with digest and curve taken from the issuer's key. Names, dates and
// constraints are left to SigValidatePath.
int SigCertIssuedBy(const X509Certificate* issuer, const X509Certificate* subject) {
  if (!issuer || !subject) return kSigInvalidArgument;
  ByteView set, digestParam;
  if (GostParseKeyParams(&issuer->subjectPublicKeyAlgorithm.parameters, &set, &digestParam) !=
      kX509Ok) {
    return kSigMalformed;
  }
  if (digestParam.length == 0) digestParam = GostDigestOidForParamSet(&set);
  const uint32_t digestKind = OidDigestKind(&digestParam);
  const uint32_t curveKind = OidCurveKind(&set);
  if (!digestKind || !curveKind) return kSigMalformed;
  ByteView key;
  if (GostParseKeyBits(&issuer->subjectPublicKey, &key) != kX509Ok) return kSigMalformed;
  BitString value;
  // The signature must be a non-empty bit string of whole bytes.
  if (BitStringParse(&subject->signatureValue, &value) != kX509Ok || value.unusedBits != 0 ||
      value.data.length == 0) {
    return kSigBadSignature;
  }
  uint8_t digest[64];
  const int rc = SigDigestBytes(digestKind, subject->tbsCertificate.data,
                                subject->tbsCertificate.length, digest);
  if (rc != kSigOk) return rc;
  // A digest that does not fit the curve fails in SigGostVerify: 32 bytes with curve kind 5 are
  // refused because n is 64.
  return SigGostVerify(curveKind, value.data.data, value.data.length, digest,
                       digestKind == 1 ? 32 : 64, &key);
}

uint32_t SigCheckPurpose(const X509Certificate* c, uint32_t purpose, int isRoot, int isEnd) {
  const auto& ku = c->keyUsage;
  const auto& eku = c->extKeyUsage;
  bool ok = true;
  switch (purpose) {
    case kSigPurposeAny:
      break;
    case kSigPurposeCodeSigning:
      // For code signing only a root may lack key usage, and only the end certificate needs the
      // digital signature bit. A path of one certificate is root and end at once, so both sets of
      // rules apply to it.
      if (!ku.present) {
        ok = ok && isRoot;
      } else if (isEnd) {
        ok = ok && BitStringTestBit(&ku.bits, kKeyUsageDigitalSignature);
      }
      if (eku.present) {
        ok = ok && (eku.codeSigning || eku.anyExtendedKeyUsage);
      } else if (isEnd) {
        ok = false;
      }
      break;
    case kSigPurposeTimeStamping:
      // Unlike code signing, an intermediate without extended key usage fails here too; only a
      // root may leave it out.
      if (eku.present) {
        ok = ok && (eku.timeStamping || eku.anyExtendedKeyUsage);
      } else {
        ok = ok && isRoot;
      }
      break;
    case kSigPurposeRevocationSigning:
      if (!ku.present) {
        ok = ok && isRoot;
      } else {
        ok = ok && BitStringTestBit(&ku.bits, kKeyUsageCrlSign);
      }
      break;
    default:
      ok = false;
  }
  return ok ? 0 : kSigStatusUsage;
}

int SigValidatePath(SigRevocationProvider* provider, uint32_t purpose, uint64_t time,
                    const SigPath* path, uint32_t* status) {
  if (!path || path->count == 0 || !status) return kSigInvalidArgument;
  const uint32_t n = path->count;
  const X509Certificate* root = path->certificates[n - 1];
  uint32_t s = 0;
  // Counts the intermediates still allowed below the root. In a path of three, a root limit of 0
  // makes the one intermediate fail, while a limit of 1 lets it pass and leaves 0.
  int64_t remaining = static_cast<int64_t>(n) - 1;
  if (time < root->notBefore || time > root->notAfter) s |= kSigStatusTimeInvalid;
  s |= SigCheckPurpose(root, purpose, 1, n == 1);
  if (root->basicConstraints.present && root->basicConstraints.pathLenConstraint >= 0) {
    remaining = root->basicConstraints.pathLenConstraint;
  }
  if (root->unknownCriticalExtensions) s |= kSigStatusCriticalExtension;
  const ByteView* list = root->productUsage.present ? root->productUsage.identifiers : nullptr;
  uint64_t listCount = root->productUsage.present ? root->productUsage.count : 0;
  bool haveList = root->productUsage.present != 0;
  ByteView expectedIssuer = root->subject;
  const ByteView rootSerial = root->serialNumber;

  // Goes from the certificate below the root to the end certificate at index 0, since the expected
  // issuer, the path length and the usage list all come from above.
  for (int64_t i = static_cast<int64_t>(n) - 2; i >= 0; --i) {
    const X509Certificate* c = path->certificates[i];
    const bool isEnd = i == 0;
    if (time < c->notBefore || time > c->notAfter) s |= kSigStatusTimeInvalid;
    if (provider) {
      uint32_t bits = 0;
      const int rc =
          provider->ops->checkCertificate(provider, &rootSerial, &c->serialNumber, time, &bits);
      // A provider error returns before the status is written, so the caller must not read it
      // then. With no provider the revocation step is skipped.
      if (rc != kSigOk) return rc;
      s |= bits;
    }
    if (!SameBytes(c->issuer, expectedIssuer)) s |= kSigStatusIssuerName;
    s |= SigCheckPurpose(c, purpose, 0, isEnd);
    const auto& pu = c->productUsage;
    if (purpose == kSigPurposeCodeSigning && !(pu.present && pu.count > 0)) {
      s |= kSigStatusProductUsage;
    }
    // Once a certificate above carries a usage list, those below must have one too, and each of
    // their identifiers must be allowed by the nearest list above.
    if (haveList) {
      if (!pu.present) {
        s |= kSigStatusProductUsage;
      } else {
        for (uint64_t k = 0; k < pu.count; ++k) {
          if (!SigOidListAllows(list, listCount, &pu.identifiers[k])) {
            s |= kSigStatusProductUsage;
            break;
          }
        }
      }
    }
    const auto& bc = c->basicConstraints;
    const bool keyCertSign =
        c->keyUsage.present && BitStringTestBit(&c->keyUsage.bits, kKeyUsageKeyCertSign);
    if (!isEnd) {
      // Set only after this certificate's own issuer was compared, ready for the next one down.
      expectedIssuer = c->subject;
      if (!bc.present || !bc.cA) s |= kSigStatusConstraints;
      // A self-issued certificate does not use up path length.
      if (!SameBytes(c->issuer, c->subject)) {
        if (remaining > 0) {
          --remaining;
        } else {
          s |= kSigStatusConstraints;
        }
      }
      // A certificate's own limit can lower the remaining count but not raise it: with 1 left, a
      // limit of 3 changes nothing.
      if (bc.present && bc.pathLenConstraint >= 0 && bc.pathLenConstraint < remaining) {
        remaining = bc.pathLenConstraint;
      }
      if (!keyCertSign) s |= kSigStatusUsage;
      if (c->unknownCriticalExtensions) s |= kSigStatusCriticalExtension;
      if (pu.present) {
        list = pu.identifiers;
        listCount = pu.count;
        haveList = true;
      }
    } else {
      if (c->unknownCriticalExtensions) s |= kSigStatusCriticalExtension;
      // An end certificate with any sign of being a CA must be a consistent one. The key-signing
      // bit without cA is a constraint error, while cA with no key usage at all passes.
      const bool presentsAsCa = (bc.present && (bc.cA || bc.pathLenConstraint >= 0)) || keyCertSign;
      if (presentsAsCa && !(bc.present && bc.cA && (!c->keyUsage.present || keyCertSign))) {
        s |= kSigStatusConstraints;
      }
    }
  }
  *status = s;
  return kSigOk;
}

int SigBuildChain(SigEngine* engine, uint64_t time, const SigArray<X509Certificate>* certificates,
                  const ByteView* startKeyIdentifier, SigPath* path) {
  if (!engine || !certificates || !startKeyIdentifier || !path) return kSigInvalidArgument;
  if (path->count != 0) return kSigInvalidArgument;
  const SigEngineOps* ops = engine->ops;
  SigVerificationContext* context = ops->context(engine);
  if (!context || !context->rootSet) return kSigInternal;
  SigRootSet* roots = context->rootSet;
  ByteView k = *startKeyIdentifier;
  bool rejected = false;
  const X509Certificate* anchor = nullptr;

  for (;;) {
    const X509Certificate* found = nullptr;
    for (uint64_t i = 0; i < certificates->count; ++i) {
      const X509Certificate& c = certificates->items[i];
      if (c.subjectKeyIdentifier.present && SameBytes(c.subjectKeyIdentifier.keyIdentifier, k)) {
        found = &c;
        break;
      }
    }
    if (!found) {
      // Roots are searched only as issuers of a certificate already in the path, so a start
      // identifier that matches nothing but a root ends as untrusted.
      if (path->count > 0) {
        for (uint32_t r = 0; r < roots->count; ++r) {
          const X509Certificate& c = roots->roots[r].certificate;
          if (c.subjectKeyIdentifier.present &&
              SameBytes(c.subjectKeyIdentifier.keyIdentifier, k)) {
            anchor = &c;
            break;
          }
        }
      }
      break;
    }
    // Without an authority key identifier there is no next key to look for. The certificate is not
    // added and the chain ends as untrusted.
    if (!found->authorityKeyIdentifier.present ||
        found->authorityKeyIdentifier.keyIdentifier.length == 0) {
      break;
    }
    if (path->count > 0) {
      const X509Certificate* last = path->certificates[path->count - 1];
      if (SigCertIssuedBy(found, last) != kSigOk) {
        rejected = true;
        const int rc = ops->issuerRejected(engine, last, found);
        if (rc < 0) return rc;
        break;
      }
      // A certificate that names itself as issuer would be found again on every turn.
      if (found == last) break;
    }
    // This also ends longer loops between certificates. The anchor is added beyond this limit, so
    // the path array needs room for 11.
    if (path->count >= 10) break;
    path->certificates[path->count++] = found;
    k = found->authorityKeyIdentifier.keyIdentifier;
  }

  if (anchor) {
    const X509Certificate* last = path->certificates[path->count - 1];
    if (SigCertIssuedBy(anchor, last) != kSigOk) {
      rejected = true;
      const int rc = ops->issuerRejected(engine, last, anchor);
      if (rc < 0) return rc;
    } else {
      path->certificates[path->count++] = anchor;
      int rc = ops->chainBuilt(engine, path);
      if (rc < 0) return rc;
      uint32_t status = 0;
      rc = SigValidatePath(roots->provider, ops->purpose(engine), time, path, &status);
      if (rc != kSigOk) return rc;
      rc = ops->chainValidated(engine, path, status);
      return rc < 0 ? rc : kSigOk;
    }
  }
  // An untrusted chain is not an error: the verdict goes out through chainStatus and the function
  // still returns kSigOk unless the callback fails.
  const uint32_t status = kSigStatusUntrusted | (rejected ? kSigStatusIssuerRejected : 0);
  const int rc = ops->chainStatus(engine, status, path);
  return rc < 0 ? rc : kSigOk;
}

}  // namespace tavsen
