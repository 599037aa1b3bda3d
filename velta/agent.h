// The agent of the main service: one object per process that creates every
// feature in a fixed order in two start-up parts, completes them, hands them to
// each other through accessors and closes them in reverse order at the stop.
// Features come from one factory table (one entry per slot); an empty entry
// leaves its slot empty, and the slot's accessor then raises product error 17.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "tool/system/work_queue.h"
#include "velta/access/access_manager_agent.h"
#include "velta/detail/settings_manager_agent.h"
#include "velta/detail/settings_signals.h"
#include "velta/event_processor.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"
#include "velta/filters/administrators_membership.h"
#include "velta/logon_session.h"
#include "velta/qel_service.h"
#include "velta/stack_trace_cache.h"

namespace system_audit {
class periodic_timer;
}

namespace VELTA::BL {

namespace Kernel {
class SensorApi;
class ISensorProcess;
}  // namespace Kernel

class SettingsManager;
class CryptoProvider;
class ProxyProvider;
class EtwKernelLogger;
class SystemMonitorAgent;

// The lifecycle every feature shares: made by its factory with the agent, then
// Init in its start-up part, InitComplete in the completion (for the features
// the start-up calls it on) and Shutdown in reverse order at the stop.
class Feature {
 public:
  virtual ~Feature() = default;
  virtual void Init() {}
  virtual void InitComplete() {}
  virtual void Shutdown() {}
};

// The slots, in the order the agent declares them; the destructor releases what
// the stop left from the last one up.
enum class FeatureSlot : int {
  kKernelLogger,
  kSettingsManager,
  kCryptoProvider,
  kCreateProcessNotification,
  kRegistryNotification,
  kLoadedImageNotification,
  kNetworkConnectionNotification,
  kWindowsEventLogNotification,
  kAccountLogonNotification,
  kWmiActivityNotification,
  kFileChangeNotification,
  kThreatsNotification,
  kAutoStartEntriesPublisher,
  kOfficeAntivirusPublisher,
  kStreamHuntEngine,
  kKillChainEventStorage,
  kQelService,
  kMessageBroker,
  kTaskManager,
  kEventNotifier,
  kAccessManager,
  kQuarantineStorage,
  kNetworkIsolation,
  kSandbox,
  kBasesManager,
  kRemediationActionCenter,
  kPrevention,
  kUserModeApiMonitor,
  kEdrStatusService,
  kMdrService,
  kMdrAgent,
  kMessageBrokerProxy,
  kKillchainEngine,
  kNetworkCommunicationPublisher,
  kScoVerifier,
  kProxyProvider,
  kImageTrackChangesDatabase,
  kCount,
};
inline constexpr std::size_t kFeatureSlotCount = static_cast<std::size_t>(FeatureSlot::kCount);

// "Unknown", "MaintenancePack", "Patch", "PatchRecall" or "Invalid Patch Type".
const char* GetPatchTypeName(std::int32_t type);
// The patch information store: the data folder + "nelmor.dat".
std::wstring GetNelmorStoragePath();

// The slot's display name ("Sandbox") as its log lines and messages use it.
const char* FeatureName(FeatureSlot slot);

using FeatureFactory = std::function<std::unique_ptr<Feature>(SystemMonitorAgent& agent)>;
using FeatureFactoryTable = std::array<FeatureFactory, kFeatureSlotCount>;

// The features this build has: the kernel logger, the settings manager, the
// image-track-changes database (velta/image_track_changes.h), the crypto
// provider, the proxy provider, the stream hunt engine, the EDR status service, the
// system-critical-objects verifier, the access manager (velta/access), the event notifier
// (velta/eventnotifier), the task manager, the quarantine storage (velta/quarantine) and
// the sandbox service (velta/sandbox). Every other entry is empty.
FeatureFactoryTable DefaultFeatureFactories();

// The settings manager as a feature (Init, InitComplete; Deinit at Shutdown).
class SettingsManagerFeature : public Feature {
 public:
  SettingsManagerFeature(SystemMonitorAgent& agent, bool svm_update_mode);
  ~SettingsManagerFeature() override;
  void Init() override;
  void InitComplete() override;
  void Shutdown() override;
  SettingsManager& manager() { return *manager_; }

