// The prevention service: decides whether a process may start and whether an
// interpreter or document program may use a script or document file, from
// the rules of settings section 22 in audit or prevent mode. The sensor
// driver asks through the prevention interface's endpoint, which the service
// serves (and registers with the driver) only while prevention is enabled.
// Every deny or audit is reported as a product event, a deny also as
// telemetry and, when asked for, as a message box in the user's session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings_ser/prevention_settings.h"
#include "velta/detail/settings_signals.h"
#include "velta/feature_views.h"
#include "velta/prevention/prevention_filter.h"
#include "velta/prevention_rpc/verdict_records.h"

namespace interpreter::services {
namespace categorization {
class Categorizer;
}
namespace recognition {
class Recognizer;
}
}  // namespace interpreter::services

namespace telemetry::broker {
class Event;
class EventProcessor;
}  // namespace telemetry::broker

namespace system_audit {
class runtime_process_info;
}

namespace VELTA::BL {

namespace Kernel {
class ISensorProcess;
}
class ISysmonActivityControl;
class ISystemCriticalObjectsVerifier;
class ImageTrackChangesStore;
struct PreventionRecord;

namespace PreventionCodes {

// The verdict bits and named values.
inline constexpr std::uint32_t kAllow = 0x2;
inline constexpr std::uint32_t kDeny = 0x4;
inline constexpr std::uint32_t kAudit = 0x1000000;
inline constexpr std::uint32_t kCache = 0x10000000;
inline constexpr std::uint32_t kAllowCached = kCache | kAllow;
inline constexpr std::uint32_t kDenyCached = kCache | kDeny;

// "None" ... "DenyCached"; "Invalid Prevention Verdict value" otherwise.
const char* VerdictText(std::uint32_t verdict);

// Request kinds of the driver registration.
inline constexpr std::uint32_t kProcessStarts = 0x1;
inline constexpr std::uint32_t kFileOpens = 0x4;
inline constexpr std::uint32_t kRegistrationTimeoutMs = 3000;

// Target flags of the rules: Target 1 sets 0x1, 2 0x2, 3 0x4, 4 0x8, 5
// 0x10, and 0 (any) 0x2 | 0x4 | 0x10.
std::uint16_t TargetFlags(const Settings::PreventionRuleList& rules);
// 0x1, with 0x4 when a rule is about files, scripts or documents.
std::uint32_t RequestKindMask(std::uint16_t target_flags);

// The settings dump written at debug level after every application.
std::wstring DescribeSettings(const Settings::PreventionSettings& settings);

// The product events of the Prevention task.
inline constexpr std::uint16_t kApplicationLockEvent = 42;
inline constexpr std::uint16_t kApplicationLockAuditEvent = 43;
inline constexpr std::uint16_t kDocumentLockEvent = 44;
inline constexpr std::uint16_t kDocumentLockAuditEvent = 45;
inline constexpr std::uint16_t kSkipObjectEvent = 89;

// The driver flag that keeps file-open requests of a process away.
inline constexpr std::uint64_t kNoFileOpenChecks = 0x4;

}  // namespace PreventionCodes

// What the service needs of the rest of the program; the agent's is
// prevention_feature.h. Each is reached at the time of use.
class PreventionServiceHost {
 public:
  virtual ~PreventionServiceHost() = default;
  virtual bool IsShuttingDown() = 0;
  // Section 22 with its policy; false when it cannot be read.
  virtual bool ReadSettings(Settings::PreventionSettings& out) = 0;
  // Delivered later on the agent's signal worker.
  virtual void RaiseEnabled(std::shared_ptr<const Settings::PreventionSettings> settings) = 0;
  virtual void RaiseDisabled(std::shared_ptr<const Settings::PreventionSettings> settings) = 0;
  // The handler gets the id of each changed section.
  virtual SignalConnection SubscribeSettingsChanged(std::function<void(std::uint32_t)> handler) = 0;
  // Each may be null.
  virtual std::shared_ptr<Kernel::ISensorProcess> Sensor() = 0;
  virtual std::shared_ptr<ISystemCriticalObjectsVerifier> ScoVerifier() = 0;
  virtual ImageTrackChangesStore* ImageCache() = 0;
  // Product events 42-45 and 89 (Prevention); raises VELTA::ProductError 17
  // without an event notifier. A failed write is the notifier's to log.
  virtual void WriteEvent(std::uint16_t id, const PreventionRecord& record) = 0;
  // Raises VELTA::ProductError 17 when absent.
  virtual telemetry::broker::EventProcessor& BrokerProxy() = 0;
  // A kernel path in drive-letter form (the device-path resolver).
  virtual std::wstring ToDosPath(const std::wstring& path);
  // "domain\name" of a SID text.
  virtual std::wstring AccountName(const std::wstring& sid);
  // The driver registration of the endpoint, not yet started; null when none
  // can be made.
  virtual std::unique_ptr<ISysmonActivityControl> CreateSensorRegistration(
      const std::wstring& object_uuid, const std::wstring& endpoint, std::uint32_t mask,
      std::uint32_t timeout_ms);
};

class PreventionService {
 public:
  explicit PreventionService(PreventionServiceHost& host);
  ~PreventionService();
  PreventionService(const PreventionService&) = delete;
  PreventionService& operator=(const PreventionService&) = delete;

