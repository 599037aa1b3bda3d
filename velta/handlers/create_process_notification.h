// The feature that owns the process event handler: subscribes it to the
// sensor provider on the kernel logger and switches the provider on and off as
// the CreateProcessNotification settings section and the broker proxy's
// activity say.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/guid.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "velta/detail/component_id.h"
#include "velta/detail/settings_signals.h"
#include "velta/handlers/create_process_handler.h"
#include "velta/handlers/process_event_context.h"

namespace VELTA::BL {

class EtwKernelLogger;

// What the notification needs of the agent beside the handler's context.
class ProcessNotificationHost : public ProcessEventContext {
 public:
  // Raise the agent's error when the feature does not exist.
  virtual EtwKernelLogger& KernelLogger() = 0;
  virtual SettingsSignalCommutator& SignalCommutator() = 0;
  // False when the settings manager cannot give the section.
  virtual bool GetSettings(Settings::CreateProcessNotificationSettings& out) = 0;
  // The provider's GUID by its name (the provider list's look-up by default).
  virtual GUID FindProvider(const std::wstring& name);
};

class CreateProcessNotification {
 public:
  static constexpr const wchar_t* kProviderName = L"Lumetrica-Security-Sensor";
  static constexpr std::uint64_t kKeywords = 0x1BB;
  static constexpr const char* kTag = "CreateProcessNotification";

  explicit CreateProcessNotification(ProcessNotificationHost& host);
  // With a handler of the caller's.
  CreateProcessNotification(ProcessNotificationHost& host,
                            std::shared_ptr<CreateProcessHandler> handler);
  ~CreateProcessNotification();

  void Start();
  void Stop();
  void UpdateState();

  bool started() const { return state_.load() != 0; }
  const std::shared_ptr<CreateProcessHandler>& handler() const { return handler_; }

 private:
  ProcessNotificationHost& host_;
  std::shared_ptr<CreateProcessHandler> handler_;
  std::atomic<std::uint8_t> state_{0};
  SignalConnection connection_;
};

}  // namespace VELTA::BL
