/*
 * Builds trust stores from root certificates and optional revocation databases, and verifies data
 * against them. Creation loads the roots twice: into the entries of a revocation provider, where
 * databases are matched to roots by serial number, and into a counted root set that holds the
 * provider. Stores and contexts share that set but keep their own catalogs. SigVerifyData scans
 * the data for a signature frame, checks the frame first and turns to the catalogs if it is not
 * valid. A revocation database is itself verified by this route, using a one-root store and a
 * provider that looks nothing up.
 */
#include <cstring>
#include <initializer_list>

#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_frame.h"
#include "tavsen/crypto/sig_verify.h"

namespace tavsen {
namespace {

// A count of zero still allocates one element, so null can only mean that memory ran out. Callers
// rely on the zeroing: null pointers and zero counts make a half-built object fit for the cleanup
// functions.
template <typename T>
T* NewZeroed(uint64_t count) {
  auto* p = static_cast<T*>(TavsenAllocatePool((count ? count : 1) * sizeof(T)));
  if (p) std::memset(static_cast<void*>(p), 0, (count ? count : 1) * sizeof(T));
  return p;
}

int32_t AddRef(int32_t* counter) {
  return __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
}
int32_t DropRef(int32_t* counter) {
  return __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

// Yields 0 when there is no observer or its slot is null, so an absent callback reads as consent.
// The observer argument is evaluated more than once and must have no side effects. Callers decide
// whether a negative answer stops them, and some discard it.
#define OBSERVE(observer, slot, ...) \
  ((observer) && (observer)->ops->slot ? (observer)->ops->slot((observer), ##__VA_ARGS__) : 0)

// ---- Revocation providers ----

void ProviderAddRef(SigRevocationProvider* p) {
  AddRef(&p->references);
}

void FreeEntries(SigRevocationEntry* entries, uint32_t count) {
  if (!entries) return;
  for (uint32_t i = 0; i < count; ++i) {
    SigRootRecordFree(&entries[i].root);
    RevocationDbFree(entries[i].database);
  }
  TavsenFreePool(entries);
}

void ProviderRelease(SigRevocationProvider* p) {
  if (DropRef(&p->references) != 0) return;
  FreeEntries(p->entries, p->count);
  TavsenFreePool(p);
}

int ProviderCheckCertificate(SigRevocationProvider* p, const ByteView* rootSerial,
                             const ByteView* serial, uint64_t time, uint32_t* status) {
  return SigRevocationCheckCertificate(p->entries, p->count, rootSerial, serial, time, status);
}

int ProviderCheckSignature(SigRevocationProvider* p, const ByteView* rootSerial,
                           const ByteView* serial, uint32_t kind, const uint8_t* digest,
                           uint32_t* status) {
  return SigRevocationCheckSignature(p->entries, p->count, rootSerial, serial, kind, digest,
                                     status);
}

const SigRevocationProviderOps kProviderOps = {ProviderAddRef, ProviderRelease,
                                               ProviderCheckCertificate, ProviderCheckSignature};

void NoRevocationAddRef(SigRevocationProvider*) {}
void NoRevocationRelease(SigRevocationProvider*) {}
// Adds its bit for whatever root is named, so a signature can be checked without an entry for its
// root, where the counted provider would fail with kSigInternal.
int NoRevocationCertificate(SigRevocationProvider*, const ByteView*, const ByteView*, uint64_t,
                            uint32_t* status) {
  *status |= kSigStatusNoRevocation;
  return kSigOk;
}
int NoRevocationSignature(SigRevocationProvider*, const ByteView*, const ByteView*, uint32_t,
                          const uint8_t*, uint32_t* status) {
  *status |= kSigStatusNoRevocation;
  return kSigOk;
}
const SigRevocationProviderOps kNoRevocationOps = {NoRevocationAddRef, NoRevocationRelease,
                                                   NoRevocationCertificate, NoRevocationSignature};
SigRevocationProvider g_noRevocation = {&kNoRevocationOps, 1, nullptr, 0};

// The key is the root's serial number alone. If two roots share a serial, the first entry wins.
const SigRevocationEntry* FindEntry(const SigRevocationEntry* entries, uint32_t count,
                                    const ByteView* rootSerial) {
  for (uint32_t i = 0; i < count; ++i) {
    const ByteView& s = entries[i].root.certificate.serialNumber;
    if (ByteViewEquals(rootSerial, s.data, s.length)) return &entries[i];
  }
  return nullptr;
}

// Hands the code back so a caller can report and fail in one expression. The observer's answer is
// dropped, so a message cannot change the outcome.
int Message(SigObserver* observer, const char* text, const uint8_t* id, uint32_t idLength,
            int64_t index, int code) {
  OBSERVE(observer, message, text, id, idLength, index, code);
  return code;
}

// Frees roots up to count, which SigTrustStoreBuild raises only after a root has loaded. The
// provider is null when building failed before its reference was taken.
void ReleaseRootSet(SigRootSet* set) {
  if (!set || DropRef(&set->references) != 0) return;
  for (uint32_t i = 0; i < set->count; ++i) SigRootRecordFree(&set->roots[i]);
  TavsenFreePool(set->roots);
  if (set->provider) set->provider->ops->release(set->provider);
  TavsenFreePool(set);
}

// Loads one root into a record; on failure other than memory the observer
// hears which root was refused.
int LoadRoot(const SigRootInput& input, uint32_t index, SigObserver* observer,
             SigRootRecord* record) {
  const int rc = SigRootRecordLoad(input.bytes, input.length, record);
  if (rc != kSigOk && rc != kSigNoMemory && rc != kSigInvalidArgument) {
    OBSERVE(observer, rootRejected, index, input.bytes, input.length);
  }
  return rc;
}

}  // namespace

SigRevocationProvider* SigNoRevocationProvider() {
  return &g_noRevocation;
}

// A root has to name itself as issuer, carry a subject key identifier and be marked as a CA before
// SigCertIssuedBy is asked whether it issued itself. Failing one of the field tests gives
// kSigBadRoot whatever that last call would say.
int SigRootCheckSelfSigned(const X509Certificate* c) {
  if (!ByteViewEquals(&c->issuer, c->subject.data, c->subject.length)) return kSigBadRoot;
  if (!c->subjectKeyIdentifier.present) return kSigBadRoot;
  if (!c->basicConstraints.present || !c->basicConstraints.cA) return kSigBadRoot;
  return SigCertIssuedBy(c, c);
}

int SigRootRecordLoad(const uint8_t* bytes, uint32_t length, SigRootRecord* record) {
  // Comes before the argument check so that the record can be freed after every return, the early
  // ones included.
  std::memset(record, 0, sizeof(*record));
  X509CertificateInit(&record->certificate);
  if (!bytes || length == 0) return kSigInvalidArgument;
  record->bytes = static_cast<uint8_t*>(TavsenAllocatePool(length));
  if (!record->bytes) return kSigNoMemory;
  // Parsing works on this copy, so views into it stay good after the caller frees its input.
  std::memcpy(record->bytes, bytes, length);
  record->length = length;
  const ByteView der{record->bytes, length};
  int rc = X509ParseCertificate(&der, &record->certificate);
  if (rc != kX509Ok) {
    rc = rc == kX509NoMemory ? kSigNoMemory : kSigMalformed;
  } else {
    rc = SigRootCheckSelfSigned(&record->certificate);
  }
  if (rc != kSigOk) SigRootRecordFree(record);
  return rc;
}

void SigRootRecordFree(SigRootRecord* record) {
  X509CertificateRelease(&record->certificate);
  TavsenFreePool(record->bytes);
  record->bytes = nullptr;
  record->length = 0;
}

int SigRevocationCheckCertificate(const SigRevocationEntry* entries, uint32_t count,
                                  const ByteView* rootSerial, const ByteView* serial, uint64_t time,
                                  uint32_t* status) {
  const SigRevocationEntry* e = FindEntry(entries, count, rootSerial);
  // The entries are built from the same roots as the store, so a root without an entry is an
  // internal fault, not a sign that revocation data is absent.
  if (!e) return kSigInternal;
  if (!e->database) {
    *status |= kSigStatusNoRevocation;
    return kSigOk;
  }
  const auto* table =
      static_cast<const RevocationKeyTable*>(RevocationDbFindSection(e->database, 1));
  // The table lookups take 32-bit lengths, and cutting a longer serial down would search for a
  // different key. Such a serial is left unmarked.
  if (serial->length > 0xFFFFFFFFu) return kSigOk;
  const RevocationKeySubTable* sub =
      RevocationKeyTableFind(table, static_cast<uint32_t>(serial->length));
  const RevocationKeyRecord* record =
      RevocationKeyFind(sub, serial->data, static_cast<uint32_t>(serial->length));
  // The record's value is the first time at which the certificate counts as revoked: with value
  // 1000, time 1000 is marked and time 999 is not.
  if (record && record->value <= time) *status |= kSigStatusRevoked;
  return kSigOk;
}

int SigRevocationCheckSignature(const SigRevocationEntry* entries, uint32_t count,
                                const ByteView* rootSerial, const ByteView* serial,
                                uint32_t digestKind, const uint8_t* digest, uint32_t* status) {
  const SigRevocationEntry* e = FindEntry(entries, count, rootSerial);
  if (!e) return kSigInternal;
  if (!e->database) {
    *status |= kSigStatusNoRevocation;
    return kSigOk;
  }
  const uint32_t size = digestKind == 2 ? 64 : 32;
  const auto* table =
      static_cast<const RevocationPairTable*>(RevocationDbFindSection(e->database, 2));
  const RevocationPairSubTable* sub =
      RevocationPairTableFind(table, digestKind, size, static_cast<uint32_t>(serial->length));
  // A listed pair of digest and signer serial is revoked outright; no time is compared here,
  // unlike in the certificate check.
  if (RevocationPairFind(sub, digest, size, serial->data, static_cast<uint32_t>(serial->length))) {
    *status |= kSigStatusRevoked;
  }
  return kSigOk;
}

// The temporary store holds just the given root, so no other configured root can vouch for this
// database. The no-revocation provider breaks the circle of needing revocation data in order to
// check revocation data.
int SigRevocationDbVerify(const uint8_t* database, uint64_t length, const uint8_t* rootBytes,
                          uint32_t rootLength, SigObserver* observer) {
  const SigRootInput root{rootBytes, rootLength};
  SigTrustStore* store = nullptr;
  int rc = SigTrustStoreBuild(&root, 1, SigNoRevocationProvider(), observer, &store);
  if (rc != kSigOk) return rc;
  const SigVerifyParams params{store, nullptr, 0, kSigPurposeRevocationSigning, observer};
  rc = SigVerifyData(&params, database, length, nullptr, 0);
  SigObjectRelease(store);
  return rc;
}

// Gives entries their databases and stops at the first fault. Entries filled before the fault keep
// what they got, so the caller has to free the whole array.
int SigRevocationAttach(const uint8_t* container, uint64_t length, SigRevocationEntry* entries,
                        uint32_t count, SigObserver* observer) {
  RevocationDbContainer* parsed = RevocationDbContainerCreate();
  if (!parsed) return kSigNoMemory;
  int rc = RevocationDbContainerParse(parsed, container, length);
  if (rc != kSigOk) {
    RevocationDbContainerFree(parsed);
    return Message(observer, "Failed to load revocation databases container.", nullptr, 0, -1, rc);
  }
  for (uint32_t i = 0; i < parsed->count && rc == kSigOk; ++i) {
    const RevocationDbItem& item = parsed->items[i];
    const uint8_t* id = nullptr;
    uint32_t idLength = 0;
    // Read before the signature is checked, because the identifier selects the root which that
    // check must use.
    rc = RevocationDbGetIdentifier(item.bytes, item.length, &id, &idLength);
    if (rc != kSigOk) {
      Message(observer, "Failed to get revocation databases identifier.", nullptr, 0, i, rc);
      break;
    }
    const ByteView identifier{id, idLength};
    SigRevocationEntry* entry =
        const_cast<SigRevocationEntry*>(FindEntry(entries, count, &identifier));
    // A database for a root that is not configured is skipped without error, so one container can
    // serve stores with different roots.
    if (!entry) continue;
    if (entry->database) {
      rc = Message(observer, "Duplicate revocation database.", id, idLength, i,
                   kSigRevocationDuplicate);
      break;
    }
    // The same observer goes through a full verification for each matching database, so it is told
    // to start afresh before the next one.
    OBSERVE(observer, reset);
    rc = SigRevocationDbVerify(item.bytes, item.length, entry->root.bytes, entry->root.length,
                               observer);
    if (rc != kSigOk) {
      Message(observer, "Failed to verify signature of revocation database.", id, idLength, i, rc);
      break;
    }
    RevocationDb* db = RevocationDbCreate();
    if (!db) {
      rc = kSigNoMemory;
      break;
    }
    rc = RevocationDbParse(db, item.bytes, item.length);
    if (rc != kSigOk) {
      RevocationDbFree(db);
      Message(observer, "Failed to load revocation database.", id, idLength, i, rc);
      break;
    }
    // A refused database is dropped without failing the load. The entry stays empty, so a later
    // database for the same root may still fill it; if none does, a required root fails below.
    if (OBSERVE(observer, revocationDbLoaded, db) < 0) {
      RevocationDbFree(db);
      continue;
    }
    entry->database = db;
  }
  if (rc == kSigOk) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!entries[i].database && !entries[i].optional) {
        const ByteView& serial = entries[i].root.certificate.serialNumber;
        rc = Message(observer, "Required revocation database is absent.", serial.data,
                     static_cast<uint32_t>(serial.length), i, kSigRevocationMissing);
        break;
      }
    }
  }
  RevocationDbContainerFree(parsed);
  return rc;
}

int SigRevocationProviderCreate(const SigRootInput* rootsA, uint32_t countA,
                                const SigRootInput* rootsB, uint32_t countB,
                                const uint8_t* container, uint64_t length, SigObserver* observer,
                                SigRevocationProvider** provider) {
  const uint32_t count = countA + countB;
  SigRevocationEntry* entries = NewZeroed<SigRevocationEntry>(count);
  if (!entries) return kSigNoMemory;
  int rc = kSigOk;
  uint32_t loaded = 0;
  for (; loaded < count; ++loaded) {
    // Indexes run through A and then B: with countA 2 and countB 1, index 2 is rootsB[0]. Roots
    // from A require a database, those from B do not.
    const SigRootInput& input = loaded < countA ? rootsA[loaded] : rootsB[loaded - countA];
    rc = LoadRoot(input, loaded, observer, &entries[loaded].root);
    if (rc != kSigOk) break;
    entries[loaded].optional = loaded < countA ? 0 : 1;
  }
  // Without a container the whole attach step is skipped, including its test for required
  // databases. The entries then have no database and later checks answer with
  // kSigStatusNoRevocation.
  if (rc == kSigOk && container && length)
    rc = SigRevocationAttach(container, length, entries, count, observer);
  if (rc == kSigOk) {
    const int answer = OBSERVE(observer, revocationProvider, entries, count);
    if (answer < 0) rc = answer;
  }
  if (rc != kSigOk) {
    // If a root failed, loaded is its index and that record is already freed: with the third root
    // bad, loaded is 2 and entries 0 and 1 are freed here. After a later failure loaded equals
    // count.
    FreeEntries(entries, loaded);
    return rc;
  }
  auto* p = NewZeroed<SigRevocationProvider>(1);
  if (!p) {
    FreeEntries(entries, count);
    return kSigNoMemory;
  }
  p->ops = &kProviderOps;
  p->references = 1;
  p->entries = entries;
  p->count = count;
  *provider = p;
  return kSigOk;
}

int SigTrustStoreBuild(const SigRootInput* roots, uint32_t count, SigRevocationProvider* provider,
                       SigObserver* observer, SigTrustStore** store) {
  if (!roots || count == 0 || !provider || !store) return kSigInvalidArgument;
  auto* set = NewZeroed<SigRootSet>(1);
  if (!set) return kSigNoMemory;
  set->roots = NewZeroed<SigRootRecord>(count);
  if (!set->roots) {
    TavsenFreePool(set);
    return kSigNoMemory;
  }
  set->digestKind = kSigDigestStreebog256;
  set->references = 1;
  int rc = kSigOk;
  for (uint32_t i = 0; i < count; ++i) {
    rc = LoadRoot(roots[i], i, observer, &set->roots[i]);
    if (rc != kSigOk) break;
    set->count = i + 1;
  }
  if (rc == kSigOk) {
    // The set takes its own reference before the observer runs, so ReleaseRootSet stays balanced
    // if the observer refuses or the store cannot be allocated.
    provider->ops->addReference(provider);
    set->provider = provider;
    const int answer = OBSERVE(observer, storeCreated, set->roots, set->count, provider);
    if (answer < 0) rc = answer;
  }
  SigTrustStore* s = nullptr;
  if (rc == kSigOk) {
    s = NewZeroed<SigTrustStore>(1);
    if (!s) rc = kSigNoMemory;
  }
  if (rc != kSigOk) {
    ReleaseRootSet(set);
    return rc;
  }
  s->rootSet = set;
  *store = s;
  return kSigOk;
}

int SigTrustStoreCreateEx(const SigRootInput* rootsA, uint32_t countA, const SigRootInput* rootsB,
                          uint32_t countB, const uint8_t* revocationData, uint32_t revocationLength,
                          SigObserver* observer, SigTrustStore** store) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!store || !rootsA || countA == 0 || (countB && !rootsB) ||
      (revocationLength && !revocationData) || !observer) {
    return kSigInvalidArgument;
  }
  for (uint32_t i = 0; i < countA + countB; ++i) {
    const SigRootInput& r = i < countA ? rootsA[i] : rootsB[i - countA];
    if (!r.bytes || r.length == 0) return kSigInvalidArgument;
  }
  SigRevocationProvider* provider = nullptr;
  int rc = SigRevocationProviderCreate(rootsA, countA, rootsB, countB, revocationData,
                                       revocationLength, observer, &provider);
  if (rc != kSigOk) return rc;
  auto* joined = NewZeroed<SigRootInput>(countA + countB);
  if (!joined) {
    provider->ops->release(provider);
    return kSigNoMemory;
  }
  for (uint32_t i = 0; i < countA + countB; ++i)
    joined[i] = i < countA ? rootsA[i] : rootsB[i - countA];
  rc = SigTrustStoreBuild(joined, countA + countB, provider, observer, store);
  TavsenFreePool(joined);
  // Drops the creator's reference on success and failure alike; a finished store holds its own
  // through the root set.
  provider->ops->release(provider);
  return rc;
}

