// Presenting a certificate context of the stores to a TLS library context:
// the certificate with the private key its container holds.
#pragma once

#include "platform/crypto/cert_store.h"

struct ssl_ctx_st;

namespace certificates {

// Sets the certificate and its private key on the context; 0 when both were
// set, else the failure code (the key's Win32 error when the key cannot be
// had, else the TLS library's error). The key is looked for first: a
// certificate without its key would fail the handshake instead of going on
// without one.
unsigned long present_client_certificate(ssl_ctx_st* context,
                                         const platform::crypto::CERT_CONTEXT* certificate);

}  // namespace certificates
