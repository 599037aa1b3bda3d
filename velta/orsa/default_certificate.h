// The agent's own client certificate for the central server: "Lumetrica
// Ostrel Agent" in the local machine's personal store, with its key in a
// machine container (certificates::find_or_create_client_certificate).
#pragma once

#include "tool/certificates/default_client_certificate.h"

namespace VELTA::BL {

inline constexpr wchar_t kDefaultClientCertificateSubject[] = L"Lumetrica Ostrel Agent";

using CertificatePtr = certificates::certificate_ptr;

// Finds or makes the certificate, logging on the business-logic channel; a
// failure to make it throws.
CertificatePtr FindOrCreateDefaultClientCertificate();

}  // namespace VELTA::BL
