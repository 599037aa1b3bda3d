/*
 * Connects an image-load consumer to the kernel ETW session and switches its provider. Start
 * subscribes first, then follows settings changes, then calls LoadSettings once, so the first
 * state takes the same path as later ones. LoadSettings needs both the setting and an active event
 * processor, and keeps the outcome in an atomic flag that IsEnabled reads. Close cuts the signal
 * before it stops the handler.
 */
#include "velta/loaded_image_notification.h"

#include "settings/settings_ser/process_notification_settings.h"
#include "tool/system/velta_error.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/event_processor.h"

namespace VELTA::BL {

LoadedImageNotification::LoadedImageNotification(SystemMonitorAgent& agent,
                                                 std::shared_ptr<ImageLoadConsumer> handler)
    : agent_(agent), handler_(std::move(handler)) {}

KernelSessionView& KernelSession(SystemMonitorAgent& agent) {
  // The cast is on a pointer, so a feature of another type gives null and product error 17 instead
  // of std::bad_cast.
  auto* session = dynamic_cast<KernelSessionView*>(&agent.GetFeature(FeatureSlot::kKernelLogger));
  if (session == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Kernel Logger not initialized");
  return *session;
}

void LoadedImageNotification::Start() {
  KernelSessionView& session = KernelSession(agent_);
  etw::subscription subscription(session.FindProviderUuid(kProviderName));
  subscription.level = kLevel;
  subscription.MatchAnyKeyword = kImageLoadKeyword;
  subscription.MatchAllKeyword = 0;
  subscription.tag = kTag;
  subscription.consumers.push_back(handler_);
  session.Subscribe(subscription);
  connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) {
        if (signal.section == kSection) LoadSettings();
      });
  LoadSettings();
}

// When the read fails, the early return leaves enabled_ and the provider as they were.
void LoadedImageNotification::LoadSettings() {
  Settings::LoadImageNotificationSettings settings;
  if (!agent_.ReadSettings(settings)) {
    VELTA_BL_LOG(200) << "Unable to load LoadImageNotificationSettings";
    return;
  }
  bool active = false;
  try {
    auto proxy = agent_.GetMessageBrokerProxy();
    // The pointer is borrowed from proxy, so it is used only while proxy is in scope.
    auto* processor = dynamic_cast<telemetry::broker::EventProcessor*>(proxy.get());
    active = processor != nullptr && processor->IsActive();
  } catch (const ProductError&) {
    // No broker proxy: nothing could take the events.
  }
  const bool on = settings.Enable.Get() && active;
  enabled_ = on;
  KernelSession(agent_).SetProviderEnabled(kTag, on);
  VELTA_BL_LOG(400) << "LoadedImageNotification " << (on ? "started" : "stopped");
}

void LoadedImageNotification::Close() {
  connection_.Disconnect();
  if (handler_) handler_->Stop();
}

}  // namespace VELTA::BL