 private:
  std::unique_ptr<SettingsManager> manager_;
};

// The crypto provider as a feature; its key pair lives in the product data folder.
std::unique_ptr<Feature> MakeCryptoProviderFeature(SystemMonitorAgent& agent);

// The system-critical-objects verifier as a feature (velta/sco_verifier.h);
// AsScoVerifier gives the verifier of GetScoVerifier's feature.
class SystemCriticalObjectsVerifier;
std::unique_ptr<Feature> MakeScoVerifier(SystemMonitorAgent& agent);
SystemCriticalObjectsVerifier* AsScoVerifier(Feature* feature);
CryptoProvider& ProviderOf(Feature& feature);

// The access manager as a feature (velta/access/access_manager.h): Init
// connects and loads the rights, Shutdown closes it.
class AccessManagerImpl;
std::unique_ptr<Feature> MakeAccessManagerFeature(SystemMonitorAgent& agent);
AccessManagerImpl& AccessManagerOf(Feature& feature);

// The task manager as a feature (velta/detail/TaskManager/task_manager.h):
// Init connects its slots, InitComplete starts its timers, Shutdown stops
// every run. TaskManagerOf throws VELTA::ProductError 17 for another feature.
class TaskManagerImpl;
std::unique_ptr<Feature> MakeTaskManagerFeature(SystemMonitorAgent& agent);
TaskManagerImpl& TaskManagerOf(Feature& feature);

// The remediation action center as a feature
// (velta/remediation/remediation_action_center.h): InitComplete starts it,
// Shutdown stops it.
std::unique_ptr<Feature> MakeRemediationActionCenter(SystemMonitorAgent& agent);
// The sandbox service (velta/sandbox) as a feature: Init, InitComplete, Shutdown.
std::unique_ptr<Feature> MakeSandboxService(SystemMonitorAgent& agent);

// The quarantine storage as a feature (velta/quarantine/qb_storage.h): Init
// starts it, Shutdown stops it, and the periodic check reaches its limits.
// QBStorageOf throws VELTA::ProductError 17 for another feature.
class QBStorage;
std::unique_ptr<Feature> MakeQuarantineStorage(SystemMonitorAgent& agent);
QBStorage& QBStorageOf(Feature& feature);

// The proxy provider as a feature (velta/proxy/proxy_provider.h), made from
// the ProxyProvider section with its signal connected to SetSettings.
std::unique_ptr<Feature> MakeProxyProviderFeature(SystemMonitorAgent& agent);
// (The elaborated names: the section ids of component_id.h name ProxyProvider too.)
class ProxyProvider& ProxyProviderOf(Feature& feature);

// The sensor's process calls as the agent uses them: a failed flag write
// raises, processes carry their image MD5 in hexadecimal.
std::shared_ptr<SensorProcessView> MakeSensorProcessView(
    std::shared_ptr<Kernel::ISensorProcess> sensor);
// Makes the driver-backed sensor interface the one every later agent creates.
void InstallSensorApi();

class SystemMonitorAgent : public SettingsManagerAgent,
                           public AccessManagerAgent,
                           public QEL::TransportNotification,
                           public AdministratorsMembership {
 public:
  explicit SystemMonitorAgent(FeatureFactoryTable factories = DefaultFeatureFactories());
  ~SystemMonitorAgent() override;
  SystemMonitorAgent(const SystemMonitorAgent&) = delete;
  SystemMonitorAgent& operator=(const SystemMonitorAgent&) = delete;

  // The process-wide agent, made once on first use with the factories set
  // before (the default ones otherwise).
  static SystemMonitorAgent& Instance();
  static void SetInstanceFactories(FeatureFactoryTable factories);

  void StartCriticalPart();
  void StartRegularPart();
  void CompleteInitialization();
  // Closes what exists in reverse order; empty slots are skipped, so it also
  // closes exactly what a failed start made.
  void Shutdown();

  bool IsShuttingDown() const override { return shutting_down_.load(); }
  bool IsInitialized() const { return initialized_.load(); }

  // The feature in the slot; VELTA::ProductError 17 "<name> not initialized"
  // when it is empty.
  Feature& GetFeature(FeatureSlot slot);
  std::shared_ptr<Feature> FindFeature(FeatureSlot slot) const;  // empty when absent

  SettingsManager& GetSettingsManager() override;
  // The service's real-time session the notifications subscribe to.
  EtwKernelLogger& GetKernelLogger();
  CryptoProvider& GetCryptoProvider();
  // Product error 17 "Proxy provider not initialized" when absent.
  class ProxyProvider& GetProxyProvider();
  // Product error 17 "Access Manager not initialized" when absent.
  AccessManagerImpl& GetAccessManager() {
    return AccessManagerOf(GetFeature(FeatureSlot::kAccessManager));
  }
  Feature& GetSandbox() { return GetFeature(FeatureSlot::kSandbox); }
  Feature& GetQuarantineStorage() { return GetFeature(FeatureSlot::kQuarantineStorage); }
  // Both storages live in one object; absent, it says "Backup Storage".
  Feature& GetBackupStorage();
  std::shared_ptr<Feature> GetMessageBrokerProxy();
  // The broker's central-server producer: whether it is connected and its
  // statistics; false and an empty record without a broker or producer.
  bool IsOrsaConnected();
  Settings::MessageBrokerStatistics GetOrsaStatistics();
  std::shared_ptr<Feature> GetMdrService();
  // Never fails: empty when absent.
  std::shared_ptr<Feature> GetScoVerifier() const { return FindFeature(FeatureSlot::kScoVerifier); }
  std::shared_ptr<Feature> GetImageTrackChangesDatabase() const {
    return FindFeature(FeatureSlot::kImageTrackChangesDatabase);
  }

  // Whether a product password protects the service, as the access manager
  // says; false without an access manager.
  bool IsNeedCredential();

  // SettingsManagerAgent
  std::unique_ptr<ImpersonationScope> ImpersonateServiceToken() override;
  // The application signal hub and its delivery queue.
  SettingsSignalCommutator& GetSignalCommutator() override { return commutator_; }
  WorkQueue& GetWorkQueue() override { return queue_; }
  // The task signal hub: task state, settings, schedule and progress, with a
  // delivery queue of its own so task traffic never waits behind settings.
  SettingsSignalCommutator& GetTaskSignalCommutator() override { return task_commutator_; }
  WorkQueue& GetTaskWorkQueue() override { return task_queue_; }
  // The product event writer every feature reports through.
  ProductEventWriter& GetEventNotifier() override;

  // Built-in Administrators membership and the domain administrator check, on
  // SIDs parsed and compared by their parts.
  bool IsBuiltinAdministratorsMember(const std::wstring& sid) const override;
  bool IsAdministrator(const std::wstring& sid) const;
  void SetBuiltinAdministrators(std::vector<std::wstring> sids);
  void RefreshBuiltinAdministrators();

  // Empty when the constructing thread had no impersonation token.
  const platform::security::Token& ServiceAccessToken() const { return token_; }

  // The periodic jobs, run by the agent's timers from the completion until
  // the stop. Each guards itself; none lets an exception out.
  void CommonCheckCallback();
  void SynchronizeMdrTasks();
  void StorageCleanup();
  // The jobs' first runs and intervals, in milliseconds.
  static constexpr std::uint32_t kCommonCheckDueMs = 30000;
  static constexpr std::uint32_t kCommonCheckPeriodMs = 60000;
  static constexpr std::uint32_t kMdrSynchronizationDueMs = 60000;
  static constexpr std::uint32_t kMdrSynchronizationPeriodMs = 60000;
  static constexpr std::uint32_t kStorageCleanupDueMs = 600000;
  static constexpr std::uint32_t kStorageCleanupPeriodMs = 86400000;

  // Keeps the sensor from watching the processes of the predefined services
  // and images (also run at the start of the regular part).
  void CheckExclusionsOfPredefinedProcesses();
  void SetSensorProcessView(std::shared_ptr<SensorProcessView> sensor);

  // The sensor driver's interface, made by the constructor with the
  // process-wide factory and also the agent's sensor process view. The velta
  // program installs the driver-backed one (InstallSensorApi); without a
  // factory the agent has none. Never fails: empty when absent.
  using SensorApiFactory = std::function<std::shared_ptr<Kernel::SensorApi>()>;
  static void SetDefaultSensorApiFactory(SensorApiFactory factory);
  std::shared_ptr<Kernel::SensorApi> GetSensorApi() const { return sensor_api_; }
  static constexpr std::uint64_t kServiceExclusionFlags = 0xFFFC0000;
  static constexpr std::uint64_t kImageExclusionFlags = 0x1F000000;

  // Reactions to settings and bases changes, connected to their signals by
  // the completion and disconnected first thing at the stop.
  void OnApplicationSettingsChanged(std::uint32_t section);
  void OnApplicationBasesChanged();
  // The sensor's protection of the service process; raises
  // error::HresultException on failure.
  void UpdateSelfDefence(bool enable);
  void SetSelfDefenceDriver(std::unique_ptr<SelfDefenceDriver> driver);
  void ConfigureAutoStartEntriesPublisher();
  void ConfigureOfficeAntivirusPublisher();

  // The stack back-trace cache (off with the server profile).
  void AddStackBackTrace(StackBackTraceRecord record);
  bool TakeStackBackTrace(std::uint32_t caller_pid, std::uint64_t caller_creation_time,
                          std::uint64_t created_creation_time, StackBackTraceRecord* out);
  void CleanUpStackBackTraceCache();
  StackBackTraceCache& StackBackTraces() { return *stack_traces_; }

  // The cloud service. GetQelService raises product error 17 when there is
  // none; the copy stays valid while the agent replaces the service.
  std::shared_ptr<IQelService> GetQelService();
  // Builds a cloud service from the settings in force; never empty.
  std::shared_ptr<IQelService> CreateQELService();
  // Puts a new service in the slot; the old one reports nothing any more.
  void ReplaceQelService();
  // QEL::TransportNotification
  void on_succeeded_connect(const std::wstring& address) override;
  void on_failed_connect(const std::wstring& address) override;
  // The proxy-rotation job, every 20 ms from construction.
  void QelRotationCallback();
  static constexpr std::uint32_t kQelRotationMs = 20;
  struct ProxyRotationState {
    bool switch_pending = false;
    std::int32_t index = -1;
    std::int32_t count = 0;
    std::int64_t last_report = 0;  // seconds since 1970
  };
  ProxyRotationState GetProxyRotationState() const;

  // Patches: starts the patch program with what an update brought (true when
  // it started), follows the records it leaves (periodic checks), and the
  // aggregated status of the control interface, each source guarded alone.
  bool ApplyPatches(const std::wstring& rtid, const Settings::RecordList<Settings::Nelmor>& entries,
                    const std::wstring& bases_folder);
  void ProcessAppliedPatchesInfo(std::int64_t now);
  void GetProductAggregatedStatus(Settings::ProductAggregatedStatus& status);
  // Where patch.exe lies; empty: the service program's folder.
  void SetPatchProgramFolder(std::wstring folder);
  void SetAppliedPatchStore(std::unique_ptr<AppliedPatchStoreOpener> opener);
  // The opener an agent uses when none was set on it; the velta program
  // installs the one over the patch information store.
  using AppliedPatchStoreOpenerFactory = std::function<std::unique_ptr<AppliedPatchStoreOpener>()>;
  static void SetDefaultAppliedPatchStoreOpener(AppliedPatchStoreOpenerFactory factory);
  bool AppliedPatchesPending() const { return applied_patches_pending_.load(); }

  // The hourly heartbeat: a product-start message for the self-defence state,
  // and the text its log record shows. The velta program installs the real
  // one; without one the heartbeat fails (and is retried at the next check).
  struct HeartbeatMessage {
    std::shared_ptr<telemetry::broker::Event> event;
    std::string description;
  };
  using HeartbeatFactory = std::function<HeartbeatMessage(std::uint8_t self_defence)>;
  static void SetDefaultHeartbeatFactory(HeartbeatFactory factory);
  void SetHeartbeatFactory(HeartbeatFactory factory);

  // Reads a settings section; false when it cannot be read, also when there
  // is no settings manager (velta/agent_settings.h).
  template <class T>
  bool ReadSettings(T& out);

  // Interactive logons: the terminal session's user becomes an account-logon
  // event for the broker proxy. Nothing happens while shutting down.
  void SetLogonSessionSource(std::unique_ptr<LogonSessionSource> source);
  void ProcessSessionLogon(std::uint32_t session_id);
  void ProcessLogonSession(const TokenStatistics& statistics, const LUID& logon_id);

 private:
  // How a start-up step calls its feature after creating it.
  enum class Calls { kNone, kInit, kInitAndComplete };
  struct CreateStep {
    FeatureSlot slot;
    Calls calls;
    const char* log;
  };
  void Create(const CreateStep& step);
  // Makes the sensor interface with the process-wide factory.
  void CreateSensorApi();
  void Complete(FeatureSlot slot);
  void SetGlobalEsentParameters();
  void StartTimers();
  void StopTimers();
  std::wstring LookupAccountSidText(const std::wstring& user, const std::wstring& domain);
  void ReconfigureCrashDumpAndTraceSubsystems();
  void ReleaseQelService();
  // The members of the domain's Domain Admins group (empty when unknown).
  static std::vector<platform::security::Sid> DomainAdministrators(
      const std::vector<DWORD>& domain);
  void SendHeartbeat(std::int64_t now);
  std::unique_ptr<AppliedPatchStore> OpenPatchStore(const std::wstring& path);
  // Reads the SelfDefence section and applies it; logs, never raises.
  void ApplySelfDefenceSettings(const char* unreadable, const char* failed);
  template <class View, class Section>
  void ConfigurePublisher(FeatureSlot slot, const char* name, const char* section_name);
  template <class View>
  View* FindView(FeatureSlot slot) {
    return dynamic_cast<View*>(FindFeature(slot).get());
  }

  FeatureFactoryTable factories_;
  mutable std::mutex slots_mutex_;
  std::array<std::shared_ptr<Feature>, kFeatureSlotCount> slots_;
  platform::security::Token token_;
  SettingsSignalCommutator commutator_;
  WorkQueue queue_;
  SettingsSignalCommutator task_commutator_;
  WorkQueue task_queue_;
  SignalConnection settings_connection_;
  SignalConnection bases_connection_;
  std::mutex self_defence_mutex_;
  std::unique_ptr<SelfDefenceDriver> self_defence_driver_;
  std::unique_ptr<StackBackTraceCache> stack_traces_;
  // The cloud-service slot. Lock order: cloud service, then proxy rotation.
  std::recursive_mutex qel_mutex_;
  std::shared_ptr<IQelService> qel_service_;
  mutable std::mutex rotation_mutex_;
  ProxyRotationState rotation_;
  std::optional<Settings::QelProxySettings> saved_proxy_settings_;
  std::unique_ptr<system_audit::periodic_timer> rotation_timer_;
  std::mutex patches_mutex_;
  std::wstring patch_program_folder_;
  std::unique_ptr<AppliedPatchStoreOpener> patch_store_opener_;
  std::atomic<bool> applied_patches_pending_{true};
  std::shared_ptr<Kernel::SensorApi> sensor_api_;
  std::mutex sensor_mutex_;
  std::shared_ptr<SensorProcessView> sensor_;
  std::mutex heartbeat_mutex_;
  HeartbeatFactory heartbeat_factory_;
  std::mutex timers_mutex_;
  std::unique_ptr<system_audit::periodic_timer> common_check_timer_;
  std::unique_ptr<system_audit::periodic_timer> mdr_synchronization_timer_;
  std::unique_ptr<system_audit::periodic_timer> storage_cleanup_timer_;
  // Seconds since 1970; each moves only when its step succeeded.
  std::atomic<std::int64_t> last_quarantine_check_{0};
  std::atomic<std::int64_t> last_heartbeat_{0};
  std::atomic<std::int64_t> last_mdr_synchronization_{0};
  std::atomic<std::int64_t> patch_installation_start_{0};
  std::mutex logon_mutex_;
  std::unique_ptr<LogonSessionSource> logon_source_;
  std::atomic<bool> shutting_down_{true};
  std::atomic<bool> initialized_{true};
  mutable std::mutex administrators_mutex_;
  std::vector<std::wstring> administrators_;
};

}  // namespace VELTA::BL
