// An agent's own client certificate: a self-signed certificate in the local
// machine's personal store, with its key in a machine container of the same
// name; made (and added to the store) when it is missing or has lost its key.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/crypto/cert_store.h"

namespace certificates {

// A context released with CertFreeCertificateContext.
using certificate_ptr = std::shared_ptr<const platform::crypto::CERT_CONTEXT>;

// Where the search and the creation report what they did: (level, text).
using certificate_log = std::function<void(int level, const std::string& text)>;

// Finds the certificate whose subject holds `name` with its private key, or
// makes "CN=" + name: SHA-256 with RSA and 2048 bits (1024 when another
// vendor's provider is installed), again with SHA-1 and 1024 bits when the
// provider refuses the algorithm. Any other failure to make it throws.
certificate_ptr find_or_create_client_certificate(const std::wstring& name,
                                                  const certificate_log& log);

}  // namespace certificates