int SigTrustStoreCreate(const SigRootInput* rootsA, uint32_t countA, const SigRootInput* rootsB,
                        uint32_t countB, const uint8_t* revocationData, uint32_t revocationLength,
                        SigTrustStore** store) {
  SigDefaultObserver observer;
  SigDefaultObserverInit(&observer);
  return SigTrustStoreCreateEx(rootsA, countA, rootsB, countB, revocationData, revocationLength,
                               &observer.base, store);
}

int SigContextCreate(SigTrustStore* store, SigVerificationContext** context) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!store || !store->rootSet || !context) return kSigInvalidArgument;
  auto* c = NewZeroed<SigVerificationContext>(1);
  if (!c) return kSigNoMemory;
  // Copied before the root set's reference is taken, so a failure here has nothing to undo but the
  // context itself.
  const int rc = SigCatalogListCopy(&store->catalogs, &c->catalogs);
  if (rc != kSigOk) {
    TavsenFreePool(c);
    return rc;
  }
  AddRef(&store->rootSet->references);
  c->rootSet = store->rootSet;
  *context = c;
  return kSigOk;
}

// Refuses to work once the use count is zero, and then frees nothing. Stores and contexts
// therefore have to be released before the last SigLibUninit.
int SigObjectRelease(SigTrustStore* object) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!object) return kSigInvalidArgument;
  SigCatalogListFree(&object->catalogs);
  ReleaseRootSet(object->rootSet);
  TavsenFreePool(object);
  return kSigOk;
}

