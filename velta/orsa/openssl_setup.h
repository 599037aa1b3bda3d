// The client's certificate set-up on systems older than Windows 6.0
// (certificates' TLS-library side), with the decisions logged on the
// business-logic channel.
#pragma once

#include "tool/certificates/openssl_identity.h"

namespace VELTA::BL {

using certificates::DecodeBase64Leniently;
using certificates::DerKeyPair;
using certificates::kClientCertificateRefused;
using certificates::ParsePkcs12;
using certificates::PinnedX509;

bool VerifyPinnedX509(const agent::utils::X509Ptr& pinned,
                      const std::vector<std::uint8_t>& server_der);

}  // namespace VELTA::BL
