#pragma once

// Test-side PKI made with OpenSSL and its GOST engine: keys, certificates,
// CMS SignedData with RFC 3161-style time-stamp tokens, signature frames and
// revocation data built byte by byte from their layouts.
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tavsen::testing {

using Bytes = std::vector<uint8_t>;

// DER building blocks.
Bytes Tlv(uint8_t tag, const Bytes& contents);
Bytes Seq(std::initializer_list<Bytes> parts);
Bytes Set(std::initializer_list<Bytes> parts);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes OidDer(const std::string& dotted);
Bytes OctetString(const Bytes& b);
Bytes Integer(uint64_t v);
Bytes GeneralizedTime(time_t t);
Bytes FromString(const std::string& s);

uint64_t UnixToTicks(time_t t);

struct KeyPtr {
  std::shared_ptr<EVP_PKEY> key;
};
struct CertPtr {
  std::shared_ptr<X509> cert;
  Bytes der;
};

struct CertSpec {
  std::string name;
  long serial = 1;
  time_t notBefore = 0;
  time_t notAfter = 0;
  bool ca = false;
  int pathLen = -1;
  std::string keyUsage;     // OpenSSL config text, empty for none
  std::string extKeyUsage;  // OpenSSL config text, empty for none
  std::vector<std::string> productUsage;
  bool productUsagePresent = false;
};

class Pki {
 public:
  // False when the GOST engine is not installed.
  static bool Available();

  static KeyPtr NewKey(const char* paramset = "A");
  // issuer/issuerKey empty: self-signed with `key`.
  static CertPtr MakeCert(const CertSpec& spec, const KeyPtr& key, const CertPtr* issuer,
                          const KeyPtr* issuerKey);

  struct Signer {
    CertPtr cert;
    KeyPtr key;
    std::vector<CertPtr> chain;  // further certificates to carry in the message
  };
  struct SignOptions {
    time_t signingTime = 0;
    bool withTimeStamp = true;
    const Signer* tsa = nullptr;
    time_t tsaTime = 0;
  };
  // A SignedData SEQUENCE (not wrapped in ContentInfo) over `content` of type
  // `contentTypeOid`, signed with the subject key identifier as signer id.
  static Bytes SignedData(const Bytes& content, const std::string& contentTypeOid,
                          const Signer& signer, const SignOptions& options);
  // The ContentInfo of a SignedData as OpenSSL writes it.
  static Bytes SignedDataContentInfo(const Bytes& content, const std::string& contentTypeOid,
                                     const Signer& signer, const SignOptions& options);
};

// The signed-digest content for `digest` (Streebog-256 unless `oid` says).
Bytes DigestContent(const Bytes& digest, const std::string& oid = "1.2.643.7.1.1.2.2");
// ContentInfo { container type, [0] SET OF SignedData }.
Bytes FramePayload(const std::vector<Bytes>& signedDatas);
// A frame around `payload`, raw or base64.
Bytes MakeFrame(const Bytes& payload, bool base64);
Bytes Streebog256(const Bytes& data);

// Revocation database records.
struct RevokedCertificate {
  Bytes serial;
  uint64_t time;
};
struct RevokedSignature {
  uint32_t kind;
  Bytes digest;
  Bytes serial;
};
Bytes BuildRevocationDb(const Bytes& identifier, const std::vector<RevokedCertificate>& certs,
                        const std::vector<RevokedSignature>& signatures);
Bytes BuildContainer(const std::vector<Bytes>& databases);

// A root, an intermediate and a code signer carrying the product's usages,
// and `data` followed by the signer's framed signature (with a time stamp
// of a root-issued authority): a file the driver's key store accepts once
// the root is loaded. Needs Pki::Available().
struct ProductSignedFile {
  CertPtr root;
  Bytes file;
};
ProductSignedFile SignForProduct(const Bytes& data);

}  // namespace tavsen::testing
