#include "velta/handlers/registry_operation_notification.h"

#include <exception>
#include <stdexcept>

#include "settings/settings_ser/registry_network_settings.h"
#include "tool/system/velta_error.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/event_processor.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/handlers/registry_operation_handler.h"
#include "velta/loaded_image_notification.h"

namespace VELTA::BL {

WindowsRegistryOperationNotification3::WindowsRegistryOperationNotification3(
    SystemMonitorAgent& agent, std::shared_ptr<WindowsRegistryOperationHandler3> handler)
    : agent_(agent), handler_(std::move(handler)) {}

KernelSessionView& WindowsRegistryOperationNotification3::Session() {
  auto* session = dynamic_cast<KernelSessionView*>(&agent_.GetFeature(FeatureSlot::kKernelLogger));
  if (session == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Kernel Logger not initialized");
  return *session;
}

void WindowsRegistryOperationNotification3::Start() {
  KernelSessionView& session = Session();
  etw::subscription subscription(session.FindProviderUuid(kProviderName));
  subscription.level = kLevel;
  subscription.MatchAnyKeyword = kRegistryKeywords;
  subscription.MatchAllKeyword = 0;
  subscription.tag = kTag;
  subscription.consumers.push_back(handler_);
  session.Subscribe(subscription);
  connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) {
        if (signal.section == kSection) OnSettingsChanged();
      });
  OnSettingsChanged();
}

void WindowsRegistryOperationNotification3::OnSettingsChanged() {
  try {
    Settings::WindowsRegistryOperationNotificationSettings settings;
    if (!agent_.ReadSettings(settings)) {
      VELTA_BL_LOG(200) << "Unable to load WindowsRegistryOperationNotificationSettings";
      throw std::runtime_error("WindowsRegistryOperationNotification reload settings was failed");
    }
    bool broker_active = false;
    try {
      broker_active = AgentBrokerProxy(agent_).IsActive();
    } catch (const ProductError&) {
      // No broker proxy: nothing could take the events.
    }
    const bool on = settings.Enable.Get() && broker_active;
    active_.store(on);
    Session().SetProviderEnabled(kTag, on);
    VELTA_BL_LOG(400) << "WindowsRegistryOperationNotification3 " << (on ? "started" : "stopped");
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "WindowsRegistryOperationNotification3::OnSettingsChanged faild: "
                      << e.what();
  }
}

void WindowsRegistryOperationNotification3::Stop() {
  connection_.Disconnect();
  if (handler_) handler_->Stop();
}

RegistryOperationNotificationFeature::RegistryOperationNotificationFeature(
    SystemMonitorAgent& agent)
    : context_(std::make_unique<AgentQueuedEventContext>(agent)),
      notification_(std::make_unique<WindowsRegistryOperationNotification3>(
          agent, std::make_shared<WindowsRegistryOperationHandler3>(*context_))) {}

RegistryOperationNotificationFeature::~RegistryOperationNotificationFeature() {
  notification_->Stop();
}

void RegistryOperationNotificationFeature::InitComplete() {
  notification_->Start();
}

void RegistryOperationNotificationFeature::Shutdown() {
  notification_->Stop();
}

}  // namespace VELTA::BL
