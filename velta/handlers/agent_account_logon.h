// Logon reporting as the agent's feature of the kAccountLogonNotification
// slot: made in the regular part, started by the completion, stopped at
// shutdown. Its host reaches the agent's features at the time of use.
#pragma once

#include "velta/agent.h"
#include "velta/handlers/account_logon_notification.h"

namespace VELTA::BL {

class AgentAccountLogonHost : public AccountLogonHost {
 public:
  explicit AgentAccountLogonHost(SystemMonitorAgent& agent) : agent_(agent) {}

  // VELTA::ProductError 17 "Message Broker Proxy not initialized" when absent.
  telemetry::broker::EventProcessor& MessageBrokerProxy() override;
  void RefreshBuiltinAdministrators() override { agent_.RefreshBuiltinAdministrators(); }
  bool IsBuiltinAdministratorsMember(const std::wstring& sid) const override {
    return agent_.IsBuiltinAdministratorsMember(sid);
  }
  SettingsSignalCommutator& SignalCommutator() override { return agent_.GetSignalCommutator(); }
  bool GetSettings(Settings::AccountLogonSettings& out) override;

 private:
  SystemMonitorAgent& agent_;
};

class AccountLogonNotificationFeature : public Feature {
 public:
  explicit AccountLogonNotificationFeature(SystemMonitorAgent& agent)
      : host_(agent), notification_(host_) {}
  void InitComplete() override { notification_.InitComplete(); }
  void Shutdown() override { notification_.Shutdown(); }

  AccountLogonNotification& notification() { return notification_; }

 private:
  AgentAccountLogonHost host_;
  AccountLogonNotification notification_;
};

}  // namespace VELTA::BL
