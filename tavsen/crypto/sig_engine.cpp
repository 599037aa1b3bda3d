#include "tavsen/crypto/sig_verify.h"

namespace tavsen {

int SigStatusRank(uint32_t s) {
  if (s == 0) return 9;
  if (!(s & kSigStatusChecked) ||
      (s & (kSigStatusMismatch | kSigStatusMalformed | kSigStatusReserved))) {
    return 8;
  }
  if (s & kSigStatusUntrusted) return 7;
  if (s & (kSigStatusUsage | kSigStatusIssuerName | kSigStatusConstraints)) return 6;
  if (s & (kSigStatusRevoked | kSigStatusTimeInvalid)) return 5;
  if (s & kSigStatusProductUsage) return 4;
  if (s & kSigStatusCriticalExtension) return 3;
  if (!(s & kSigStatusValid)) return 2;
  if (s & kSigStatusNoRevocation) return 1;
  return 0;
}

bool SigStatusBetter(uint32_t a, uint32_t b) {
  return SigStatusRank(a) < SigStatusRank(b);
}

uint32_t SigStatusCombine3(uint32_t signer, uint32_t counter, uint32_t signature) {
  const uint32_t c = counter ? counter | kSigStatusCounterSignature : 0;
  const bool valid = (signer & c & signature & kSigStatusValid) != 0;
  return ((signer | c | signature) & ~kSigStatusValid) | (valid ? kSigStatusValid : 0);
}

uint32_t SigStatusCombine4(uint32_t signer, uint32_t counter, uint32_t signature,
                           uint32_t content) {
  const uint32_t a = SigStatusCombine3(signer, counter, signature);
  const bool valid = (a & content & kSigStatusValid) != 0;
  return ((a | content) & ~kSigStatusValid) | (valid ? kSigStatusValid : 0);
}

uint32_t SigStatusCombine5(uint32_t signer, uint32_t counter, uint32_t signature, uint32_t content,
                           uint32_t frame) {
  const uint32_t a = SigStatusCombine4(signer, counter, signature, content);
  const bool valid = (a & frame & kSigStatusValid) != 0;
  return ((a | frame) & ~kSigStatusValid) | (valid ? kSigStatusValid : 0);
}

// ---- Default observer ----
namespace {

SigDefaultObserver* Self(SigObserver* o) {
  return reinterpret_cast<SigDefaultObserver*>(o);
}

int ObsRanges(SigObserver* o, uint64_t signedLength, uint64_t signatureLength, uint64_t total,
              uint32_t, uint32_t, const uint8_t*, const uint8_t*, const uint8_t*, uint64_t) {
  Self(o)->signedLength = signedLength;
  Self(o)->signatureLength = signatureLength;
  Self(o)->totalLength = total;
  return 0;
}

int ObsCatalogOutcome(SigObserver* o, const void* record, uint32_t status) {
  SigDefaultObserver* s = Self(o);
  const auto* r = static_cast<const SigCatalogSignerRecord*>(record);
  const uint32_t signer = (r ? r->signer : kSigStatusValid) | kSigStatusCatalog | kSigStatusChecked;
  const uint32_t counter = r ? r->counter : kSigStatusValid;
  const uint32_t next = SigStatusCombine3(signer, counter, status);
  const uint32_t kept =
      SigStatusCombine3(s->catalogTriple[0], s->catalogTriple[1], s->catalogTriple[2]);
  if (SigStatusBetter(next, kept)) {
    s->catalogTriple[0] = signer;
    s->catalogTriple[1] = counter;
    s->catalogTriple[2] = status;
  }
  ++s->catalogOutcomes;
  return 0;
}

int ObsSignatureEnds(SigObserver* o, const SigSignerInfo*, uint64_t, uint32_t signer,
                     uint32_t counter, uint32_t signature) {
  SigDefaultObserver* s = Self(o);
  if (signer & counter & signature & kSigStatusValid) ++s->validSignatures;
  const uint32_t signerWord = signer | kSigStatusChecked | kSigStatusEmbedded;
  const uint32_t next = SigStatusCombine3(signerWord, counter, signature);
  const uint32_t kept =
      SigStatusCombine3(s->signerTriple[0], s->signerTriple[1], s->signerTriple[2]);
  if (SigStatusBetter(next, kept)) {
    s->signerTriple[0] = signerWord;
    s->signerTriple[1] = counter;
    s->signerTriple[2] = signature;
  }
  return 0;
}

int ObsNextSigner(SigObserver* o) {
  return Self(o)->validSignatures == 0 ? 1 : 0;
}

int ObsContentBegins(SigObserver* o, const SigSignedData*) {
  SigDefaultObserver* s = Self(o);
  s->signerTriple[0] = s->signerTriple[1] = s->signerTriple[2] = 0;
  s->validSignatures = 0;
  s->contentQuad[3] = 0;
  return 0;
}

int ObsContentEnds(SigObserver* o, const SigSignedData*, uint32_t status) {
  SigDefaultObserver* s = Self(o);
  if (s->validSignatures > 0 && (status & kSigStatusValid)) ++s->validContents;
  s->signerTriple[0] |= kSigStatusChecked | kSigStatusEmbedded;
  const uint32_t next =
      SigStatusCombine4(s->signerTriple[0], s->signerTriple[1], s->signerTriple[2], status);
  const uint32_t kept =
      SigStatusCombine4(s->contentQuad[0], s->contentQuad[1], s->contentQuad[2], s->contentQuad[3]);
  if (SigStatusBetter(next, kept)) {
    for (int i = 0; i < 3; ++i) s->contentQuad[i] = s->signerTriple[i];
    s->contentQuad[3] = status;
  }
  return 0;
}

int ObsNextContent(SigObserver* o) {
  return Self(o)->validContents == 0 ? 1 : 0;
}

int ObsFrameEnds(SigObserver* o, uint32_t status) {
  SigDefaultObserver* s = Self(o);
  if (((status & kSigStatusValid) != 0) != (s->validContents > 0)) return kSigBadState;
  s->frameStatus = status;
  return 0;
}

int ObsVerificationEnds(SigObserver* o, int valid) {
  return !valid && Self(o)->validContents > 0 ? kSigBadState : 0;
}

int ObsReset(SigObserver* o) {
  SigDefaultObserverInit(Self(o));
  return 0;
}

int ObsDbLoaded(SigObserver*, const RevocationDb* db) {
  return db ? 0 : kSigInvalidArgument;
}

int ObsImageKind(SigObserver* o, uint32_t kind) {
  Self(o)->imageKind = kind;
  return 0;
}

const SigObserverOps kDefaultObserverOps = {nullptr,
                                            nullptr,
                                            ObsRanges,
                                            ObsCatalogOutcome,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            ObsSignatureEnds,
                                            ObsNextSigner,
                                            ObsContentBegins,
                                            ObsContentEnds,
                                            ObsNextContent,
                                            ObsFrameEnds,
                                            ObsVerificationEnds,
                                            ObsReset,
                                            ObsDbLoaded,
                                            ObsImageKind,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};

}  // namespace

void SigDefaultObserverInit(SigDefaultObserver* observer) {
  std::memset(observer, 0, sizeof(*observer));
  observer->base.ops = &kDefaultObserverOps;
}

int SigObserverGetResult(const SigDefaultObserver* o, SigResult* result) {
  if (!o || !result) return kSigInvalidArgument;
  uint32_t status = SigStatusCombine5(o->contentQuad[0], o->contentQuad[1], o->contentQuad[2],
                                      o->contentQuad[3], o->frameStatus);
  if (o->catalogOutcomes > 0) {
    const uint32_t catalog =
        SigStatusCombine3(o->catalogTriple[0], o->catalogTriple[1], o->catalogTriple[2]);
    if (SigStatusBetter(catalog, status)) status = catalog;
  }
  result->status = status;
  result->signedLength = o->signedLength;
  result->signatureLength = o->signatureLength;
  if ((status & kSigStatusValid) && (status & kSigStatusCatalog)) {
    result->signedLength = o->totalLength;
    result->signatureLength = 0;
  }
  result->imageKind = o->imageKind;
  return kSigOk;
}

// ---- Signature engine ----
namespace {

constexpr uint32_t kIdle = 0, kSignerChain = 1, kCounterChain = 2, kInSignature = 3, kInContent = 4;

SigSignatureEngine* E(SigEngine* e) {
  return reinterpret_cast<SigSignatureEngine*>(e);
}

#define OBSERVE(engine, slot, ...)                                        \
  ((engine)->observer && (engine)->observer->ops->slot                    \
       ? (engine)->observer->ops->slot((engine)->observer, ##__VA_ARGS__) \
       : 0)

SigVerificationContext* EngContext(SigEngine* e) {
  return E(e)->context;
}

uint32_t EngPurpose(SigEngine* e) {
  if (E(e)->state == kSignerChain) return E(e)->purpose;
  if (E(e)->state == kCounterChain) return kSigPurposeTimeStamping;
  return 0;
}

int EngSignerRevocation(SigEngine* e, const ByteView* rootSerial, const ByteView* signerSerial,
                        uint32_t* status) {
  SigSignatureEngine* s = E(e);
  if (!s->context || !s->context->rootSet || !s->context->rootSet->provider) return kSigInternal;
  SigRevocationProvider* p = s->context->rootSet->provider;
  return p->ops->checkSignature(p, rootSerial, signerSerial, s->contentDigestKind,
                                s->digestBeforeFrame, status);
}

int EngAddStatus(SigEngine* e, uint32_t bits) {
  SigSignatureEngine* s = E(e);
  switch (s->state) {
    case kSignerChain:
      s->signer |= bits;
      return 0;
    case kCounterChain:
      s->counter |= bits;
      return 0;
    case kInSignature:
      s->signature |= bits;
      return 0;
    case kInContent:
      s->content |= bits;
      return 0;
    default:
      return kSigInternal;
  }
}

int EngIssuerRejected(SigEngine* e, const X509Certificate* c, const X509Certificate* candidate) {
  return OBSERVE(E(e), issuerRejected, c, candidate);
}

int EngChainStatus(SigEngine* e, uint32_t status, const SigPath* chain) {
  SigSignatureEngine* s = E(e);
  if (s->state == kSignerChain) {
    s->signer |= status;
    return OBSERVE(s, signerChainStatus, chain, status);
  }
  if (s->state == kCounterChain) {
    s->counter |= status;
    return OBSERVE(s, counterChainStatus, chain, status);
  }
  return kSigInternal;
}

int EngChainBuilt(SigEngine* e, const SigPath* chain) {
  SigSignatureEngine* s = E(e);
  if (s->state == kSignerChain) return OBSERVE(s, signerChainBuilt, chain);
  if (s->state == kCounterChain) return OBSERVE(s, counterChainBuilt, chain);
  return kSigInternal;
}

int EngChainValidated(SigEngine* e, const SigPath* chain, uint32_t status) {
  SigSignatureEngine* s = E(e);
  if (s->state == kSignerChain) {
    s->signer |= status;
    return OBSERVE(s, signerChainValidated, chain, status);
  }
  if (s->state == kCounterChain) {
    s->counter |= status;
    return OBSERVE(s, counterChainValidated, chain, status);
  }
  return kSigInternal;
}

int EngSignerBegins(SigEngine* e) {
  E(e)->state = kSignerChain;
  E(e)->signer = 0;
  return 0;
}

int EngUsage(SigEngine* e, const ByteView* identifiers, uint64_t count, uint32_t* status) {
  SigSignatureEngine* s = E(e);
  *status = 0;
  if (s->usageLength == 0) return 0;
  const ByteView required{s->usage, s->usageLength};
  for (uint64_t i = 0; i < count; ++i) {
    if (SigOidListAllows(&required, 1, &identifiers[i])) return 0;
  }
  *status = kSigStatusProductUsage;
  return 0;
}

int EngSignerEnds(SigEngine* e, const SigPath*, uint32_t status) {
  E(e)->signer |= status;
  E(e)->state = kInSignature;
  return 0;
}

int EngCounterBegins(SigEngine* e) {
  E(e)->state = kCounterChain;
  E(e)->counter = 0;
  return 0;
}

int EngCounterEnds(SigEngine* e, uint32_t status) {
  E(e)->counter |= status | kSigStatusCounterSignature;
  E(e)->state = kInSignature;
  return 0;
}

int EngStillClean(SigEngine* e) {
  SigSignatureEngine* s = E(e);
  return s->signer < 0x100 && s->counter < 0x100 && s->signature < 0x100 ? 1 : 0;
}

int EngSignatureBegins(SigEngine* e, const SigSignerInfo* info) {
  SigSignatureEngine* s = E(e);
  s->state = kInSignature;
  s->signer = s->counter = s->signature = 0;
  return OBSERVE(s, signatureBegins, info);
}

int EngSignatureEnds(SigEngine* e, const SigSignerInfo* info, uint64_t time, uint32_t status) {
  SigSignatureEngine* s = E(e);
  s->state = kInContent;
  s->signature = status;
  const int rc = OBSERVE(s, signatureEnds, info, time, s->signer, s->counter, s->signature);
  if (rc < 0) return rc;
  s->signer |= kSigStatusChecked | kSigStatusEmbedded;
  const uint32_t next = SigStatusCombine3(s->signer, s->counter, s->signature);
  const uint32_t kept = SigStatusCombine3(s->bestTriple[0], s->bestTriple[1], s->bestTriple[2]);
  if (SigStatusBetter(next, kept)) {
    s->bestTriple[0] = s->signer;
    s->bestTriple[1] = s->counter;
    s->bestTriple[2] = s->signature;
  }
  return 0;
}

int EngNextSigner(SigEngine* e) {
  SigSignatureEngine* s = E(e);
  if (!s->observer || !s->observer->ops->nextSigner) return 1;
  return s->observer->ops->nextSigner(s->observer);
}

int EngContentBegins(SigEngine* e, const SigSignedData* data) {
  SigSignatureEngine* s = E(e);
  s->state = kInContent;
  s->signer = s->counter = s->signature = 0;
  s->bestTriple[0] = s->bestTriple[1] = s->bestTriple[2] = 0;
  s->content = 0;
  return OBSERVE(s, contentBegins, data);
}

int EngContentEnds(SigEngine* e, const SigSignedData* data, uint32_t status) {
  SigSignatureEngine* s = E(e);
  s->state = kIdle;
  const uint32_t allowed = kSigStatusChecked | 0xFC;
  const bool tripleValid =
      (s->bestTriple[0] & s->bestTriple[1] & s->bestTriple[2] & kSigStatusValid) != 0;
  if ((status & ~allowed) == 0 && tripleValid) status |= kSigStatusValid;
  s->content |= status;
  const int rc = OBSERVE(s, contentEnds, data, s->content);
  if (rc < 0) return rc;
  const uint32_t next =
      SigStatusCombine4(s->bestTriple[0], s->bestTriple[1], s->bestTriple[2], s->content);
  const uint32_t kept =
      SigStatusCombine4(s->bestQuad[0], s->bestQuad[1], s->bestQuad[2], s->bestQuad[3]);
  if (SigStatusBetter(next, kept)) {
    for (int i = 0; i < 3; ++i) s->bestQuad[i] = s->bestTriple[i];
    s->bestQuad[3] = s->content;
  }
  return 0;
}

int EngNextContent(SigEngine* e) {
  SigSignatureEngine* s = E(e);
  if (!s->observer || !s->observer->ops->nextContent) return 1;
  return s->observer->ops->nextContent(s->observer);
}

const SigEngineOps kSignatureEngineOps = {
    EngContext,       EngPurpose,       EngSignerRevocation, EngAddStatus,    EngIssuerRejected,
    EngChainStatus,   EngChainBuilt,    EngChainValidated,   EngSignerBegins, EngUsage,
    EngSignerEnds,    EngCounterBegins, EngCounterEnds,      EngStillClean,   EngSignatureBegins,
    EngSignatureEnds, EngNextSigner,    EngContentBegins,    EngContentEnds,  EngNextContent};

}  // namespace

void SigSignatureEngineInit(SigSignatureEngine* engine, uint32_t digestKind, uint32_t purpose,
                            uint32_t contentDigestKind, const uint8_t* digestBeforeFrame,
                            const uint8_t* usage, uint64_t usageLength,
                            SigVerificationContext* context, SigObserver* observer) {
  std::memset(engine, 0, sizeof(*engine));
  engine->base.ops = &kSignatureEngineOps;
  engine->digestKind = digestKind;
  engine->purpose = purpose;
  engine->contentDigestKind = contentDigestKind;
  engine->digestBeforeFrame = digestBeforeFrame;
  engine->usage = usage;
  engine->usageLength = usageLength;
  engine->context = context;
  engine->observer = observer;
}

uint32_t SigEngineContentStatus(const SigSignatureEngine* e) {
  const uint32_t* q = e->bestQuad;
  const bool valid = (q[0] & q[1] & kSigStatusValid) && (q[2] & q[3] & kSigStatusValid);
  return ((q[0] | q[1] | q[2] | q[3]) & ~kSigStatusValid) | (valid ? kSigStatusValid : 0);
}

int SigOidListAllows(const ByteView* allowed, uint64_t allowedCount, const ByteView* identifier) {
  for (uint64_t i = 0; i < allowedCount; ++i) {
    const ByteView& a = allowed[i];
    if (a.length == 0 || identifier->length < a.length) continue;
    if (std::memcmp(identifier->data, a.data, a.length) == 0) return 1;
  }
  return 0;
}

}  // namespace tavsen
