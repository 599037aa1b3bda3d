#include "velta/handlers/agent_windows_event_log.h"
#include "tool/system_audit/wel/wel_event_filter.h"

#include <stdexcept>

#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/filters/win_event_log_filter.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/handlers/handler_support.h"

namespace VELTA::BL {

std::shared_ptr<WelRuleFilter> MakeWinEventLogRuleFilter(
    const Settings::RecordList<Settings::WindowsEventLogMatchRule>& rules,
    const std::wstring& name) {
  return std::make_shared<WelRuleFilterOf<WinEventLogFilter>>(
      std::make_shared<const WinEventLogFilter>(rules.items(), name));
}

SignalConnection AgentWindowsEventLogHost::SubscribeSettingsChanged(
    std::function<void(std::uint32_t)> slot) {
  return agent_.GetSignalCommutator().Subscribe(
      [slot = std::move(slot)](const ApplicationSettingsChangedSignal& signal) {
        slot(signal.section);
      });
}

SignalConnection AgentWindowsEventLogHost::SubscribeBasesChanged(std::function<void()> slot) {
  return agent_.GetSignalCommutator().Subscribe(
      [slot = std::move(slot)](const ApplicationBasesChangedSignal&) { slot(); });
}

bool AgentWindowsEventLogHost::GetSettings(Settings::WindowsEventLogNotificationSettings& out) {
  return agent_.GetSettingsManager().GetSettings(out);
}

bool AgentWindowsEventLogHost::GetContext(Settings::WindowsEventLogContext& out) {
  return agent_.GetSettingsManager().GetContext(out);
}

bool AgentWindowsEventLogHost::SetContext(const Settings::WindowsEventLogContext& context) {
  return agent_.GetSettingsManager().SetContext(context);
}

telemetry::broker::EventProcessor& AgentWindowsEventLogHost::MessageBrokerProxy() {
  return AgentBrokerProxy(agent_);
}

bool AgentWindowsEventLogHost::IsRecording() {
  try {
    return agent_.GetKernelLogger().is_relogging_enabled();
  } catch (const std::exception&) {
    return false;
  }
}

void AgentWindowsEventLogHost::InjectWelMessage(std::uint32_t event_id, const std::wstring& json,
                                                const std::wstring& xml) {
  try {
    agent_.GetKernelLogger().inject_event_log_record(event_id, json, xml);
  } catch (const std::exception&) {
    // The recording is best effort: a record it cannot take is not an error
    // of the event-log notification.
  }
}

std::wstring AgentWindowsEventLogHost::DataFolder() {
  return GetDataFolder();
}

std::shared_ptr<system_audit::wel::event_rule_set> AgentWindowsEventLogHost::LoadDocument(
    const std::wstring& document, const std::wstring& schema) {
  return std::make_shared<system_audit::wel::event_filter>(document, schema);
}

void WindowsEventLogNotificationFeature::InitComplete() {
  try {
    notification_.Start();
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "WindowsEventLogNotification: unable to start, " << e.what();
  }
}

}  // namespace VELTA::BL
