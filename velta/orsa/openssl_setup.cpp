/*
 * Passes a pinned-certificate check through to the certificates code and logs each text it reports
 * at the level given.
 */
#include "velta/orsa/openssl_setup.h"

#include "velta/detail/settings_log.h"

namespace VELTA::BL {

bool VerifyPinnedX509(const agent::utils::X509Ptr& pinned,
                      const std::vector<std::uint8_t>& server_der) {
  return certificates::VerifyPinnedX509(
      pinned, server_der, [](int level, const std::string& text) { VELTA_BL_LOG(level) << text; });
}

}  // namespace VELTA::BL
