#include "velta/handlers/registry_operation_notification.h"

#include <exception>
#include <stdexcept>

#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "tool/system/velta_error.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/event_processor.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/handlers/registry_operation_handler.h"
#include "velta/handlers/wmi_activity_handler.h"
#include "velta/loaded_image_notification.h"

namespace VELTA::BL {

namespace {

template <class Settings>
bool ReadEnable(SystemMonitorAgent& agent, bool* enable) {
  Settings settings;
  if (!agent.ReadSettings(settings)) return false;
  *enable = settings.Enable.Get();
  return true;
}

}  // namespace

SessionNotification::SessionNotification(SystemMonitorAgent& agent,
                                         std::shared_ptr<etw::consumer> handler,
                                         const Description& description, EnableReader read_enable,
                                         std::function<void()> stop_handler)
    : agent_(agent),
      handler_(std::move(handler)),
      description_(description),
      read_enable_(std::move(read_enable)),
      stop_handler_(std::move(stop_handler)) {}

void SessionNotification::Start() {
  KernelSessionView& session = KernelSession(agent_);
  etw::subscription subscription(session.FindProviderUuid(description_.provider));
  subscription.level = 5;
  subscription.MatchAnyKeyword = description_.keywords;
  subscription.MatchAllKeyword = 0;
  subscription.tag = description_.tag;
  subscription.consumers.push_back(handler_);
  session.Subscribe(subscription);
  connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) {
        if (signal.section == description_.section) OnSettingsChanged();
      });
  OnSettingsChanged();
}

void SessionNotification::OnSettingsChanged() {
  try {
    bool enable = false;
    if (!read_enable_(agent_, &enable)) {
      VELTA_BL_LOG(200) << "Unable to load " << description_.settings_name;
      throw std::runtime_error(description_.reload_error);
    }
    bool broker_active = false;
    try {
      broker_active = AgentBrokerProxy(agent_).IsActive();
    } catch (const ProductError&) {
      // No broker proxy: nothing could take the events.
    }
    const bool on = enable && broker_active;
    active_.store(on);
    KernelSession(agent_).SetProviderEnabled(description_.tag, on);
    VELTA_BL_LOG(400) << description_.log_name << " " << (on ? "started" : "stopped");
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << description_.log_name << "::OnSettingsChanged faild: " << e.what();
  }
}

void SessionNotification::Stop() {
  connection_.Disconnect();
  if (stop_handler_) stop_handler_();
}

WindowsRegistryOperationNotification3::WindowsRegistryOperationNotification3(
    SystemMonitorAgent& agent, std::shared_ptr<WindowsRegistryOperationHandler3> handler)
    : SessionNotification(
          agent, handler,
          {kProviderName, kTag, kRegistryKeywords, kSection,
           "WindowsRegistryOperationNotification3", "WindowsRegistryOperationNotificationSettings",
           "WindowsRegistryOperationNotification reload settings was failed"},
          ReadEnable<Settings::WindowsRegistryOperationNotificationSettings>,
          [handler] { handler->Stop(); }) {}

WMIActivityNotification::WMIActivityNotification(SystemMonitorAgent& agent,
                                                 std::shared_ptr<WMIActivityHandler> handler)
    : SessionNotification(agent, handler,
                          {kProviderName, kTag, 0, kSection, "WMIActivityNotification",
                           "WMIActivitySettings", "WMIActivitySettings reload settings was failed"},
                          ReadEnable<Settings::WMIActivitySettings>,
                          [handler] { handler->Stop(); }) {}

template <class Notification, class Handler>
SessionNotificationFeature<Notification, Handler>::SessionNotificationFeature(
    SystemMonitorAgent& agent)
    : context_(std::make_unique<AgentQueuedEventContext>(agent)),
      notification_(std::make_unique<Notification>(agent, std::make_shared<Handler>(*context_))) {}

template class SessionNotificationFeature<WindowsRegistryOperationNotification3,
                                          WindowsRegistryOperationHandler3>;
template class SessionNotificationFeature<WMIActivityNotification, WMIActivityHandler>;

}  // namespace VELTA::BL
