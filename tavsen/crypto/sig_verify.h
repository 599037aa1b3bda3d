/*
 * Declares the data shapes that tie signature checking together. A verification takes a context,
 * whose root set supplies the roots, the digest kind and the revocation provider, and reports its
 * steps to an observer that can stop it at some of them. Signers are checked through a SigEngine,
 * so the same walk over a SignedData can serve an embedded signature and a catalog. Outcomes
 * travel as words of OR-ed status bits, while int return codes carry errors and the final verdict.
 * The structs here declare no destructors, so owners have to call the matching free or release
 * function.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavsen/crypto/byte_view.h"
#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/revocation_db.h"
#include "tavsen/crypto/sig_lib.h"
#include "tavsen/crypto/x509.h"

// The verification side of the signature library: status words, observers,
// engines, trust stores, revocation providers and the verification entry
// points.
namespace tavsen {

// Status word bits.
constexpr uint32_t kSigStatusChecked = 0x1;
// The one bit SigVerifyData tests for its verdict: the frame's word or the catalogs' word has to
// carry it. The other bits can explain an outcome but do not change that decision.
constexpr uint32_t kSigStatusValid = 0x2;
// Set together with kSigStatusChecked once a found frame has been judged, even if its payload
// could not be decoded.
constexpr uint32_t kSigStatusEmbedded = 0x4;
constexpr uint32_t kSigStatusCatalog = 0x8;
// Says that nothing was looked up, because the root has no database or the no-revocation provider
// answered. A serial that was looked up and is not listed adds no bit at all.
constexpr uint32_t kSigStatusNoRevocation = 0x10;
constexpr uint32_t kSigStatusCounterSignature = 0x20;
constexpr uint32_t kSigStatusMismatch = 0x100;
constexpr uint32_t kSigStatusMalformed = 0x200;
constexpr uint32_t kSigStatusUntrusted = 0x400;
constexpr uint32_t kSigStatusRevoked = 0x800;
constexpr uint32_t kSigStatusTimeInvalid = 0x1000;
// Never produced by this library; ranked as severely as a malformed signature so
// that a word carrying it can never win over a checked outcome.
constexpr uint32_t kSigStatusReserved = 0x2000;
constexpr uint32_t kSigStatusCriticalExtension = 0x4000;
constexpr uint32_t kSigStatusUsage = 0x8000;
constexpr uint32_t kSigStatusIssuerName = 0x10000;
constexpr uint32_t kSigStatusConstraints = 0x20000;
constexpr uint32_t kSigStatusProductUsage = 0x40000;
constexpr uint32_t kSigStatusIssuerRejected = 0x80000;

int SigStatusRank(uint32_t status);
bool SigStatusBetter(uint32_t a, uint32_t b);
uint32_t SigStatusCombine3(uint32_t signer, uint32_t counter, uint32_t signature);
uint32_t SigStatusCombine4(uint32_t signer, uint32_t counter, uint32_t signature, uint32_t content);
uint32_t SigStatusCombine5(uint32_t signer, uint32_t counter, uint32_t signature, uint32_t content,
                           uint32_t frame);

// Purposes of a certificate path.
constexpr uint32_t kSigPurposeAny = 1;
// The purpose behind both SigVerifyAttached and SigVerifyDetached.
constexpr uint32_t kSigPurposeCodeSigning = 2;
constexpr uint32_t kSigPurposeTimeStamping = 3;
// Keeps signers of revocation databases apart from code signers; SigRevocationDbVerify asks for
// it.
constexpr uint32_t kSigPurposeRevocationSigning = 4;

// A growable array of plain records in driver pool memory.
template <typename T>
struct SigArray {
  // Elements 0 to count - 1 are in use, out of capacity allocated ones. All-zero fields are a
  // valid empty array, so zeroed memory needs no further setup.
  T* items;
  uint64_t count;
  uint64_t capacity;

  // On kSigNoMemory the array is unchanged. The value must not refer to an element of this same
  // array, because growing frees the old block before the value is stored. Growing also moves the
  // elements, so pointers to them must not be kept across a call.
  int Append(const T& value) {
    if (count == capacity) {
      // Capacity goes 0, 4, 8, 16: the fifth element is the first that causes a copy.
      const uint64_t grown = capacity ? capacity * 2 : 4;
      auto* p = static_cast<T*>(TavsenAllocatePool(grown * sizeof(T)));
      if (!p) return kSigNoMemory;
      // Elements are moved as raw bytes, so T must be a plain type without a copy constructor or
      // pointers into itself.
      if (count) std::memcpy(static_cast<void*>(p), items, count * sizeof(T));
      TavsenFreePool(items);
      items = p;
      capacity = grown;
    }
    items[count++] = value;
    return kSigOk;
  }
  // Releases the block but not what its elements own, so nested arrays and storage have to be
  // freed first. The array is empty afterwards and can be appended to again.
  void Free() {
    TavsenFreePool(items);
    items = nullptr;
    count = capacity = 0;
  }
};

// A certificate path: end certificate first, root last.
constexpr uint32_t kSigMaxPath = 11;
struct SigPath {
  // The path stores pointers, not copies, so the certificates must stay in place while it is in
  // use. Appending to the array they came from could move them.
  const X509Certificate* certificates[kSigMaxPath];
  uint32_t count;
};

struct SigRootRecord {
  // The record's own pool copy of the input, from which the certificate is parsed. The two live
  // and die together in SigRootRecordFree.
  uint8_t* bytes;
  uint32_t length;
  X509Certificate certificate;
};

// Borrowed bytes of one root. They are needed only until the creating call returns, since
// SigRootRecordLoad copies them.
struct SigRootInput {
  const uint8_t* bytes;
  uint32_t length;
};

struct SigRevocationEntry {
  SigRootRecord root;
  // Null until SigRevocationAttach has verified and parsed a database for this root. While it is
  // null, checks succeed but report kSigStatusNoRevocation.
  RevocationDb* database;
  uint32_t optional;  // 0 revocation-required, 1 revocation-optional
};

struct SigRevocationProvider;
struct SigRevocationProviderOps {
  void (*addReference)(SigRevocationProvider* provider);
  void (*release)(SigRevocationProvider* provider);
  // Both checks OR bits into *status and never clear any, so the caller has to set a starting
  // value. Being revoked is reported by a bit and not by the return code.
  int (*checkCertificate)(SigRevocationProvider* provider, const ByteView* rootSerial,
                          const ByteView* certificateSerial, uint64_t time, uint32_t* status);
  int (*checkSignature)(SigRevocationProvider* provider, const ByteView* rootSerial,
                        const ByteView* signerSerial, uint32_t digestKind, const uint8_t* digest,
                        uint32_t* status);
};
struct SigRevocationProvider {
  const SigRevocationProviderOps* ops;
  // Changed atomically by the counted provider. The static no-revocation provider leaves it alone,
  // as its add and release do nothing.
  int32_t references;
  SigRevocationEntry* entries;
  uint32_t count;
};

// Shared by a store and the contexts made from it. The last of them to be released frees the roots
// and drops the set's reference to the provider.
struct SigRootSet {
  uint32_t digestKind;
  SigRootRecord* roots;
  uint32_t count;
  SigRevocationProvider* provider;
  int32_t references;
};

// A signer of an attached catalog. While a catalog is being attached the
// views point into the catalog's certificates; the copy a catalog keeps owns
// its bytes (`storage`).
struct SigCatalogSignerRecord {
  ByteView rootSerial;
  ByteView signerSerial;
  const ByteView* usage;
  uint64_t usageCount;
  // These four words stand in the order of SigStatusCombine4's parameters.
  uint32_t signer;
  uint32_t counter;
  uint32_t signature;
  uint32_t content;
  uint8_t* storage;
};

// One hash group of a catalog: its digest kind and the digests it lists.
struct SigCatalogEntry {
  uint32_t digestKind;
  SigArray<ByteView> digests;
  uint8_t* storage;
};

struct SigCatalog {
  SigArray<SigCatalogEntry> entries;
  SigArray<SigCatalogSignerRecord> signers;
};
void SigCatalogFree(SigCatalog* catalog);
// Deep copy of a catalog list (every catalog with its digests and signers).
int SigCatalogListCopy(const SigArray<SigCatalog*>* from, SigArray<SigCatalog*>* to);
void SigCatalogListFree(SigArray<SigCatalog*>* list);

// A trust store and a verification context share this shape.
struct SigTrustStore {
  // A context adds its own reference to the store's set, so the two may be released in either
  // order.
  SigRootSet* rootSet;
  // Copied in depth when a context is created. A catalog added to a context therefore does not
  // show up in the store or in its other contexts.
  SigArray<SigCatalog*> catalogs;
};
using SigVerificationContext = SigTrustStore;

struct SigResult {
  uint64_t signedLength;
  uint64_t signatureLength;
  uint32_t status;
  uint32_t imageKind;
};

// Parsed SignedData and SignerInfo.
struct SigAttribute {
  ByteView type;
  ByteView values;  // the whole SET of values
};

struct SigSignerInfo {
  uint32_t hasKeyIdentifier;
  ByteView keyIdentifier;
  AlgorithmId digestAlgorithm;
  AlgorithmId signatureAlgorithm;
  // CMS computes the signature over these attributes with a SET OF tag in place of the [0] tag
  // kept here, so the bytes cannot be digested exactly as they stand.
  ByteView signedAttributes;  // the whole [0] element, empty when absent
  ByteView signature;
  ByteView unsignedAttributes;
  SigArray<SigAttribute> signedList;
  SigArray<SigAttribute> unsignedList;
};

// Free it with SigSignedDataFree and not by freeing the four arrays' blocks alone, because each
// signer info holds two attribute lists of its own.
struct SigSignedData {
  SigArray<AlgorithmId> digestAlgorithms;
  ByteView encapContentInfo;
  SigArray<X509Certificate> certificates;
  SigArray<SigSignerInfo> signerInfos;
};

int SigParseSignedData(const ByteView* der, SigSignedData* out);
void SigSignedDataFree(SigSignedData* data);

struct SigObserver;
// A slot may be null, which counts as an answer of 0. What a negative answer does depends on the
// call: it can end the operation, drop one item or be ignored.
struct SigObserverOps {
  // Called when the roots are loaded and the provider is attached. A negative answer abandons the
  // store and becomes the return code.
  int (*storeCreated)(SigObserver*, const SigRootRecord* roots, uint32_t count,
                      SigRevocationProvider* provider);
  // Sees the entries after databases were attached; a negative answer fails the creation.
  int (*revocationProvider)(SigObserver*, const SigRevocationEntry* entries, uint32_t count);
  // Without a frame, signatureLength is 0, signedLength equals totalLength and digestBeforeFrame
  // is all zeros. Extra data is already folded into the digests by then.
  int (*ranges)(SigObserver*, uint64_t signedLength, uint64_t signatureLength, uint64_t totalLength,
                uint32_t digestKind, uint32_t digestSize, const uint8_t* digestBeforeFrame,
                const uint8_t* digestOfAll, const uint8_t* usage, uint64_t usageLength);
  int (*catalogOutcome)(SigObserver*, const void* record, uint32_t status);
  int (*signatureBegins)(SigObserver*, const SigSignerInfo* signerInfo);
  int (*issuerRejected)(SigObserver*, const X509Certificate* certificate,
                        const X509Certificate* candidate);
  int (*signerChainBuilt)(SigObserver*, const SigPath* chain);
  int (*signerChainStatus)(SigObserver*, const SigPath* chain, uint32_t status);
  int (*counterChainBuilt)(SigObserver*, const SigPath* chain);
  int (*counterChainStatus)(SigObserver*, const SigPath* chain, uint32_t status);
  int (*signerChainValidated)(SigObserver*, const SigPath* chain, uint32_t status);
  int (*counterChainValidated)(SigObserver*, const SigPath* chain, uint32_t status);
  int (*signatureEnds)(SigObserver*, const SigSignerInfo* signerInfo, uint64_t time,
                       uint32_t signer, uint32_t counter, uint32_t signature);
  int (*nextSigner)(SigObserver*);
  int (*contentBegins)(SigObserver*, const SigSignedData* signedData);
  int (*contentEnds)(SigObserver*, const SigSignedData* signedData, uint32_t status);
  int (*nextContent)(SigObserver*);
  // Called only when a frame was found and judged, and before any catalog is consulted.
  int (*frameEnds)(SigObserver*, uint32_t status);
  int (*verificationEnds)(SigObserver*, int valid);
  int (*reset)(SigObserver*);
  // A negative answer discards this one database and lets the loading go on.
  int (*revocationDbLoaded)(SigObserver*, const RevocationDb* database);
  int (*imageKind)(SigObserver*, uint32_t kind);
  // The answer is ignored. index is the position of the item or root concerned, or -1 when the
  // container as a whole failed.
  int (*message)(SigObserver*, const char* text, const uint8_t* identifier,
                 uint32_t identifierLength, int64_t index, int code);
  // Told of a root that did not parse or is no proper self-signed CA, but not of missing bytes or
  // lack of memory. The answer is ignored.
  int (*rootRejected)(SigObserver*, uint32_t index, const uint8_t* bytes, uint32_t length);
  int (*additionalData)(SigObserver*, const uint8_t* bytes, uint64_t length);
  int (*catalogEntry)(SigObserver*, const void* entry);
};
struct SigObserver {
  const SigObserverOps* ops;
};

struct SigDefaultObserver {
  // As the first member it shares the address of the whole observer, which lets a callback given
  // the SigObserver pointer reach the fields below.
  SigObserver base;
  uint32_t signerTriple[3];
  uint32_t contentQuad[4];
  uint32_t frameStatus;
  uint32_t catalogTriple[3];
  uint64_t signedLength;
  uint64_t signatureLength;
  uint64_t totalLength;
  uint32_t validSignatures;
  uint32_t validContents;
  uint32_t catalogOutcomes;
  uint32_t imageKind;
};
// Has to run before the observer is passed on, since calls go through base.ops.
void SigDefaultObserverInit(SigDefaultObserver* observer);
int SigObserverGetResult(const SigDefaultObserver* observer, SigResult* result);

// Engines (only the frame engine exists in the driver).
struct SigEngine;
// The signer walk sees only this table. What a signer's outcome leads to is therefore up to the
// engine: SigSignatureEngine and SigCatalogEngine share the walk but keep different results.
struct SigEngineOps {
  SigVerificationContext* (*context)(SigEngine*);
  uint32_t (*purpose)(SigEngine*);
  int (*signerRevocation)(SigEngine*, const ByteView* rootSerial, const ByteView* signerSerial,
                          uint32_t* status);
  int (*addStatus)(SigEngine*, uint32_t bits);
  int (*issuerRejected)(SigEngine*, const X509Certificate* certificate,
                        const X509Certificate* candidate);
  int (*chainStatus)(SigEngine*, uint32_t status, const SigPath* chain);
  int (*chainBuilt)(SigEngine*, const SigPath* chain);
  int (*chainValidated)(SigEngine*, const SigPath* chain, uint32_t status);
  int (*signerBegins)(SigEngine*);
  int (*usage)(SigEngine*, const ByteView* identifiers, uint64_t count, uint32_t* status);
  int (*signerEnds)(SigEngine*, const SigPath* chain, uint32_t status);
  int (*counterBegins)(SigEngine*);
  int (*counterEnds)(SigEngine*, uint32_t status);
  int (*stillClean)(SigEngine*);
  int (*signatureBegins)(SigEngine*, const SigSignerInfo* signerInfo);
  int (*signatureEnds)(SigEngine*, const SigSignerInfo* signerInfo, uint64_t time, uint32_t status);
  int (*nextSigner)(SigEngine*);
  int (*contentBegins)(SigEngine*, const SigSignedData* signedData);
  int (*contentEnds)(SigEngine*, const SigSignedData* signedData, uint32_t status);
  int (*nextContent)(SigEngine*);
};
struct SigEngine {
  const SigEngineOps* ops;
};

struct SigSignatureEngine {
  SigEngine base;
  uint32_t digestKind;
  SigVerificationContext* context;
  const uint8_t* usage;
  uint64_t usageLength;
  uint32_t contentDigestKind;
  // A pointer to the caller's digest, not a copy: the buffer has to outlive the engine. The same
  // goes for usage.
  const uint8_t* digestBeforeFrame;
  SigObserver* observer;
  uint32_t purpose;
  uint32_t state;
  uint32_t signer;
  uint32_t counter;
  uint32_t signature;
  uint32_t bestTriple[3];
  uint32_t content;
  uint32_t bestQuad[4];
};
void SigSignatureEngineInit(SigSignatureEngine* engine, uint32_t digestKind, uint32_t purpose,
                            uint32_t contentDigestKind, const uint8_t* digestBeforeFrame,
                            const uint8_t* usage, uint64_t usageLength,
                            SigVerificationContext* context, SigObserver* observer);
uint32_t SigEngineContentStatus(const SigSignatureEngine* engine);

// The engine that checks the signers of a catalog: it never stops early and
// records every valid signer.
struct SigCatalogEngine {
  SigEngine base;
  uint32_t digestKind;
  SigVerificationContext* context;
  SigObserver* observer;
  uint32_t purpose;
  uint32_t state;
  SigCatalogSignerRecord record;
  uint32_t hasRecord;
  SigArray<SigCatalogSignerRecord> current;
  SigArray<SigCatalogSignerRecord> valid;
  uint32_t recorded;
};
void SigCatalogEngineInit(SigCatalogEngine* engine, uint32_t digestKind, uint32_t purpose,
                          SigVerificationContext* context, SigObserver* observer);
// Needed because this engine holds arrays of signer records, which SigSignatureEngine does not.
void SigCatalogEngineFree(SigCatalogEngine* engine);

// Checks the signer infos of one SignedData through an engine.
int SigCheckSignerInfos(SigEngine* engine, const SigSignedData* signedData, uint32_t digestKind);

// Certificate paths.
int SigCertIssuedBy(const X509Certificate* issuer, const X509Certificate* subject);
// The path has room for kSigMaxPath certificates, root included, so at most ten can stand below
// the root.
int SigBuildChain(SigEngine* engine, uint64_t time, const SigArray<X509Certificate>* certificates,
                  const ByteView* startKeyIdentifier, SigPath* path);
int SigValidatePath(SigRevocationProvider* provider, uint32_t purpose, uint64_t time,
                    const SigPath* path, uint32_t* status);
uint32_t SigCheckPurpose(const X509Certificate* certificate, uint32_t purpose, int isRoot,
                         int isEnd);
int SigOidListAllows(const ByteView* allowed, uint64_t allowedCount, const ByteView* identifier);

// GOST signature over a digest: signature bytes as in CMS (reversed before the
// primitive sees them).
int SigGostVerify(uint32_t curveKind, const uint8_t* signature, uint64_t signatureLength,
                  const uint8_t* digest, uint64_t digestLength, const ByteView* key);
int SigVerifySignatureValue(const ByteView* signature, const AlgorithmId* digestAlgorithm,
                            const uint8_t* digest, uint64_t digestLength, const ByteView* publicKey,
                            const AlgorithmId* keyAlgorithm);
int SigDigestBytes(uint32_t kind, const uint8_t* bytes, uint64_t length, uint8_t* out);

// Revocation.
int SigRevocationProviderCreate(const SigRootInput* rootsA, uint32_t countA,
                                const SigRootInput* rootsB, uint32_t countB,
                                const uint8_t* container, uint64_t length, SigObserver* observer,
                                SigRevocationProvider** provider);
// The entries must already have their roots loaded, since databases are matched by the root's
// serial and verified with the root's bytes.
int SigRevocationAttach(const uint8_t* container, uint64_t length, SigRevocationEntry* entries,
                        uint32_t count, SigObserver* observer);
int SigRevocationDbVerify(const uint8_t* database, uint64_t length, const uint8_t* rootBytes,
                          uint32_t rootLength, SigObserver* observer);
int SigRevocationCheckCertificate(const SigRevocationEntry* entries, uint32_t count,
                                  const ByteView* rootSerial, const ByteView* certificateSerial,
                                  uint64_t time, uint32_t* status);
int SigRevocationCheckSignature(const SigRevocationEntry* entries, uint32_t count,
                                const ByteView* rootSerial, const ByteView* signerSerial,
                                uint32_t digestKind, const uint8_t* digest, uint32_t* status);
// One static object shared by all callers. It is never freed, so releasing it is harmless but not
// required.
SigRevocationProvider* SigNoRevocationProvider();

// Roots, stores and contexts.
int SigRootRecordLoad(const uint8_t* bytes, uint32_t length, SigRootRecord* record);
void SigRootRecordFree(SigRootRecord* record);
int SigRootCheckSelfSigned(const X509Certificate* certificate);
int SigTrustStoreCreate(const SigRootInput* rootsA, uint32_t countA, const SigRootInput* rootsB,
                        uint32_t countB, const uint8_t* revocationData, uint32_t revocationLength,
                        SigTrustStore** store);
int SigTrustStoreCreateEx(const SigRootInput* rootsA, uint32_t countA, const SigRootInput* rootsB,
                          uint32_t countB, const uint8_t* revocationData, uint32_t revocationLength,
                          SigObserver* observer, SigTrustStore** store);
// The store takes its own reference to the provider; the caller keeps its reference and still has
// to release it. *store is written only on success.
int SigTrustStoreBuild(const SigRootInput* roots, uint32_t count, SigRevocationProvider* provider,
                       SigObserver* observer, SigTrustStore** store);
int SigContextCreate(SigTrustStore* store, SigVerificationContext** context);
// Frees the object's catalogs and the object itself at once, as only the root set is counted. A
// context must not be in use by another thread at that moment.
int SigObjectRelease(SigTrustStore* storeOrContext);

int SigVerifyAttached(SigVerificationContext* context, const uint8_t* data, uint64_t length,
                      const uint8_t* usage, uint64_t usageLength, SigResult* result);
// Not the same as an attached check even when extraLength is 0: the digests are hashed once more,
// so a signature made for one form does not match the other.
int SigVerifyDetached(SigVerificationContext* context, const uint8_t* data, uint64_t length,
                      const uint8_t* extra, uint64_t extraLength, const uint8_t* usage,
                      uint64_t usageLength, SigResult* result);

// Holds borrowed pointers for one verification. SigVerifyData rejects a null context or observer,
// and a null usage with a length above zero.
struct SigVerifyParams {
  SigVerificationContext* context;
  const uint8_t* usage;
  uint64_t usageLength;
  uint32_t purpose;
  SigObserver* observer;
};
// Verifies data carrying its own frame under the given parameters.
int SigVerifyData(const SigVerifyParams* params, const uint8_t* data, uint64_t length,
                  const uint8_t* extra, uint64_t extraLength);
// Verifies a signed catalog of digests and attaches it to the context. The
// observer (may be null) is told of every signature and catalog entry.
int SigContextAddCatalog(SigVerificationContext* context, const uint8_t* catalog, uint64_t length);
int SigContextAddCatalogEx(SigVerificationContext* context, const uint8_t* catalog, uint64_t length,
                           SigObserver* observer);
// Looks the digest of all bytes up in the context's catalogs; *status gets the
// best catalog outcome (0 when no catalog lists the digest).
int SigCheckCatalogs(const SigVerifyParams* params, const uint8_t* digestOfAll, uint32_t* status);
// SigVerifyData stops only on a negative return and takes the verdict from *status.
int SigCheckPayload(const SigVerifyParams* params, const uint8_t* payload, uint64_t length,
                    const uint8_t* digestBeforeFrame, uint32_t* status);
int SigCheckSignedAttributes(const SigArray<SigAttribute>* attributes,
                             const ByteView* expectedContentType, const uint8_t* expectedDigest,
                             uint64_t expectedDigestLength, const uint64_t* expectedTime);

}  // namespace tavsen
