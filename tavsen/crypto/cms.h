/*
 * Declares callback-driven readers for signed messages, time-stamp contents and hash lists. A
 * visitor pairs a table of functions with a context pointer that the slots receive, so whatever a
 * walk gathers lives with the caller and one table can serve many walks. Where a caller wants data
 * instead of callbacks, TstInfoParse fills a flat record, and HashListBuilderInit prepares a
 * visitor which HashListParse drives to grow a tree for HashListFree to release.
 */
#pragma once

#include <cstdint>

#include "tavsen/crypto/byte_view.h"
#include "tavsen/crypto/x509.h"

// Walkers over CMS SignedData (RFC 5652), RFC 3161 TSTInfo and the maker's two
// signed content types. A walker hands each field to a visitor slot; a missing
// slot is skipped and a non-zero answer stops the walk with that value.
// Codes: 0 success, 2 malformed, 3 missing argument, 4 no memory, 5 critical
// time-stamp extension.
namespace tavsen {

// Zero means success here, while the DER readers mostly return 1 for it; DerGetConstructed is the
// one that already answers with 0 and 2. Mixing the two conventions in a condition inverts its
// meaning.
constexpr int kCmsOk = 0;
// A slot's own answer ends the walk unchanged, so a visitor that returns 2 for a private reason
// cannot be told from malformed input.
constexpr int kCmsMalformed = 2;
constexpr int kCmsMissingArgument = 3;
constexpr int kCmsNoMemory = 4;
constexpr int kCmsCriticalExtension = 5;

int CmsParseContentInfo(const ByteView* view, ByteView* contentType, ByteView* content);
int CmsParseEncapContentInfo(const ByteView* view, ByteView* eContentType, ByteView* eContent);

struct CmsSignedDataVisitorOps {
  int (*version)(void* context, uint64_t version);
  int (*digestAlgorithm)(void* context, const AlgorithmId* algorithm);
  int (*encapContentInfo)(void* context, const ByteView* element);
  int (*certificate)(void* context, const ByteView* element);
  int (*crl)(void* context, const ByteView* element);
  int (*signerInfo)(void* context, const ByteView* element);
};
struct CmsSignedDataVisitor {
  const CmsSignedDataVisitorOps* ops;
  void* context;
};
int CmsParseSignedData(const ByteView* view, const CmsSignedDataVisitor* visitor);

struct CmsSignerInfoVisitorOps {
  int (*version)(void* context, uint64_t version);
  // CMS names a signer either by issuer and serial number or by key identifier, so a visitor that
  // has to find the certificate needs both this slot and the next.
  int (*issuerAndSerial)(void* context, const ByteView* issuer, const ByteView* serial);
  int (*keyIdentifier)(void* context, const ByteView* keyIdentifier);
  int (*digestAlgorithm)(void* context, const AlgorithmId* algorithm);
  // The signature covers these attributes under a SET OF tag, 0x31, not under the [0] tag, 0xA0,
  // they carry in the message. A hash over the element must therefore replace that first octet.
  int (*signedAttrs)(void* context, const ByteView* element);  // header included
  int (*signatureAlgorithm)(void* context, const AlgorithmId* algorithm);
  int (*signature)(void* context, const ByteView* value);
  int (*unsignedAttrs)(void* context, const ByteView* element);
};
struct CmsSignerInfoVisitor {
  const CmsSignerInfoVisitorOps* ops;
  void* context;
};
int CmsParseSignerInfo(const ByteView* view, const CmsSignerInfoVisitor* visitor);

using DerElementSlot = int (*)(void* context, const ByteView* element);
int DerWalkSetOf(const ByteView* view, DerElementSlot slot, void* context);

using DerAttributeSlot = int (*)(void* context, const ByteView* type, const ByteView* values);
// The view must be one constructed element of `tag` holding at least one
// attribute; `values` is the whole SET of values.
int DerWalkAttributes(const ByteView* view, uint32_t tag, DerAttributeSlot slot, void* context);

// A view is a pointer and a length into other memory, so the encoded bytes must outlive a record
// filled from them.
struct TstInfo {
  uint64_t version;
  ByteView policy;
  AlgorithmId hashAlgorithm;
  ByteView hashedMessage;
  // Stays a view because RFC 3161 allows serial numbers of up to 160 bits, too wide for a
  // uint64_t.
  ByteView serialNumber;
  uint64_t genTime;
  // The three parts add up: 1 second, 500 millis and 20 micros mean an accuracy of 1.50002 seconds
  // either way.
  uint32_t accuracySeconds;
  uint32_t accuracyMillis;
  uint32_t accuracyMicros;
  uint8_t ordering;
  ByteView nonce;
  ByteView tsa;
};

struct TstInfoVisitorOps {
  int (*version)(void* context, uint64_t version);
  int (*policy)(void* context, const ByteView* oid);
  // Algorithm and hash arrive in one call, so a visitor can check the hash length against the
  // algorithm without keeping state.
  int (*messageImprint)(void* context, const AlgorithmId* algorithm, const ByteView* hashed);
  int (*serialNumber)(void* context, const ByteView* serial);
  int (*genTime)(void* context, uint64_t time);
  int (*accuracy)(void* context, uint32_t seconds, uint32_t millis, uint32_t micros);
  int (*ordering)(void* context, uint8_t ordering);
  int (*nonce)(void* context, const ByteView* nonce);
  int (*tsa)(void* context, const ByteView* element);
  int (*extension)(void* context, const ByteView* oid, uint32_t critical, const ByteView* value);
};
struct TstInfoVisitor {
  const TstInfoVisitorOps* ops;
  void* context;
};
void TstInfoInit(TstInfo* record);
int TstInfoWalk(const ByteView* view, const TstInfoVisitor* visitor);
int TstInfoParse(const ByteView* view, TstInfo* record);

// Hash list tree; every node and array comes from the driver pool.
struct HashListAttribute {
  ByteView type;
  ByteView value;
};
struct HashListEntry {
  ByteView hash;
  // An array of pointers, not of records: moving it to a larger array leaves the attributes
  // themselves in place. The entry and group arrays have the same shape.
  HashListAttribute** attributes;
  uint64_t attributeCount;
  uint64_t attributeCapacity;
};
struct HashListGroup {
  AlgorithmId algorithm;
  HashListEntry** entries;
  uint64_t entryCount;
  uint64_t entryCapacity;
};
struct HashList {
  HashListGroup** groups;
  uint64_t groupCount;
  uint64_t groupCapacity;
};

// Entry and attribute calls name no parent, so a visitor has to take it from the order of calls:
// an entry belongs to the group last reported, an attribute to the entry last reported.
struct HashListVisitorOps {
  int (*group)(void* context, const AlgorithmId* algorithm);
  int (*entry)(void* context, const ByteView* hash);
  int (*attribute)(void* context, const ByteView* type, const ByteView* value);
};
struct HashListVisitor {
  const HashListVisitorOps* ops;
  void* context;
};
void HashListBuilderInit(HashListVisitor* visitor, HashList* list);
int HashListParse(const ByteView* view, const HashListVisitor* visitor);
void HashListFree(HashList* list);

int DigestContentParse(const ByteView* view, AlgorithmId* digestAlgorithm, ByteView* digest,
                       ByteView* extra);

}  // namespace tavsen
