// The network connection notification of the kNetworkConnectionNotification
// slot: the real handler on the agent's kernel session, the agent's settings,
// broker proxy and managed-detection service as its host, and a packet
// sniffer stand-in that keeps the conditions it is given and its start state
// (no capture driver exists here; the feeder writes the capture provider's
// events instead).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velta/agent.h"
#include "velta/handlers/network_connection_handler.h"
#include "velta/handlers/network_connection_notification.h"

namespace VELTA::BL {

class InertNetworkSniffer : public NetworkSniffer {
 public:
  bool IsStarted() const override { return started; }
  void Start() override { started = true; }
  void Stop() override { started = false; }
  void AddExcludedProgram(const std::wstring& path) override { programs.push_back(path); }
  void AddCaptureCondition(const SnifferCondition& condition) override {
    capture.push_back(condition);
  }
  void AddPortExclusion(const SnifferCondition& condition) override { ports.push_back(condition); }
  void AddCombinedExclusion(const std::vector<SnifferCondition>& conditions) override {
    combined.push_back(conditions);
  }
  void ClearPortExclusions() override {
    ports.clear();
    combined.clear();
  }
  void SetProviderContextFlags(std::uint32_t flags) override { context_flags |= flags; }

  bool started = false;
  std::vector<std::wstring> programs;
  std::vector<SnifferCondition> capture;
  std::vector<SnifferCondition> ports;
  std::vector<std::vector<SnifferCondition>> combined;
  std::uint32_t context_flags = 0;
};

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
  const InertNetworkSniffer& sniffer() const { return *sniffer_; }

 private:
  AgentNetworkConnectionHost host_;
  std::shared_ptr<NetworkConnectionHandler> handler_;
  InertNetworkSniffer* sniffer_ = nullptr;
  std::unique_ptr<class NetworkConnectionNotification> notification_;
};

}  // namespace VELTA::BL
