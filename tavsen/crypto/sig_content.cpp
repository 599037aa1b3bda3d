#include <cstring>

#include "tavsen/crypto/cms.h"
#include "tavsen/crypto/der_reader.h"
#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_verify.h"

namespace tavsen {
namespace {

// ---- Parsing SignedData into its record ----

int CollectAttribute(void* context, const ByteView* type, const ByteView* values) {
  return static_cast<SigArray<SigAttribute>*>(context)->Append(SigAttribute{*type, *values}) ==
                 kSigOk
             ? 0
             : kCmsNoMemory;
}

int SiKeyId(void* c, const ByteView* k) {
  auto* si = static_cast<SigSignerInfo*>(c);
  si->hasKeyIdentifier = 1;
  si->keyIdentifier = *k;
  return 0;
}
int SiDigest(void* c, const AlgorithmId* a) {
  static_cast<SigSignerInfo*>(c)->digestAlgorithm = *a;
  return 0;
}
int SiSigned(void* c, const ByteView* e) {
  static_cast<SigSignerInfo*>(c)->signedAttributes = *e;
  return 0;
}
int SiSignatureAlgorithm(void* c, const AlgorithmId* a) {
  static_cast<SigSignerInfo*>(c)->signatureAlgorithm = *a;
  return 0;
}
int SiSignature(void* c, const ByteView* v) {
  static_cast<SigSignerInfo*>(c)->signature = *v;
  return 0;
}
int SiUnsigned(void* c, const ByteView* e) {
  static_cast<SigSignerInfo*>(c)->unsignedAttributes = *e;
  return 0;
}
const CmsSignerInfoVisitorOps kSignerInfoOps = {
    nullptr, nullptr, SiKeyId, SiDigest, SiSigned, SiSignatureAlgorithm, SiSignature, SiUnsigned};

void SignerInfoFree(SigSignerInfo* si) {
  si->signedList.Free();
  si->unsignedList.Free();
}

int MapCms(int rc) {
  return rc == kCmsNoMemory || rc == kSigNoMemory ? kSigNoMemory : kSigMalformed;
}

int SdDigest(void* c, const AlgorithmId* a) {
  return static_cast<SigSignedData*>(c)->digestAlgorithms.Append(*a) == kSigOk ? 0 : kCmsNoMemory;
}
int SdEncap(void* c, const ByteView* e) {
  static_cast<SigSignedData*>(c)->encapContentInfo = *e;
  return 0;
}
int SdCertificate(void* c, const ByteView* e) {
  X509Certificate cert;
  X509CertificateInit(&cert);
  const int rc = X509ParseCertificate(e, &cert);
  if (rc != kX509Ok) return rc == kX509NoMemory ? kCmsNoMemory : kCmsMalformed;
  if (static_cast<SigSignedData*>(c)->certificates.Append(cert) != kSigOk) {
    X509CertificateRelease(&cert);
    return kCmsNoMemory;
  }
  return 0;
}
int SdSignerInfo(void* c, const ByteView* e) {
  SigSignerInfo si;
  std::memset(&si, 0, sizeof(si));
  const CmsSignerInfoVisitor visitor{&kSignerInfoOps, &si};
  int rc = CmsParseSignerInfo(e, &visitor);
  if (rc == 0 && si.signedAttributes.length) {
    rc =
        DerWalkAttributes(&si.signedAttributes, DerContextTag(0), CollectAttribute, &si.signedList);
  }
  if (rc == 0 && si.unsignedAttributes.length) {
    rc = DerWalkAttributes(&si.unsignedAttributes, DerContextTag(1), CollectAttribute,
                           &si.unsignedList);
  }
  if (rc == 0 && static_cast<SigSignedData*>(c)->signerInfos.Append(si) != kSigOk)
    rc = kCmsNoMemory;
  if (rc != 0) SignerInfoFree(&si);
  return rc;
}
const CmsSignedDataVisitorOps kSignedDataOps = {nullptr,       SdDigest, SdEncap,
                                                SdCertificate, nullptr,  SdSignerInfo};

// The single value of a single-valued attribute, or none.
const SigAttribute* FindAttribute(const SigArray<SigAttribute>* list, ByteView oid,
                                  ByteView* value) {
  for (uint64_t i = 0; i < list->count; ++i) {
    if (!OidIs(&list->items[i].type, oid)) continue;
    ByteView set = list->items[i].values;
    ByteView inner;
    if (!DerGetElement(&set, &inner, kDerSet) || set.length != 0) return nullptr;
    ByteView element;
    if (!DerGetAnyElement(&inner, &element, nullptr, nullptr) || inner.length != 0) return nullptr;
    *value = element;
    return &list->items[i];
  }
  return nullptr;
}

// Absent parameters, or an explicit NULL as OpenSSL's GOST engine writes them.
bool NoParameters(const AlgorithmId& a) {
  static const uint8_t kNull[] = {0x05, 0x00};
  return a.parameters.length == 0 || ByteViewEquals(&a.parameters, kNull, sizeof(kNull));
}

bool SignatureFitsDigest(const AlgorithmId& signature, const AlgorithmId& digest) {
  if (!NoParameters(signature) || !NoParameters(digest)) return false;
  const uint32_t kind = OidDigestKind(&digest.oid);
  if (kind == 1) {
    return OidIs(&signature.oid, OidGost2012Sign256()) ||
           OidIs(&signature.oid, OidGost2012Key256());
  }
  if (kind == 2) {
    return OidIs(&signature.oid, OidGost2012Sign512()) ||
           OidIs(&signature.oid, OidGost2012Key512());
  }
  return false;
}

int HashSignedAttributes(uint32_t kind, const ByteView* raw, uint8_t* out) {
  if (raw->length == 0 || raw->data[0] != 0xA0) return kSigMalformed;
  SigDigest* d = nullptr;
  int rc = SigDigestCreate(kind, &d);
  if (rc != kSigOk) return rc;
  const uint8_t setTag = 0x31;
  rc = SigDigestUpdate(d, &setTag, 1);
  if (rc == kSigOk) rc = SigDigestUpdate(d, raw->data + 1, raw->length - 1);
  if (rc == kSigOk) rc = SigDigestFinal(d, out, SigDigestSize(d));
  SigDigestDestroy(d);
  return rc;
}

int ParseToken(const ByteView* token, SigSignedData* sd) {
  ByteView type, content;
  if (CmsParseContentInfo(token, &type, &content) != kCmsOk || !OidIs(&type, OidSignedData())) {
    return kSigMalformed;
  }
  // The [0] contents hold the SignedData SEQUENCE itself.
  return SigParseSignedData(&content, sd);
}

int ReadTimeStampTime(const ByteView* token, uint64_t* time) {
  SigSignedData sd;
  std::memset(&sd, 0, sizeof(sd));
  int rc = ParseToken(token, &sd);
  if (rc == kSigOk) {
    ByteView value;
    rc = kSigMalformed;
    if (sd.signerInfos.count == 1 &&
        FindAttribute(&sd.signerInfos.items[0].signedList, OidSigningTime(), &value)) {
      ByteView c = value;
      if (DerGetTime(&c, time) && c.length == 0) rc = kSigOk;
    }
  }
  SigSignedDataFree(&sd);
  return rc;
}

bool ListsDigest(const SigSignedData* sd, uint32_t kind) {
  for (uint64_t i = 0; i < sd->digestAlgorithms.count; ++i) {
    const AlgorithmId& a = sd->digestAlgorithms.items[i];
    if (OidDigestKind(&a.oid) == kind && NoParameters(a)) return true;
  }
  return false;
}

uint32_t ContentDigestSize(uint32_t kind) {
  return kind == 2 ? 64 : 32;
}

// Builds and validates the path of a signer from its key identifier; the
// outcome goes to the engine.
int BuildSignerPath(SigEngine* engine, uint64_t time, const SigSignedData* sd,
                    const SigSignerInfo* si, SigPath* path) {
  path->count = 0;
  const ByteView none{nullptr, 0};
  return SigBuildChain(engine, time, &sd->certificates,
                       si->hasKeyIdentifier ? &si->keyIdentifier : &none, path);
}

int CheckTimeStampToken(SigEngine* engine, uint64_t time, const SigSignedData* token,
                        const ByteView* signatureValue) {
  const SigEngineOps* ops = engine->ops;
  ByteView type, content;
  TstInfo tst;
  if (CmsParseEncapContentInfo(&token->encapContentInfo, &type, &content) != kCmsOk ||
      !OidIs(&type, OidTstInfo()) || TstInfoParse(&content, &tst) != kCmsOk) {
    return ops->addStatus(engine, kSigStatusMalformed);
  }
  const uint32_t imprintKind = OidDigestKind(&tst.hashAlgorithm.oid);
  if (!imprintKind) return ops->addStatus(engine, kSigStatusMalformed);
  uint8_t digest[64];
  int rc = SigDigestBytes(imprintKind, signatureValue->data, signatureValue->length, digest);
  if (rc != kSigOk) return rc;
  if (!ByteViewEquals(&tst.hashedMessage, digest, ContentDigestSize(imprintKind))) {
    return ops->addStatus(engine, kSigStatusMismatch);
  }
  if (token->signerInfos.count != 1) return ops->addStatus(engine, kSigStatusMalformed);
  const SigSignerInfo* si = &token->signerInfos.items[0];
  const uint32_t kind = OidDigestKind(&si->digestAlgorithm.oid);
  if (!kind || !ListsDigest(token, kind) ||
      !SignatureFitsDigest(si->signatureAlgorithm, si->digestAlgorithm)) {
    return ops->addStatus(engine, kSigStatusMalformed);
  }
  SigPath path;
  rc = BuildSignerPath(engine, time, token, si, &path);
  if (rc < 0) return rc;
  if (!ops->stillClean(engine) || path.count == 0) return 0;
  if (si->signedAttributes.length == 0) return ops->addStatus(engine, kSigStatusMalformed);
  rc = HashSignedAttributes(kind, &si->signedAttributes, digest);
  if (rc != kSigOk) return rc;
  const X509Certificate* authority = path.certificates[0];
  if (SigVerifySignatureValue(&si->signature, &si->digestAlgorithm, digest, ContentDigestSize(kind),
                              &authority->subjectPublicKey,
                              &authority->subjectPublicKeyAlgorithm) != kSigOk) {
    rc = ops->addStatus(engine, kSigStatusMismatch);
    if (rc < 0) return rc;
  }
  rc = SigDigestBytes(kind, content.data, content.length, digest);
  if (rc != kSigOk) return rc;
  const ByteView tstType = OidTstInfo();
  rc = SigCheckSignedAttributes(&si->signedList, &tstType, digest, ContentDigestSize(kind), &time);
  if (rc == kSigAttributeMismatch) return ops->addStatus(engine, kSigStatusMismatch);
  if (rc != kSigOk) return ops->addStatus(engine, kSigStatusMalformed);
  return 0;
}

int CheckTimeStamp(SigEngine* engine, uint64_t time, const ByteView* signatureValue,
                   const ByteView* tokenElement) {
  const SigEngineOps* ops = engine->ops;
  int rc = ops->counterBegins(engine);
  if (rc < 0) return rc;
  SigSignedData token;
  std::memset(&token, 0, sizeof(token));
  uint32_t status = 0;
  rc = ParseToken(tokenElement, &token);
  if (rc == kSigNoMemory) {
    SigSignedDataFree(&token);
    return rc;
  }
  if (rc != kSigOk) {
    status = kSigStatusMalformed;
  } else {
    rc = CheckTimeStampToken(engine, time, &token, signatureValue);
    if (rc < 0) {
      SigSignedDataFree(&token);
      return rc;
    }
    status = ops->stillClean(engine) ? kSigStatusValid : 0;
  }
  SigSignedDataFree(&token);
  rc = ops->counterEnds(engine, status);
  return rc < 0 ? rc : 0;
}

int CheckSignerChain(SigEngine* engine, uint64_t time, const SigSignedData* sd,
                     const SigSignerInfo* si, SigPath* path) {
  const SigEngineOps* ops = engine->ops;
  int rc = ops->signerBegins(engine);
  if (rc < 0) return rc;
  rc = BuildSignerPath(engine, time, sd, si, path);
  if (rc < 0) return rc;
  if (!ops->stillClean(engine) || path->count == 0) return 0;
  const X509Certificate* signer = path->certificates[0];
  const X509Certificate* root = path->certificates[path->count - 1];
  uint32_t status = 0;
  rc = ops->usage(engine, signer->productUsage.identifiers, signer->productUsage.count, &status);
  if (rc < 0) return rc;
  if (status < 0x100) {
    uint32_t revocation = 0;
    rc = ops->signerRevocation(engine, &root->serialNumber, &signer->serialNumber, &revocation);
    if (rc < 0) return rc;
    status |= revocation;
  }
  if (status < 0x100) status |= kSigStatusValid;
  rc = ops->signerEnds(engine, path, status);
  return rc < 0 ? rc : 0;
}

int CheckSignerInfo(SigEngine* engine, const SigSignedData* sd, const SigSignerInfo* si,
                    const ByteView* contentType, const uint8_t* contentDigest, uint32_t kind) {
  const SigEngineOps* ops = engine->ops;
  int rc = ops->signatureBegins(engine, si);
  if (rc < 0) return rc;
  uint32_t s = 0;
  uint64_t time = 0;
  ByteView token;
  uint8_t digest[64];
  SigPath path;
  path.count = 0;
  do {
    if (!SignatureFitsDigest(si->signatureAlgorithm, si->digestAlgorithm) ||
        !FindAttribute(&si->unsignedList, OidTimeStampToken(), &token)) {
      s = kSigStatusMalformed;
      break;
    }
    rc = ReadTimeStampTime(&token, &time);
    if (rc == kSigNoMemory) return rc;
    if (rc != kSigOk) {
      s = kSigStatusMalformed | kSigStatusCounterSignature;
      break;
    }
    rc = CheckSignerChain(engine, time, sd, si, &path);
    if (rc < 0) return rc;
    if (!ops->stillClean(engine) || path.count == 0) break;
    const uint8_t* toVerify = contentDigest;
    if (si->signedAttributes.length) {
      rc = SigCheckSignedAttributes(&si->signedList, contentType, contentDigest,
                                    ContentDigestSize(kind), nullptr);
      if (rc == kSigAttributeMismatch) {
        s = kSigStatusMismatch;
        break;
      }
      if (rc != kSigOk) {
        s = kSigStatusMalformed;
        break;
      }
      rc = HashSignedAttributes(kind, &si->signedAttributes, digest);
      if (rc != kSigOk) return rc;
      toVerify = digest;
    }
    const X509Certificate* signer = path.certificates[0];
    if (SigVerifySignatureValue(&si->signature, &si->digestAlgorithm, toVerify,
                                ContentDigestSize(kind), &signer->subjectPublicKey,
                                &signer->subjectPublicKeyAlgorithm) != kSigOk) {
      s = kSigStatusMismatch;
      break;
    }
    rc = CheckTimeStamp(engine, time, &si->signature, &token);
    if (rc < 0) return rc;
    s = ops->stillClean(engine) ? kSigStatusValid : 0;
  } while (false);
  rc = ops->signatureEnds(engine, si, time, s);
  return rc < 0 ? rc : 0;
}

}  // namespace

int SigCheckSignerInfos(SigEngine* engine, const SigSignedData* sd, uint32_t kind) {
  const SigEngineOps* ops = engine->ops;
  ByteView type, content;
  if (!ListsDigest(sd, kind) ||
      CmsParseEncapContentInfo(&sd->encapContentInfo, &type, &content) != kCmsOk) {
    return ops->addStatus(engine, kSigStatusMalformed);
  }
  uint8_t contentDigest[64];
  int rc = SigDigestBytes(kind, content.data, content.length, contentDigest);
  if (rc != kSigOk) return rc;
  bool any = false;
  for (uint64_t i = 0; i < sd->signerInfos.count; ++i) {
    const int more = ops->nextSigner(engine);
    if (more < 0) return more;
    if (!more) break;
    const SigSignerInfo* si = &sd->signerInfos.items[i];
    if (OidDigestKind(&si->digestAlgorithm.oid) != kind) continue;
    any = true;
    rc = CheckSignerInfo(engine, sd, si, &type, contentDigest, kind);
    if (rc < 0) return rc;
  }
  return any ? 0 : ops->addStatus(engine, kSigStatusMalformed);
}

namespace {

uint32_t CheckContentDigest(uint32_t kind, const uint8_t* expected, const ByteView* encap) {
  ByteView type, content, digest;
  AlgorithmId algorithm;
  if (CmsParseEncapContentInfo(encap, &type, &content) != kCmsOk ||
      !OidIs(&type, OidDigestContent()) ||
      DigestContentParse(&content, &algorithm, &digest, nullptr) != kCmsOk) {
    return kSigStatusMalformed;
  }
  if (OidDigestKind(&algorithm.oid) != kind ||
      !ByteViewEquals(&digest, expected, ContentDigestSize(kind))) {
    return kSigStatusMismatch;
  }
  return 0;
}

int CheckSignedContent(SigSignatureEngine* engine, const ByteView* element) {
  SigEngine* e = &engine->base;
  SigSignedData sd;
  std::memset(&sd, 0, sizeof(sd));
  const int parsed = SigParseSignedData(element, &sd);
  if (parsed == kSigNoMemory) {
    SigSignedDataFree(&sd);
    return parsed;
  }
  int rc = e->ops->contentBegins(e, &sd);
  uint32_t status = 0;
  if (rc >= 0) {
    if (parsed != kSigOk) {
      status = kSigStatusMalformed;
    } else {
      status = CheckContentDigest(engine->contentDigestKind, engine->digestBeforeFrame,
                                  &sd.encapContentInfo);
      if (status == 0) rc = SigCheckSignerInfos(e, &sd, engine->digestKind);
    }
    if (rc >= 0) rc = e->ops->contentEnds(e, &sd, status);
  }
  SigSignedDataFree(&sd);
  return rc < 0 ? rc : 0;
}

struct Elements {
  SigArray<ByteView> list;
};

int CollectElement(void* c, const ByteView* e) {
  return static_cast<Elements*>(c)->list.Append(*e) == kSigOk ? 0 : kCmsNoMemory;
}

}  // namespace

int SigParseSignedData(const ByteView* der, SigSignedData* out) {
  const CmsSignedDataVisitor visitor{&kSignedDataOps, out};
  const int rc = CmsParseSignedData(der, &visitor);
  return rc == 0 ? kSigOk : MapCms(rc);
}

void SigSignedDataFree(SigSignedData* data) {
  for (uint64_t i = 0; i < data->certificates.count; ++i) {
    X509CertificateRelease(&data->certificates.items[i]);
  }
  for (uint64_t i = 0; i < data->signerInfos.count; ++i)
    SignerInfoFree(&data->signerInfos.items[i]);
  data->certificates.Free();
  data->signerInfos.Free();
  data->digestAlgorithms.Free();
}

int SigCheckSignedAttributes(const SigArray<SigAttribute>* attributes,
                             const ByteView* expectedContentType, const uint8_t* expectedDigest,
                             uint64_t expectedDigestLength, const uint64_t* expectedTime) {
  bool haveType = false, haveDigest = false, haveTime = false;
  bool typeMismatch = false, digestMismatch = false, timeMismatch = false;
  for (uint64_t i = 0; i < attributes->count; ++i) {
    const SigAttribute& a = attributes->items[i];
    const bool isType = OidIs(&a.type, OidContentType());
    const bool isDigest = OidIs(&a.type, OidMessageDigest());
    const bool isTime = expectedTime && OidIs(&a.type, OidSigningTime());
    if (!isType && !isDigest && !isTime) continue;
    ByteView set = a.values, inner, value;
    if (!DerGetElement(&set, &inner, kDerSet) || set.length != 0) return kSigMalformed;
    if (isType) {
      if (haveType) return kSigMalformed;
      haveType = true;
      if (!DerGetElement(&inner, &value, kDerObjectIdentifier) || inner.length != 0)
        return kSigMalformed;
      typeMismatch =
          !ByteViewEquals(&value, expectedContentType->data, expectedContentType->length);
    } else if (isDigest) {
      if (haveDigest) return kSigMalformed;
      haveDigest = true;
      if (!DerGetElement(&inner, &value, kDerOctetString) || inner.length != 0)
        return kSigMalformed;
      digestMismatch = !ByteViewEquals(&value, expectedDigest, expectedDigestLength);
    } else {
      if (haveTime) return kSigMalformed;
      haveTime = true;
      uint64_t t = 0;
      if (!DerGetTime(&inner, &t) || inner.length != 0) return kSigMalformed;
      timeMismatch = t != *expectedTime;
    }
  }
  if (!haveType || !haveDigest || (expectedTime && !haveTime)) return kSigMalformed;
  if (typeMismatch || digestMismatch || timeMismatch) return kSigAttributeMismatch;
  return kSigOk;
}

int SigCheckPayload(const SigVerifyParams* params, const uint8_t* payload, uint64_t length,
                    const uint8_t* digestBeforeFrame, uint32_t* status) {
  const ByteView view{payload, length};
  ByteView type, content;
  if (CmsParseContentInfo(&view, &type, &content) != kCmsOk ||
      !OidIs(&type, OidSignedContainer())) {
    *status = kSigStatusMalformed;
    return kSigOk;
  }
  Elements elements{};
  const int walked = DerWalkSetOf(&content, CollectElement, &elements);
  if (walked != 0) {
    elements.list.Free();
    if (walked == kCmsNoMemory) return kSigNoMemory;
    *status = kSigStatusMalformed;
    return kSigOk;
  }
  const uint32_t kind = params->context->rootSet->digestKind;
  SigSignatureEngine engine;
  SigSignatureEngineInit(&engine, kind, params->purpose, kind, digestBeforeFrame, params->usage,
                         params->usageLength, params->context, params->observer);
  int rc = kSigOk;
  for (uint64_t i = 0; i < elements.list.count; ++i) {
    const int more = engine.base.ops->nextContent(&engine.base);
    if (more < 0) {
      rc = more;
      break;
    }
    if (!more) break;
    rc = CheckSignedContent(&engine, &elements.list.items[i]);
    if (rc < 0) break;
  }
  elements.list.Free();
  if (rc < 0) return rc;
  *status = SigEngineContentStatus(&engine);
  return kSigOk;
}

}  // namespace tavsen