int SigVerifyData(const SigVerifyParams* params, const uint8_t* data, uint64_t length,
                  const uint8_t* extra, uint64_t extraLength) {
  if (!params || !params->context || !params->context->rootSet || !params->observer) {
    return kSigInvalidArgument;
  }
  if ((params->usageLength && !params->usage) || (!data && length)) return kSigInvalidArgument;
  SigObserver* observer = params->observer;
  SigReadFunction read = nullptr;
  SigImageReader* reader = nullptr;
  uint32_t imageKind = 0;
  int rc = SigImageReaderCreate(data, length, &read, &reader, &imageKind);
  if (rc != kSigOk) return rc;
  const uint32_t kind = params->context->rootSet->digestKind;
  SigDigest* digest = nullptr;
  uint8_t before[64] = {};
  uint8_t all[64] = {};
  uint8_t* frame = nullptr;
  uint64_t total = 0, frameLength = 0, frameOffset = 0;
  int scan = 0;
  do {
    rc = OBSERVE(observer, imageKind, imageKind);
    if (rc < 0) break;
    rc = SigDigestCreate(kind, &digest);
    if (rc != kSigOk) break;
    const uint32_t size = SigDigestSize(digest);
    scan = SigFrameScan(read, reader, kSigScanChunk, &total, &frame, &frameLength, &frameOffset,
                        digest, before, all);
    if (scan < 0) {
      rc = scan;
      break;
    }
    const bool found = scan == kSigOk;
    // A non-null pointer with length zero also enters here. That is how a detached check without
    // extra bytes still differs from an attached one.
    if (extra || extraLength) {
      rc = OBSERVE(observer, additionalData, extra, extraLength);
      if (rc < 0) break;
      if (!extra) {
        rc = kSigInvalidArgument;
        break;
      }
      // Each digest is replaced by the digest of itself followed by the extra bytes: for a 32-byte
      // digest and 10 extra bytes, 42 bytes are hashed. The digest before the frame is skipped
      // when no frame was found.
      for (uint8_t* d : {before, all}) {
        if (d == before && !found) continue;
        SigDigest* again = nullptr;
        rc = SigDigestCreate(kind, &again);
        if (rc != kSigOk) break;
        rc = SigDigestUpdate(again, d, size);
        if (rc == kSigOk) rc = SigDigestUpdate(again, extra, extraLength);
        if (rc == kSigOk) rc = SigDigestFinal(again, d, size);
        SigDigestDestroy(again);
        if (rc != kSigOk) break;
      }
      // The breaks above leave only the for loop, so the error has to be tested again to reach the
      // cleanup.
      if (rc != kSigOk) break;
    }
    if (!found) std::memset(before, 0, sizeof(before));
    // A 1000-byte input with a frame at offset 900 has 900 signed bytes; without a frame all 1000
    // count.
    const uint64_t signedLength = found ? frameOffset : total;
    rc = OBSERVE(observer, ranges, signedLength, found ? frameLength : 0, total, kind, size, before,
                 all, params->usage, params->usageLength);
    if (rc < 0) break;
    uint32_t frameStatus = 0;
    if (found) {
      uint8_t* payload = nullptr;
      uint64_t payloadLength = 0;
      rc = SigFrameDecode(frame, frameLength, &payload, &payloadLength);
      // A frame that cannot be decoded is a failed signature and not an error, so a catalog can
      // still vouch for the data.
      if (rc == kSigMalformed) {
        frameStatus = kSigStatusMalformed;
        rc = kSigOk;
      } else if (rc != kSigOk) {
        break;
      } else {
        rc = SigCheckPayload(params, payload, payloadLength, before, &frameStatus);
        TavsenFreePool(payload);
        if (rc != kSigOk) break;
      }
      frameStatus |= kSigStatusChecked | kSigStatusEmbedded;
      rc = OBSERVE(observer, frameEnds, frameStatus);
      if (rc < 0) break;
    }
    uint32_t catalogStatus = 0;
    // Catalogs are asked only when the frame did not settle the matter. They get the digest of all
    // bytes, which covers the frame too.
    if (!(frameStatus & kSigStatusValid)) {
      rc = SigCheckCatalogs(params, all, &catalogStatus);
      if (rc < 0) break;
    }
    const bool valid = ((frameStatus | catalogStatus) & kSigStatusValid) != 0;
    // A negative answer here becomes the return code even when a valid signature was found.
    rc = OBSERVE(observer, verificationEnds, valid ? 1 : 0);
    if (rc < 0) break;
    rc = valid ? kSigOk : kSigNoValidSignature;
  } while (false);
  TavsenFreePool(frame);
  if (digest) SigDigestDestroy(digest);
  SigImageReaderFree(reader);
  return rc;
}

