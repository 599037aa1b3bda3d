/*
 * Loads signed hash catalogs into a verification context and later looks a file's digest up in
 * them. Loading runs the signer checks with an engine whose callbacks follow a state word, gather
 * a record for a valid signature and keep the gathered records once the content ends as valid. The
 * digest groups and the records are then copied into pool memory that the context's catalog list
 * owns. The lookup judges the signers of a catalog that lists the digest by product usage and by
 * revocation of that digest. Begin and end callbacks must arrive nested, content around signature
 * around chain, because each begin sets the state that the others read.
 */
#include <cstring>

#include "tavsen/crypto/cms.h"
#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/sig_verify.h"

namespace tavsen {
namespace {

// The state selects the record word that collects status bits and the purpose a chain is checked
// for. kIdle is zero, so a zero-filled engine starts in it.
constexpr uint32_t kIdle = 0, kSignerChain = 1, kCounterChain = 2, kInSignature = 3, kInContent = 4;

// The cast holds only while base is the first member of SigCatalogEngine.
SigCatalogEngine* C(SigEngine* e) {
  return reinterpret_cast<SigCatalogEngine*>(e);
}

// Gives 0 when there is no observer or its slot is empty, so a missing listener does not read as
// an error. The observer expression is evaluated more than once, the other arguments only if the
// call is made.
#define OBSERVE(observer, slot, ...) \
  ((observer) && (observer)->ops->slot ? (observer)->ops->slot((observer), ##__VA_ARGS__) : 0)

SigVerificationContext* CatContext(SigEngine* e) {
  return C(e)->context;
}

// A countersignature's chain is checked for time stamping, whatever purpose the engine was set up
// with.
uint32_t CatPurpose(SigEngine* e) {
  if (C(e)->state == kSignerChain) return C(e)->purpose;
  if (C(e)->state == kCounterChain) return kSigPurposeTimeStamping;
  return 0;
}

// The catalog's own digest is not what revocation is about: the digests it
// lists are judged when a file is checked, so only the serials are kept here.
int CatSignerRevocation(SigEngine* e, const ByteView* rootSerial, const ByteView* signerSerial,
                        uint32_t* status) {
  SigCatalogEngine* c = C(e);
  *status = 0;
  if (!c->hasRecord) return kSigInternal;
  // Only the views are kept here. The bytes they refer to must live until CopyRecord duplicates
  // them.
  c->record.rootSerial = *rootSerial;
  c->record.signerSerial = *signerSerial;
  return 0;
}

// Yields null in kIdle, which CatAddStatus turns into kSigInternal instead of losing the bits.
uint32_t* Word(SigCatalogEngine* c) {
  switch (c->state) {
    case kSignerChain:
      return &c->record.signer;
    case kCounterChain:
      return &c->record.counter;
    case kInSignature:
      return &c->record.signature;
    case kInContent:
      return &c->record.content;
    default:
      return nullptr;
  }
}

int CatAddStatus(SigEngine* e, uint32_t bits) {
  uint32_t* w = Word(C(e));
  if (!w) return kSigInternal;
  *w |= bits;
  return 0;
}

int CatIssuerRejected(SigEngine* e, const X509Certificate* c, const X509Certificate* candidate) {
  return OBSERVE(C(e)->observer, issuerRejected, c, candidate);
}

// Accepts bits only while one of the two chains is open. Between chains it fails with
// kSigInternal, where CatAddStatus would still find a word.
int CatChainStatus(SigEngine* e, uint32_t status, const SigPath*) {
  SigCatalogEngine* c = C(e);
  if (c->state == kSignerChain) {
    c->record.signer |= status;
  } else if (c->state == kCounterChain) {
    c->record.counter |= status;
  } else {
    return kSigInternal;
  }
  return 0;
}

int CatChainBuilt(SigEngine* e, const SigPath* chain) {
  SigCatalogEngine* c = C(e);
  if (c->state == kSignerChain) return OBSERVE(c->observer, signerChainBuilt, chain);
  if (c->state == kCounterChain) return OBSERVE(c->observer, counterChainBuilt, chain);
  return kSigInternal;
}

// The validation result is merged into the open chain's word just as SigBuildChain's untrusted
// status is, and the observer is not called for it.
int CatChainValidated(SigEngine* e, const SigPath* chain, uint32_t status) {
  return CatChainStatus(e, status, chain);
}

int CatSignerBegins(SigEngine* e) {
  SigCatalogEngine* c = C(e);
  c->state = kSignerChain;
  // This wipes the counter and signature words too, so a counter chain checked before the signer
  // chain would lose its result.
  std::memset(&c->record, 0, sizeof(c->record));
  c->hasRecord = 1;
  return 0;
}

int CatUsage(SigEngine* e, const ByteView* identifiers, uint64_t count, uint32_t* status) {
  SigCatalogEngine* c = C(e);
  *status = 0;
  // Borrows the caller's identifier array, which must outlive the engine's records until they are
  // copied.
  c->record.usage = identifiers;
  c->record.usageCount = count;
  return 0;
}

int CatSignerEnds(SigEngine* e, const SigPath*, uint32_t status) {
  SigCatalogEngine* c = C(e);
  // Dropping the record here means that CatSignatureEnds has nothing to append, even if it is
  // itself told that the signature is valid.
  if (!(status & kSigStatusValid)) {
    c->hasRecord = 0;
  } else {
    c->record.signer |= status;
  }
  c->state = kInSignature;
  return 0;
}

int CatCounterBegins(SigEngine* e) {
  C(e)->state = kCounterChain;
  C(e)->record.counter = 0;
  return 0;
}

int CatCounterEnds(SigEngine* e, uint32_t status) {
  SigCatalogEngine* c = C(e);
  // A failed countersignature discards the record as a failed signer does, so the signature does
  // not count for the catalog.
  if (!(status & kSigStatusValid)) {
    c->hasRecord = 0;
  } else {
    c->record.counter |= status;
  }
  c->state = kInSignature;
  return 0;
}

// While a record is open, a bit of 0x100 or above in one of the three words spoils it: 0x04 passes
// and 0x104 does not. Without an open record the answer is whether the current signature was
// stored.
int CatStillClean(SigEngine* e) {
  SigCatalogEngine* c = C(e);
  if (!c->hasRecord) return c->recorded ? 1 : 0;
  const SigCatalogSignerRecord& r = c->record;
  return r.signer < 0x100 && r.counter < 0x100 && r.signature < 0x100 ? 1 : 0;
}

int CatSignatureBegins(SigEngine* e, const SigSignerInfo* info) {
  SigCatalogEngine* c = C(e);
  // Reset for each signature, so that CatStillClean does not answer from the one before.
  c->recorded = 0;
  c->hasRecord = 0;
  std::memset(&c->record, 0, sizeof(c->record));
  c->state = kInSignature;
  return OBSERVE(c->observer, signatureBegins, info);
}

int CatSignatureEnds(SigEngine* e, const SigSignerInfo* info, uint64_t time, uint32_t status) {
  SigCatalogEngine* c = C(e);
  const SigCatalogSignerRecord seen = c->record;
  // The record is appended only if the signature is valid and neither chain dropped it. A failed
  // append returns before the observer hears of the signature.
  if ((status & kSigStatusValid) && c->hasRecord) {
    c->record.signature |= status;
    const int rc = c->current.Append(c->record);
    if (rc != kSigOk) return rc;
    c->recorded = 1;
  }
  c->hasRecord = 0;
  c->state = kInContent;
  return OBSERVE(c->observer, signatureEnds, info, time, seen.signer, seen.counter,
                 seen.signature | status);
}

int CatNextSigner(SigEngine*) {
  return 1;
}

int CatContentBegins(SigEngine* e, const SigSignedData* data) {
  SigCatalogEngine* c = C(e);
  // Only the count is reset, so the array's memory is reused for the next content and released in
  // SigCatalogEngineFree.
  c->current.count = 0;
  c->state = kInContent;
  return OBSERVE(c->observer, contentBegins, data);
}

int CatContentEnds(SigEngine* e, const SigSignedData* data, uint32_t status) {
  SigCatalogEngine* c = C(e);
  c->state = kIdle;
  const uint32_t allowed = kSigStatusChecked | 0xFC;
  // A status with no bits outside the mask becomes valid if at least one signature was gathered.
  // SigContextAddCatalogEx passes 0, so one gathered signature is enough and none leaves the
  // content invalid.
  if ((status & ~allowed) == 0 && c->current.count > 0) status |= kSigStatusValid;
  if (status & kSigStatusValid) {
    // Records wait in current until the content is judged. Only then do they reach valid, the list
    // that SigContextAddCatalogEx reads.
    for (uint64_t i = 0; i < c->current.count; ++i) {
      SigCatalogSignerRecord r = c->current.items[i];
      r.content |= status;
      const int rc = c->valid.Append(r);
      if (rc != kSigOk) return rc;
    }
  }
  c->current.count = 0;
  return OBSERVE(c->observer, contentEnds, data, status);
}

int CatNextContent(SigEngine*) {
  return 1;
}

// The initialiser is positional, so this order must match the order of the members in
// SigEngineOps.
const SigEngineOps kCatalogEngineOps = {
    CatContext,       CatPurpose,       CatSignerRevocation, CatAddStatus,    CatIssuerRejected,
    CatChainStatus,   CatChainBuilt,    CatChainValidated,   CatSignerBegins, CatUsage,
    CatSignerEnds,    CatCounterBegins, CatCounterEnds,      CatStillClean,   CatSignatureBegins,
    CatSignatureEnds, CatNextSigner,    CatContentBegins,    CatContentEnds,  CatNextContent};

uint32_t DigestSize(uint32_t kind) {
  return kind == 2 ? 64 : 32;
}

// Copies a signer record into one pool block: serials, then the usage
// identifiers' bytes, then their views.
int CopyRecord(const SigCatalogSignerRecord& from, SigCatalogSignerRecord* to) {
  uint64_t bytes = from.rootSerial.length + from.signerSerial.length;
  for (uint64_t i = 0; i < from.usageCount; ++i) bytes += from.usage[i].length;
  const uint64_t views = from.usageCount * sizeof(ByteView);
  // The views come first because they need the alignment of the block's start, while plain bytes
  // do not. Two 8-byte serials and one 10-byte identifier ask for sizeof(ByteView) + 26 + 1 bytes;
  // the extra one keeps the request above zero for an empty record.
  auto* block = static_cast<uint8_t*>(TavsenAllocatePool(views + bytes + 1));
  if (!block) return kSigNoMemory;
  *to = from;
  // The serials and usage of the copy point into this block, so freeing storage releases them
  // together.
  to->storage = block;
  auto* usage = reinterpret_cast<ByteView*>(block);
  uint8_t* p = block + views;
  auto put = [&p](const ByteView& v) {
    ByteView out{p, v.length};
    if (v.length) std::memcpy(p, v.data, v.length);
    p += v.length;
    return out;
  };
  to->rootSerial = put(from.rootSerial);
  to->signerSerial = put(from.signerSerial);
  for (uint64_t i = 0; i < from.usageCount; ++i) usage[i] = put(from.usage[i]);
  to->usage = from.usageCount ? usage : nullptr;
  return kSigOk;
}

// Clears the entry before anything can fail, because after an error it may be partly filled and
// the caller has to free both its digests and its storage.
int CopyEntry(uint32_t kind, const ByteView* digests, uint64_t count, SigCatalogEntry* to) {
  std::memset(to, 0, sizeof(*to));
  to->digestKind = kind;
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < count; ++i) bytes += digests[i].length;
  to->storage = static_cast<uint8_t*>(TavsenAllocatePool(bytes + 1));
  if (!to->storage) return kSigNoMemory;
  uint8_t* p = to->storage;
  for (uint64_t i = 0; i < count; ++i) {
    if (digests[i].length) std::memcpy(p, digests[i].data, digests[i].length);
    // The stored view points into the entry's own storage, so the copy does not depend on the
    // source digests.
    const int rc = to->digests.Append(ByteView{p, digests[i].length});
    if (rc != kSigOk) return rc;
    p += digests[i].length;
  }
  return kSigOk;
}

int CopyCatalog(const SigCatalog& from, SigCatalog** out) {
  auto* c = static_cast<SigCatalog*>(TavsenAllocatePool(sizeof(SigCatalog)));
  if (!c) return kSigNoMemory;
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  int rc = kSigOk;
  for (uint64_t i = 0; rc == kSigOk && i < from.entries.count; ++i) {
    const SigCatalogEntry& e = from.entries.items[i];
    SigCatalogEntry copy;
    rc = CopyEntry(e.digestKind, e.digests.items, e.digests.count, &copy);
    if (rc == kSigOk) rc = c->entries.Append(copy);
    // Until Append succeeds the copy belongs to this loop. Afterwards it belongs to c and is
    // released by SigCatalogFree.
    if (rc != kSigOk) {
      copy.digests.Free();
      TavsenFreePool(copy.storage);
    }
  }
  for (uint64_t i = 0; rc == kSigOk && i < from.signers.count; ++i) {
    SigCatalogSignerRecord copy;
    rc = CopyRecord(from.signers.items[i], &copy);
    // A failed CopyRecord has allocated nothing that remains, so only a failed Append needs the
    // free.
    if (rc == kSigOk) {
      rc = c->signers.Append(copy);
      if (rc != kSigOk) TavsenFreePool(copy.storage);
    }
  }
  if (rc != kSigOk) {
    SigCatalogFree(c);
    return rc;
  }
  *out = c;
  return kSigOk;
}

}  // namespace

// Overwrites the engine without freeing, so one already in use must pass through
// SigCatalogEngineFree first. Context and observer are borrowed and must outlive the checks.
void SigCatalogEngineInit(SigCatalogEngine* engine, uint32_t digestKind, uint32_t purpose,
                          SigVerificationContext* context, SigObserver* observer) {
  std::memset(static_cast<void*>(engine), 0, sizeof(*engine));
  engine->base.ops = &kCatalogEngineOps;
  engine->digestKind = digestKind;
  engine->purpose = purpose;
  engine->context = context;
  engine->observer = observer;
}

// Releases the two arrays but not the serials and usage lists, which the records only borrow.
void SigCatalogEngineFree(SigCatalogEngine* engine) {
  engine->current.Free();
  engine->valid.Free();
}

// Null is accepted because SigContextAddCatalogEx calls this on its success path too, after
// handing the catalog over. The blocks hanging off the items are freed before the arrays that lead
// to them.
void SigCatalogFree(SigCatalog* catalog) {
  if (!catalog) return;
  for (uint64_t i = 0; i < catalog->entries.count; ++i) {
    catalog->entries.items[i].digests.Free();
    TavsenFreePool(catalog->entries.items[i].storage);
  }
  for (uint64_t i = 0; i < catalog->signers.count; ++i) {
    TavsenFreePool(catalog->signers.items[i].storage);
  }
  catalog->entries.Free();
  catalog->signers.Free();
  TavsenFreePool(catalog);
}

void SigCatalogListFree(SigArray<SigCatalog*>* list) {
  for (uint64_t i = 0; i < list->count; ++i) SigCatalogFree(list->items[i]);
  list->Free();
}

// Appends to whatever the target already holds, so it must be initialised. On failure the whole
// target list is freed, including catalogs that were in it before the call.
int SigCatalogListCopy(const SigArray<SigCatalog*>* from, SigArray<SigCatalog*>* to) {
  for (uint64_t i = 0; i < from->count; ++i) {
    SigCatalog* copy = nullptr;
    int rc = CopyCatalog(*from->items[i], &copy);
    if (rc == kSigOk) {
      rc = to->Append(copy);
      if (rc != kSigOk) SigCatalogFree(copy);
    }
    if (rc != kSigOk) {
      SigCatalogListFree(to);
      return rc;
    }
  }
  return kSigOk;
}

// The catalog joins the context as the last step, so an error before that leaves the context's
// list as it was. The observer may already have been told of entries by then.
int SigContextAddCatalogEx(SigVerificationContext* context, const uint8_t* catalog, uint64_t length,
                           SigObserver* observer) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!context || !context->rootSet || !catalog || length == 0) return kSigInvalidArgument;
  const ByteView view{catalog, length};
  ByteView type, content;
  if (CmsParseContentInfo(&view, &type, &content) != kCmsOk || !OidIs(&type, OidSignedData())) {
    return kSigMalformed;
  }
  SigSignedData sd;
  std::memset(&sd, 0, sizeof(sd));
  int rc = SigParseSignedData(&content, &sd);
  if (rc != kSigOk) {
    SigSignedDataFree(&sd);
    // Running out of memory stays distinct from bad input, which the other parse errors are folded
    // into.
    return rc == kSigNoMemory ? rc : kSigMalformed;
  }
  const uint32_t kind = context->rootSet->digestKind;
  SigCatalogEngine engine;
  SigCatalogEngineInit(&engine, kind, kSigPurposeCodeSigning, context, observer);
  SigEngine* e = &engine.base;
  SigCatalog* result = nullptr;
  HashList tree{};
  do {
    rc = e->ops->contentBegins(e, &sd);
    if (rc < 0) break;
    rc = SigCheckSignerInfos(e, &sd, kind);
    if (rc < 0) break;
    rc = e->ops->contentEnds(e, &sd, 0);
    if (rc < 0) break;
    // Without a valid signature the load ends here, before the hash list is parsed.
    if (engine.valid.count == 0) {
      rc = kSigNoValidSignature;
      break;
    }
    ByteView eType, eContent;
    HashListVisitor visitor;
    HashListBuilderInit(&visitor, &tree);
    if (CmsParseEncapContentInfo(&sd.encapContentInfo, &eType, &eContent) != kCmsOk ||
        !OidIs(&eType, OidHashListContent())) {
      rc = kSigMalformed;
      break;
    }
    const int parsed = HashListParse(&eContent, &visitor);
    if (parsed != 0) {
      rc = parsed == kCmsNoMemory ? kSigNoMemory : kSigMalformed;
      break;
    }
    result = static_cast<SigCatalog*>(TavsenAllocatePool(sizeof(SigCatalog)));
    if (!result) {
      rc = kSigNoMemory;
      break;
    }
    std::memset(static_cast<void*>(result), 0, sizeof(*result));
    for (uint64_t g = 0; rc >= 0 && g < tree.groupCount; ++g) {
      const HashListGroup* group = tree.groups[g];
      SigArray<ByteView> digests{};
      for (uint64_t i = 0; rc == kSigOk && i < group->entryCount; ++i) {
        rc = digests.Append(group->entries[i]->hash);
      }
      SigCatalogEntry entry;
      // Zeroed so that the cleanup below can run on an entry that CopyEntry was not reached for.
      std::memset(&entry, 0, sizeof(entry));
      if (rc == kSigOk) {
        rc = CopyEntry(OidDigestKind(&group->algorithm.oid), digests.items, digests.count, &entry);
      }
      digests.Free();
      if (rc == kSigOk) rc = result->entries.Append(entry);
      if (rc != kSigOk) {
        entry.digests.Free();
        TavsenFreePool(entry.storage);
        break;
      }
      rc = OBSERVE(observer, catalogEntry, &result->entries.items[result->entries.count - 1]);
    }
    if (rc < 0) break;
    // The engine's records borrow their bytes, so they are copied before the cleanup below
    // releases the parsed data.
    for (uint64_t i = 0; i < engine.valid.count; ++i) {
      SigCatalogSignerRecord copy;
      rc = CopyRecord(engine.valid.items[i], &copy);
      if (rc != kSigOk) break;
      rc = result->signers.Append(copy);
      if (rc != kSigOk) {
        TavsenFreePool(copy.storage);
        break;
      }
    }
    if (rc != kSigOk) break;
    rc = context->catalogs.Append(result);
    // The context owns the catalog now, and clearing the pointer keeps the shared cleanup from
    // freeing it.
    if (rc == kSigOk) result = nullptr;
  } while (false);
  SigCatalogFree(result);
  HashListFree(&tree);
  SigCatalogEngineFree(&engine);
  SigSignedDataFree(&sd);
  return rc < 0 ? rc : kSigOk;
}

