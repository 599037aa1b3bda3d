// Test support: a small PKI made with OpenSSL for the signature component's
// checks: roots, signers with an extended key usage, files signed the way
// the component reads them (content, DER CMS container, its length, "VXS1"),
// revocation lists and signed test-root holders.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VELTA::updater_helper::testing {

using Bytes = std::vector<std::uint8_t>;

// The test-root holder's purpose and another one.
inline constexpr const char* kTestRootPurposeOid = "1.3.6.1.4.1.52718.1800.1.2.2";
// Differs from the test-root OID only in the last arc, 9 against 2, so a comparison that stopped
// at a common prefix would be caught.
inline constexpr const char* kOtherPurposeOid = "1.3.6.1.4.1.52718.1800.1.2.9";
// The purposes of update indexes and of managed-detection task lists.
inline constexpr const char* kUpdateIndexPurposeOid = "1.3.6.1.4.1.52718.1800.1.2.1";
inline constexpr const char* kMdrTaskPurposeOid = "1.3.6.1.4.1.52718.1800.1.2.3";

// Owns one P-256 key pair. Copying is deleted because two owners would free the same key; get()
// lends the pointer and adds no reference.
class TestKey {
 public:
  TestKey() : key_(EVP_EC_gen("P-256")) {
    if (key_ == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

// A certificate with a key of its own, able to issue others, sign content and issue revocation
// lists. The issuer is used only during construction and need not outlive it. Validity is given in
// seconds from now; the default starts an hour back, so the certificate is already in force.
class TestCertificate {
 public:
  // Self-signed when `issuer` is null. A purpose OID adds the extended key usage.
  TestCertificate(const std::string& name, long serial, const TestCertificate* issuer, bool ca,
                  const char* purpose = nullptr, long valid_from = -3600,
                  long valid_to = 3600L * 24 * 365)
      : cert_(X509_new()) {
    // X.509 counts versions from zero: 2 means v3, the version that carries extensions.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert_), valid_from);
    X509_gmtime_adj(X509_getm_notAfter(cert_), valid_to);
    X509_set_pubkey(cert_, key_.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // For a self-signed certificate the signer is this object, and its subject is copied as the
    // issuer name. The subject therefore has to be set before this point, or the issuer would be
    // empty.
    const TestCertificate& signer = issuer ? *issuer : *this;
    X509_set_issuer_name(cert_, X509_get_subject_name(signer.cert_));
    X509V3_CTX ctx;
    // The extension values are plain strings that refer to no configuration section, so the
    // context gets no database.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer.cert_, cert_, nullptr, nullptr, 0);
    Extend(ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    Extend(ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (purpose != nullptr) Extend(ctx, NID_ext_key_usage, purpose);
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (X509_sign(cert_, signer.key_.get(), EVP_sha256()) == 0)
      throw std::runtime_error("X509_sign failed");
  }
  ~TestCertificate() { X509_free(cert_); }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  Bytes Der() const {
    // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be freed with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert_, &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
  }
  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, which has no terminating zero, so the text is
    // copied by length before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  }

  // The private key, unencrypted PKCS#8 PEM.
  std::string KeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  }

  // content | DER CMS (detached) | u32 length | "VXS1"
  Bytes Sign(const Bytes& content) const {
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_BINARY keeps OpenSSL from converting line ends, so the signature covers the exact bytes
    // of the file. CMS_DETACHED leaves the content out of the container, since it already stands
    // in front of it.
    CMS_ContentInfo* cms = CMS_sign(cert_, key_.get(), nullptr, data, CMS_BINARY | CMS_DETACHED);
    BIO_free(data);
    if (cms == nullptr) throw std::runtime_error("CMS_sign failed");
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    CMS_ContentInfo_free(cms);
    Bytes file = content;
    file.insert(file.end(), der, der + length);
    OPENSSL_free(der);
    // The low byte goes first: a container of 600 bytes (0x258) gives 58 02 00 00. The length
    // counts the container alone, so a reader steps back 8 bytes from the file's end and then 600
    // more to reach the end of the content.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    for (char c : {'V', 'X', 'S', '1'}) file.push_back(static_cast<std::uint8_t>(c));
    return file;
  }

  // A revocation list of this issuer; times in seconds from now.
  Bytes Crl(const std::vector<long>& revoked_serials, long last_update = -60,
            long next_update = 3600L * 24 * 7, bool pem = false) const {
    X509_CRL* crl = X509_CRL_new();
    // List versions also count from zero, so 1 means v2.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(cert_));
    const std::time_t now = std::time(nullptr);
    ASN1_TIME* last = ASN1_TIME_adj(nullptr, now, 0, last_update);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, now, 0, next_update);
    X509_CRL_set1_lastUpdate(crl, last);
    X509_CRL_set1_nextUpdate(crl, next);
    for (long serial : revoked_serials) {
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* number = ASN1_INTEGER_new();
      ASN1_INTEGER_set(number, serial);
      X509_REVOKED_set_serialNumber(entry, number);
      X509_REVOKED_set_revocationDate(entry, last);
      ASN1_INTEGER_free(number);
      // The list takes over the entry, so it is not freed here. The serial number was copied into
      // the entry, which is why number is freed just above.
      X509_CRL_add0_revoked(crl, entry);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    // The order of the entries is part of the signed bytes, so sorting comes before signing.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, key_.get(), EVP_sha256());
    Bytes bytes;
    if (pem) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509_CRL(bio, crl);
      char* data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      bytes.assign(data, data + length);
      BIO_free(bio);
    } else {
      unsigned char* der = nullptr;
      const int length = i2d_X509_CRL(crl, &der);
      bytes.assign(der, der + length);
      OPENSSL_free(der);
    }
    X509_CRL_free(crl);
    return bytes;
  }

 private:
  void Extend(X509V3_CTX& ctx, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
    // The certificate stores a copy, placed last because of the -1, so the extension made here is
    // still freed below.
    X509_add_ext(cert_, extension, -1);
    X509_EXTENSION_free(extension);
  }

  TestKey key_;
  X509* cert_;
};

inline std::string Base64(const Bytes& bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 4 input bytes need 4 * 2
  // + 1 = 9, and the resize to the returned 8 drops the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The JSON of a test-root holder built `days_ago` days before today (UTC).
inline Bytes TestRootHolderJson(const std::vector<Bytes>& certificates, int days_ago = 0) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::string list;
  for (const auto& c : certificates) list += (list.empty() ? "\"" : ", \"") + Base64(c) + "\"";
  // The month is written as tm_mon counts it, from 0, while the day counts from 1: 5 March 2024
  // becomes year 2024, month 2, day 5. The time of day is always midnight.
  const std::string json =
      "{\"version\": {\"major\": 1, \"minor\": 0}, \"build-date\": {\"year\": " +
      std::to_string(utc.tm_year + 1900) + ", \"month\": " + std::to_string(utc.tm_mon) +
      ", \"day\": " + std::to_string(utc.tm_mday) +
      ", \"hour\": 0, \"minute\": 0, \"second\": 0}, \"test-root-certificates\": [" + list + "]}";
  return Bytes(json.begin(), json.end());
}

}  // namespace VELTA::updater_helper::testing
