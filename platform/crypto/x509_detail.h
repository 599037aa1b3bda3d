// Shared inside platform/crypto: owners of OpenSSL certificate objects and
// DER conversions, used by the trust and the chain calls.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::crypto::detail {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<std::uint8_t> ToDer(X509* cert);
// Null when the bytes are no certificate.
X509Ptr FromDer(std::span<const std::uint8_t> der);
// SHA-1 of the encoded certificate.
std::vector<std::uint8_t> Thumbprint(X509* cert);

}  // namespace platform::crypto::detail