int SigContextAddCatalog(SigVerificationContext* context, const uint8_t* catalog, uint64_t length) {
  return SigContextAddCatalogEx(context, catalog, length, nullptr);
}

// The return value reports errors only. When no catalog lists the digest the result is kSigOk with
// a status of 0, so the verdict must be read from the status.
int SigCheckCatalogs(const SigVerifyParams* params, const uint8_t* digestOfAll, uint32_t* status) {
  if (!params || !params->context || !params->context->rootSet || !digestOfAll || !status) {
    return kSigInvalidArgument;
  }
  *status = 0;
  const SigRootSet* roots = params->context->rootSet;
  SigRevocationProvider* provider = roots->provider;
  const uint32_t kind = roots->digestKind;
  // This many bytes of digestOfAll take part in the comparison, so the caller's buffer must hold
  // 64 for kind 2 and 32 otherwise.
  const uint32_t size = DigestSize(kind);
  const SigArray<SigCatalog*>& catalogs = params->context->catalogs;
  for (uint64_t c = 0; c < catalogs.count; ++c) {
    const SigCatalog* catalog = catalogs.items[c];
    for (uint64_t e = 0; e < catalog->entries.count; ++e) {
      const SigCatalogEntry& entry = catalog->entries.items[e];
      if (entry.digestKind != kind) continue;
      bool listed = false;
      for (uint64_t d = 0; !listed && d < entry.digests.count; ++d) {
        listed = ByteViewEquals(&entry.digests.items[d], digestOfAll, size) != 0;
      }
      if (!listed) continue;
      for (uint64_t s = 0; s < catalog->signers.count; ++s) {
        const SigCatalogSignerRecord& signer = catalog->signers.items[s];
        uint32_t outcome = 0;
        // With no required usage a signer passes at once. With one, a single matching identifier
        // is enough, and a signer without identifiers is refused.
        bool allowed = params->usageLength == 0;
        const ByteView required{params->usage, params->usageLength};
        for (uint64_t u = 0; !allowed && u < signer.usageCount; ++u) {
          allowed = SigOidListAllows(&required, 1, &signer.usage[u]) != 0;
        }
        if (!allowed) {
          outcome = kSigStatusProductUsage;
        } else {
          uint32_t revocation = 0;
          const int rc = provider ? provider->ops->checkSignature(provider, &signer.rootSerial,
                                                                  &signer.signerSerial, kind,
                                                                  digestOfAll, &revocation)
                                  : kSigInternal;
          // A failed check counts as revoked, and so does a missing provider, whose place is taken
          // by kSigInternal. Valid is added only when the revoked bit is absent.
          outcome = rc < 0 ? kSigStatusRevoked : revocation;
          if (!(outcome & kSigStatusRevoked)) outcome |= kSigStatusValid;
        }
        const int rc = OBSERVE(params->observer, catalogOutcome, &signer, outcome);
        if (rc < 0) return rc;
        const uint32_t word = outcome | kSigStatusChecked | kSigStatusCatalog;
        // Refusals do not end the search: the better word is kept while later signers and catalogs
        // are tried, and the first valid signer stops it.
        if (*status == 0 || SigStatusBetter(word, *status)) *status = word;
        if (outcome & kSigStatusValid) return kSigOk;
      }
    }
  }
  return kSigOk;
}

}  // namespace tavsen
