// The notification of the endpoint-protection product's provider
// "Lumetrica-Wbx-Security": it subscribes the threats handler on the kernel
// session, switches the provider with the broker proxy's activity, retries a
// switch-on the provider is not ready for every 5000 ms, and reports the
// sandbox server's verdicts as threat messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "tool/system/timer.h"
#include "velta/agent.h"
#include "velta/handlers/queued_event_context.h"

namespace etw {
struct subscription;
}

namespace VELTA::BL {

class ThreatsHandler;

// What the notification needs of the agent.
class ThreatsNotificationHost {
 public:
  virtual ~ThreatsNotificationHost() = default;
  // The handler's context: the broker proxy, the caches, the image store.
  virtual QueuedEventContext& EventContext() = 0;
  // Raises when the provider is not registered.
  virtual GUID FindProviderUuid(const std::wstring& name) = 0;
  virtual void Subscribe(const etw::subscription& subscription) = 0;
  // 0, the Windows error of the ETW call, or 1287 for any other failure.
  virtual std::uint32_t EnableProvider(const std::string& tag, bool enabled) = 0;
  virtual SettingsSignalCommutator& SignalCommutator() = 0;
  // The sandbox's verdicts: by default the signal on the agent's commutator.
  virtual SignalConnection ConnectSandbox(
      std::function<void(const SandboxServerThreatDetectedSignal&)> slot) {
    return SignalCommutator().Subscribe(std::move(slot));
  }
};

class ThreatsNotification {
 public:
  static constexpr std::uint32_t kComponentId = 21;
  static constexpr const wchar_t* kProviderName = L"Lumetrica-Wbx-Security";
  static constexpr const char* kTag = "ThreatsNotification";
  static constexpr std::uint32_t kNotFound = 1168;
  static constexpr std::uint32_t kRetryMs = 5000;

  explicit ThreatsNotification(ThreatsNotificationHost& host);
  ~ThreatsNotification();
  ThreatsNotification(const ThreatsNotification&) = delete;
  ThreatsNotification& operator=(const ThreatsNotification&) = delete;

  void Start();
  void Stop();
  void UpdateState();
  void OnApplicationSettingsChanged(const ApplicationSettingsChangedSignal& signal);
  void OnSandboxServerThreatDetected(const SandboxServerThreatDetectedSignal& signal);

  std::uint32_t Status() const { return status_.load(); }
  bool Enabled() const { return enabled_.load(); }
  // Whether a registration run is armed (waits for one in progress).
  bool RegistrationArmed() { return registration_timer_.armed(); }
  ThreatsHandler& Handler();

  // The sandbox's ISO 8601 time as a FILETIME of whole seconds; absent when
  // it does not parse or lies before 1970.
  static std::optional<std::uint64_t> SandboxTime(const std::wstring& text);

 private:
  std::uint32_t SwitchProvider(bool enabled);
  void OnRegistrationTimer();

  ThreatsNotificationHost& host_;
  std::shared_ptr<ThreatsHandler> handler_;
  SignalConnection settings_connection_;
  SignalConnection sandbox_connection_;
  tool::system::timer_queue timer_queue_;
  tool::system::timer registration_timer_;
  std::atomic<std::int32_t> status_{0};
  std::atomic<bool> enabled_{false};
};

// A settings section enumerator has the notification's name: outside the
// class, name the type as ThreatsNotificationClass (or `class ThreatsNotification`).
using ThreatsNotificationClass = class ThreatsNotification;

// The notification of the kThreatsNotification slot over the agent.
class ThreatsNotificationFeature : public Feature, public ThreatsNotificationHost {
 public:
  explicit ThreatsNotificationFeature(SystemMonitorAgent& agent);
  ~ThreatsNotificationFeature() override;
  void InitComplete() override { notification_->Start(); }
  void Shutdown() override { notification_->Stop(); }
  ThreatsNotificationClass& notification() { return *notification_; }

  QueuedEventContext& EventContext() override { return *context_; }
  GUID FindProviderUuid(const std::wstring& name) override;
  void Subscribe(const etw::subscription& subscription) override;
  std::uint32_t EnableProvider(const std::string& tag, bool enabled) override;
  SettingsSignalCommutator& SignalCommutator() override;

 private:
  SystemMonitorAgent& agent_;
  std::unique_ptr<QueuedEventContext> context_;
  std::unique_ptr<ThreatsNotificationClass> notification_;
};

}  // namespace VELTA::BL
