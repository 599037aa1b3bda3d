// The narrow parts of later features that the agent itself calls. A feature
// in the agent's factory table implements the view the agent asks it for; the
// agent finds it with a checked cast, so a feature that does not (yet) offer
// a view is simply not called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "settings/status/product_status.h"

namespace VELTA::Settings {
struct AutoStartEntriesNotificationSettings;
struct FileChangeNotificationSettings;
}  // namespace VELTA::Settings

namespace VELTA::kill_chain {
class build_request;
class EventStorage;
}  // namespace VELTA::kill_chain

namespace VELTA::BL {

// The kill-chain event store in its slot, for the IOC scanner's historical
// queries.
class KillChainStorageView {
 public:
  virtual ~KillChainStorageView() = default;
  virtual std::shared_ptr<kill_chain::EventStorage> GetKillChainStorage() const = 0;
};

// The kill-chain builder: the engine's worker hands it every build request a
// detect result ends in (the request's dynamic type is its kind).
class KillChainBuilderView {
 public:
  virtual ~KillChainBuilderView() = default;
  virtual void Build(const kill_chain::build_request& request) = 0;
};

struct CreationTrace;
struct SandboxVerdictRecord;
struct TaskStateChangedRecord;

// The task manager's part of the event notifier: product event 4.
class TaskEventWriter {
 public:
  virtual ~TaskEventWriter() = default;
  virtual void WriteTaskStateChanged(const TaskStateChangedRecord& record) = 0;
};

struct ProcessData;
struct FileData;
struct SectionData;

// The user-mode API monitor's memory dumps, for the YARA task's process
// scans: a minidump of the process of the given type written to `path`;
// raises on every failure.
class ProcessDumpView {
 public:
  virtual ~ProcessDumpView() = default;
  virtual void DumpProcessMemory(std::uint32_t pid, std::uint32_t dump_type,
                                 const std::wstring& path) = 0;
};

// The user-mode API monitor's store of the creation traces its reports bring:
// the process handler takes the trace of each process it sees start.
class CreationTraceView {
 public:
  virtual ~CreationTraceView() = default;
  virtual bool TakeCreationTrace(std::uint32_t parent_pid, std::uint64_t parent_start,
                                 std::uint64_t child_start, CreationTrace* out) = 0;
};

// A feature that answers the sensor driver's verdict checks: the prevention
// service, and the user-mode API monitor for its code-injection decisions.
// `cancelled` answers true once the check need not go on; the verdict the
// feature then gives is the one the driver gets.
class ActivityCheckView {
 public:
  using Cancelled = std::function<bool()>;
  virtual ~ActivityCheckView() = default;
  virtual bool IsRunning() = 0;
  virtual std::uint32_t CheckCreateProcess(const ProcessData& process,
                                           const Cancelled& cancelled) = 0;
  virtual std::uint32_t CheckCreateSection(const SectionData& section,
                                           const Cancelled& cancelled) = 0;
  virtual std::uint32_t CheckCreateFile(const FileData& file, const Cancelled& cancelled) = 0;
};

// The managed-detection service.
class MdrServiceView {
 public:
  virtual ~MdrServiceView() = default;
  virtual bool IsActive() = 0;
  virtual bool IsEnabled() = 0;  // its effective enable setting
  virtual std::wstring GetNode() = 0;
};

// The managed-detection service's machine identity: the key of the cloud's
// task list for this host.
class MdrMachineIdView {
 public:
  virtual ~MdrMachineIdView() = default;
  virtual std::array<std::uint8_t, 16> GetMachineId() = 0;
};

class IQelService;

// The managed-detection agent as its synchronisation timer drives it: one pass
// over the task list of the machine (every error that ends the pass raises),
// then the removal of old task records.
class MdrAgentView {
 public:
  virtual ~MdrAgentView() = default;
  virtual void ProcessResponse(const std::shared_ptr<IQelService>& service,
                               const std::array<std::uint8_t, 16>& machine_id) = 0;
  virtual std::size_t DiscardExpiredTasks() = 0;
};

// The managed-detection service's identity of this host: the customer's user
// identifier (UTF-8) beside the 16-byte machine identity of the
// managed-protection channel.
class MdrIdentityView : public MdrMachineIdView {
 public:
  virtual std::string GetUserId() = 0;
};

// The message broker's central-server producer, for the product status and
// the control interface's broker statistics.
class TelemetryStatusView {
 public:
  virtual ~TelemetryStatusView() = default;
  virtual bool IsOrsaConnected() = 0;
  virtual Settings::MessageBrokerStatistics GetOrsaStatistics() = 0;
};

// The status sources of the aggregated product status.
class SandboxStatusView {
 public:
  virtual ~SandboxStatusView() = default;
  virtual Settings::IntegrationStatus GetSandboxStatus() = 0;
};
// What the control interface asks of the sandbox service. Verdicts: false
// when there is none. Every call may raise VELTA::ProductError 1400 while the
// sandbox is switched off.
class SandboxControlView {
 public:
  virtual ~SandboxControlView() = default;
  virtual std::string GetConfigJson() = 0;
  virtual bool GetVerdictByCache(const std::vector<std::uint8_t>& hash,
                                 SandboxVerdictRecord& verdict) = 0;
  virtual bool GetVerdictByTaskId(const std::wstring& task_id, SandboxVerdictRecord& verdict) = 0;
  virtual bool GetVerdictBySandboxCache(const std::vector<std::uint8_t>& hash,
                                        SandboxVerdictRecord& verdict) = 0;
  // The package is read through `package`, the caller's open of it; the
  // file at `package_path` is deleted once queued only when `delete_package`
  // (the caller may delete it) and the open still names that path.
  virtual void SubmitMultitask(std::int32_t session_id, const std::wstring& user,
                               const std::vector<std::uint8_t>& config_hash, HANDLE package,
                               const std::wstring& package_path, bool delete_package) = 0;
  virtual void PurgeLocalCache() = 0;
};
class IsolationStatusView {
 public:
  virtual ~IsolationStatusView() = default;
  virtual Settings::IsolationStatus GetIsolationStatus() = 0;
};
class BasesDateView {
 public:
  virtual ~BasesDateView() = default;
  virtual std::uint64_t GetBasesDate() = 0;  // 100-ns units since 1970
};

// What the patch program leaves in the patch information store: one record
// per patch run, keyed by the run-time id of its update.
struct AppliedPatchRecord {
  std::wstring rtid;
  // The run's patches (State 2) and recalls (State 3), by patch code.
  Settings::RecordList<Settings::Nelmor> patches;
  // The stage the run reached (2 recall done, 4 apply done; 0, 1 and 3 not
  // complete), whether it needs a reboot, and its codes.
  std::int32_t stage = 0;
  bool reboot_required = false;
  std::int32_t error_code = 0;
  std::int32_t internal_error_code = 0;
  // The run's ";"-separated patch and recall codes as stored: what an update
  // writes back. `patches` holds them one by one.
  std::wstring patch{};
  std::wstring antipatch{};
  std::int64_t start_time = 0;  // as the patch program writes them
  std::int64_t finish_time = 0;
};
class AppliedPatchStore {
 public:
  virtual ~AppliedPatchStore() = default;
  virtual std::vector<AppliedPatchRecord> ReadAppliedPatches() = 0;
  virtual void RemoveAppliedPatch(const std::wstring& rtid) = 0;
  virtual void UpdateAppliedPatch(const AppliedPatchRecord& record) = 0;
  virtual Settings::RecordList<Settings::Nelmor> ReadAvailablePatches() = 0;
};
class AppliedPatchStoreOpener {
 public:
  virtual ~AppliedPatchStoreOpener() = default;
  // Null when the store cannot be opened.
  virtual std::unique_ptr<AppliedPatchStore> Open(const std::wstring& path) = 0;
};
// The message broker publishes the events of a patch run: true when all are
// out (the record can go); *updated when the record changed.
class PatchEventPublisherView {
 public:
  virtual ~PatchEventPublisherView() = default;
  virtual bool PublishAllPatchEvents(AppliedPatchRecord& record, bool* updated) = 0;
};

// The quarantine and backup storage's periodic limit check.
class QuarantineLimitsView {
 public:
  virtual ~QuarantineLimitsView() = default;
  virtual void CheckLimits() = 0;
};

// The two publishers the agent configures from their sections.
class AutoStartEntriesPublisherView {
 public:
  virtual ~AutoStartEntriesPublisherView() = default;
  virtual void Configure(const Settings::AutoStartEntriesNotificationSettings& settings) = 0;
};
class OfficeAntivirusPublisherView {
 public:
  virtual ~OfficeAntivirusPublisherView() = default;
  virtual void Configure(const Settings::AutoStartEntriesNotificationSettings& settings) = 0;
};

// The sensor driver's per-process filter flags and its process list.
class SensorProcessView {
 public:
  virtual ~SensorProcessView() = default;
  struct Process {
    std::uint32_t pid = 0;
    std::wstring image_path;
    std::wstring md5;  // of the image, in hexadecimal
  };
  // Each raises on failure.
  virtual std::uint64_t QueryProcessFlags(std::uint32_t pid) = 0;
  // Adds bits to the process's flags; the read and the write back are one
  // step for every writer of driver flags in the service.
  virtual void OrProcessFlags(std::uint32_t pid, std::uint64_t bits) = 0;
  virtual std::vector<Process> EnumerateProcesses() = 0;
};

// The image-track-changes database's knowledge of an image.
class ImageInfoView {
 public:
  virtual ~ImageInfoView() = default;
  struct Info {
    std::uint32_t signature_flags = 0;
    std::wstring signer;
  };
  // False when the database does not know the image.
  virtual bool GetImageInfo(const std::wstring& path, const std::wstring& md5, Info* info) = 0;
};

// The sensor driver's protection of the service process. One session is one
// command-port connection; every call gives the driver's HRESULT.
class SelfDefenceSession {
 public:
  virtual ~SelfDefenceSession() = default;  // disconnects
  struct Protection {
    std::uint32_t flags = 0;
    std::uint32_t denied_process_access = 0;
    std::uint32_t denied_thread_access = 0;
  };
  virtual std::int32_t QueryProtection(std::uint32_t pid, Protection* out) = 0;  // command 14
  virtual std::int32_t SetSelfDefenceFlags(std::uint32_t set_mask,
                                           std::uint32_t clear_mask) = 0;  // command 10
  virtual std::int32_t Protect(std::uint32_t pid, std::uint32_t process_access,
                               std::uint32_t thread_access) = 0;  // command 12
  virtual std::int32_t Unprotect(std::uint32_t pid) = 0;          // command 13
};
class SelfDefenceDriver {
 public:
  virtual ~SelfDefenceDriver() = default;
  // The HRESULT of the connection; *session set on success.
  virtual std::int32_t Connect(std::unique_ptr<SelfDefenceSession>* session) = 0;
};
// The driver over the sensor's command port.
std::unique_ptr<SelfDefenceDriver> MakeSensorSelfDefenceDriver();

}  // namespace VELTA::BL
