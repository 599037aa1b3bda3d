// The registry operation notification: the registry operation handler gets
// the sensor provider's registry events (1010-1014) from the kernel session,
// switched on and off by section 5 and the broker proxy's activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "velta/agent.h"
#include "velta/handlers/queued_event_context.h"

namespace VELTA::BL {

class WindowsRegistryOperationHandler3;
class KernelSessionView;

class WindowsRegistryOperationNotification3 {
 public:
  static constexpr const wchar_t* kProviderName = L"Lumetrica-Security-Sensor";
  static constexpr const char* kTag = "WindowsRegistryOperationNotification";
  static constexpr std::uint8_t kLevel = 5;
  // Value set 0x400, value deleted 0x800, key created 0x1000, key deleted
  // 0x2000, key renamed 0x4000.
  static constexpr std::uint64_t kRegistryKeywords = 0x7C00;
  static constexpr std::uint32_t kSection = 5;

  WindowsRegistryOperationNotification3(SystemMonitorAgent& agent,
                                        std::shared_ptr<WindowsRegistryOperationHandler3> handler);

  // Subscribes on the kernel session (a missing provider throws), follows
  // section 5 and applies it once.
  void Start();
  void OnSettingsChanged();
  // Disconnects from the settings and stops the handler's queue; the
  // subscription stays, its events are discarded.
  void Stop();
  bool IsActive() const { return active_.load(); }

 private:
  KernelSessionView& Session();

  SystemMonitorAgent& agent_;
  std::shared_ptr<WindowsRegistryOperationHandler3> handler_;
  std::atomic<bool> active_{false};
  SignalConnection connection_;
};

// The notification of the kRegistryNotification slot with its handler.
class RegistryOperationNotificationFeature : public Feature {
 public:
  explicit RegistryOperationNotificationFeature(SystemMonitorAgent& agent);
  ~RegistryOperationNotificationFeature() override;
  void InitComplete() override;
  void Shutdown() override;
  WindowsRegistryOperationNotification3& notification() { return *notification_; }

 private:
  std::unique_ptr<QueuedEventContext> context_;
  std::unique_ptr<WindowsRegistryOperationNotification3> notification_;
};

}  // namespace VELTA::BL
