// The file change notification: the file change handler gets the sensor
// provider's file events from the kernel session, switched on and off by the
// FileChangeNotification section and the broker proxy's activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "velta/agent.h"
#include "velta/loaded_image_notification.h"

namespace VELTA::BL {

class FileChangeHandler;

class FileChangeNotification : public Feature {
 public:
  static constexpr const wchar_t* kProviderName = L"Lumetrica-Security-Sensor";
  static constexpr const char* kTag = "FileChangeNotification";
  static constexpr std::uint8_t kLevel = 5;
  // CreateNewFile 0x200, RenameFile 0x8000, DeleteFile 0x10000.
  static constexpr std::uint64_t kFileKeywords = 0x18200;
  // Server profiles get no deletions.
  static constexpr std::uint64_t kServerProfileKeywords = 0x8200;
  static constexpr std::uint32_t kSection = 19;

  FileChangeNotification(SystemMonitorAgent& agent, std::shared_ptr<FileChangeHandler> handler,
                         bool server_profile);

  // Subscribes on the kernel session (before it starts), follows section 19.
  void Start();
  void ApplySettings();
  void Stop();
  bool IsEnabled() const { return enabled_.load(); }
  std::uint64_t Keywords() const { return keywords_; }

  void InitComplete() override { Start(); }
  void Shutdown() override { Stop(); }

 private:
  SystemMonitorAgent& agent_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<FileChangeHandler> handler_;
  const std::uint64_t keywords_;
  SignalConnection connection_;
};

}  // namespace VELTA::BL
