// The crypto provider feature. The provider's key-pair record and the settings
// store's record are separate types, so the provider keeps its pair in its own
// file beside the service's data.
#include "tool/crypt/crypto_provider.h"
#include "velta/agent.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {

namespace {

class CryptoProviderFeature : public Feature {
 public:
  CryptoProviderFeature() : store_(GetDataFolder() + L"CryptKeyPair.dat"), provider_(store_) {}
  CryptoProvider& provider() { return provider_; }

 private:
  FileCryptKeyPairStore store_;
  CryptoProvider provider_;
};

}  // namespace

std::unique_ptr<Feature> MakeCryptoProviderFeature(SystemMonitorAgent&) {
  return std::make_unique<CryptoProviderFeature>();
}

CryptoProvider& ProviderOf(Feature& feature) {
  return static_cast<CryptoProviderFeature&>(feature).provider();
}

}  // namespace VELTA::BL
