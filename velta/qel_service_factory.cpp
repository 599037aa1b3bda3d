/*
 * Gives the agent a feature object that builds the connected cloud service on request. Each call
 * fills a host structure with the agent's proxy and crypto providers and two callbacks, then moves
 * it into the new service.
 */
#include "velta/qel_service_factory.h"

#include "platform/threading/sync.h"
#include "velta/qelservice.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace {

class QelServiceFactoryFeature : public Feature, public QelServiceFactory {
 public:
  explicit QelServiceFactoryFeature(SystemMonitorAgent& agent) : agent_(agent) {}

  std::shared_ptr<QelServiceFeature> CreateQelService(
      const QelServiceConfiguration& configuration) override {
    QelServiceHost host;
    // The host holds plain pointers into the agent, so the agent's providers must outlive the
    // service built here.
    host.proxy_provider = &agent_.GetProxyProvider();
    host.crypto = &agent_.GetCryptoProvider();
    // The list is read when the service calls this, not now; null entries are skipped.
    host.installed_patches = [] {
      std::vector<std::wstring> codes;
      for (const auto& patch : GetInstalledPatches()) {
        if (patch) codes.push_back(patch->PatchCode);
      }
      return codes;
    };
    host.sleep = [](std::uint32_t milliseconds) { platform::threading::Sleep(milliseconds); };
    return std::make_shared<QelService>(configuration, std::move(host));
  }

 private:
  SystemMonitorAgent& agent_;
};

}  // namespace

std::unique_ptr<Feature> MakeQelServiceFactory(SystemMonitorAgent& agent) {
  return std::make_unique<QelServiceFactoryFeature>(agent);
}

}  // namespace VELTA::BL
