// Private cloud-network settings arrive from the management server as a
// signed message; what a pinned signer signed is read past the signature: its
// JSON with hex-encoded files, licence texts and their localizations, and the
// create time. The input is that content, signed here with a key whose pin
// the reader is given, so the fuzzer reaches the reading itself; the same
// bytes also go, unsigned, through the managed-protection framing ("YTML",
// size, PKCS #7) and the time reader.
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "velta/privateqelsettings.h"
#include "velta/ytm_signed_message.h"

namespace {

struct Signer {
  Signer() {
    key = EVP_RSA_gen(2048);
    certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 365);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("pqel fuzz signer"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    if (key == nullptr || X509_sign(certificate, key, EVP_sha256()) == 0) std::abort();
    // The pin: SHA-256 of the DER SubjectPublicKeyInfo.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    pin.resize(32);
    unsigned int size = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), pin.data(), &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
  }
  // PKCS #7 signed data holding `content`, DER.
  std::vector<std::uint8_t> Sign(const std::uint8_t* content, std::size_t size) const {
    BIO* in = BIO_new_mem_buf(content, static_cast<int>(size));
    CMS_ContentInfo* cms = CMS_sign(certificate, key, nullptr, in, CMS_BINARY);
    std::vector<std::uint8_t> out;
    if (cms != nullptr) {
      unsigned char* der = nullptr;
      const int length = i2d_CMS_ContentInfo(cms, &der);
      if (length > 0) out.assign(der, der + length);
      OPENSSL_free(der);
      CMS_ContentInfo_free(cms);
    }
    BIO_free(in);
    return out;
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::vector<std::uint8_t> pin;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root = (platform::testing::UseProcessHostRoot("pqel-settings-fuzz-"), true);
  (void)root;
  static const Signer signer;
  const std::vector<std::uint8_t> message = signer.Sign(data, size);
  try {
    (void)VELTA::BL::ParsePrivateQelSettings(message, signer.pin);
  } catch (const std::exception&) {
    // A document that does not decode is refused.
  }
  const std::string raw(reinterpret_cast<const char*>(data), size);
  try {
    (void)ytm::utils::VerifySignedMessage(raw, nullptr);
  } catch (const std::exception&) {
    // No signer is pinned: every message is refused, after its framing is read.
  }
  (void)VELTA::BL::ParseUtcTime(raw);
  (void)VELTA::BL::IsSafeLocalization(raw);
  return 0;
}
