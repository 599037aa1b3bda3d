// The managed-detection service: whether managed detection is on (settings
// section 28), the customer's user identifier and the 16-byte machine
// identity that names this host to the managed-protection channel. A change
// of the enabled state makes the cloud network service, the message broker
// and the code-injection monitor apply their settings again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "velta/detail/settings_signals.h"

class WorkQueue;

namespace VELTA::BL {

class SettingsManager;

// What the service needs of the agent.
class MdrServiceHost {
 public:
  virtual ~MdrServiceHost() = default;
  // VELTA::ProductError 17 when the agent has none.
  virtual SettingsManager& GetSettingsManager() = 0;
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  // The queue that delivers the signals the service raises.
  virtual WorkQueue& GetWorkQueue() = 0;
};

class MdrService {
 public:
  using MachineId = std::array<std::uint8_t, 16>;
  static constexpr std::uint32_t kSection = 28;

  explicit MdrService(MdrServiceHost& host);
  ~MdrService();
  MdrService(const MdrService&) = delete;
  MdrService& operator=(const MdrService&) = delete;

  void Initialize();
  void CompleteInitialization();
  void Shutdown();

  bool IsEnabled() const { return enabled_.load(); }
  std::string GetUserId() const;  // UTF-8
  MachineId GetMachineId() const;

  // Reads section 28 again; a failed read keeps the state in force.
  void Reload();

  // The identity of a user on this host: MD5 over the user identifier's
  // bytes, the machine SID part (12 or 16 bytes) and the MD5 of the upper-case
  // fully qualified DNS name of the computer.
  static MachineId ComputeMachineId(const std::string& user_id,
                                    const std::vector<std::uint8_t>& machine_sid,
                                    const std::wstring& computer_name,
                                    MachineId* computer_name_digest = nullptr);
  // The last 12 bytes of HKLM\SAM\SAM\Domains\Account "V" (12 zero bytes when
  // it cannot be read or is not longer), or the installation id's 16 bytes
  // when the unique-sensor-id switch is on. False when the installation id is
  // needed and cannot be read.
  static bool ReadMachineSid(std::vector<std::uint8_t>* sid);

 private:
  MdrServiceHost& host_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> initialised_{false};
  mutable std::recursive_mutex mutex_;
  std::string user_id_;
  MachineId machine_id_{};
  SignalConnection settings_connection_;
};

}  // namespace VELTA::BL
