#include "tavsen/crypto/cms.h"

#include <cstring>

#include "tavsen/crypto/der_reader.h"
#include "tavsen/crypto/pool.h"

namespace tavsen {
namespace {

int NextWhole(ByteView* cursor, ByteView* whole, uint32_t* tag) {
  return DerGetAnyElement(cursor, whole, tag, nullptr);
}

// Reads a non-negative INTEGER of at most 64 bits and reports whether it fits
// in `limit`.
int ReadBoundedInteger(ByteView* cursor, uint32_t tag, uint64_t limit, uint64_t* value) {
  ByteView contents;
  if (!DerGetElement(cursor, &contents, tag) || !DerDecodeUint64(&contents, value)) return 0;
  return *value <= limit;
}

}  // namespace

int CmsParseContentInfo(const ByteView* view, ByteView* contentType, ByteView* content) {
  if (!view || !contentType || !content) return kCmsMissingArgument;
  ByteView outer = *view;
  ByteView seq, type, inner;
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kCmsMalformed;
  if (!DerGetElement(&seq, &type, kDerObjectIdentifier)) return kCmsMalformed;
  if (!DerGetElement(&seq, &inner, DerContextTag(0)) || seq.length != 0) return kCmsMalformed;
  *contentType = type;
  *content = inner;
  return kCmsOk;
}

int CmsParseEncapContentInfo(const ByteView* view, ByteView* eContentType, ByteView* eContent) {
  if (!view || !eContentType || !eContent) return kCmsMissingArgument;
  ByteView outer = *view;
  ByteView seq, type, content{};
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kCmsMalformed;
  if (!DerGetElement(&seq, &type, kDerObjectIdentifier)) return kCmsMalformed;
  if (seq.length > 0) {
    ByteView wrapper;
    if (!DerGetElement(&seq, &wrapper, DerContextTag(0))) return kCmsMalformed;
    if (!DerGetElement(&wrapper, &content, kDerOctetString) || wrapper.length != 0) {
      return kCmsMalformed;
    }
  }
  if (seq.length != 0) return kCmsMalformed;
  *eContentType = type;
  *eContent = content;
  return kCmsOk;
}

int CmsParseSignedData(const ByteView* view, const CmsSignedDataVisitor* visitor) {
  if (!view || !visitor || !visitor->ops) return kCmsMissingArgument;
  const CmsSignedDataVisitorOps* ops = visitor->ops;
  void* ctx = visitor->context;
  ByteView outer = *view;
  ByteView c;
  int rc = 0;
  if (!DerGetElement(&outer, &c, kDerSequence) || outer.length != 0) return kCmsMalformed;

  uint64_t version = 0;
  if (!DerGetUint64(&c, &version)) return kCmsMalformed;
  if (ops->version && (rc = ops->version(ctx, version)) != 0) return rc;

  ByteView algorithms;
  if (!DerGetElement(&c, &algorithms, kDerSet)) return kCmsMalformed;
  while (algorithms.length > 0) {
    AlgorithmId a;
    if (DerParseAlgorithmIdentifier(&algorithms, &a) != kX509Ok) return kCmsMalformed;
    if (ops->digestAlgorithm && (rc = ops->digestAlgorithm(ctx, &a)) != 0) return rc;
  }

  ByteView encap;
  if (!NextWhole(&c, &encap, nullptr)) return kCmsMalformed;
  if (ops->encapContentInfo && (rc = ops->encapContentInfo(ctx, &encap)) != 0) return rc;

  const struct {
    uint32_t tag;
    int (*slot)(void*, const ByteView*);
  } optional[] = {{DerContextTag(0), ops->certificate}, {DerContextTag(1), ops->crl}};
  for (const auto& o : optional) {
    if (!DerPeekTag(&c, o.tag)) continue;
    ByteView inner;
    if (!DerGetElement(&c, &inner, o.tag)) return kCmsMalformed;
    while (inner.length > 0) {
      ByteView element;
      if (!NextWhole(&inner, &element, nullptr)) return kCmsMalformed;
      if (o.slot && (rc = o.slot(ctx, &element)) != 0) return rc;
    }
  }

  ByteView signers;
  if (!DerGetElement(&c, &signers, kDerSet)) return kCmsMalformed;
  while (signers.length > 0) {
    ByteView element;
    if (!NextWhole(&signers, &element, nullptr)) return kCmsMalformed;
    if (ops->signerInfo && (rc = ops->signerInfo(ctx, &element)) != 0) return rc;
  }
  return c.length == 0 ? kCmsOk : kCmsMalformed;
}

int CmsParseSignerInfo(const ByteView* view, const CmsSignerInfoVisitor* visitor) {
  if (!view || !visitor || !visitor->ops) return kCmsMissingArgument;
  const CmsSignerInfoVisitorOps* ops = visitor->ops;
  void* ctx = visitor->context;
  ByteView outer = *view;
  ByteView c;
  int rc = 0;
  if (!DerGetElement(&outer, &c, kDerSequence) || outer.length != 0) return kCmsMalformed;

  uint64_t version = 0;
  if (!DerGetUint64(&c, &version)) return kCmsMalformed;
  if (ops->version && (rc = ops->version(ctx, version)) != 0) return rc;

  if (DerPeekTag(&c, kDerSequence)) {
    ByteView sid, issuer, serial;
    if (!DerGetElement(&c, &sid, kDerSequence) || !NextWhole(&sid, &issuer, nullptr) ||
        !DerGetElement(&sid, &serial, kDerInteger) || sid.length != 0) {
      return kCmsMalformed;
    }
    if (ops->issuerAndSerial && (rc = ops->issuerAndSerial(ctx, &issuer, &serial)) != 0) return rc;
  } else {
    ByteView wrapper, keyId;
    if (!DerGetElement(&c, &wrapper, DerContextTag(0)) ||
        !DerGetElement(&wrapper, &keyId, kDerOctetString) || wrapper.length != 0) {
      return kCmsMalformed;
    }
    if (ops->keyIdentifier && (rc = ops->keyIdentifier(ctx, &keyId)) != 0) return rc;
  }

  AlgorithmId digest;
  if (DerParseAlgorithmIdentifier(&c, &digest) != kX509Ok) return kCmsMalformed;
  if (ops->digestAlgorithm && (rc = ops->digestAlgorithm(ctx, &digest)) != 0) return rc;

  if (DerPeekTag(&c, DerContextTag(0))) {
    ByteView attrs;
    if (!NextWhole(&c, &attrs, nullptr)) return kCmsMalformed;
    if (ops->signedAttrs && (rc = ops->signedAttrs(ctx, &attrs)) != 0) return rc;
  }

  AlgorithmId signatureAlgorithm;
  if (DerParseAlgorithmIdentifier(&c, &signatureAlgorithm) != kX509Ok) return kCmsMalformed;
  if (ops->signatureAlgorithm && (rc = ops->signatureAlgorithm(ctx, &signatureAlgorithm)) != 0) {
    return rc;
  }

  ByteView signature;
  if (!DerGetElement(&c, &signature, kDerOctetString)) return kCmsMalformed;
  if (ops->signature && (rc = ops->signature(ctx, &signature)) != 0) return rc;

  if (DerPeekTag(&c, DerContextTag(1))) {
    ByteView attrs;
    if (!NextWhole(&c, &attrs, nullptr)) return kCmsMalformed;
    if (ops->unsignedAttrs && (rc = ops->unsignedAttrs(ctx, &attrs)) != 0) return rc;
  }
  return c.length == 0 ? kCmsOk : kCmsMalformed;
}

int DerWalkSetOf(const ByteView* view, DerElementSlot slot, void* context) {
  if (!view) return kCmsMissingArgument;
  ByteView outer = *view;
  ByteView set;
  if (!DerGetElement(&outer, &set, kDerSet) || outer.length != 0) return kCmsMalformed;
  while (set.length > 0) {
    ByteView element;
    if (!NextWhole(&set, &element, nullptr)) return kCmsMalformed;
    if (slot) {
      const int rc = slot(context, &element);
      if (rc != 0) return rc;
    }
  }
  return kCmsOk;
}

int DerWalkAttributes(const ByteView* view, uint32_t tag, DerAttributeSlot slot, void* context) {
  if (!view) return kCmsMissingArgument;
  if ((tag & kDerConstructed) == 0) return kCmsMalformed;
  ByteView outer = *view;
  ByteView list;
  if (!DerGetElement(&outer, &list, tag) || outer.length != 0 || list.length == 0) {
    return kCmsMalformed;
  }
  while (list.length > 0) {
    ByteView attribute, type, values;
    if (!DerGetElement(&list, &attribute, kDerSequence) ||
        !DerGetElement(&attribute, &type, kDerObjectIdentifier) ||
        !NextWhole(&attribute, &values, nullptr) || attribute.length != 0) {
      return kCmsMalformed;
    }
    if (slot) {
      const int rc = slot(context, &type, &values);
      if (rc != 0) return rc;
    }
  }
  return kCmsOk;
}

void TstInfoInit(TstInfo* record) {
  std::memset(record, 0, sizeof(*record));
}

int TstInfoWalk(const ByteView* view, const TstInfoVisitor* visitor) {
  if (!view || !visitor || !visitor->ops) return kCmsMissingArgument;
  const TstInfoVisitorOps* ops = visitor->ops;
  void* ctx = visitor->context;
  ByteView outer = *view;
  ByteView c;
  int rc = 0;
  if (!DerGetElement(&outer, &c, kDerSequence) || outer.length != 0) return kCmsMalformed;

  uint64_t version = 0;
  if (!DerGetUint64(&c, &version)) return kCmsMalformed;
  if (ops->version && (rc = ops->version(ctx, version)) != 0) return rc;

  ByteView policy;
  if (!DerGetElement(&c, &policy, kDerObjectIdentifier)) return kCmsMalformed;
  if (ops->policy && (rc = ops->policy(ctx, &policy)) != 0) return rc;

  ByteView imprint, hashed;
  AlgorithmId algorithm;
  if (!DerGetElement(&c, &imprint, kDerSequence) ||
      DerParseAlgorithmIdentifier(&imprint, &algorithm) != kX509Ok ||
      !DerGetElement(&imprint, &hashed, kDerOctetString) || imprint.length != 0) {
    return kCmsMalformed;
  }
  if (ops->messageImprint && (rc = ops->messageImprint(ctx, &algorithm, &hashed)) != 0) return rc;

  ByteView serial;
  if (!DerGetElement(&c, &serial, kDerInteger)) return kCmsMalformed;
  if (ops->serialNumber && (rc = ops->serialNumber(ctx, &serial)) != 0) return rc;

  uint64_t genTime = 0;
  if (!DerGetGeneralizedTime(&c, &genTime, 1)) return kCmsMalformed;
  if (ops->genTime && (rc = ops->genTime(ctx, genTime)) != 0) return rc;

  if (DerPeekTag(&c, kDerSequence)) {
    ByteView accuracy;
    uint64_t seconds = 0, millis = 0, micros = 0;
    if (!DerGetElement(&c, &accuracy, kDerSequence)) return kCmsMalformed;
    if (DerPeekTag(&accuracy, kDerInteger) &&
        !ReadBoundedInteger(&accuracy, kDerInteger, 0xFFFFFFFFu, &seconds)) {
      return kCmsMalformed;
    }
    if (DerPeekTag(&accuracy, DerContextPrimitiveTag(0)) &&
        (!ReadBoundedInteger(&accuracy, DerContextPrimitiveTag(0), 999, &millis) || millis == 0)) {
      return kCmsMalformed;
    }
    if (DerPeekTag(&accuracy, DerContextPrimitiveTag(1)) &&
        (!ReadBoundedInteger(&accuracy, DerContextPrimitiveTag(1), 999, &micros) || micros == 0)) {
      return kCmsMalformed;
    }
    if (accuracy.length != 0) return kCmsMalformed;
    if (ops->accuracy &&
        (rc = ops->accuracy(ctx, static_cast<uint32_t>(seconds), static_cast<uint32_t>(millis),
                            static_cast<uint32_t>(micros))) != 0) {
      return rc;
    }
  }

  if (DerPeekTag(&c, kDerBoolean)) {
    ByteView b;
    if (!DerGetElement(&c, &b, kDerBoolean) || b.length != 1 ||
        (b.data[0] != 0 && b.data[0] != 0xFF)) {
      return kCmsMalformed;
    }
    if (ops->ordering && (rc = ops->ordering(ctx, b.data[0] ? 1 : 0)) != 0) return rc;
  }

  if (DerPeekTag(&c, kDerInteger)) {
    ByteView nonce;
    if (!DerGetElement(&c, &nonce, kDerInteger)) return kCmsMalformed;
    if (ops->nonce && (rc = ops->nonce(ctx, &nonce)) != 0) return rc;
  }

  if (DerPeekTag(&c, DerContextTag(0))) {
    ByteView tsa;
    if (!NextWhole(&c, &tsa, nullptr)) return kCmsMalformed;
    if (ops->tsa && (rc = ops->tsa(ctx, &tsa)) != 0) return rc;
  }

  if (c.length > 0) {
    ByteView wrapper, list;
    if (!DerGetElement(&c, &wrapper, DerContextTag(1)) || c.length != 0) return kCmsMalformed;
    if (!DerGetElement(&wrapper, &list, kDerSequence) || wrapper.length != 0) return kCmsMalformed;
    while (list.length > 0) {
      ByteView oid, value;
      uint32_t critical = 0;
      if (DerParseExtension(&list, &oid, &critical, &value) != kX509Ok) return kCmsMalformed;
      if (ops->extension && (rc = ops->extension(ctx, &oid, critical, &value)) != 0) return rc;
    }
  }
  return kCmsOk;
}

namespace {

int TstVersion(void* c, uint64_t v) {
  static_cast<TstInfo*>(c)->version = v;
  return 0;
}
int TstPolicy(void* c, const ByteView* p) {
  static_cast<TstInfo*>(c)->policy = *p;
  return 0;
}
int TstImprint(void* c, const AlgorithmId* a, const ByteView* h) {
  static_cast<TstInfo*>(c)->hashAlgorithm = *a;
  static_cast<TstInfo*>(c)->hashedMessage = *h;
  return 0;
}
int TstSerial(void* c, const ByteView* s) {
  static_cast<TstInfo*>(c)->serialNumber = *s;
  return 0;
}
int TstGenTime(void* c, uint64_t t) {
  static_cast<TstInfo*>(c)->genTime = t;
  return 0;
}
int TstAccuracy(void* c, uint32_t s, uint32_t ms, uint32_t us) {
  auto* r = static_cast<TstInfo*>(c);
  r->accuracySeconds = s;
  r->accuracyMillis = ms;
  r->accuracyMicros = us;
  return 0;
}
int TstOrdering(void* c, uint8_t o) {
  static_cast<TstInfo*>(c)->ordering = o;
  return 0;
}
int TstNonce(void* c, const ByteView* n) {
  static_cast<TstInfo*>(c)->nonce = *n;
  return 0;
}
int TstTsa(void* c, const ByteView* t) {
  static_cast<TstInfo*>(c)->tsa = *t;
  return 0;
}
int TstExtension(void*, const ByteView*, uint32_t critical, const ByteView*) {
  return critical ? kCmsCriticalExtension : 0;
}
const TstInfoVisitorOps kTstRecordOps = {TstVersion, TstPolicy,   TstImprint,  TstSerial,
                                         TstGenTime, TstAccuracy, TstOrdering, TstNonce,
                                         TstTsa,     TstExtension};

// Grows a pointer array to count + 8 + count / 16 references once it is full.
template <typename T>
int Append(T*** array, uint64_t* count, uint64_t* capacity, T* node) {
  if (*count >= *capacity) {
    const uint64_t newCapacity = *count + 8 + *count / 16;
    auto* grown = static_cast<T**>(TavsenAllocatePool(newCapacity * sizeof(T*)));
    if (!grown) return kCmsNoMemory;
    for (uint64_t i = 0; i < newCapacity; ++i) grown[i] = i < *count ? (*array)[i] : nullptr;
    TavsenFreePool(*array);
    *array = grown;
    *capacity = newCapacity;
  }
  (*array)[(*count)++] = node;
  return kCmsOk;
}

template <typename T>
T* NewNode() {
  auto* node = static_cast<T*>(TavsenAllocatePool(sizeof(T)));
  if (node) std::memset(static_cast<void*>(node), 0, sizeof(T));
  return node;
}

int BuilderGroup(void* c, const AlgorithmId* a) {
  auto* list = static_cast<HashList*>(c);
  auto* group = NewNode<HashListGroup>();
  if (!group) return kCmsNoMemory;
  group->algorithm = *a;
  const int rc = Append(&list->groups, &list->groupCount, &list->groupCapacity, group);
  if (rc != kCmsOk) TavsenFreePool(group);
  return rc;
}

int BuilderEntry(void* c, const ByteView* hash) {
  auto* list = static_cast<HashList*>(c);
  if (list->groupCount == 0) return kCmsMalformed;
  HashListGroup* group = list->groups[list->groupCount - 1];
  auto* entry = NewNode<HashListEntry>();
  if (!entry) return kCmsNoMemory;
  entry->hash = *hash;
  const int rc = Append(&group->entries, &group->entryCount, &group->entryCapacity, entry);
  if (rc != kCmsOk) TavsenFreePool(entry);
  return rc;
}

int BuilderAttribute(void* c, const ByteView* type, const ByteView* value) {
  auto* list = static_cast<HashList*>(c);
  if (list->groupCount == 0) return kCmsMalformed;
  HashListGroup* group = list->groups[list->groupCount - 1];
  if (group->entryCount == 0) return kCmsMalformed;
  HashListEntry* entry = group->entries[group->entryCount - 1];
  auto* attribute = NewNode<HashListAttribute>();
  if (!attribute) return kCmsNoMemory;
  attribute->type = *type;
  attribute->value = *value;
  const int rc =
      Append(&entry->attributes, &entry->attributeCount, &entry->attributeCapacity, attribute);
  if (rc != kCmsOk) TavsenFreePool(attribute);
  return rc;
}

const HashListVisitorOps kBuilderOps = {BuilderGroup, BuilderEntry, BuilderAttribute};

}  // namespace

int TstInfoParse(const ByteView* view, TstInfo* record) {
  if (!view || !record) return kCmsMissingArgument;
  TstInfo work;
  TstInfoInit(&work);
  const TstInfoVisitor visitor{&kTstRecordOps, &work};
  const int rc = TstInfoWalk(view, &visitor);
  if (rc == kCmsOk) *record = work;
  return rc;
}

void HashListBuilderInit(HashListVisitor* visitor, HashList* list) {
  visitor->ops = &kBuilderOps;
  visitor->context = list;
}

int HashListParse(const ByteView* view, const HashListVisitor* visitor) {
  if (!view || !visitor || !visitor->ops) return kCmsMissingArgument;
  const HashListVisitorOps* ops = visitor->ops;
  void* ctx = visitor->context;
  ByteView outer = *view;
  ByteView groups;
  int rc = 0;
  if (!DerGetElement(&outer, &groups, kDerSet) || outer.length != 0) return kCmsMalformed;
  while (groups.length > 0) {
    ByteView group, entries;
    AlgorithmId algorithm;
    if (!DerGetElement(&groups, &group, kDerSequence) ||
        DerParseAlgorithmIdentifier(&group, &algorithm) != kX509Ok) {
      return kCmsMalformed;
    }
    if (ops->group && (rc = ops->group(ctx, &algorithm)) != 0) return rc;
    if (!DerGetElement(&group, &entries, kDerSet) || group.length != 0) return kCmsMalformed;
    while (entries.length > 0) {
      ByteView entry, hash;
      if (!DerGetElement(&entries, &entry, kDerSequence) ||
          !DerGetElement(&entry, &hash, kDerOctetString)) {
        return kCmsMalformed;
      }
      if (ops->entry && (rc = ops->entry(ctx, &hash)) != 0) return rc;
      if (entry.length == 0) continue;
      ByteView attributes;
      if (!DerGetElement(&entry, &attributes, kDerSet) || entry.length != 0) return kCmsMalformed;
      while (attributes.length > 0) {
        ByteView attribute, type, value;
        if (!DerGetElement(&attributes, &attribute, kDerSequence) ||
            !DerGetElement(&attribute, &type, kDerObjectIdentifier) ||
            !NextWhole(&attribute, &value, nullptr) || attribute.length != 0) {
          return kCmsMalformed;
        }
        if (ops->attribute && (rc = ops->attribute(ctx, &type, &value)) != 0) return rc;
      }
    }
  }
  return kCmsOk;
}

void HashListFree(HashList* list) {
  if (!list) return;
  for (uint64_t g = 0; g < list->groupCount; ++g) {
    HashListGroup* group = list->groups[g];
    for (uint64_t e = 0; e < group->entryCount; ++e) {
      HashListEntry* entry = group->entries[e];
      for (uint64_t a = 0; a < entry->attributeCount; ++a) TavsenFreePool(entry->attributes[a]);
      TavsenFreePool(entry->attributes);
      TavsenFreePool(entry);
    }
    TavsenFreePool(group->entries);
    TavsenFreePool(group);
  }
  TavsenFreePool(list->groups);
  std::memset(list, 0, sizeof(*list));
}

int DigestContentParse(const ByteView* view, AlgorithmId* digestAlgorithm, ByteView* digest,
                       ByteView* extra) {
  if (!view || !digestAlgorithm || !digest) return kCmsMissingArgument;
  ByteView outer = *view;
  ByteView seq;
  AlgorithmId algorithm;
  ByteView value, more{};
  if (!DerGetElement(&outer, &seq, kDerSequence) || outer.length != 0) return kCmsMalformed;
  if (DerParseAlgorithmIdentifier(&seq, &algorithm) != kX509Ok ||
      !DerGetElement(&seq, &value, kDerOctetString)) {
    return kCmsMalformed;
  }
  if (seq.length > 0 && !NextWhole(&seq, &more, nullptr)) return kCmsMalformed;
  if (seq.length != 0) return kCmsMalformed;
  *digestAlgorithm = algorithm;
  *digest = value;
  if (extra) *extra = more;
  return kCmsOk;
}

}  // namespace tavsen
