// The remediation action center: turns the sandbox's threat verdicts into
// automatic actions (quarantine and deletion of the file, a message to the
// interactive users, a critical-areas scan request, host isolation and a
// follow-up IOC scan ordered from the management server) and, once a minute,
// removes the generated IOC scan tasks from the management server when they
// have been idle for the removal period.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/crypt/secure_buffer.h"
#include "tool/system/timer.h"
#include "velta/cvn/cvn_open_api_facade.h"
#include "velta/detail/ioc_detected_signal.h"
#include "velta/detail/settings_signals.h"

namespace VELTA::Settings {
struct SandBoxServerSettings;
struct NetworkIsolationSettings;
struct NetworkIsolationProfilesSettings;
struct IocScannerSettings;
struct TaskSchedule;
struct TaskPersistentInfo;
}  // namespace VELTA::Settings

namespace system_audit::ioc {
class term;
}

namespace VELTA::BL {

class TaskStore;
class QBStorage;
class ISystemCriticalObjectsVerifier;
struct RemediationRecord;

// The remediation product events: 26, 27, 28, 30 and 92.
class RemediationEventWriter {
 public:
  virtual ~RemediationEventWriter() = default;
  virtual void WriteRemediationQuarantinedFile(const RemediationRecord& r) = 0;
  virtual void WriteRemediationQuarantineFileFailed(const RemediationRecord& r) = 0;
  virtual void WriteRemediationNeedReboot(const RemediationRecord& r) = 0;
  virtual void WriteRemediationNeedScanCriticalAreas() = 0;
  virtual void WriteRemediationQuarantineFileSkipped(const RemediationRecord& r) = 0;
};

// The management server's web API as the center uses it; one object per
// operation, connected to the server the network agent names.
class RemediationManagementServer {
 public:
  virtual ~RemediationManagementServer() = default;
  virtual void Login(const std::string& account, const std::string& password) = 0;
  // -1 when no managed host has the name.
  virtual std::int32_t FindHostGroupId(const std::wstring& host_name) = 0;
  virtual std::vector<GroupTaskRef> GetIocScanGroupTasks(std::int32_t group_id) = 0;
  virtual std::wstring AddIocScanTask(std::int32_t group_id, const std::wstring& display_name,
                                      const Settings::IocScannerSettings& settings,
                                      const Settings::TaskSchedule& schedule) = 0;
  virtual void DeleteIocScanTask(const std::wstring& task_id) = 0;
};

// CvnOpenApiFacade on the network agent's server address, port 13299.
std::unique_ptr<RemediationManagementServer> ConnectCvnManagementServer();

// What the center uses of the agent. Each accessor of a feature throws the
// agent's product error when the feature is absent.
class RemediationAgent {
 public:
  virtual ~RemediationAgent() = default;
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  virtual bool GetSandboxSettings(Settings::SandBoxServerSettings& out) = 0;
  virtual bool GetIsolationProfiles(Settings::NetworkIsolationProfilesSettings& out) = 0;
  virtual bool GetIsolationSettings(Settings::NetworkIsolationSettings& out) = 0;
  virtual bool SetIsolationSettings(const Settings::NetworkIsolationSettings& value) = 0;
  virtual TaskStore& GetTaskStore() = 0;
  virtual RemediationEventWriter& GetRemediationEvents() = 0;
  virtual QBStorage& GetQuarantineStorage() = 0;
  // None when the verifier is absent.
  virtual ISystemCriticalObjectsVerifier* GetScoVerifier() = 0;
  virtual tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& encrypted) = 0;
  virtual std::unique_ptr<RemediationManagementServer> ConnectManagementServer() {
    return ConnectCvnManagementServer();
  }
  // The folder of the indicator schemas, with its backslash: the program's own.
  virtual std::wstring GetSchemaFolder();
};

// The schedule of the generated IOC scan task for a schedule mode (1 manual,
// 2 at once, 3 postponed into the daily window [start, end] of local time),
// at `now` (seconds since 1970).
Settings::TaskSchedule MakeAutoIocScanSchedule(std::int32_t mode, std::int64_t now,
                                               std::int64_t window_start, std::int64_t window_end);

// Drive and folder of an object name, with the final separator; "" for a
// bare file name.
std::wstring ObjectFolder(const std::wstring& object_name);

// The standard CRC-32 of the UTF-16LE bytes of the install id's text: the
// seed of the removal timer's first delay.
std::uint32_t InstallationSeed(const std::wstring& install_id_text);

class RemediationActionCenter {
 public:
  explicit RemediationActionCenter(RemediationAgent& agent);
  ~RemediationActionCenter();
  RemediationActionCenter(const RemediationActionCenter&) = delete;
  RemediationActionCenter& operator=(const RemediationActionCenter&) = delete;

  void Start();
  // Returns after a running removal has finished.
  void Stop();

  // The registry values read at construction.
  bool RemovalDisabled() const { return disable_removal_; }
  std::uint32_t RemovalPeriod() const { return removal_period_; }
  std::uint16_t Randomization() const { return randomization_; }

  void OnSandboxThreatDetected(const SandboxThreatDetectedSignal& signal);
  // The IOC scan's remediation: 1 a critical-areas scan request, 2 the
  // matched files quarantined under the scan's threat name, 3 host isolation.
  void OnIndicatorsOfCompromiseDetected(const IndicatorsOfCompromiseDetectedSignal& signal);
  void ApplyQuarantineIocFiles(const std::vector<std::shared_ptr<system_audit::ioc::term>>& items,
                               const SandboxResult& detects, bool check_sco_objects);
  void ApplyQuarantineFile(const std::wstring& user_sid, const std::wstring& path,
                           const SandboxResult* detects);
  void ApplyNotifyLocalUser(std::uint32_t session_id, const std::wstring& user_sid,
                            const SandboxResult& detects);
  void ApplyIsolateHost();
  void ApplyScanCriticalAreas();
  void ApplySearchIndicatorsOfCompromise(const std::wstring& hash, const std::wstring& account,
                                         const std::vector<std::uint8_t>& encrypted_password,
                                         const Settings::IocScannerSettings& settings,
                                         const Settings::TaskSchedule& schedule);
  // A zip archive holding the document as an ".ioc" file, or nothing when a
  // file step fails; an invalid document raises std::runtime_error.
  std::vector<std::uint8_t> BuildIocData(const std::string& document);
  void PeriodicOperation();
  std::vector<Settings::TaskPersistentInfo> SelectAutoGeneratedIocTasks(std::uint32_t period);
  void RemoveAutoGeneratedIocTasks(std::uint32_t period);

 private:
  struct Random;
  // Connected, logged in and the host's group found, with the clear
  // password wiped on every path.
  std::int32_t LogInAndFindGroup(RemediationManagementServer& server, const std::wstring& account,
                                 const std::vector<std::uint8_t>& encrypted_password);

  std::atomic<bool> stopping_{false};
  RemediationAgent& agent_;
  SignalConnection sandbox_connection_;
  SignalConnection ioc_connection_;
  std::unique_ptr<Random> random_;
  bool disable_removal_ = false;
  std::uint32_t removal_period_ = 604800;
  std::uint16_t randomization_ = 600;
  std::int64_t last_removal_time_ = 0;
  tool::system::timer_queue timer_queue_;
  tool::system::timer timer_;
};

}  // namespace VELTA::BL
