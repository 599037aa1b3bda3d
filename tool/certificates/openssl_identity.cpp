#include "tool/certificates/openssl_identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/crypto/cryptmsg.h"
#include "tool/certificates/certificates.h"

namespace agent::utils {

namespace {

std::pair<unsigned long, std::string> TakeOpenSslError() {
  const unsigned long code = ERR_get_error();
  char text[128] = {};
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return {code, text};
}

}  // namespace

OpenSslError::OpenSslError() : OpenSslError(TakeOpenSslError()) {}

OpenSslError::OpenSslError(std::pair<unsigned long, std::string> taken)
    : TextSystemError(static_cast<int>(taken.first & 0x7fffffff), std::move(taken.second)) {}

X509Ptr LoadX509FromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw OpenSslError();
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) throw OpenSslError();
  return X509Ptr(certificate, X509_free);
}

}  // namespace agent::utils

namespace certificates {

DerKeyPair::~DerKeyPair() {
  std::fill(private_key.begin(), private_key.end(), std::uint8_t{0});
}

namespace {

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

std::vector<std::uint8_t> DecodeBase64Leniently(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = group; i < group + 4 && i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '=' || c >= 0x80) continue;
      bits = (bits << 6) | static_cast<std::uint32_t>(Base64Value(c));
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<std::uint8_t>(bits >> count));
        bits &= (1u << count) - 1;
      }
    }
  }
  return out;
}

DerKeyPair ParsePkcs12(const std::vector<std::uint8_t>& blob, const std::string& password) {
  using agent::utils::OpenSslError;
  using agent::utils::TextSystemError;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  try {
    const unsigned char* in = blob.data();
    PKCS12* pkcs12 = d2i_PKCS12(nullptr, &in, static_cast<long>(blob.size()));
    if (pkcs12 == nullptr) throw OpenSslError();
    const int parsed = PKCS12_parse(pkcs12, password.c_str(), &key, &certificate, nullptr);
    PKCS12_free(pkcs12);
    if (parsed != 1) throw OpenSslError();
    if (key == nullptr || certificate == nullptr)
      throw TextSystemError(kClientCertificateRefused, "PKCS#12 holds no key or certificate");
    DerKeyPair pair;
    unsigned char* der = nullptr;
    int size = i2d_PrivateKey(key, &der);
    if (size <= 0) throw OpenSslError();
    pair.private_key.assign(der, der + size);
    OPENSSL_clear_free(der, static_cast<std::size_t>(size));
    der = nullptr;
    size = i2d_X509(certificate, &der);
    if (size <= 0) throw OpenSslError();
    pair.certificate.assign(der, der + size);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return pair;
  } catch (const std::exception& e) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    throw TextSystemError(kClientCertificateRefused, e.what());
  }
}

agent::utils::X509Ptr PinnedX509(const std::vector<std::uint8_t>& pinned) {
  platform::crypto::PCCERT_CONTEXT context = load_certificate(pinned);
  if (context == nullptr)
    throw agent::utils::TextSystemError(87, "the pinned certificate cannot be read");
  std::vector<std::uint8_t> base64;
  try {
    base64 = to_base64(context);
  } catch (...) {
    platform::crypto::CertFreeCertificateContext(context);
    throw;
  }
  platform::crypto::CertFreeCertificateContext(context);
  std::string text(base64.begin(), base64.end());
  if (text.empty() || text.back() != '\n') text += '\n';
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + text + "-----END CERTIFICATE-----";
  return agent::utils::LoadX509FromPem(pem);
}

bool VerifyPinnedX509(const agent::utils::X509Ptr& pinned,
                      const std::vector<std::uint8_t>& server_der,
                      const std::function<void(int, const std::string&)>& log) {
  if (server_der.empty()) {
    log(200, "OrsaServer verify_callback: no server certificate");
    return false;
  }
  const unsigned char* in = server_der.data();
  X509* server = d2i_X509(nullptr, &in, static_cast<long>(server_der.size()));
  const bool matches = server != nullptr && X509_cmp(server, pinned.get()) == 0;
  X509_free(server);
  if (matches) {
    log(400, "OrsaServer verify_callback: server certificate matches");
  } else {
    log(300, "OrsaServer verify_callback: server certificate doesn't match");
  }
  return matches;
}

}  // namespace certificates
