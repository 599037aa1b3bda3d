// The network connection notification of the kNetworkConnectionNotification
// slot: the real handler on the agent's kernel session, the agent's settings,
// broker proxy and managed-detection service as its host, and the system
// audit library's packet sniffer, which registers the capture driver's
// filters and starts its service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velta/agent.h"
#include "velta/handlers/network_connection_handler.h"
#include "velta/handlers/network_connection_notification.h"

namespace VELTA::BL {

class AgentNetworkConnectionHost : public NetworkConnectionHost, public NetworkConnectionContext {
 public:
  explicit AgentNetworkConnectionHost(SystemMonitorAgent& agent) : agent_(agent) {}
  SettingsSignalCommutator& SignalCommutator() override;
  KernelSessionView& KernelSession() override;
  bool GetSettings(Settings::NetworkConnectionNotificationSettings& network,
                   Settings::QelServiceSettings& qel,
                   Settings::UserModeApiMonitorServiceSettings& code_injection) override;
  bool IsBrokerActive() override;
  bool IsBrokerSubscribed(std::uint32_t consumer) override;
  bool IsMdrEnabled() override;
  telemetry::broker::EventProcessor& MessageBrokerProxy() override;

 private:
  SystemMonitorAgent& agent_;
};

class NetworkConnectionNotificationFeature : public Feature {
 public:
  explicit NetworkConnectionNotificationFeature(SystemMonitorAgent& agent);
  ~NetworkConnectionNotificationFeature() override;
  void InitComplete() override;
  void Shutdown() override;

  class NetworkConnectionNotification& notification() {
    return *notification_;
  }
  const std::shared_ptr<NetworkConnectionHandler>& handler() const { return handler_; }
  const NetworkSniffer& sniffer() const { return *sniffer_; }

 private:
  AgentNetworkConnectionHost host_;
  std::shared_ptr<NetworkConnectionHandler> handler_;
  NetworkSniffer* sniffer_ = nullptr;
  std::unique_ptr<class NetworkConnectionNotification> notification_;
};

}  // namespace VELTA::BL
