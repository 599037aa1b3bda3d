/*
 * Connects the file change handler to the sensor provider on the kernel session and switches that
 * provider on or off as conditions change. Start builds the subscription once; after that,
 * ApplySettings runs at start and on each change signal for the section, and alters only the
 * on/off state. Stop cuts the signal connection before it stops the handler.
 */
#include "velta/handlers/file_change_notification.h"

#include <exception>

#include "settings/settings_ser/file_change_settings.h"
#include "tool/system/velta_error.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/event_processor.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/handlers/file_change_handler.h"

namespace VELTA::BL {

FileChangeNotification::FileChangeNotification(SystemMonitorAgent& agent,
                                               std::shared_ptr<FileChangeHandler> handler,
                                               bool server_profile)
    : agent_(agent),
      handler_(std::move(handler)),
      keywords_(server_profile ? kServerProfileKeywords : kFileKeywords) {}

void FileChangeNotification::Start() {
  KernelSessionView& session = KernelSession(agent_);
  etw::subscription subscription(session.FindProviderUuid(kProviderName));
  subscription.level = kLevel;
  subscription.MatchAnyKeyword = keywords_;
  subscription.MatchAllKeyword = 0;
  subscription.tag = kTag;
  VELTA_BL_LOG(400) << "FileChangeNotification keywords = 0x" << std::hex << keywords_;
  subscription.consumers.push_back(handler_);
  session.Subscribe(subscription);
  connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) {
        if (signal.section == kSection) ApplySettings();
      });
  // Sets the initial state. It runs after the signal is connected, so a settings change that
  // arrives during Start is not missed.
  ApplySettings();
}

void FileChangeNotification::ApplySettings() {
  try {
    Settings::FileChangeNotificationSettings settings;
    if (!agent_.ReadSettings(settings)) {
      VELTA_BL_LOG(200)
          << "Message Filter failed: unabled to load FileChangeNotificationSettings";
      // When the section cannot be read, the provider keeps the state it had.
      return;
    }
    // Stays false when the proxy raises ProductError, so the provider is switched off even if
    // Enable is set.
    bool active = false;
    try {
      active = AgentBrokerProxy(agent_).IsActive();
    } catch (const ProductError&) {
      // No broker proxy: nothing could take the events.
    }
    const bool on = settings.Enable.Get() && active;
    enabled_.exchange(on);
    KernelSession(agent_).SetProviderEnabled(kTag, on);
    VELTA_BL_LOG(400) << "FileChangeNotification " << (on ? "started" : "stopped");
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "FileChangeNotification::ApplySettings: " << e.what();
  }
}

void FileChangeNotification::Stop() {
  connection_.Disconnect();
  if (handler_) handler_->Stop();
}

}  // namespace VELTA::BL