  void Initialize();
  // Follows section 22, then applies it once.
  void CompleteInitialization();
  void Shutdown();
  void ApplySettings();

  bool IsEnabled() const { return enabled_.load(); }
  std::uint32_t Mode() const { return mode_.load(); }
  std::uint16_t TargetFlags() const { return target_flags_.load(); }
  const std::wstring& EndpointName() const { return endpoint_; }
  std::shared_ptr<PreventionFilter> Filter() const;
  bool IsRegisteredWithSensor() const;

  std::uint32_t CheckCreateProcess(const ProcessData& process);
  std::uint32_t CheckCreateFile(const FileData& file);
  std::uint32_t CheckCreateSection(const SectionData& section);

  // The endpoint name, or the empty text when the server did not start.
  std::wstring StartRpcServer();
  // Raises VELTA::RpcError when the object cannot lose its type.
  void StopRpcServer();
  void RegisterWithSensor(const std::wstring& endpoint);
  void UnregisterFromSensor();

  void OnSettingsChanged(const Settings::PreventionSettings& settings);

  // (interpreter id, kind); (0, x) for no interpreter.
  using Category = std::pair<std::int32_t, std::int32_t>;
  Category CategorizeProcess(const ProcessData& process);
  std::vector<FileData> GetScriptFiles(Category category, const ProcessData& process);
  void CalculateFileHashes(FileData& file);

  // Reporting.
  void ReportProcessEvent(const ProcessData& process, bool audit);
  void ReportFileEvent(std::uint32_t kind, const FileData& file, bool audit);
  void ReportSkippedFile(const FileData& file);
  void ReportSkippedProcess(const ProcessData& process);
  std::shared_ptr<telemetry::broker::Event> CreateMessage(const ProcessData& process,
                                                          const FileData* file);
  void NotifyCreateProcess(const ProcessData& process);
  void NotifyUser(std::uint32_t session, const std::wstring& path, std::int32_t kind, bool notify);

 private:
  class Checks;
  struct Verdict {
    bool notify = false;
    std::uint32_t verdict = 0;
  };
  void CreateFilters(const Settings::PreventionSettings& settings);
  void HookRunningProcesses();
  void SetFileHook(bool interpreter, std::uint32_t pid, const std::wstring& image_path);
  void GetFileHashes(const std::wstring& path, const ProcessData& process, FileData& file);
  bool IsFilePreventable(const FileData& file);
  bool IsProcessPreventable(const ProcessData& process);
  Verdict CheckFileVerdict(const PreventionFilter& filter, const FileData& file, bool cacheable);
  Verdict CheckProcessVerdict(const PreventionFilter* filter, const ProcessData& process,
                              std::int32_t category);
  // A denied file: event, box, the process's creation events and the message.
  void ReportFileDeny(const ProcessData& process, const FileData& file, std::int32_t kind,
                      std::uint32_t session, bool rule_notify);
  std::shared_ptr<system_audit::runtime_process_info> ProcessInformation(const ProcessData& process,
                                                                         const char* prefix);
  void SendToBroker(const std::shared_ptr<telemetry::broker::Event>& event);

  PreventionServiceHost& host_;
  // Guards the filter reference and the registration.
  mutable std::recursive_mutex mutex_;
  // One application of the settings at a time.
  std::mutex apply_mutex_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> notify_on_prevent_{false};
  std::atomic<bool> check_sco_{false};
  std::atomic<std::uint32_t> mode_{1};
  std::atomic<std::uint16_t> target_flags_{0};
  const std::wstring endpoint_;
  std::shared_ptr<PreventionFilter> filter_;
  std::unique_ptr<ISysmonActivityControl> registration_;
  // Guards the categorizer, the recognizer and the cache.
  std::recursive_mutex recognition_mutex_;
  std::unique_ptr<interpreter::services::categorization::Categorizer> categorizer_;
  std::unique_ptr<interpreter::services::recognition::Recognizer> recognizer_;
  std::map<std::vector<std::uint8_t>, Category> categories_;
  std::shared_ptr<Checks> checks_;  // what the interface's routines ask
  SignalConnection connection_;
};

}  // namespace VELTA::BL
