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
#include "velta/ummon/ummon_process_check.h"

namespace platform::security {
class ProcessHandle;
struct Identity;
}  // namespace platform::security
namespace platform::rpc {
class Server;
}

namespace VELTA {
class UserModeApiMonitorChannel;
}

namespace VELTA::BL {

class ExecImageFilter;
class ISysmonActivityControl;

// The monitor's object UUID of the prevention interface, under which the
// driver learns its endpoint.
inline constexpr const wchar_t* kUmmonObjectUuid = L"2d9c5071-39dc-4987-b28b-b2ff4ca95269";
// Process starts only.
inline constexpr std::uint32_t kUmmonEventMask = 1;
inline constexpr std::uint32_t kUmmonRegistrationTimeoutMs = 3000;

inline constexpr int kCodeInjectionSectionId = 24;

// The 64-bit loader: loads the monitor module into a process and writes dumps.
// Both answer 0 or a Windows or RPC status.
class UmLoader {
 public:
  virtual ~UmLoader() = default;
  virtual DWORD Inject(const platform::security::ProcessHandle& process) = 0;
  virtual DWORD DumpProcess(DWORD pid, DWORD dump_type, const std::wstring& path) = 0;
};

inline constexpr int kArchUnknown = 0;
inline constexpr int kArchX86 = 1;
inline constexpr int kArchX64 = 2;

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
  // The service's folder with its trailing backslash; the loader program is
  // "x64\umloader.exe" below it.
  virtual std::wstring ServiceFolder() { return std::wstring(); }
  // The loader for a new endpoint; null when none can be made.
  virtual std::unique_ptr<UmLoader> CreateLoader(const std::wstring& endpoint);
  // The registration of the monitor's endpoint with the sensor driver (the
  // object UUID, process starts only, 3000 ms), not yet started; null when
  // none can be made.
  virtual std::unique_ptr<ISysmonActivityControl> CreateSensorRegistration(
      const std::wstring& endpoint);
  // Opens a process for injection or a dump; 0 or the Windows error.
  virtual DWORD OpenProcess(DWORD access, DWORD pid, platform::security::ProcessHandle* handle);
  // Whether an opened process is the one a check is about: its image is the
  // checked image. An id can name an unrelated process (one that took a freed
  // id, or a process outside the sensor's view), which is never injected.
  virtual bool IsCheckedProcess(const platform::security::ProcessHandle& process,
                                const ProcessData& checked);
  // kArchX64 for a 64-bit process (every process here), else kArchX86.
  virtual int ProcessArchitecture(const platform::security::ProcessHandle& process);
  // The ProcessSignaturePolicy flags; none when the query does not exist.
  virtual std::optional<std::uint32_t> SignaturePolicy(
      const platform::security::ProcessHandle& /*process*/) {
    return std::nullopt;
  }
  // The user-mode code-integrity query; an HRESULT.
  virtual HRESULT QueryUserModeCodeIntegrity(bool* enabled);
  // The service's RPC endpoint name.
  virtual std::wstring RpcEndpointName() { return L"velta"; }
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

  // The process-start check: decides on injection and pushes the telemetry
  // bits of matching exclusion rules; always answers 2 (Allow).
  std::uint32_t CheckCreateProcess(const ProcessData& process);
  std::uint32_t CheckCreateSection();
  std::uint32_t CheckCreateFile();
  // True when the process is not injected.
  bool ApplyExclusionFilter(const ProcessData& process);
  // Server profiles: whether the process's parent chain is too busy.
  bool IsSuppressedByActivity(const ProcessData& process);
  // Writes a minidump of a process into `path`; raises on every failure.
  void DumpProcessMemory(DWORD pid, DWORD dump_type, const std::wstring& path);
  // Creates the loader for `endpoint` (replacing an earlier one) or drops it.
  void ResetLoader(const std::wstring* endpoint);
  bool HasLoader() const;

  // The monitor's endpoint of the prevention interface: the endpoint name, or
  // an empty text when it could not start. Stopping also drops the loader.
  std::wstring StartRpcEndpoint();
  void StopRpcEndpoint();
  // Takes the monitor's routines off the RPC runtime; with `wait_for_calls`
  // once the calls under way finished (never under mutex_, which they take).
  void UnregisterRpcManagers(bool wait_for_calls);
  // Registers the monitor module as in-process class below `root_text`
  // ("HKEY_LOCAL_MACHINE\SOFTWARE"); failures are logged only.
  void RegisterClrProfiler(const std::wstring& root_text);
  // Copies a build of the monitor module from the service's folder to
  // `target` unless the two are equal; a target in use is moved aside and
  // deleted at the next restart. Failures are logged only.
  void DeployModule(const std::wstring& target, const std::wstring& source_name);
  void DeployModules();

 private:
  void StartMonitoring();
  void StopMonitoring();
  void RegisterWithSensor(const std::wstring& endpoint);
  void UnregisterFromSensor();
  void ReadCodeIntegrity();
  std::vector<MatchedRule> MatchRules(const ProcessData& process);
  // False when the process turned out not to be injectable (no verdict record).
  bool InjectProcess(const ProcessData& process);
  std::shared_ptr<UmLoader> Loader() const;

  UserModeApiMonitorServiceHost& host_;
  mutable std::recursive_mutex mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> filter_active_{false};
  std::shared_ptr<const RuleList> rules_;
  std::unique_ptr<UserModeApiMonitorChannel> channel_;
  std::unique_ptr<ISysmonActivityControl> registration_;
  std::shared_ptr<const ExecImageFilter> filter_;
  std::shared_ptr<UmLoader> loader_;
  std::unique_ptr<platform::rpc::Server> rpc_server_;  // holds the endpoint
  class CodeInjectionChecks;
  std::shared_ptr<CodeInjectionChecks> checks_;  // what the code-injection vector asks
  bool umci_ = false;
  bool kmci_ = false;
  std::uint32_t activity_limit_ = 0;
  bool subscribed_ = false;
};

}  // namespace VELTA::BL
