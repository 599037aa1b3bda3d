#include "platform/crypto/certificate_key.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/key_detail.h"
#include "platform/crypto/x509_detail.h"

namespace platform::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Attached keys by the SHA-1 of their certificate. EVP_PKEY_free clears the
// key material when the last reference goes.
std::mutex g_keys_mutex;
std::map<std::vector<std::uint8_t>, std::unique_ptr<EVP_PKEY, PkeyFree>> g_keys;

}  // namespace

// The key-provider property comes first: the machine container it names
// (key_container.h) must hold a key in the slot it names that pairs with the
// certificate, else the answer is NTE_BAD_KEYSET, NTE_NO_KEY or
// NTE_BAD_PUBLIC_KEY. Only a certificate without the property falls back to
// a key attached in memory.
evp_pkey_st* AcquireCertificatePrivateKey(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr || certificate->pbCertEncoded == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD error = 0;
  if (EVP_PKEY* key = detail::PropertyPrivateKey(certificate, &error)) return key;
  if (error != CRYPT_E_NOT_FOUND) {
    SetLastError(error);
    return nullptr;
  }
  detail::X509Ptr cert = detail::FromDer({certificate->pbCertEncoded, certificate->cbCertEncoded});
  if (cert) {
    std::lock_guard lock(g_keys_mutex);
    const auto found = g_keys.find(detail::Thumbprint(cert.get()));
    if (found != g_keys.end() && EVP_PKEY_up_ref(found->second.get()) == 1) {
      return found->second.get();
    }
  }
  SetLastError(CRYPT_E_NO_KEY_PROPERTY);
  return nullptr;
}

namespace crypto_testing {

bool AttachCertificatePrivateKey(std::span<const std::uint8_t> certificate_der,
                                 std::span<const std::uint8_t> pkcs8_der) {
  detail::X509Ptr cert = detail::FromDer(certificate_der);
  const unsigned char* p = pkcs8_der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8_der.size())));
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return false;
  std::lock_guard lock(g_keys_mutex);
  g_keys[detail::Thumbprint(cert.get())] = std::move(key);
  return true;
}

void ForgetCertificatePrivateKeys() {
  std::lock_guard lock(g_keys_mutex);
  g_keys.clear();
}

}  // namespace crypto_testing
}  // namespace platform::crypto
