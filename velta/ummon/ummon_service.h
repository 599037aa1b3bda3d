// The feature that runs the user-mode API monitor: settings section 24
// together with the Environment value "EnableUM" switch monitoring on and off;
// the exclusion rules (the section's and the built-in ones) are rebuilt on
// every settings load; while monitoring runs the pipe channel receives the
// monitor module's reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velta/ummon/ummon_context.h"
#include "velta/ummon/ummon_exclusions.h"

namespace VELTA {
class UserModeApiMonitorChannel;
}

namespace VELTA::BL {

inline constexpr int kCodeInjectionSectionId = 24;

// What the service needs of the agent beyond the channel's context.
class UserModeApiMonitorServiceHost : public UserModeApiMonitorContext {
 public:
  // Section 24 as the settings manager holds it; raises when it cannot be read.
  virtual Settings::UserModeApiMonitorServiceSettings CodeInjectionSettings() = 0;
  // A DWORD under HKLM "SOFTWARE\LumetricaLab\VELTA\4.0\Environment": none when
  // the key or value is absent; raises on a read error.
  virtual std::optional<std::uint32_t> EnvironmentValue(const wchar_t* name);
  // The image path of a service, empty when there is none.
  virtual std::wstring ServiceImagePath(const std::wstring& name);
  virtual bool Is64BitWindows() { return true; }
};

class UserModeApiMonitorService {
 public:
  using RuleList = std::vector<Settings::ExecImageMatchRule>;

  explicit UserModeApiMonitorService(UserModeApiMonitorServiceHost& host);
  ~UserModeApiMonitorService();
  UserModeApiMonitorService(const UserModeApiMonitorService&) = delete;
  UserModeApiMonitorService& operator=(const UserModeApiMonitorService&) = delete;

  void Initialize();
  // Loads the settings once; the agent then calls OnSectionChanged for every change.
  void CompleteInitialization();
  void Shutdown();
  // The agent's settings-changed signal: section 24 reloads, others are ignored.
  void OnSectionChanged(int section_id);

  void LoadSettings();
  // Rebuilds the exclusion rules from the value and the built-in rules.
  void OnSettingsChanged(const Settings::UserModeApiMonitorServiceSettings& value);

  bool IsRunning() const { return running_.load(); }
  bool IsFilterActive() const { return filter_active_.load(); }
  // The rules in force; a check keeps the list it took while a load replaces it.
  std::shared_ptr<const RuleList> GetExclusionRules() const;
  // The Environment value ServerProfile (0 when absent).
  std::uint32_t ActivityLimit() const { return activity_limit_; }
  bool ChannelRunning() const;

 private:
  void StartMonitoring();
  void StopMonitoring();

  UserModeApiMonitorServiceHost& host_;
  mutable std::recursive_mutex mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> filter_active_{false};
  std::shared_ptr<const RuleList> rules_;
  std::unique_ptr<UserModeApiMonitorChannel> channel_;
  std::uint32_t activity_limit_ = 0;
  bool subscribed_ = false;
};

}  // namespace VELTA::BL
