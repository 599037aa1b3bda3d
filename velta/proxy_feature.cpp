// The proxy provider as a feature of the critical part: made from the
// ProxyProvider section (31), whose every store it announces through its
// signal, which the feature holds connected to the settings manager.
#include <boost/signals2/connection.hpp>

#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/proxy/proxy_provider.h"

namespace VELTA::BL {

namespace {

class ProxyProviderFeature : public Feature {
 public:
  ProxyProviderFeature(SystemMonitorAgent& agent, const Settings::ProxyProviderSettings& settings)
      : provider_(settings, [&agent]() -> CryptoProvider& { return agent.GetCryptoProvider(); }) {
    connection_ = provider_.signal().connect([&agent](const Settings::ProxyProviderSettings& s) {
      try {
        agent.GetSettingsManager().SetSettings(s);
      } catch (const std::exception& e) {
        VELTA_BL_LOG(200) << "System Monitor Agent: proxy settings not stored: " << e.what();
      }
    });
  }
  ProxyProvider& provider() { return provider_; }

 private:
  ProxyProvider provider_;
  // Goes first: no store reaches the settings manager once the feature goes.
  boost::signals2::scoped_connection connection_;
};

}  // namespace

std::unique_ptr<Feature> MakeProxyProviderFeature(SystemMonitorAgent& agent) {
  Settings::ProxyProviderSettings settings;  // a failed read leaves the defaults
  agent.ReadSettings(settings);
  return std::make_unique<ProxyProviderFeature>(agent, settings);
}

ProxyProvider& ProxyProviderOf(Feature& feature) {
  return static_cast<ProxyProviderFeature&>(feature).provider();
}

}  // namespace VELTA::BL
