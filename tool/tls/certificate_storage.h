// Where a secure channel takes the certificate (with its private key) that
// it presents for a name.
#pragma once

#include <string>

#include "platform/crypto/cert_store.h"

// In tool::crypt: a global namespace "crypt" would clash with the C library's crypt().
namespace tool::crypt {

class certificate_storage {
 public:
  // A new reference to the certificate for the name, which the caller frees
  // with CertFreeCertificateContext. Failures throw.
  virtual platform::crypto::PCCERT_CONTEXT get(const std::string& name) = 0;
  virtual platform::crypto::PCCERT_CONTEXT get(const std::wstring& name) = 0;
  virtual ~certificate_storage() = default;
};

}  // namespace tool::crypt