namespace {

// The observer gathers the outcome while SigVerifyData runs. It is asked for the result even after
// an error, so a caller can see why a check failed; the early returns above that call leave result
// untouched.
int Verify(SigVerificationContext* context, const uint8_t* data, uint64_t length,
           const uint8_t* extra, uint64_t extraLength, const uint8_t* usage, uint64_t usageLength,
           SigResult* result) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  SigDefaultObserver observer;
  SigDefaultObserverInit(&observer);
  if (!context || (usageLength && !usage) || (extraLength && !extra)) return kSigInvalidArgument;
  const SigVerifyParams params{context, usage, usageLength, kSigPurposeCodeSigning, &observer.base};
  const int rc = SigVerifyData(&params, data, length, extra, extraLength);
  if (result) SigObserverGetResult(&observer, result);
  return rc;
}

}  // namespace

int SigVerifyAttached(SigVerificationContext* context, const uint8_t* data, uint64_t length,
                      const uint8_t* usage, uint64_t usageLength, SigResult* result) {
  return Verify(context, data, length, nullptr, 0, usage, usageLength, result);
}

int SigVerifyDetached(SigVerificationContext* context, const uint8_t* data, uint64_t length,
                      const uint8_t* extra, uint64_t extraLength, const uint8_t* usage,
                      uint64_t usageLength, SigResult* result) {
  if (extraLength && !extra) return kSigInvalidArgument;
  // Gives SigVerifyData a non-null pointer when the caller has no extra bytes. The length is then
  // 0, so the value of this byte does not enter the digest.
  static const uint8_t kEmpty = 0;
  return Verify(context, data, length, extra ? extra : &kEmpty, extraLength, usage, usageLength,
                result);
}

}  // namespace tavsen
