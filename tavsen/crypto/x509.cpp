#include "tavsen/crypto/x509.h"

#include <cstring>

#include "tavsen/crypto/der_reader.h"
#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/pool.h"

namespace tavsen {
namespace {

// Consumes one element and splits it into its whole bytes, tag and contents.
int NextElement(ByteView* cursor, ByteView* whole, uint32_t* tag, ByteView* contents) {
  ByteView w;
  uint32_t t = 0;
  uint32_t header = 0;
  if (!DerGetAnyElement(cursor, &w, &t, &header)) return 0;
  if (whole) *whole = w;
  if (tag) *tag = t;
  if (contents) {
    contents->data = w.data + header;
    contents->length = w.length - header;
  }
  return 1;
}

// One content octet, 0x00 or 0xFF.
int ParseBoolean(ByteView* cursor, uint32_t* value) {
  ByteView b;
  if (!DerGetElement(cursor, &b, kDerBoolean) || b.length != 1) return kX509Malformed;
  if (b.data[0] == 0x00) {
    *value = 0;
  } else if (b.data[0] == 0xFF) {
    *value = 1;
  } else {
    return kX509Malformed;
  }
  return kX509Ok;
}

int ParseOidList(const ByteView* value, ByteView* out, uint64_t* count) {
  ByteView outer = *value;
  ByteView list;
  if (!DerGetElement(&outer, &list, kDerSequence) || outer.length != 0) return kX509Malformed;
  uint64_t n = 0;
  while (list.length > 0) {
    ByteView oid;
    if (!DerGetElement(&list, &oid, kDerObjectIdentifier)) return kX509Malformed;
    if (out) out[n] = oid;
    ++n;
  }
  *count = n;
  return kX509Ok;
}

int ParseAuthorityKeyIdentifier(const ByteView* value, X509Certificate* r) {
  ByteView outer = *value;
  ByteView seq;
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kX509Malformed;
  bool haveKey = false, haveIssuer = false, haveSerial = false;
  while (seq.length > 0) {
    ByteView whole, contents;
    uint32_t tag = 0;
    if (!NextElement(&seq, &whole, &tag, &contents)) return kX509Malformed;
    if (tag == DerContextPrimitiveTag(0) && !haveKey) {
      haveKey = true;
      r->authorityKeyIdentifier.keyIdentifier = contents;
    } else if (tag == DerContextTag(1) && !haveIssuer) {
      haveIssuer = true;
      ByteView inner = contents;
      ByteView name;
      if (!DerGetElementWithHeader(&inner, &name, kDerSequence) || inner.length != 0) {
        return kX509Malformed;
      }
      r->authorityKeyIdentifier.authorityCertIssuer = name;
    } else if (tag == DerContextPrimitiveTag(2) && !haveSerial) {
      haveSerial = true;
      r->authorityKeyIdentifier.authorityCertSerialNumber = contents;
    } else {
      return kX509Malformed;
    }
  }
  return kX509Ok;
}

int ParseBasicConstraints(const ByteView* value, X509Certificate* r) {
  ByteView outer = *value;
  ByteView seq;
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kX509Malformed;
  if (DerPeekTag(&seq, kDerBoolean)) {
    if (ParseBoolean(&seq, &r->basicConstraints.cA) != kX509Ok) return kX509Malformed;
  }
  if (DerPeekTag(&seq, kDerInteger)) {
    uint64_t n = 0;
    if (!DerGetUint64(&seq, &n) || n > static_cast<uint64_t>(INT64_MAX)) return kX509Malformed;
    r->basicConstraints.pathLenConstraint = static_cast<int64_t>(n);
  }
  return seq.length == 0 ? kX509Ok : kX509Malformed;
}

int ParseExtKeyUsage(const ByteView* value, X509Certificate* r) {
  ByteView outer = *value;
  ByteView seq;
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kX509Malformed;
  auto& e = r->extKeyUsage;
  const struct {
    ByteView oid;
    uint32_t* flag;
  } known[] = {{OidServerAuth(), &e.serverAuth},
               {OidClientAuth(), &e.clientAuth},
               {OidCodeSigning(), &e.codeSigning},
               {OidEmailProtection(), &e.emailProtection},
               {OidTimeStamping(), &e.timeStamping},
               {OidOcspSigning(), &e.ocspSigning},
               {OidAnyExtendedKeyUsage(), &e.anyExtendedKeyUsage}};
  while (seq.length > 0) {
    ByteView oid;
    if (!DerGetElement(&seq, &oid, kDerObjectIdentifier)) return kX509Malformed;
    for (const auto& k : known) {
      if (OidIs(&oid, k.oid)) {
        if (*k.flag) return kX509Malformed;
        *k.flag = 1;
      }
    }
    ++e.total;
  }
  return kX509Ok;
}

int ParseProductUsage(const ByteView* value, X509Certificate* r) {
  uint64_t count = 0;
  if (ParseOidList(value, nullptr, &count) != kX509Ok) return kX509Malformed;
  ByteView* array = nullptr;
  if (count > 0) {
    array = static_cast<ByteView*>(TavsenAllocatePool(count * sizeof(ByteView)));
    if (!array) return kX509NoMemory;
  }
  uint64_t second = 0;
  if (ParseOidList(value, array, &second) != kX509Ok || second != count) {
    TavsenFreePool(array);
    return kX509Malformed;
  }
  r->productUsage.identifiers = array;
  r->productUsage.count = count;
  return kX509Ok;
}

// The certificate parser's visitor: fills the working record.
int OnVersion(void* c, uint64_t v) {
  static_cast<X509Certificate*>(c)->version = v;
  return 0;
}
int OnSerial(void* c, const ByteView* s) {
  static_cast<X509Certificate*>(c)->serialNumber = *s;
  return 0;
}
int OnSignature(void* c, const AlgorithmId* a) {
  static_cast<X509Certificate*>(c)->signature = *a;
  return 0;
}
int OnIssuer(void* c, const ByteView* n) {
  static_cast<X509Certificate*>(c)->issuer = *n;
  return 0;
}
int OnValidity(void* c, uint64_t nb, uint64_t na) {
  auto* r = static_cast<X509Certificate*>(c);
  r->notBefore = nb;
  r->notAfter = na;
  return 0;
}
int OnSubject(void* c, const ByteView* n) {
  static_cast<X509Certificate*>(c)->subject = *n;
  return 0;
}
int OnKeyInfo(void* c, const ByteView* bits, const AlgorithmId* a) {
  auto* r = static_cast<X509Certificate*>(c);
  r->subjectPublicKey = *bits;
  r->subjectPublicKeyAlgorithm = *a;
  return 0;
}
int OnExtension(void* c, const ByteView* oid, uint32_t critical, const ByteView* value) {
  auto* r = static_cast<X509Certificate*>(c);
  if (OidIs(oid, OidAuthorityKeyIdentifier())) {
    if (r->authorityKeyIdentifier.present) return kX509Malformed;
    r->authorityKeyIdentifier.present = 1;
    r->authorityKeyIdentifier.critical = critical;
    return ParseAuthorityKeyIdentifier(value, r);
  }
  if (OidIs(oid, OidSubjectKeyIdentifier())) {
    if (r->subjectKeyIdentifier.present) return kX509Malformed;
    r->subjectKeyIdentifier.present = 1;
    r->subjectKeyIdentifier.critical = critical;
    ByteView v = *value;
    if (!DerGetElement(&v, &r->subjectKeyIdentifier.keyIdentifier, kDerOctetString) ||
        v.length != 0) {
      return kX509Malformed;
    }
    return kX509Ok;
  }
  if (OidIs(oid, OidBasicConstraints())) {
    if (r->basicConstraints.present) return kX509Malformed;
    r->basicConstraints.present = 1;
    r->basicConstraints.critical = critical;
    return ParseBasicConstraints(value, r);
  }
  if (OidIs(oid, OidKeyUsage())) {
    if (r->keyUsage.present) return kX509Malformed;
    r->keyUsage.present = 1;
    r->keyUsage.critical = critical;
    ByteView v = *value;
    ByteView contents;
    if (!DerGetElement(&v, &contents, kDerBitString) || v.length != 0) return kX509Malformed;
    return BitStringParse(&contents, &r->keyUsage.bits) == kX509Ok ? kX509Ok : kX509Malformed;
  }
  if (OidIs(oid, OidExtKeyUsage())) {
    if (r->extKeyUsage.present) return kX509Malformed;
    r->extKeyUsage.present = 1;
    r->extKeyUsage.critical = critical;
    return ParseExtKeyUsage(value, r);
  }
  if (OidIs(oid, OidCrlDistributionPoints())) {
    if (r->crlDistributionPoints.present) return kX509Malformed;
    r->crlDistributionPoints.present = 1;
    r->crlDistributionPoints.oid = *oid;
    r->crlDistributionPoints.critical = critical;
    r->crlDistributionPoints.value = *value;
    return kX509Ok;
  }
  if (OidIs(oid, OidProductUsage())) {
    if (r->productUsage.present) return kX509Malformed;
    r->productUsage.present = 1;
    r->productUsage.critical = critical;
    return ParseProductUsage(value, r);
  }
  ++r->unknownExtensions;
  if (critical) ++r->unknownCriticalExtensions;
  return kX509Ok;
}

const X509TbsVisitorOps kRecordOps = {OnVersion,  OnSerial,  OnSignature, OnIssuer,
                                      OnValidity, OnSubject, OnKeyInfo,   OnExtension};

int Call(int rc) {
  return rc;
}

}  // namespace

void X509CertificateInit(X509Certificate* record) {
  std::memset(record, 0, sizeof(*record));
  record->basicConstraints.pathLenConstraint = -1;
}

void X509CertificateRelease(X509Certificate* record) {
  if (!record) return;
  TavsenFreePool(record->productUsage.identifiers);
  record->productUsage.identifiers = nullptr;
  record->productUsage.count = 0;
}

int BitStringParse(const ByteView* contents, BitString* out) {
  if (!contents || !out) return kX509MissingArgument;
  if (contents->length == 0 || contents->data[0] > 7) return kX509Malformed;
  const uint8_t unused = contents->data[0];
  ByteView data{contents->data + 1, contents->length - 1};
  if (data.length == 0 && unused != 0) return kX509Malformed;
  if (data.length > 0 && (data.data[data.length - 1] & ((1u << unused) - 1)) != 0) {
    return kX509Malformed;
  }
  if (data.length == 0) data.data = nullptr;
  out->unusedBits = unused;
  out->data = data;
  return kX509Ok;
}

int BitStringTestBit(const BitString* bits, uint64_t index) {
  if (!bits || index / 8 >= bits->data.length) return 0;
  return (bits->data.data[index / 8] >> (7 - index % 8)) & 1;
}

int AlgorithmIdEquals(const AlgorithmId* a, const AlgorithmId* b) {
  return ByteViewEquals(&a->oid, b->oid.data, b->oid.length) &&
         ByteViewEquals(&a->parameters, b->parameters.data, b->parameters.length);
}

int DerParseAlgorithmIdentifier(ByteView* cursor, AlgorithmId* out) {
  ByteView c = *cursor;
  ByteView seq;
  AlgorithmId a{};
  if (!DerGetElement(&c, &seq, kDerSequence)) return kX509Malformed;
  if (!DerGetElement(&seq, &a.oid, kDerObjectIdentifier)) return kX509Malformed;
  if (seq.length > 0 && !NextElement(&seq, &a.parameters, nullptr, nullptr)) return kX509Malformed;
  if (seq.length != 0) return kX509Malformed;
  *out = a;
  *cursor = c;
  return kX509Ok;
}

int DerParseExtension(ByteView* cursor, ByteView* oid, uint32_t* critical, ByteView* value) {
  ByteView c = *cursor;
  ByteView seq;
  if (!DerGetElement(&c, &seq, kDerSequence)) return kX509Malformed;
  if (!DerGetElement(&seq, oid, kDerObjectIdentifier)) return kX509Malformed;
  *critical = 0;
  if (DerPeekTag(&seq, kDerBoolean) && ParseBoolean(&seq, critical) != kX509Ok) {
    return kX509Malformed;
  }
  if (!DerGetElement(&seq, value, kDerOctetString) || seq.length != 0) return kX509Malformed;
  *cursor = c;
  return kX509Ok;
}

int DerParseValidity(ByteView* cursor, uint64_t* notBefore, uint64_t* notAfter) {
  ByteView c = *cursor;
  ByteView seq;
  if (!DerGetElement(&c, &seq, kDerSequence)) return kX509Malformed;
  if (!DerGetTime(&seq, notBefore) || !DerGetTime(&seq, notAfter) || seq.length != 0) {
    return kX509Malformed;
  }
  *cursor = c;
  return kX509Ok;
}

int DerParseSubjectPublicKeyInfo(ByteView* cursor, AlgorithmId* algorithm, ByteView* keyBits) {
  ByteView c = *cursor;
  ByteView seq;
  if (!DerGetElement(&c, &seq, kDerSequence)) return kX509Malformed;
  if (DerParseAlgorithmIdentifier(&seq, algorithm) != kX509Ok) return kX509Malformed;
  if (!DerGetElement(&seq, keyBits, kDerBitString) || seq.length != 0) return kX509Malformed;
  *cursor = c;
  return kX509Ok;
}

int X509ParseTbs(const ByteView* tbs, const X509TbsVisitor* visitor) {
  if (!tbs || !visitor || !visitor->ops) return kX509MissingArgument;
  const X509TbsVisitorOps* ops = visitor->ops;
  void* ctx = visitor->context;
  ByteView outer = *tbs;
  ByteView c;
  if (!DerGetElement(&outer, &c, kDerSequence) || outer.length != 0) return kX509Malformed;
  int rc = 0;

  uint64_t version = 0;
  if (DerPeekTag(&c, DerContextTag(0))) {
    ByteView inner;
    if (!DerGetElement(&c, &inner, DerContextTag(0)) || !DerGetUint64(&inner, &version) ||
        inner.length != 0) {
      return kX509Malformed;
    }
  }
  if (ops->version && (rc = ops->version(ctx, version)) != 0) return rc;

  ByteView serial;
  if (!DerGetElement(&c, &serial, kDerInteger)) return kX509Malformed;
  if (ops->serialNumber && (rc = ops->serialNumber(ctx, &serial)) != 0) return rc;

  AlgorithmId signature;
  if (DerParseAlgorithmIdentifier(&c, &signature) != kX509Ok) return kX509Malformed;
  if (ops->signature && (rc = ops->signature(ctx, &signature)) != 0) return rc;

  ByteView issuer;
  if (!NextElement(&c, &issuer, nullptr, nullptr)) return kX509Malformed;
  if (ops->issuer && (rc = ops->issuer(ctx, &issuer)) != 0) return rc;

  uint64_t notBefore = 0, notAfter = 0;
  if (DerParseValidity(&c, &notBefore, &notAfter) != kX509Ok) return kX509Malformed;
  if (ops->validity && (rc = ops->validity(ctx, notBefore, notAfter)) != 0) return rc;

  ByteView subject;
  if (!NextElement(&c, &subject, nullptr, nullptr)) return kX509Malformed;
  if (ops->subject && (rc = ops->subject(ctx, &subject)) != 0) return rc;

  AlgorithmId keyAlgorithm;
  ByteView keyBits;
  if (DerParseSubjectPublicKeyInfo(&c, &keyAlgorithm, &keyBits) != kX509Ok) return kX509Malformed;
  if (ops->subjectPublicKeyInfo &&
      (rc = ops->subjectPublicKeyInfo(ctx, &keyBits, &keyAlgorithm)) != 0) {
    return rc;
  }

  // issuerUniqueID [1] and subjectUniqueID [2]: skipped, but only in constructed form.
  for (uint32_t n = 1; n <= 2; ++n) {
    if (DerPeekTag(&c, DerContextPrimitiveTag(n))) return kX509Malformed;
    if (DerPeekTag(&c, DerContextTag(n)) && !DerGetElement(&c, nullptr, DerContextTag(n))) {
      return kX509Malformed;
    }
  }

  if (DerPeekTag(&c, DerContextTag(3))) {
    ByteView wrapper, list;
    if (!DerGetElement(&c, &wrapper, DerContextTag(3))) return kX509Malformed;
    if (!DerGetElement(&wrapper, &list, kDerSequence) || wrapper.length != 0) return kX509Malformed;
    while (list.length > 0) {
      ByteView oid, value;
      uint32_t critical = 0;
      if (DerParseExtension(&list, &oid, &critical, &value) != kX509Ok) return kX509Malformed;
      if (ops->extension && (rc = Call(ops->extension(ctx, &oid, critical, &value))) != 0) {
        return rc;
      }
    }
  }
  return c.length == 0 ? kX509Ok : kX509Malformed;
}

int X509ParseCertificate(const ByteView* der, X509Certificate* record) {
  if (!der || !record || !der->data) return kX509MissingArgument;
  ByteView outer = *der;
  ByteView seq;
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kX509Malformed;
  X509Certificate work;
  X509CertificateInit(&work);
  if (!NextElement(&seq, &work.tbsCertificate, nullptr, nullptr) ||
      DerParseAlgorithmIdentifier(&seq, &work.signatureAlgorithm) != kX509Ok ||
      !DerGetElement(&seq, &work.signatureValue, kDerBitString) || seq.length != 0) {
    return kX509Malformed;
  }
  const X509TbsVisitor visitor{&kRecordOps, &work};
  int rc = X509ParseTbs(&work.tbsCertificate, &visitor);
  if (rc == kX509Ok) rc = X509CheckConsistency(&work);
  if (rc != kX509Ok) {
    X509CertificateRelease(&work);
    return rc;
  }
  X509CertificateRelease(record);
  *record = work;
  return kX509Ok;
}

int X509CheckConsistency(const X509Certificate* record) {
  if (!AlgorithmIdEquals(&record->signatureAlgorithm, &record->signature)) return kX509Mismatch;
  return X509CheckGostKeyParams(&record->subjectPublicKeyAlgorithm);
}

int GostParseKeyParams(const ByteView* parameters, ByteView* publicKeyParamSet,
                       ByteView* digestParamSet) {
  if (!parameters || !publicKeyParamSet || !digestParamSet) return kX509MissingArgument;
  ByteView outer = *parameters;
  ByteView seq;
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kX509Malformed;
  ByteView set, digest{};
  if (!DerGetElement(&seq, &set, kDerObjectIdentifier)) return kX509Malformed;
  if (seq.length > 0 && !DerGetElement(&seq, &digest, kDerObjectIdentifier)) return kX509Malformed;
  if (seq.length != 0) return kX509Malformed;
  *publicKeyParamSet = set;
  *digestParamSet = digest;
  return kX509Ok;
}

int X509CheckGostKeyParams(const AlgorithmId* algorithm) {
  const bool is256 = OidIs(&algorithm->oid, OidGost2012Key256());
  const bool is512 = OidIs(&algorithm->oid, OidGost2012Key512());
  if (!is256 && !is512) return kX509Ok;
  ByteView set, digest;
  if (GostParseKeyParams(&algorithm->parameters, &set, &digest) != kX509Ok) return kX509Malformed;
  const uint32_t kind = OidCurveKind(&set);
  if (is256) {
    if (kind < 1 || kind > 4) return kX509Mismatch;
    if (kind <= 3) return OidIs(&digest, OidStreebog256()) ? kX509Ok : kX509Mismatch;
    return digest.length == 0 || OidIs(&digest, OidStreebog256()) ? kX509Ok : kX509Mismatch;
  }
  if (kind < 5) return kX509Mismatch;
  return digest.length == 0 || OidIs(&digest, OidStreebog512()) ? kX509Ok : kX509Mismatch;
}

ByteView GostDigestOidForParamSet(const ByteView* publicKeyParamSet) {
  const uint32_t kind = OidCurveKind(publicKeyParamSet);
  if (kind >= 1 && kind <= 4) return OidStreebog256();
  if (kind >= 5) return OidStreebog512();
  return ByteView{nullptr, 0};
}

int GostParseKeyBits(const ByteView* subjectPublicKey, ByteView* key) {
  if (!subjectPublicKey || !key) return kX509MissingArgument;
  if (subjectPublicKey->length == 0 || subjectPublicKey->data[0] != 0) return kX509Malformed;
  ByteView c{subjectPublicKey->data + 1, subjectPublicKey->length - 1};
  ByteView k;
  if (!DerGetElement(&c, &k, kDerOctetString) || c.length != 0) return kX509Malformed;
  *key = k;
  return kX509Ok;
}

}  // namespace tavsen
