// Loaded-image notification: the image-load handler gets the sensor
// provider's image-load events from the kernel session, switched on and off by
// the LoadImageNotification section and the broker proxy's activity.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tool/etw/tracer.h"
#include "velta/agent.h"

namespace VELTA::BL {

// The kernel ETW session as the notifications use it; the kernel logger's
// feature offers it.
class KernelSessionView {
 public:
  virtual ~KernelSessionView() = default;
  // Raises when the provider is not known to the session's provider list.
  virtual GUID FindProviderUuid(const std::wstring& name) = 0;
  // Only while the session is stopped.
  virtual void Subscribe(const etw::subscription& subscription) = 0;
  // Failures are handled and logged by the session.
  virtual void SetProviderEnabled(const std::string& tag, bool enabled) = 0;
};

// The agent's kernel session; product error 17 ("Kernel Logger not
// initialized") while its kernel logger offers none.
KernelSessionView& KernelSession(SystemMonitorAgent& agent);

// What the notification needs of the image-load handler: a consumer with its
// own worker that it can stop.
class ImageLoadConsumer : public etw::consumer {
 public:
  virtual void Stop() = 0;
};

class LoadedImageNotification : public Feature {
 public:
  static constexpr const wchar_t* kProviderName = L"Lumetrica-Security-Sensor";
  static constexpr const char* kTag = "LoadImageNotification";
  static constexpr std::uint8_t kLevel = 5;
  static constexpr std::uint64_t kImageLoadKeyword = 0x4;
  static constexpr std::uint32_t kSection = 6;

  LoadedImageNotification(SystemMonitorAgent& agent, std::shared_ptr<ImageLoadConsumer> handler);

  // Subscribes on the kernel session (before it starts), follows section 6.
  void Start();
  void LoadSettings();
  void Close();
  bool IsEnabled() const { return enabled_.load(); }

  // Feature: started by the completion, closed by the stop.
  void InitComplete() override { Start(); }
  void Shutdown() override { Close(); }

 private:
  SystemMonitorAgent& agent_;
  std::shared_ptr<ImageLoadConsumer> handler_;
  std::atomic<bool> enabled_{false};
  SignalConnection connection_;
};

}  // namespace VELTA::BL
