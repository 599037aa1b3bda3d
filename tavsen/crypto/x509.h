#pragma once

#include <cstdint>

#include "tavsen/crypto/byte_view.h"

// X.509 v3 certificates with GOST R 34.10-2012 keys, parsed into a flat record
// of views into the caller's DER buffer. Return codes: 0 success, 2 malformed or
// duplicate, 3 missing argument, 4 no memory, 6 mismatch or unsupported
// parameters.
namespace tavsen {

constexpr int kX509Ok = 0;
constexpr int kX509Malformed = 2;
constexpr int kX509MissingArgument = 3;
constexpr int kX509NoMemory = 4;
constexpr int kX509Mismatch = 6;

struct AlgorithmId {
  ByteView oid;
  ByteView parameters;  // the whole parameters element, empty when absent
};

struct BitString {
  uint64_t unusedBits;
  ByteView data;
};

struct X509Certificate {
  uint64_t version;
  ByteView serialNumber;
  AlgorithmId signature;
  ByteView issuer;
  uint64_t notBefore;
  uint64_t notAfter;
  ByteView subject;
  ByteView subjectPublicKey;  // BIT STRING contents, unused-bit octet included
  AlgorithmId subjectPublicKeyAlgorithm;
  struct {
    uint32_t present;
    uint32_t critical;
    ByteView keyIdentifier;
    ByteView authorityCertIssuer;
    ByteView authorityCertSerialNumber;
  } authorityKeyIdentifier;
  struct {
    uint32_t present;
    uint32_t critical;
    ByteView keyIdentifier;
  } subjectKeyIdentifier;
  struct {
    uint32_t present;
    uint32_t critical;
    uint32_t cA;
    int64_t pathLenConstraint;  // -1 when absent
  } basicConstraints;
  struct {
    uint32_t present;
    uint32_t critical;
    BitString bits;
  } keyUsage;
  struct {
    uint32_t present;
    uint32_t critical;
    uint32_t serverAuth;
    uint32_t clientAuth;
    uint32_t codeSigning;
    uint32_t emailProtection;
    uint32_t timeStamping;
    uint32_t ocspSigning;
    uint32_t anyExtendedKeyUsage;
    uint32_t total;
  } extKeyUsage;
  struct {
    uint32_t present;
    ByteView oid;
    uint32_t critical;
    ByteView value;
  } crlDistributionPoints;
  struct {
    uint32_t present;
    uint32_t critical;
    ByteView* identifiers;  // pool allocation owned by the record
    uint64_t count;
  } productUsage;
  uint64_t unknownExtensions;
  uint64_t unknownCriticalExtensions;
  ByteView tbsCertificate;
  AlgorithmId signatureAlgorithm;
  ByteView signatureValue;  // BIT STRING contents, unused-bit octet included
};

// Key usage bits in DER bit order.
constexpr uint64_t kKeyUsageDigitalSignature = 0;
constexpr uint64_t kKeyUsageKeyCertSign = 5;
constexpr uint64_t kKeyUsageCrlSign = 6;

void X509CertificateInit(X509Certificate* record);
int X509ParseCertificate(const ByteView* der, X509Certificate* record);
void X509CertificateRelease(X509Certificate* record);
int X509CheckConsistency(const X509Certificate* record);
int X509CheckGostKeyParams(const AlgorithmId* algorithm);

int GostParseKeyParams(const ByteView* parameters, ByteView* publicKeyParamSet,
                       ByteView* digestParamSet);
int GostParseKeyBits(const ByteView* subjectPublicKey, ByteView* key);
// The Streebog OID of the set's size; an empty view for an unknown set.
ByteView GostDigestOidForParamSet(const ByteView* publicKeyParamSet);

int BitStringParse(const ByteView* contents, BitString* out);
int BitStringTestBit(const BitString* bits, uint64_t index);

int AlgorithmIdEquals(const AlgorithmId* a, const AlgorithmId* b);

// Element parsers; each consumes one element from the cursor (0 or 2).
int DerParseAlgorithmIdentifier(ByteView* cursor, AlgorithmId* out);
int DerParseExtension(ByteView* cursor, ByteView* oid, uint32_t* critical, ByteView* value);
int DerParseValidity(ByteView* cursor, uint64_t* notBefore, uint64_t* notAfter);
int DerParseSubjectPublicKeyInfo(ByteView* cursor, AlgorithmId* algorithm, ByteView* keyBits);

// Slots of the TBSCertificate walk; a non-zero answer aborts the walk.
struct X509TbsVisitorOps {
  int (*version)(void* context, uint64_t version);
  int (*serialNumber)(void* context, const ByteView* serial);
  int (*signature)(void* context, const AlgorithmId* algorithm);
  int (*issuer)(void* context, const ByteView* name);
  int (*validity)(void* context, uint64_t notBefore, uint64_t notAfter);
  int (*subject)(void* context, const ByteView* name);
  int (*subjectPublicKeyInfo)(void* context, const ByteView* keyBits, const AlgorithmId* algorithm);
  int (*extension)(void* context, const ByteView* oid, uint32_t critical, const ByteView* value);
};

struct X509TbsVisitor {
  const X509TbsVisitorOps* ops;
  void* context;
};

int X509ParseTbs(const ByteView* tbs, const X509TbsVisitor* visitor);

}  // namespace tavsen
