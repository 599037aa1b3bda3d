// The crypto provider feature. The provider keeps its key pair in the settings
// store's record, through the settings manager created before it.
#include "tool/crypt/crypto_provider.h"
#include "velta/agent.h"
#include "velta/detail/crypt_key_pair_store.h"

namespace VELTA::BL {

namespace {

class CryptoProviderFeature : public Feature {
 public:
  explicit CryptoProviderFeature(SettingsManager& settings)
      : store_(settings), provider_(store_) {}
  CryptoProvider& provider() { return provider_; }

 private:
  SettingsCryptKeyPairStore store_;
  CryptoProvider provider_;
};

}  // namespace

std::unique_ptr<Feature> MakeCryptoProviderFeature(SystemMonitorAgent& agent) {
  return std::make_unique<CryptoProviderFeature>(agent.GetSettingsManager());
}

CryptoProvider& ProviderOf(Feature& feature) {
  return static_cast<CryptoProviderFeature&>(feature).provider();
}

}  // namespace VELTA::BL
