// The agent's own client certificate for the central server: "Lumetrica
// Ostrel Agent" in the local machine's personal store, with its key in a
// machine container; made (and added to the store) when it is missing or
// has lost its key.
#pragma once

#include <memory>

#include "platform/crypto/cert_store.h"

namespace VELTA::BL {

inline constexpr wchar_t kDefaultClientCertificateSubject[] = L"Lumetrica Ostrel Agent";

// A context released with CertFreeCertificateContext.
using CertificatePtr = std::shared_ptr<const platform::crypto::CERT_CONTEXT>;

// Finds the certificate with its private key, or makes it: SHA-256 with RSA
// and 2048 bits (1024 when another vendor's provider is installed), again
// with SHA-1 and 1024 bits when the provider refuses the algorithm. Any other
// failure to make it throws.
CertificatePtr FindOrCreateDefaultClientCertificate();

}  // namespace VELTA::BL
