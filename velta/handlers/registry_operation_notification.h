// The notifications that subscribe one handler on the kernel session and
// switch it with their settings section and the broker proxy's activity: the
// registry operation notification (sensor events 1010-1014, section 5) and
// the WMI activity notification (the WMI-Activity provider, section 18).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "tool/etw/tracer.h"
#include "velta/agent.h"
#include "velta/handlers/queued_event_context.h"

namespace VELTA::BL {

class WindowsRegistryOperationHandler3;
class WMIActivityHandler;

class SessionNotification {
 public:
  struct Description {
    const wchar_t* provider;
    const char* tag;
    std::uint64_t keywords;  // match-any; 0: no restriction
    std::uint32_t section;
    const char* log_name;       // "<log_name> started"
    const char* settings_name;  // "Unable to load <settings_name>"
    const char* reload_error;
  };
  // Reads the section's effective "Enable"; false when it cannot be read.
  using EnableReader = std::function<bool(SystemMonitorAgent&, bool* enable)>;

  SessionNotification(SystemMonitorAgent& agent, std::shared_ptr<etw::consumer> handler,
                      const Description& description, EnableReader read_enable,
                      std::function<void()> stop_handler);

  // Subscribes on the kernel session at level 5 (a missing provider throws),
  // follows the section and applies it once.
  void Start();
  void OnSettingsChanged();
  // Disconnects from the settings and stops the handler's queue; the
  // subscription stays, its events are discarded.
  void Stop();
  bool IsActive() const { return active_.load(); }

 private:
  SystemMonitorAgent& agent_;
  std::shared_ptr<etw::consumer> handler_;
  Description description_;
  EnableReader read_enable_;
  std::function<void()> stop_handler_;
  std::atomic<bool> active_{false};
  SignalConnection connection_;
};

class WindowsRegistryOperationNotification3 : public SessionNotification {
 public:
  static constexpr const wchar_t* kProviderName = L"Lumetrica-Security-Sensor";
  static constexpr const char* kTag = "WindowsRegistryOperationNotification";
  // Value set 0x400, value deleted 0x800, key created 0x1000, key deleted
  // 0x2000, key renamed 0x4000.
  static constexpr std::uint64_t kRegistryKeywords = 0x7C00;
  static constexpr std::uint32_t kSection = 5;

  WindowsRegistryOperationNotification3(SystemMonitorAgent& agent,
                                        std::shared_ptr<WindowsRegistryOperationHandler3> handler);
};

class WMIActivityNotification : public SessionNotification {
 public:
  static constexpr const wchar_t* kProviderName = L"Microsoft-Windows-WMI-Activity";
  static constexpr const char* kTag = "WMIActivity";
  static constexpr std::uint32_t kSection = 18;

  WMIActivityNotification(SystemMonitorAgent& agent, std::shared_ptr<WMIActivityHandler> handler);
};

// A notification of an agent slot with its handler over the agent's context.
template <class Notification, class Handler>
class SessionNotificationFeature : public Feature {
 public:
  explicit SessionNotificationFeature(SystemMonitorAgent& agent);
  ~SessionNotificationFeature() override { notification_->Stop(); }
  void InitComplete() override { notification_->Start(); }
  void Shutdown() override { notification_->Stop(); }
  Notification& notification() { return *notification_; }

 private:
  std::unique_ptr<QueuedEventContext> context_;
  std::unique_ptr<Notification> notification_;
};

// The kRegistryNotification and kWmiActivityNotification slots.
using RegistryOperationNotificationFeature =
    SessionNotificationFeature<WindowsRegistryOperationNotification3,
                               WindowsRegistryOperationHandler3>;
using WMIActivityNotificationFeature =
    SessionNotificationFeature<WMIActivityNotification, WMIActivityHandler>;
extern template class SessionNotificationFeature<WindowsRegistryOperationNotification3,
                                                 WindowsRegistryOperationHandler3>;
extern template class SessionNotificationFeature<WMIActivityNotification, WMIActivityHandler>;

}  // namespace VELTA::BL
