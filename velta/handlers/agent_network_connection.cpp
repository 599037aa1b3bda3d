#include "velta/handlers/agent_network_connection.h"

#include "settings/settings_ser/autostart_settings.h"
#include "velta/handlers/audit_network_sniffer.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "velta/detail/settings_manager.h"
#include "velta/feature_views.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/loaded_image_notification.h"

namespace VELTA::BL {

SettingsSignalCommutator& AgentNetworkConnectionHost::SignalCommutator() {
  return agent_.GetSignalCommutator();
}

KernelSessionView& AgentNetworkConnectionHost::KernelSession() {
  return VELTA::BL::KernelSession(agent_);
}

bool AgentNetworkConnectionHost::GetSettings(
    Settings::NetworkConnectionNotificationSettings& network, Settings::QelServiceSettings& qel,
    Settings::UserModeApiMonitorServiceSettings& code_injection) {
  SettingsManager& manager = agent_.GetSettingsManager();
  return manager.GetSettings(network) && manager.GetSettings(qel) &&
         manager.GetSettings(code_injection);
}

bool AgentNetworkConnectionHost::IsBrokerActive() {
  return AgentBrokerProxy(agent_).IsActive();
}

bool AgentNetworkConnectionHost::IsBrokerSubscribed(std::uint32_t consumer) {
  return AgentBrokerProxy(agent_).IsSubscribed(consumer);
}

bool AgentNetworkConnectionHost::IsMdrEnabled() {
  // No managed-detection service in this build of the agent asks for nothing.
  auto service = agent_.FindFeature(FeatureSlot::kMdrService);
  auto* mdr = dynamic_cast<MdrServiceView*>(service.get());
  return mdr != nullptr && mdr->IsEnabled();
}

telemetry::broker::EventProcessor& AgentNetworkConnectionHost::MessageBrokerProxy() {
  return AgentBrokerProxy(agent_);
}

NetworkConnectionNotificationFeature::NetworkConnectionNotificationFeature(
    SystemMonitorAgent& agent)
    : host_(agent), handler_(std::make_shared<NetworkConnectionHandler>(host_)) {
  auto sniffer = std::make_unique<AuditNetworkSniffer>();
  sniffer_ = sniffer.get();
  notification_ =
      std::make_unique<class NetworkConnectionNotification>(host_, handler_, std::move(sniffer));
}

NetworkConnectionNotificationFeature::~NetworkConnectionNotificationFeature() {
  notification_->Shutdown();
}

void NetworkConnectionNotificationFeature::InitComplete() {
  notification_->InitComplete();
}

void NetworkConnectionNotificationFeature::Shutdown() {
  notification_->Shutdown();
}

}  // namespace VELTA::BL
