// The network isolation service: applies settings section 20 whenever it
// changes. With isolation on it completes the exclusions with the profiles
// that must always pass, has the WFP isolation engine replace its filters in
// one transaction (a failed activation keeps the filters in force and is
// reported as a malfunction), arms the isolation time-out and tells the interactive users; with
// isolation off it removes the filters. The time-out only writes Enable = false into the section;
// the switch-off follows from the change notification.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "network_isolation_lib/network_isolation.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/status/product_status.h"
#include "tool/system/winapi_event.h"
#include "velta/detail/settings_signals.h"

class WorkQueue;

namespace VELTA::BL {

class SettingsManager;

// What the service needs of the agent.
class NetworkIsolationHost {
 public:
  virtual ~NetworkIsolationHost() = default;
  // VELTA::ProductError 17 when the agent has none.
  virtual SettingsManager& GetSettingsManager() = 0;
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  // The queue that delivers the signals the service raises.
  virtual WorkQueue& GetWorkQueue() = 0;
  // The folder of the running service program, with its trailing backslash.
  virtual std::wstring GetProgramFolder();
};

class NetworkIsolationService {
 public:
  static constexpr std::uint32_t kSection = 20;
  // The time-out when UseIsolationTimeout is off, in seconds.
  static constexpr std::uint32_t kTimeoutWithoutLimit = 18000;
  // Status returned when no engine was built (Windows before 6.0) and logged
  // when nothing was active at a switch-off.
  static constexpr std::uint32_t kNoEngineStatus = 0x15;
  // The services whose programs keep their network while isolated.
  static const std::vector<std::wstring>& AdministrativeServices();

  explicit NetworkIsolationService(NetworkIsolationHost& host);
  ~NetworkIsolationService();
  NetworkIsolationService(const NetworkIsolationService&) = delete;
  NetworkIsolationService& operator=(const NetworkIsolationService&) = delete;

  void Initialize();
  void InitComplete();
  void Shutdown();
  // Applies the current section. Throws std::runtime_error "NetworkIsolationService
  // reload settings was failed" when the section cannot be loaded.
  void OnSettingsChanged();
  Settings::IsolationStatus GetStatus() const;

  // The time-out's callback (a thread-pool wait); context is the service.
  static void isolationTimeoutFirer(void* context, bool timerOrWaitFired);

  // The steps of an activation, each usable on its own.
  void ApplyProfiles(Settings::NetworkIsolationSettings& settings);
  static std::vector<network_isolation::Rule> BuildRules(
      const Settings::NetworkIsolationSettings& settings);
  static void DumpSettings(const Settings::NetworkIsolationSettings& settings);
  static void NotifyAllUsers(bool enable, bool wasActive,
                             const Settings::NetworkIsolationSettings& settings);

 private:
  void Activate(Settings::NetworkIsolationSettings& settings);
  void Deactivate(bool byTimeout);
  void ArmTimeout(const Settings::NetworkIsolationSettings& settings);
  void OnTimeout(bool fired);

  NetworkIsolationHost& host_;
  SignalConnection subscription_;
  std::unique_ptr<network_isolation::IEngine> engine_;
  std::atomic<bool> active_{false};
  // The last change could not be applied (its error is logged).
  std::atomic<bool> malfunctioned_{false};
  winapi::event timeout_event_;
  std::atomic<bool> timeout_fired_{false};
  // Last: destroyed first, waiting for a running callback.
  winapi::wait_registration timeout_wait_;
};

}  // namespace VELTA::BL
