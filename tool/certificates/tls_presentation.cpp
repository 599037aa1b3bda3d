#include "tool/certificates/tls_presentation.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/base/error.h"
#include "platform/crypto/certificate_key.h"

namespace certificates {

unsigned long present_client_certificate(ssl_ctx_st* context,
                                         const platform::crypto::CERT_CONTEXT* certificate) {
  const unsigned char* in = certificate->pbCertEncoded;
  X509* x509 = d2i_X509(nullptr, &in, static_cast<long>(certificate->cbCertEncoded));
  EVP_PKEY* key = platform::crypto::AcquireCertificatePrivateKey(certificate);
  const unsigned long key_error = key == nullptr ? platform::GetLastError() : 0;
  const bool set = x509 != nullptr && key != nullptr &&
                   SSL_CTX_use_certificate(context, x509) == 1 &&
                   SSL_CTX_use_PrivateKey(context, key) == 1;
  X509_free(x509);
  EVP_PKEY_free(key);
  if (set) return 0;
  if (key_error != 0) return key_error;
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  return queued != 0 ? queued : platform::GetLastError();
}

}  // namespace certificates
