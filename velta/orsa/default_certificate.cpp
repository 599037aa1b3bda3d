/*
 * Asks the certificate library for the agent's client certificate under its fixed subject and
 * passes the library's messages to the log.
 */
#include "velta/orsa/default_certificate.h"

#include "velta/detail/settings_log.h"

namespace VELTA::BL {

CertificatePtr FindOrCreateDefaultClientCertificate() {
  return certificates::find_or_create_client_certificate(
      kDefaultClientCertificateSubject,
      [](int level, const std::string& text) { VELTA_BL_LOG(level) << text; });
}

}  // namespace VELTA::BL
