/*
 * Runs the agent as a table of feature slots filled from factories. The constructor makes the
 * event notifier and the shared services, StartCriticalPart and StartRegularPart create features
 * in a fixed order, and CompleteInitialization finishes them, starts the timers and subscribes to
 * changes; it skips empty slots, so it has to come after the other two. Shutdown takes this down
 * again, event sources first and stores last. Lookups copy a shared_ptr under slots_mutex_, so a
 * feature in use outlives the emptying of its slot, and periodic jobs watch the shutdown flag
 * between steps.
 */
#include "velta/agent.h"

#include <exception>
#include <sstream>

#include <iomanip>
#include <optional>

#include "logging/logger.h"
#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/esent/jet.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "platform/security/account.h"
#include "platform/security/luid.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "settings/settings_ser/product_settings.h"
#include "tool/esent/types.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi_service.h"
#include "tool/system_audit/cleanup_timer.h"
#include "velta/access/access_manager.h"
#include "velta/agent_settings.h"
#include "velta/companion.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/detail/update_mode.h"
#include "velta/edr_status.h"
#include "velta/eventnotifier/event_notifier.h"
#include "velta/image_track_changes.h"
#include "velta/kernel_logger_feature.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/predefined_services.h"
#include "velta/registry_const_provider.h"
#include "velta/stream_hunt_engine.h"

namespace VELTA::BL {

namespace {

using platform::security::Token;

// FeatureName finds an entry by its position and doesn't read `slot`, so the table has to keep the
// order of the enumeration.
struct SlotInfo {
  FeatureSlot slot;
  const char* name;
};

// Display names: the accessors' messages are the name and " not initialized".
constexpr SlotInfo kSlotNames[] = {
    {FeatureSlot::kKernelLogger, "Kernel Logger"},
    {FeatureSlot::kSettingsManager, "Settings Manager"},
    {FeatureSlot::kCryptoProvider, "Crypto Provider"},
    {FeatureSlot::kCreateProcessNotification, "Create Process Notification"},
    {FeatureSlot::kRegistryNotification, "Windows Registry Operation Notification"},
    {FeatureSlot::kLoadedImageNotification, "Loaded Image Notification"},
    {FeatureSlot::kNetworkConnectionNotification, "Network Connection Notification"},
    {FeatureSlot::kWindowsEventLogNotification, "WindowsEventLog Notification"},
    {FeatureSlot::kAccountLogonNotification, "AccountLogon Notification"},
    {FeatureSlot::kWmiActivityNotification, "WMIActivity Notification"},
    {FeatureSlot::kFileChangeNotification, "FileChange Notification"},
    {FeatureSlot::kThreatsNotification, "Threats Notification"},
    {FeatureSlot::kAutoStartEntriesPublisher, "AutoStartEntriesPublisher"},
    {FeatureSlot::kOfficeAntivirusPublisher, "OfficeAntivirusPublisher"},
    {FeatureSlot::kStreamHuntEngine, "Stream Hunt Engine"},
    {FeatureSlot::kKillChainEventStorage, "Kill Chain Event Storage"},
    {FeatureSlot::kQelService, "QEL service"},
    {FeatureSlot::kMessageBroker, "Message Broker"},
    {FeatureSlot::kTaskManager, "Task Manager"},
    {FeatureSlot::kEventNotifier, "Event Notifier"},
    {FeatureSlot::kAccessManager, "Access Manager"},
    {FeatureSlot::kQuarantineStorage, "Quarantine Storage"},
    {FeatureSlot::kNetworkIsolation, "NetworkIsolation service"},
    {FeatureSlot::kSandbox, "Sandbox"},
    {FeatureSlot::kBasesManager, "Bases Manager"},
    {FeatureSlot::kRemediationActionCenter, "Remediation Action Center"},
    {FeatureSlot::kPrevention, "Prevention"},
    {FeatureSlot::kUserModeApiMonitor, "User Mode Api Monitor"},
    {FeatureSlot::kEdrStatusService, "EDR Status Service"},
    {FeatureSlot::kMdrService, "MDR service"},
    {FeatureSlot::kMdrAgent, "MDR agent"},
    {FeatureSlot::kMessageBrokerProxy, "Message Broker Proxy"},
    {FeatureSlot::kKillchainEngine, "Kill Chain Engine"},
    {FeatureSlot::kNetworkCommunicationPublisher, "Network Communication Publisher"},
    {FeatureSlot::kScoVerifier, "SCO Verifier"},
    {FeatureSlot::kProxyProvider, "Proxy provider"},
    {FeatureSlot::kImageTrackChangesDatabase, "Image Track Changes Database"},
};
// Compares the count, not the order: a new slot's entry must go to the place its enumerator has,
// or the names behind it shift.
static_assert(std::size(kSlotNames) == kFeatureSlotCount);

std::size_t Index(FeatureSlot slot) {
  return static_cast<std::size_t>(slot);
}

// Code 17 marks a missing feature throughout the agent; GetBackupStorage relies on it to tell that
// case from other failures.
[[noreturn]] void RaiseAbsent(const std::string& message) {
  throw ProductError(17, __FILE__, __LINE__, message);
}

// What the stop does with a slot: its Shutdown, releasing it, or both in turn.
enum class Close { kShutdown, kRelease, kBoth };
// One entry of the stop lists, which are worked off from top to bottom. A slot that is empty is
// passed over without its log line, and a null `log` means that the step is silent.
struct CloseStep {
  FeatureSlot slot;
  Close close;
  const char* log;
};

// The features closed before the broker: event sources first.
constexpr CloseStep kCloseSources[] = {
    {FeatureSlot::kNetworkIsolation, Close::kShutdown,
     "System monitor agent closed the NetworkIsolation service"},
    {FeatureSlot::kUserModeApiMonitor, Close::kShutdown,
     "System monitor agent closed the CodeInjection service"},
    {FeatureSlot::kPrevention, Close::kShutdown,
     "System monitor agent closed the Prevention service"},
    {FeatureSlot::kSandbox, Close::kShutdown, "System monitor agent closed the Sandbox service"},
    {FeatureSlot::kThreatsNotification, Close::kShutdown,
     "System monitor agent closed the Threats Notification"},
    {FeatureSlot::kFileChangeNotification, Close::kShutdown,
     "System monitor agent closed the FileChange Notification"},
    {FeatureSlot::kWmiActivityNotification, Close::kShutdown,
     "System monitor agent closed the WMIActivity Notification"},
    {FeatureSlot::kWindowsEventLogNotification, Close::kShutdown,
     "System monitor agent closed the WindowsEventLog Notification"},
    {FeatureSlot::kNetworkConnectionNotification, Close::kShutdown,
     "System monitor agent closed the Network Connection Notification"},
    {FeatureSlot::kRegistryNotification, Close::kShutdown,
     "System monitor agent closed the Windows Registry Operation Notification"},
    {FeatureSlot::kCreateProcessNotification, Close::kShutdown,
     "System monitor agent closed the Create Process Notification"},
    {FeatureSlot::kLoadedImageNotification, Close::kShutdown,
     "System monitor agent closed the Loaded Image Notification"},
    {FeatureSlot::kAccountLogonNotification, Close::kShutdown,
     "System monitor agent closed the AccountLogon Notification"},
    {FeatureSlot::kAutoStartEntriesPublisher, Close::kRelease,
     "System monitor agent closed the AutoStartEntries Notification"},
    {FeatureSlot::kOfficeAntivirusPublisher, Close::kRelease,
     "System monitor agent closed the FileDownload Notification"},
    {FeatureSlot::kMessageBrokerProxy, Close::kRelease,
     "System monitor agent closed the Message Broker proxy released"},
    {FeatureSlot::kMessageBroker, Close::kShutdown,
     "System monitor agent closed the Message Broker"},
    {FeatureSlot::kMdrService, Close::kShutdown, "System Monitor Agent: MDR service shut down."},
    {FeatureSlot::kStreamHuntEngine, Close::kShutdown,
     "System monitor agent closed the Stream Hunt Engine"},
    {FeatureSlot::kKillchainEngine, Close::kBoth,
     "System Monitor Agent: kill chain engine released."},
    {FeatureSlot::kKillChainEventStorage, Close::kBoth,
     "System Monitor Agent: kill chain event storage released."},
    {FeatureSlot::kEdrStatusService, Close::kShutdown,
     "System Monitor Agent: EDR status service shut down."},
    {FeatureSlot::kTaskManager, Close::kShutdown, "System monitor agent closed the Task Manager"},
    {FeatureSlot::kRemediationActionCenter, Close::kShutdown,
     "System monitor agent closed the Remediation Action Center"},
    {FeatureSlot::kAccessManager, Close::kShutdown,
     "System monitor agent closed the Access Manager"},
    {FeatureSlot::kQuarantineStorage, Close::kShutdown,
     "System monitor agent closed the Quarantine"},
    {FeatureSlot::kBasesManager, Close::kShutdown, "System monitor agent closed the Bases Manager"},
    {FeatureSlot::kProxyProvider, Close::kRelease, nullptr},
};

// After the product-stopped event.
constexpr CloseStep kCloseStores[] = {
    {FeatureSlot::kQelService, Close::kRelease, nullptr},
    {FeatureSlot::kImageTrackChangesDatabase, Close::kRelease,
     "System monitor agent closed the Image Track Changes Database"},
    {FeatureSlot::kCryptoProvider, Close::kRelease,
     "System monitor agent closed the Crypto Provider"},
    {FeatureSlot::kSettingsManager, Close::kBoth,
     "System monitor agent closed the Settings Manager"},
    {FeatureSlot::kEventNotifier, Close::kRelease,
     "System monitor agent closed the Event Notifier"},
};

// The event notifier as the agent's first feature: made before every other
// feature and released after them all.
class EventNotifierFeature : public Feature, public EventNotifier {};

// Ends the impersonation of the service token and puts back the thread's former one.
class TokenScope : public ImpersonationScope {
 public:
  // The thread's present token has to be read before the new one is set, or the destructor would
  // restore the service token. If it can't be opened, the holder is emptied, and the destructor
  // then ends impersonation altogether.
  explicit TokenScope(const Token& token) {
    if (platform::security::OpenThreadToken(platform::security::TOKEN_ALL_ACCESS, true,
                                            &previous_) != ERROR_SUCCESS) {
      previous_ = Token();
    }
    platform::security::SetThreadToken(&token);
  }
  ~TokenScope() override {
    if (previous_.valid()) {
      platform::security::SetThreadToken(&previous_);
    } else {
      platform::security::RevertToSelf();
    }
  }

 private:
  Token previous_;
};

// A SID's text as its domain part and relative id, when it is an account of
// a domain or computer (S-1-5-21-a-b-c-rid).
struct DomainRid {
  std::vector<DWORD> domain;
  DWORD rid = 0;
};
// Splits the sub-authorities behind the leading 21. S-1-5-21-1-2-3-500 has {21, 1, 2, 3, 500} and
// gives domain {1, 2, 3} and rid 500, while S-1-5-32-544 starts with 32 and gives nothing. The
// demand for at least two entries keeps the range between the first and the last valid.
std::optional<DomainRid> ParseDomainSid(const std::wstring& text) {
  platform::security::Sid sid;
  if (platform::security::ConvertStringSidToSid(text, &sid) != ERROR_SUCCESS) return std::nullopt;
  const auto& sub = sid.sub_authorities;
  if (sid.authority != 5 || sub.size() < 2 || sub[0] != 21) return std::nullopt;
  DomainRid out;
  out.domain.assign(sub.begin() + 1, sub.end() - 1);
  out.rid = sub.back();
  return out;
}

std::int64_t NowSeconds() {
  return platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
}

// The machine id as lower-case hexadecimal text.
std::string MachineIdText(const std::array<std::uint8_t, 16>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // High half first, so the byte 0xA5 becomes "a5" and the sixteen bytes give 32 digits.
  for (std::uint8_t byte : id) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// A kill-chain archive older than 30 days goes.
constexpr std::uint64_t kArchiveMaxAge = 25920000000001ull;

std::string Narrow(const std::wstring& text) {
  return platform::WideToAnsi(text);
}

// The logon id's eight bytes as they lie in memory, in hexadecimal.
std::string LuidBytes(const LUID& luid) {
  std::ostringstream out;
  out << std::hex << std::setfill('0');
  // Low part first and, within a part, the least significant byte first: a LowPart of 0x3E7 with a
  // zero HighPart prints as e703000000000000. The width is set again for each byte because a
  // stream forgets it after one output.
  const std::uint32_t parts[] = {luid.LowPart, static_cast<std::uint32_t>(luid.HighPart)};
  for (std::uint32_t part : parts) {
    for (int i = 0; i < 4; ++i) out << std::setw(2) << ((part >> (8 * i)) & 0xFF);
  }
  return out.str();
}

// Guards the table below. Both are function-local statics, so they exist at first use whatever the
// order in which static objects are initialised.
std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers hold InstanceMutex while they use the returned reference. The pointer is null until
// SetInstanceFactories is called.
std::unique_ptr<FeatureFactoryTable>& InstanceFactories() {
  static std::unique_ptr<FeatureFactoryTable> table;
  return table;
}

}  // namespace

const char* FeatureName(FeatureSlot slot) {
  return kSlotNames[Index(slot)].name;
}

// ---------------------------------------------------------------------------
// Settings manager feature

SettingsManagerFeature::SettingsManagerFeature(SystemMonitorAgent& agent, bool svm_update_mode)
    : manager_(std::make_unique<SettingsManager>(&agent, svm_update_mode)) {}
SettingsManagerFeature::~SettingsManagerFeature() = default;
void SettingsManagerFeature::Init() {
  manager_->Init();
}
void SettingsManagerFeature::InitComplete() {
  manager_->InitComplete();
}
// The agent's destructor doesn't call Shutdown on its features, so Deinit depends on the agent's
// own Shutdown having run.
void SettingsManagerFeature::Shutdown() {
  manager_->Deinit();
}

// ---------------------------------------------------------------------------
// Agent

SystemMonitorAgent::SystemMonitorAgent(FeatureFactoryTable factories)
    : factories_(std::move(factories)) {
  // The service access token: the constructing thread's impersonation token.
  // A thread without one (a service thread) leaves the holder empty, and the
  // service then works under its own process token.
  const DWORD rc = platform::security::OpenThreadToken(
      platform::security::TOKEN_QUERY | platform::security::TOKEN_IMPERSONATE, true, &token_);
  if (rc == ERROR_NO_TOKEN) {
    token_ = Token();
  } else if (rc != ERROR_SUCCESS) {
    error::throw_win32_error(rc, __FILE__, __LINE__,
                             "unable to open the access token associated with a calling thread");
  }
  // Both queues run before the first factory is handed this agent.
  queue_.start();
  task_queue_.start();
  // The first periodic check sends a heartbeat; the first patch installation
  // waits a minute.
  const std::int64_t now = NowSeconds();
  // 3720 seconds back is more than the 3600 that CommonCheckCallback waits between heartbeats, so
  // its first run finds one due.
  last_heartbeat_ = now - 3720;
  // Counts as a synchronisation just done: SynchronizeMdrTasks skips its work for the next 60
  // seconds.
  last_mdr_synchronization_ = now;
  patch_installation_start_ = now + 60;
  logon_source_ = MakeSystemLogonSessionSource();
  // Made here and not through a start list, so the notifier is already present when the start
  // parts create the other features. A missing factory is logged and the agent goes on without it.
  if (auto& factory = factories_[Index(FeatureSlot::kEventNotifier)]) {
    slots_[Index(FeatureSlot::kEventNotifier)] = std::shared_ptr<Feature>(factory(*this));
    VELTA_BL_LOG(500) << "System monitor agent created the Event Notifier";
  } else {
    VELTA_BL_LOG(300) << FeatureName(FeatureSlot::kEventNotifier) << ": not available";
  }
  CreateSensorApi();
  SetGlobalEsentParameters();
  RefreshBuiltinAdministrators();
  stack_traces_ = std::make_unique<StackBackTraceCache>(!RegistryConstProvider::GetServerProfile());
  self_defence_driver_ = MakeSensorSelfDefenceDriver();
  // The proxy rotation runs from construction; it does nothing until a
  // connection through a proxy failed.
  rotation_timer_ = system_audit::make_queue_timer();
  rotation_timer_->start([this] { QelRotationCallback(); }, kQelRotationMs, kQelRotationMs);
}

// Doesn't rely on Shutdown having run: it stops queues, timers and subscriptions itself before the
// features go, so that none of them calls into a released feature. After a normal stop, the
// features that were closed without being released are still in their slots and are destroyed
// here.
SystemMonitorAgent::~SystemMonitorAgent() {
  queue_.stop(WorkQueue::StopMode::kDiscard);
  rotation_timer_.reset();
  {
    std::lock_guard lock(timers_mutex_);
    common_check_timer_.reset();
    mdr_synchronization_timer_.reset();
    storage_cleanup_timer_.reset();
  }
  settings_connection_.Disconnect();
  bases_connection_.Disconnect();
  task_queue_.stop(WorkQueue::StopMode::kDiscard);
  // Goes from the last slot down to slot 0. The test comes before the decrement, so the unsigned
  // index doesn't wrap inside the loop.
  for (std::size_t i = kFeatureSlotCount; i-- > 0;) {
    std::shared_ptr<Feature> feature;
    {
      std::lock_guard lock(slots_mutex_);
      // Moved out under the lock and destroyed after it, so a feature's destructor may look up
      // other features without meeting a held mutex.
      feature = std::move(slots_[i]);
    }
    feature.reset();
  }
}

SystemMonitorAgent& SystemMonitorAgent::Instance() {
  // Built once, whichever thread asks first. The holder's initialisation ends
  // only after the agent's constructor, which starts process-wide services
  // (pool, waits, timers); so at exit the agent goes before them.
  static const std::unique_ptr<SystemMonitorAgent> owner = [] {
    // Held until the agent is built, so nothing that its constructor runs may call
    // SetInstanceFactories: the mutex is not recursive and the thread would wait for itself.
    std::lock_guard lock(InstanceMutex());
    auto& factories = InstanceFactories();
    return std::make_unique<SystemMonitorAgent>(factories ? *factories : DefaultFeatureFactories());
  }();
  return *owner;
}

// Takes effect only before the first call of Instance. The agent copies the table when it is
// built, and a later table is stored but no longer read.
void SystemMonitorAgent::SetInstanceFactories(FeatureFactoryTable factories) {
  std::lock_guard lock(InstanceMutex());
  InstanceFactories() = std::make_unique<FeatureFactoryTable>(std::move(factories));
}

// ESENT accepts process-wide parameters such as JET_paramMaxInstances only before its first
// instance exists, so the constructor sets them before the start parts create features that may
// open databases.
void SystemMonitorAgent::SetGlobalEsentParameters() {
  struct Parameter {
    std::uint32_t id;
    JET_API_PTR value;
    const char* name;
    // Goes into the error text in place of __LINE__, so the number reported for a parameter
    // doesn't move when this code does.
    std::uint32_t line;
  };
  const Parameter parameters[] = {
      {JET_paramEnableFileCache, 1, "JET_paramEnableFileCache", 446},
      {JET_paramEnableViewCache, 1, "JET_paramEnableViewCache", 454},
      {JET_paramDisablePerfmon, 1, "JET_paramDisablePerfmon", 462},
      {JET_paramMaxInstances, 32, "JET_paramMaxInstances", 471},
      {JET_paramMaxSessions, 128, "JET_paramMaxSessions", 480},
      {JET_paramCacheSizeMax, 512, "JET_paramCacheSizeMax", 489},
  };
  // Each parameter is its own step: a failing one is logged and the later
  // ones are still set.
  auto set = [](const Parameter& p) {
    try {
      const JET_ERR err = JetSetSystemParameterA(nullptr, JET_sesidNil, p.id, p.value, nullptr);
      // ESENT reports errors as negative codes and warnings as positive ones; a warning passes as
      // success. The exception is thrown just to build the message and is caught a few lines
      // below.
      if (err < 0) {
        throw JetBlue::Error::Exception(
            err, "velta/systemmonitoragent_windows", p.line,
            std::string("JetSetSystemParameter(") + p.name + ") failed");
      }
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "esent config error: " << e.what();
    }
  };
  for (const auto& p : parameters) set(p);
  // With logging off, ESENT's own event logging goes off too.
  if (!logging::log_manager::enabled())
    set({JET_paramEventLoggingLevel, 0, "JET_paramEventLoggingLevel", 500});
}

// Takes one step of a start list: factory, slot, Init, InitComplete, log line. A slot without a
// factory, or whose factory returns null, is logged as not available and the start goes on. An
// exception from the factory or the set-up calls leaves this method and ends the start.
void SystemMonitorAgent::Create(const CreateStep& step) {
  const std::size_t i = Index(step.slot);
  auto& factory = factories_[i];
  if (step.slot == FeatureSlot::kQelService) {
    // The table's entry is the cloud subsystem, which builds full services;
    // the service itself has a slot of its own, replaced while the agent runs.
    if (factory) {
      std::shared_ptr<Feature> subsystem(factory(*this));
      std::lock_guard lock(slots_mutex_);
      slots_[i] = std::move(subsystem);
    }
    // The service is made even when the table has no subsystem. It is built before qel_mutex_ is
    // taken, so that lock covers just the pointer's exchange. step.calls plays no part for this
    // slot.
    auto service = CreateQELService();
    {
      std::lock_guard lock(qel_mutex_);
      qel_service_ = std::move(service);
    }
    VELTA_BL_LOG(500) << step.log;
    return;
  }
  if (!factory) {
    VELTA_BL_LOG(300) << FeatureName(step.slot) << ": not available";
    return;
  }
  std::shared_ptr<Feature> feature(factory(*this));
  if (!feature) {
    // The entry declined: what the feature needs is missing in this agent.
    VELTA_BL_LOG(300) << FeatureName(step.slot) << ": not available";
    return;
  }
  {
    // The slot is filled before Init, so what Init starts can already find the feature through the
    // agent. That is why a failed Init has to empty the slot again below.
    std::lock_guard lock(slots_mutex_);
    slots_[i] = feature;  // replaces (and deletes) a former object
  }
  try {
    // kNone leaves the object merely created. Where such a feature needs InitComplete,
    // CompleteInitialization calls it later through Complete, when the other features are there.
    if (step.calls != Calls::kNone) feature->Init();
    if (step.calls == Calls::kInitAndComplete) feature->InitComplete();
  } catch (...) {
    // A feature whose set-up failed (a file or a socket it could not open,
    // under descriptor exhaustion) is never left half built for others to
    // find: what it started is stopped, its slot emptied, and the start fails.
    try {
      // Runs on a feature that may be half initialised, so Shutdown has to cope with parts that
      // were never started. Its own failure is just logged.
      feature->Shutdown();
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << FeatureName(step.slot)
                        << ": shutdown after a failed start: " << e.what();
    }
    {
      std::lock_guard lock(slots_mutex_);
      // Emptied only if it still holds this object; if the slot was refilled meanwhile, the newer
      // feature stays.
      if (slots_[i] == feature) slots_[i].reset();
    }
    // Passes on the set-up's exception, not one from the Shutdown attempt, which has been dealt
    // with by now.
    throw;
  }
  if (step.log != nullptr) {
    VELTA_BL_LOG(500) << step.log;
  }
}

// An absent feature is passed over silently, so the callers can name slots without checking
// whether this agent's table provides them.
void SystemMonitorAgent::Complete(FeatureSlot slot) {
  if (auto feature = FindFeature(slot)) feature->InitComplete();
}

void SystemMonitorAgent::StartCriticalPart() {
  // Clears the flag that a former Shutdown set; otherwise the periodic work would keep skipping
  // itself after a restart.
  shutting_down_.exchange(false);
  // The order is part of the start. The settings manager comes first and is completed at once,
  // because GetSettingsManager raises error 17 until its slot is filled and features created later
  // may read their settings.
  const CreateStep steps[] = {
      {FeatureSlot::kSettingsManager, Calls::kInitAndComplete,
       "System monitor agent created the Settings Manager"},
      {FeatureSlot::kImageTrackChangesDatabase, Calls::kNone,
       "System monitor agent created the Image Track Changes Database"},
      {FeatureSlot::kKillChainEventStorage, Calls::kNone,
       "System Monitor Agent: kill chain event storage created."},
      {FeatureSlot::kProxyProvider, Calls::kNone, "System Monitor Agent: proxy resolver created."},
      {FeatureSlot::kScoVerifier, Calls::kNone, "System Monitor Agent: sco verifier created."},
      {FeatureSlot::kMdrService, Calls::kInitAndComplete,
       "System Monitor Agent: MDR service created."},
      {FeatureSlot::kMessageBroker, Calls::kInitAndComplete,
       "System monitor agent created the Message Broker"},
      {FeatureSlot::kUserModeApiMonitor, Calls::kInitAndComplete,
       "System monitor agent created the CodeInjection service"},
      {FeatureSlot::kPrevention, Calls::kInitAndComplete,
       "System monitor agent created the Prevention service"},
      {FeatureSlot::kKillchainEngine, Calls::kInitAndComplete,
       "System Monitor Agent: kill chain engine created."},
      {FeatureSlot::kStreamHuntEngine, Calls::kInit,
       "System monitor agent created the Stream Hunt Engine"},
      {FeatureSlot::kNetworkCommunicationPublisher, Calls::kNone,
       "System monitor agent created the Network Communication Publisher"},
      {FeatureSlot::kMessageBrokerProxy, Calls::kNone, nullptr},
  };
  // An exception from one step ends the loop, so the steps behind it are not tried. Features
  // already created stay in their slots until Shutdown or the destructor.
  for (const auto& step : steps) Create(step);
}

void SystemMonitorAgent::StartRegularPart() {
  CheckExclusionsOfPredefinedProcesses();
  VELTA_BL_LOG(400) << "System monitor agent began initialization";
  // The notification sources are merely created here. CompleteInitialization gives them
  // InitComplete after the whole list has been worked off, so events don't depend on a feature
  // further down that isn't there yet.
  const CreateStep steps[] = {
      {FeatureSlot::kKernelLogger, Calls::kNone,
       "System monitor agent created the ETW Kernel Logger"},
      {FeatureSlot::kBasesManager, Calls::kInit, "System monitor agent created the Bases Manager"},
      {FeatureSlot::kCryptoProvider, Calls::kNone,
       "System monitor agent created the Crypto Provider"},
      {FeatureSlot::kAccessManager, Calls::kInit,
       "System monitor agent created the Access Manager"},
      {FeatureSlot::kRemediationActionCenter, Calls::kNone,
       "System monitor agent created the Remediation Action Center"},
      {FeatureSlot::kQuarantineStorage, Calls::kInit,
       "System monitor agent created the Quarantine"},
      {FeatureSlot::kTaskManager, Calls::kInit, "System monitor agent created the Task Manager"},
      {FeatureSlot::kQelService, Calls::kNone, "System monitor agent created the QEL service"},
      {FeatureSlot::kMdrAgent, Calls::kNone, "System Monitor Agent: MDR agent created."},
      {FeatureSlot::kAccountLogonNotification, Calls::kNone,
       "System monitor agent created the AccountLogon Notification"},
      {FeatureSlot::kCreateProcessNotification, Calls::kNone,
       "System monitor agent created the Create Process Notification"},
      {FeatureSlot::kLoadedImageNotification, Calls::kNone,
       "System monitor agent created the Loaded Image Notification"},
      {FeatureSlot::kRegistryNotification, Calls::kNone,
       "System monitor agent created the Windows Registry Operation Notification"},
      {FeatureSlot::kNetworkConnectionNotification, Calls::kNone,
       "System monitor agent created the Network Connection Notification"},
      {FeatureSlot::kWindowsEventLogNotification, Calls::kNone,
       "System monitor agent created the WindwosEventLog Notification"},
      {FeatureSlot::kWmiActivityNotification, Calls::kNone,
       "System monitor agent created the WMIActivity Notification"},
      {FeatureSlot::kFileChangeNotification, Calls::kNone,
       "System monitor agent created the FileChange Notification"},
      {FeatureSlot::kThreatsNotification, Calls::kNone,
       "System monitor agent created the Threats Notification"},
      {FeatureSlot::kAutoStartEntriesPublisher, Calls::kNone,
       "System monitor agent created the AutoStartEntriesPublisher"},
      {FeatureSlot::kOfficeAntivirusPublisher, Calls::kNone,
       "System monitor agent created the OfficeAntivirusPublisher"},
      {FeatureSlot::kNetworkIsolation, Calls::kInit,
       "System monitor agent created the NetworkIsolation service"},
      {FeatureSlot::kSandbox, Calls::kInit, "System monitor agent created the Sandbox service"},
      {FeatureSlot::kEdrStatusService, Calls::kInit,
       "System monitor agent created the EDR status service"},
  };
  for (const auto& step : steps) Create(step);
}

void SystemMonitorAgent::CompleteInitialization() {
  // The action centre, task manager and hunt engine are completed before the notification sources
  // that follow, and the kernel logger comes after those sources. A new source belongs behind the
  // features that use its events.
  Complete(FeatureSlot::kRemediationActionCenter);
  Complete(FeatureSlot::kTaskManager);
  Complete(FeatureSlot::kStreamHuntEngine);
  for (FeatureSlot slot :
       {FeatureSlot::kAccountLogonNotification, FeatureSlot::kCreateProcessNotification,
        FeatureSlot::kLoadedImageNotification, FeatureSlot::kRegistryNotification,
        FeatureSlot::kNetworkConnectionNotification, FeatureSlot::kWindowsEventLogNotification,
        FeatureSlot::kWmiActivityNotification, FeatureSlot::kFileChangeNotification,
        FeatureSlot::kThreatsNotification}) {
    Complete(slot);
  }
  // The publishers' configuration from their settings sections.
  Complete(FeatureSlot::kAutoStartEntriesPublisher);
  Complete(FeatureSlot::kOfficeAntivirusPublisher);
  // The publishers are configured after their InitComplete and before the settings subscription
  // below.
  ConfigureAutoStartEntriesPublisher();
  ConfigureOfficeAntivirusPublisher();
  Complete(FeatureSlot::kEdrStatusService);
  VELTA_BL_LOG(400) << "System monitor agent create kernel etw logger";
  // The lookup only decides whether the "started" line is logged; Complete would pass over an
  // empty slot by itself.
  if (FindFeature(FeatureSlot::kKernelLogger)) {
    Complete(FeatureSlot::kKernelLogger);
    VELTA_BL_LOG(400) << "System monitor agent started Kernel ETW Logger";
  }
  StartTimers();
  // The connections are kept as members because the callbacks capture this agent: Shutdown and the
  // destructor disconnect them before features go away.
  settings_connection_ =
      commutator_.Subscribe([this](const ApplicationSettingsChangedSignal& signal) {
        VELTA_BL_LOG(500) << "System monitor agent: " << signal.ToString();
        OnApplicationSettingsChanged(signal.section);
      });
  VELTA_BL_LOG(400) << "System monitor agent subscribed on application settings changed";
  bases_connection_ = commutator_.Subscribe(
      [this](const ApplicationBasesChangedSignal&) { OnApplicationBasesChanged(); });
  VELTA_BL_LOG(400) << "System monitor agent subscribed on application bases changed";
  Complete(FeatureSlot::kNetworkIsolation);
  Complete(FeatureSlot::kSandbox);
  ApplySelfDefenceSettings("Initialization: unable to load SelfDefence settings",
                           "Initialization: failed to update SelfDefence status: ");
  // Set after the features, timers and subscriptions are in place. An exception before this point
  // leaves the flag unset and the product-started event unwritten.
  initialized_.exchange(true);
  VELTA_BL_LOG(400) << "System monitor agent completed initialization";
  if (auto notifier = FindFeature(FeatureSlot::kEventNotifier)) {
    // The slot may hold a feature that writes no product events, as a test's table can provide;
    // then the start completes without the event.
    if (auto* writer = dynamic_cast<ProductEventWriter*>(notifier.get())) {
      writer->WriteProductStarted();
      VELTA_BL_LOG(400) << "System monitor agent sent product start notification";
    }
  }
}

// Stops work from the outside in: the flag, the queue, the subscriptions and the timers come
// first, so that no new job enters a feature. Then the sources are closed, the stop event is
// written and the stores follow. Empty slots are skipped, so it also works after a start that
// failed halfway.
void SystemMonitorAgent::Shutdown() {
  // Set before anything is stopped: jobs already running read it between their steps and leave
  // early, which shortens the wait in StopTimers.
  shutting_down_.exchange(true);
  VELTA_BL_LOG(400) << "System monitor agent began shutting down";
  queue_.stop(WorkQueue::StopMode::kDiscard);
  VELTA_BL_LOG(400) << "System monitor agent closed signal commutator";
  VELTA_BL_LOG(400) << "System monitor agent joined async init queue";
  settings_connection_.Disconnect();
  bases_connection_.Disconnect();
  VELTA_BL_LOG(400) << "System monitor agent close subscription";
  StopTimers();
  // The kernel logger is in neither close list. It is stopped here, ahead of the notification
  // sources, and its object stays in the slot until the destructor.
  if (auto logger = FindFeature(FeatureSlot::kKernelLogger)) {
    logger->Shutdown();
    VELTA_BL_LOG(400) << "System monitor agent stopped kernel etw logger";
  }
  auto run = [this](const CloseStep& step) {
    // This own reference keeps the object alive after its slot is emptied. The reset under
    // slots_mutex_ therefore doesn't run the destructor; that happens after the lock is released,
    // unless another thread still holds the feature.
    std::shared_ptr<Feature> feature = FindFeature(step.slot);
    if (!feature) return;
    // A feature that fails to stop (a file it cannot open, under descriptor
    // exhaustion) never keeps the others behind it running: each is stopped
    // on its own, and released as its step says.
    if (step.close != Close::kRelease) {
      try {
        feature->Shutdown();
      } catch (const std::exception& e) {
        VELTA_BL_LOG(200) << FeatureName(step.slot) << ": shutdown failed: " << e.what();
      }
    }
    if (step.close != Close::kShutdown) {
      std::lock_guard lock(slots_mutex_);
      slots_[Index(step.slot)].reset();
    }
    feature.reset();  // the last reference of a released feature goes here
    if (step.log != nullptr) {
      VELTA_BL_LOG(500) << step.log;
    }
  };
  for (const auto& step : kCloseSources) run(step);
  // Written after the sources and the broker have closed and before the stores do. The notifier is
  // the last entry of kCloseStores, so it is still there to take the event.
  if (auto notifier = FindFeature(FeatureSlot::kEventNotifier)) {
    if (auto* writer = dynamic_cast<ProductEventWriter*>(notifier.get())) {
      writer->WriteProductStopped();
    }
  }
  // The current service goes before its subsystem, which is the first entry of kCloseStores.
  ReleaseQelService();
  for (const auto& step : kCloseStores) run(step);
}

// The mutex protects the three pointers against StopTimers and the destructor. Assigning a new
// timer destroys a former one, so a second start doesn't leave two timers for the same job.
void SystemMonitorAgent::StartTimers() {
  std::lock_guard lock(timers_mutex_);
  common_check_timer_ = system_audit::make_queue_timer();
  common_check_timer_->start([this] { CommonCheckCallback(); }, kCommonCheckDueMs,
                             kCommonCheckPeriodMs);
  VELTA_BL_LOG(400) << "System monitor agent started common check periodic operations";
  mdr_synchronization_timer_ = system_audit::make_queue_timer();
  mdr_synchronization_timer_->start([this] { SynchronizeMdrTasks(); }, kMdrSynchronizationDueMs,
                                    kMdrSynchronizationPeriodMs);
  VELTA_BL_LOG(400) << "System Monitor Agent: set up MDR tasks synchronization timer.";
  storage_cleanup_timer_ = system_audit::make_queue_timer();
  storage_cleanup_timer_->start([this] { StorageCleanup(); }, kStorageCleanupDueMs,
                                kStorageCleanupPeriodMs);
  VELTA_BL_LOG(400) << "System Monitor Agent: set up kill chain cleanup timer.";
}

// Each stop waits for a job that is running.
void SystemMonitorAgent::StopTimers() {
  // The timers are moved out under the lock and reset after it. Since a reset waits for a running
  // job, doing it under timers_mutex_ would block other users of the mutex for that time.
  std::unique_ptr<system_audit::periodic_timer> common, mdr, cleanup;
  {
    std::lock_guard lock(timers_mutex_);
    common = std::move(common_check_timer_);
    mdr = std::move(mdr_synchronization_timer_);
    cleanup = std::move(storage_cleanup_timer_);
  }
  common.reset();
  VELTA_BL_LOG(400) << "System monitor agent canceled common check periodic operation";
  mdr.reset();
  VELTA_BL_LOG(400) << "System Monitor Agent: MDR tasks synchronization timer cancelled.";
  cleanup.reset();
  VELTA_BL_LOG(400) << "System Monitor Agent: kill chain cleanup timer cancelled.";
}

// The periodic pass: trace cache and patch information first, then the quarantine limits, then the
// heartbeat and the exclusions. The shutdown flag is read between the phases because StopTimers
// waits for a pass that is running.
void SystemMonitorAgent::CommonCheckCallback() {
  const std::int64_t now = NowSeconds();
  CleanUpStackBackTraceCache();
  ProcessAppliedPatchesInfo(now);
  if (IsShuttingDown()) {
    VELTA_BL_LOG(300) << "CommonCheckCallback skipped phase#1: shutdown in progress";
    return;
  }
  // The time stamp moves only after a check, so a failed one is retried at
  // the next run.
  if (now - last_quarantine_check_.load() > 3600) {
    try {
      // Held for the check: the store stays alive while it is used.
      const std::shared_ptr<Feature> storage = FindFeature(FeatureSlot::kQuarantineStorage);
      if (!storage)
        RaiseAbsent(std::string(FeatureName(FeatureSlot::kQuarantineStorage)) + " not initialized");
      auto* limits = dynamic_cast<QuarantineLimitsView*>(storage.get());
      // A storage without the limits view has nothing to check, and the time stamp moves all the
      // same. A missing storage raises, is logged, and is looked for again at the next pass.
      if (limits != nullptr) limits->CheckLimits();
      last_quarantine_check_ = now;
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "Q&B CheckLimits: " << e.what();
    }
  }
  if (IsShuttingDown()) {
    VELTA_BL_LOG(300) << "CommonCheckCallback skipped phase#2: shutdown in progress";
    return;
  }
  if (now - last_heartbeat_.load() > 3600) SendHeartbeat(now);
  // Not bound to the hourly limits, so a service or process started since the last pass gets its
  // flags now.
  CheckExclusionsOfPredefinedProcesses();
}

namespace {

constexpr const wchar_t* kPredefinedImages[] = {L"%SystemRoot%\\Explorer.exe",
                                                L"%SystemRoot%\\System32\\svchost.exe"};

std::string HexFlags(std::uint64_t flags) {
  std::ostringstream out;
  out << std::hex << flags;
  return out.str();
}

}  // namespace

// A check that is running keeps its own reference and finishes with the former view; the next one
// uses the new view.
void SystemMonitorAgent::SetSensorProcessView(std::shared_ptr<SensorProcessView> sensor) {
  std::lock_guard lock(sensor_mutex_);
  sensor_ = std::move(sensor);
}

// Marks two groups of processes in the sensor: the predefined services, found through their
// service status, and the predefined images, found by path in the sensor's process list. Failures
// are logged or left for the next pass and don't reach the caller.
void SystemMonitorAgent::CheckExclusionsOfPredefinedProcesses() {
  if (IsShuttingDown()) {
    VELTA_BL_LOG(300) << "CheckExclusionsOfPredefinedProcesses skipped: shutdown in progress";
    return;
  }
  VELTA_BL_LOG(500) << "Check predefined exclusions";
  std::shared_ptr<SensorProcessView> sensor;
  {
    std::lock_guard lock(sensor_mutex_);
    // Copied so that the lock isn't held during the sensor calls, and so that the view stays alive
    // if it is replaced meanwhile.
    sensor = sensor_;
  }
  for (const wchar_t* service : kPredefinedServices) {
    try {
      const DWORD pid = winapi::query_service_status_ex(service).dwProcessId;
      // Pid 0 means that the service is installed but has no process, so there is nothing to mark.
      if (pid == 0) continue;
      // Raised inside the loop's try, so a missing sensor is logged for each running service in
      // turn, and the image part below then returns at once.
      if (!sensor) RaiseAbsent("Sensor API not initialized");
      sensor->OrProcessFlags(pid, kServiceExclusionFlags);
      VELTA_BL_LOG(400) << "Check predefined exclusion: found service=" << Narrow(service)
                        << ", pid=" << pid;
    } catch (const std::exception& e) {
      VELTA_BL_LOG(300) << "Check predefined exclusions: predefined service='" << Narrow(service)
                        << "' not found: " << e.what();
    }
  }
  try {
    if (!sensor) return;
    const auto processes = sensor->EnumerateProcesses();
    auto* images = dynamic_cast<ImageInfoView*>(GetImageTrackChangesDatabase().get());
    for (const wchar_t* image : kPredefinedImages) {
      const std::wstring path = platform::ExpandEnvironmentStrings(image);
      for (const auto& process : processes) {
        // Windows paths don't distinguish case. The variable is expanded first because the
        // sensor's list is compared by full path.
        if (!platform::EqualsNoCase(process.image_path, path)) continue;
        const std::uint64_t flags = sensor->QueryProcessFlags(process.pid);
        VELTA_BL_LOG(400) << "Check predefined exclusion: found exclude=" << Narrow(path)
                          << ", pid=" << process.pid << ", flags=0x" << HexFlags(flags)
                          << ", md5=" << Narrow(process.md5);
        // A process that already has one of these flags is left alone, which spares the cache
        // lookup on later passes.
        if ((flags & kImageExclusionFlags) != 0) continue;
        ImageInfoView::Info info;
        // Needs an entry in the image cache for this path together with the md5 of the running
        // image. Without one, or without the cache, the process stays unmarked, and a later pass
        // tries again.
        if (images != nullptr && images->GetImageInfo(path, process.md5, &info)) {
          VELTA_BL_LOG(400) << "Check predefined exclusion: signed=" << (info.signature_flags & 0x5)
                            << ", signature=" << Narrow(info.signer);
          sensor->OrProcessFlags(process.pid, kImageExclusionFlags);
          VELTA_BL_LOG(400) << "Updated predefined exclusion: exclude=" << Narrow(path)
                            << ", pid=" << process.pid;
        } else {
          VELTA_BL_LOG(300) << "Unable to find in the cache info about image=" << Narrow(path);
        }
      }
    }
  } catch (const std::exception&) {
    // The sensor's list is a best effort; the next check tries again.
  }
}

namespace {
std::mutex& DefaultHeartbeatMutex() {
  static std::mutex mutex;
  return mutex;
}
SystemMonitorAgent::HeartbeatFactory& DefaultHeartbeat() {
  static SystemMonitorAgent::HeartbeatFactory factory;
  return factory;
}
}  // namespace

// Sets the factory for the whole process, used by agents that have none of their own. It is a
// function-local static with its own mutex, so it can be set before an agent exists.
void SystemMonitorAgent::SetDefaultHeartbeatFactory(HeartbeatFactory factory) {
  std::lock_guard lock(DefaultHeartbeatMutex());
  DefaultHeartbeat() = std::move(factory);
}

// This agent's own factory; when set, it wins over the process-wide one.
void SystemMonitorAgent::SetHeartbeatFactory(HeartbeatFactory factory) {
  std::lock_guard lock(heartbeat_mutex_);
  heartbeat_factory_ = std::move(factory);
}

// The time stamp moves only once the message went out, so a failed heartbeat
// is retried at the next periodic check.
void SystemMonitorAgent::SendHeartbeat(std::int64_t now) {
  try {
    Settings::SelfDefenceSettings self_defence;
    ReadSettings(self_defence);  // a failed read leaves the defaults
    HeartbeatFactory factory;
    {
      std::lock_guard lock(heartbeat_mutex_);
      // Copied under the lock and called after it, so a factory that takes long, or sets another
      // one, doesn't meet a held mutex.
      factory = heartbeat_factory_;
    }
    if (!factory) {
      std::lock_guard lock(DefaultHeartbeatMutex());
      factory = DefaultHeartbeat();
    }
    // Raised to reach the handler below: the reason is logged, the caller sees no exception and
    // the time stamp stays where it was.
    if (!factory) RaiseAbsent("ProductStart message not available");
    HeartbeatMessage message = factory(self_defence.ProtectProcess.Get() ? 1 : 0);
    VELTA_BL_LOG(400) << "Ping (heartbeat):\r\n" << message.description;
    // Holding the shared_ptr keeps the proxy alive until Process returns, even if the stop empties
    // the slot meanwhile.
    auto proxy = GetMessageBrokerProxy();
    auto* processor = dynamic_cast<telemetry::broker::EventProcessor*>(proxy.get());
    if (processor == nullptr) RaiseAbsent("Message Broker Proxy not initialized");
    processor->Process(message.event);
    last_heartbeat_ = now;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Send ping event failed: " << e.what();
  }
}

// Fetches the managed-detection tasks through the cloud service. Ordinary reasons not to run, such
// as an inactive service or a recent run, lead to an early return; missing parts raise and are
// logged by the handler at the end.
void SystemMonitorAgent::SynchronizeMdrTasks() {
  try {
    if (IsShuttingDown()) {
      VELTA_BL_LOG(500) << "MDR tasks synchronization: skipped, reason = shutdown in progress";
      return;
    }
    auto* mdr = dynamic_cast<MdrServiceView*>(GetMdrService().get());
    if (mdr == nullptr || !mdr->IsActive()) return;
    // With the companion product's managed detection, its own agent syncs.
    if (IsCompanionMdrFunctionalityPresent()) return;
    if (NowSeconds() - last_mdr_synchronization_.load() < 60) return;
    std::shared_ptr<IQelService> service;
    try {
      service = GetQelService();
    } catch (const ProductError&) {
    }
    // A service of another type also counts as not found, since just the full service can carry
    // this exchange.
    if (!std::dynamic_pointer_cast<QelServiceFeature>(service)) {
      VELTA_BL_LOG(300) << "MDR tasks synchronization: skipped, reason = QEL service not found";
      return;
    }
    auto* identity = dynamic_cast<MdrMachineIdView*>(mdr);
    if (identity == nullptr) throw std::runtime_error("the MDR service gives no machine id");
    // The start is noted before the exchange and stored only after it succeeded. The 60 seconds
    // thus count from the beginning of the last good run, and a failed run doesn't delay the next.
    const std::int64_t started = NowSeconds();
    const auto machine_id = identity->GetMachineId();
    VELTA_BL_LOG(400) << "Synchronizing MDR tasks, machine id = " << MachineIdText(machine_id);
    auto* agent = dynamic_cast<MdrAgentView*>(&GetFeature(FeatureSlot::kMdrAgent));
    if (agent == nullptr) RaiseAbsent("MDR agent not initialized");
    agent->ProcessResponse(service, machine_id);
    last_mdr_synchronization_ = started;
    if (const std::size_t discarded = agent->DiscardExpiredTasks(); discarded != 0) {
      VELTA_BL_LOG(400) << "MDR tasks synchronization: " << discarded << " task(s) discarded.";
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "MDR tasks synchronization: failed, reason = " << e.what();
  }
}

void SystemMonitorAgent::StorageCleanup() {
  try {
    const std::uint64_t now = platform::CurrentClock()->NowFileTime();
    const std::wstring folder = GetDetectsFolder();
    VELTA_BL_LOG(500) << "Storage Cleanup: enumerating files, path = " << Narrow(folder);
    platform::fs::WIN32_FIND_DATAW data;
    DWORD error = ERROR_SUCCESS;
    // The file names are appended to the folder without a separator, here and in the delete call,
    // so GetDetectsFolder has to return a path that ends with one.
    platform::fs::FindHandle find = platform::fs::FindFirstFile(folder + L"*", &data, &error);
    if (!find) {
      // No folder or no file means that there are no archives yet, which is not an error.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
      error::throw_win32_error(error, __FILE__, __LINE__, "FindFirstFile failed");
    }
    do {
      // In a do-while loop, continue goes to the condition, so the search still moves on to the
      // next entry.
      if (data.dwFileAttributes & 0x10 /* FILE_ATTRIBUTE_DIRECTORY */) continue;
      // A try of its own for each file: one that can't be deleted is logged and the rest are still
      // handled.
      try {
        const std::uint64_t written = platform::ToUint64(data.ftLastWriteTime);
        // The first test protects the unsigned subtraction: a file dated in the future would
        // otherwise wrap to a huge age and be deleted. Ages are in units of 100 nanoseconds; 30
        // days are 30 * 86400 * 10000000 = 25920000000000, and the limit is one more, so a file of
        // exactly 30 days stays.
        if (now > written && now - written >= kArchiveMaxAge) {
          if (DWORD rc = platform::fs::DeleteFile(folder + data.cFileName); rc != ERROR_SUCCESS)
            error::throw_win32_error(rc, __FILE__, __LINE__, "DeleteFile failed");
          VELTA_BL_LOG(400) << "Storage Cleanup: kill chain deleted, file = "
                            << Narrow(data.cFileName);
        }
      } catch (const std::exception& e) {
        VELTA_BL_LOG(100) << "Storage Cleanup: cannot delete kill chain, file = "
                          << Narrow(data.cFileName) << ", reason = " << e.what();
      }
    } while (platform::fs::FindNextFile(find, &data));
  } catch (const std::exception& e) {
    VELTA_BL_LOG(100) << "Storage Cleanup: cannot perform cleanup, reason = " << e.what();
  }
}

void SystemMonitorAgent::SetLogonSessionSource(std::unique_ptr<LogonSessionSource> source) {
  std::lock_guard lock(logon_mutex_);
  logon_source_ = std::move(source);
}

void SystemMonitorAgent::ProcessSessionLogon(std::uint32_t session_id) {
  TokenStatistics statistics;
  {
    std::lock_guard lock(logon_mutex_);
    // The lock guards against SetLogonSessionSource replacing the source during the query. It ends
    // with this block because ProcessLogonSession takes the same mutex again.
    statistics = logon_source_->QueryUserTokenStatistics(session_id);
  }
  ProcessLogonSession(statistics, statistics.authentication_id);
}

std::wstring SystemMonitorAgent::LookupAccountSidText(const std::wstring& user,
                                                      const std::wstring& domain) {
  std::wstring name = domain + L"\\" + user;
  return LookupAccountSidByName(name);
}

void SystemMonitorAgent::ProcessLogonSession(const TokenStatistics&, const LUID& logon_id) {
  // No event is built once the stop has begun. Later failures, such as a missing broker proxy, are
  // not caught here and go to the caller.
  if (IsShuttingDown()) return;
  LogonSessionData data;
  {
    std::lock_guard lock(logon_mutex_);
    data = logon_source_->GetLogonSessionData(logon_id);
  }
  Messages::AccountLogon::Data record;
  record.TargetLogonId = platform::security::LuidToUint64(logon_id);
  record.LogonType = data.logon_type;
  record.SessionId = data.session_id;
  record.TargetUserName = data.user_name;
  record.TargetDomainName = data.domain;
  record.TargetUserSid =
      data.sid.empty() ? LookupAccountSidText(data.user_name, data.domain) : data.sid;
  record.Administrator = IsBuiltinAdministratorsMember(record.TargetUserSid);
  VELTA_BL_LOG(400) << "Process logon session session: luid=" << LuidBytes(logon_id)
                    << ", logonType=" << record.LogonType << ", sessionId=" << record.SessionId
                    << ", user=" << Narrow(record.TargetDomainName) << "\\"
                    << Narrow(record.TargetUserName) << ", sid=" << Narrow(record.TargetUserSid)
                    << ", admin=" << (record.Administrator ? "true" : "false");
  std::shared_ptr<telemetry::broker::Event> event = std::make_shared<Messages::AccountLogon>(
      Messages::FileTimeToMessageTime(data.logon_time), nullptr, record);
  auto proxy = GetMessageBrokerProxy();
  auto* processor = dynamic_cast<telemetry::broker::EventProcessor*>(proxy.get());
  if (processor == nullptr) RaiseAbsent("Message Broker Proxy not initialized");
  processor->Process(event);
}

std::shared_ptr<Feature> SystemMonitorAgent::FindFeature(FeatureSlot slot) const {
  std::lock_guard lock(slots_mutex_);
  // Returns a copy made under the lock, null for an empty slot. The caller's reference keeps the
  // object alive if the slot is emptied afterwards, so code that can overlap with the stop should
  // use this and hold the result.
  return slots_[Index(slot)];
}

// Raises error 17 for an empty slot instead of returning null. The reference it returns doesn't
// keep the feature alive, unlike the pointer from FindFeature.
Feature& SystemMonitorAgent::GetFeature(FeatureSlot slot) {
  std::shared_ptr<Feature> feature = FindFeature(slot);
  if (!feature) RaiseAbsent(std::string(FeatureName(slot)) + " not initialized");
  // The slot keeps the object until the stop, which runs after every caller.
  return *feature;
}

SettingsManager& SystemMonitorAgent::GetSettingsManager() {
  // The cast isn't checked at run time, so a factory for this slot has to produce a
  // SettingsManagerFeature, in test tables too.
  return static_cast<SettingsManagerFeature&>(GetFeature(FeatureSlot::kSettingsManager)).manager();
}

CryptoProvider& SystemMonitorAgent::GetCryptoProvider() {
  return ProviderOf(GetFeature(FeatureSlot::kCryptoProvider));
}

ProxyProvider& SystemMonitorAgent::GetProxyProvider() {
  return ProxyProviderOf(GetFeature(FeatureSlot::kProxyProvider));
}

Feature& SystemMonitorAgent::GetBackupStorage() {
  try {
    return GetQuarantineStorage();
  } catch (const ProductError& e) {
    // Only the "missing" error gets this accessor's own wording; other product errors pass through
    // unchanged.
    if (e.code() != 17) throw;
    RaiseAbsent("Backup Storage not initialized");
  }
}

std::shared_ptr<Feature> SystemMonitorAgent::GetMdrService() {
  auto service = FindFeature(FeatureSlot::kMdrService);
  if (!service) RaiseAbsent("MDR service not initialized");
  return service;
}

bool SystemMonitorAgent::IsOrsaConnected() {
  auto broker = FindFeature(FeatureSlot::kMessageBroker);
  // A dynamic_cast of a null pointer gives null, so an absent broker and one without the status
  // view both read as not connected. GetOrsaStatistics works the same way and returns default
  // values.
  auto* view = dynamic_cast<TelemetryStatusView*>(broker.get());
  return view != nullptr && view->IsOrsaConnected();
}

Settings::MessageBrokerStatistics SystemMonitorAgent::GetOrsaStatistics() {
  auto broker = FindFeature(FeatureSlot::kMessageBroker);
  auto* view = dynamic_cast<TelemetryStatusView*>(broker.get());
  return view != nullptr ? view->GetOrsaStatistics() : Settings::MessageBrokerStatistics{};
}

std::shared_ptr<Feature> SystemMonitorAgent::GetMessageBrokerProxy() {
  auto proxy = FindFeature(FeatureSlot::kMessageBrokerProxy);
  if (!proxy) RaiseAbsent("Message Broker Proxy not initialized");
  return proxy;
}

bool SystemMonitorAgent::IsNeedCredential() {
  // An agent made without the access manager (a start that never reached the
  // regular part, or a test's feature table) has no password to protect.
  auto access = FindFeature(FeatureSlot::kAccessManager);
  return access && AccessManagerOf(*access).IsNeedCredential();
}

// An empty holder makes the thread act as the service process for the scope.
std::unique_ptr<ImpersonationScope> SystemMonitorAgent::ImpersonateServiceToken() {
  return std::make_unique<TokenScope>(token_);
}

ProductEventWriter& SystemMonitorAgent::GetEventNotifier() {
  auto* notifier = dynamic_cast<ProductEventWriter*>(&GetFeature(FeatureSlot::kEventNotifier));
  if (notifier == nullptr) RaiseAbsent("Event Notifier not initialized");
  return *notifier;
}

bool SystemMonitorAgent::IsBuiltinAdministratorsMember(const std::wstring& sid) const {
  // Compares the text exactly with the cached direct members of the group; it doesn't look into
  // groups that are members themselves. The cache is as recent as the last
  // RefreshBuiltinAdministrators or SetBuiltinAdministrators.
  std::lock_guard lock(administrators_mutex_);
  for (const auto& member : administrators_) {
    if (member == sid) return true;
  }
  return false;
}

// The built-in Administrator (rid 500) of a domain is an administrator when that
// very domain's Domain Admins group (rid 512) is a member of the built-in
// Administrators group. The SIDs are compared by their parsed parts: text
// searches would take S-1-5-21-1-2-3-5001 for rid 500.
// Any other account of a domain is an administrator when it is a member of
// that domain's Domain Admins group.
bool SystemMonitorAgent::IsAdministrator(const std::wstring& sid) const {
  auto account = ParseDomainSid(sid);
  if (!account) return false;
  // Decided from the cached list alone. S-1-5-21-1-2-3-500 is an administrator if the list
  // contains S-1-5-21-1-2-3-512; S-1-5-21-7-8-9-512 doesn't count, as its domain differs.
  if (account->rid == 500) {
    std::lock_guard lock(administrators_mutex_);
    for (const auto& member : administrators_) {
      auto group = ParseDomainSid(member);
      if (group && group->rid == 512 && group->domain == account->domain) return true;
    }
    return false;
  }
  platform::security::Sid wanted;
  if (platform::security::ConvertStringSidToSid(sid, &wanted) != ERROR_SUCCESS) return false;
  // This path asks the system for the group's members on each call, so it can be slow, and a
  // failed query gives an empty list and therefore the answer false.
  for (const auto& member : DomainAdministrators(account->domain)) {
    if (member == wanted) return true;
  }
  return false;
}

std::vector<platform::security::Sid> SystemMonitorAgent::DomainAdministrators(
    const std::vector<DWORD>& domain) {
  // Rebuilds the group's SID from the parsed parts: {1, 2, 3} becomes "1-2-3" and then
  // S-1-5-21-1-2-3-512.
  std::wstring domain_text;
  for (DWORD part : domain) {
    if (!domain_text.empty()) domain_text += L"-";
    domain_text += std::to_wstring(part);
  }
  const std::wstring group_text = L"S-1-5-21-" + domain_text + L"-512";
  std::vector<platform::security::Sid> members;
  platform::security::Sid group;
  std::wstring name, group_domain;
  DWORD rc = platform::security::ConvertStringSidToSid(group_text, &group);
  // The member query takes a group name, not a SID, and the name of this group depends on the
  // system's language, so it is looked up first. The second call runs only if the first succeeded,
  // and rc keeps the first failure.
  if (rc == ERROR_SUCCESS) rc = platform::security::LookupAccountSid(group, &name, &group_domain);
  if (rc != ERROR_SUCCESS) {
    VELTA_BL_LOG(200) << "Account lookup failed, SID = " << Narrow(group_text)
                      << ", error = " << rc;
    return members;
  }
  VELTA_BL_LOG(500) << "Retrieving '" << Narrow(group_domain) << "\\" << Narrow(name) << "' ["
                    << Narrow(group_text) << "] global group members...";
  std::vector<std::wstring> users;
  rc = platform::security::NetGroupGetUsers(L"", name, &users);
  if (rc != ERROR_SUCCESS) {
    VELTA_BL_LOG(200) << "Failed to get '" << Narrow(group_domain) << "\\" << Narrow(name) << "' ["
                      << Narrow(group_text)
                      << "] global group members: cannot retrieve a list of the members of a "
                         "particular global group, error="
                      << rc;
    return members;
  }
  VELTA_BL_LOG(500) << "Domain [" << Narrow(domain_text) << "] administrators group members: ";
  for (const auto& user : users) {
    platform::security::Sid member;
    if (DWORD lookup = platform::security::LookupAccountName(user, &member);
        lookup != ERROR_SUCCESS) {
      VELTA_BL_LOG(200) << "Account lookup failed, name = " << Narrow(user)
                        << ", error = " << lookup;
      // A member that can't be resolved is left out and the others are still returned.
      continue;
    }
    VELTA_BL_LOG(500) << Narrow(platform::security::ConvertSidToStringSid(member));
    members.push_back(std::move(member));
  }
  VELTA_BL_LOG(500) << "Domain [" << Narrow(domain_text)
                    << "] administrators group members count = " << members.size();
  return members;
}

void SystemMonitorAgent::SetBuiltinAdministrators(std::vector<std::wstring> sids) {
  std::lock_guard lock(administrators_mutex_);
  administrators_ = std::move(sids);
}

// Reads the group's direct members into the cache as SID texts. The name is found only for the log
// lines, but a failed lookup also skips the query; the members themselves are asked for by SID.
void SystemMonitorAgent::RefreshBuiltinAdministrators() {
  constexpr const char* kGroupText = "S-1-5-32-544";
  std::vector<std::wstring> texts;
  std::wstring name;
  try {
    const auto [account, domain] = winapi::lookup_account_by_string_sid(L"S-1-5-32-544");
    name = domain + L"\\" + account;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Account lookup failed, SID = " << kGroupText << ", error = " << e.what();
  }
  if (!name.empty()) {
    VELTA_BL_LOG(500) << "Retrieving '" << name << "' [" << kGroupText
                      << "] local group members...";
    try {
      std::vector<platform::security::Sid> members;
      const DWORD rc = platform::security::NetLocalGroupGetMembers(
          platform::security::BuiltinAdministratorsSid(), &members);
      // ERROR_MORE_DATA isn't treated as a failure: the members that were delivered are used.
      if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        error::throw_win32_error(
            rc, __FILE__, __LINE__,
            "cannot retrieve a list of the members of a particular local group");
      }
      for (const auto& member : members)
        texts.push_back(platform::security::ConvertSidToStringSid(member));
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "Failed to get '" << name << "' [" << kGroupText
                        << "] local group members: " << e.what();
      // Drops a list that was filled only in part when a conversion failed, so the cache gets the
      // delivered members or none.
      texts.clear();
    }
  }
  VELTA_BL_LOG(500) << "Administrators (built-in) group members:";
  for (const auto& text : texts) VELTA_BL_LOG(500) << text;
  VELTA_BL_LOG(500) << "Administrators (built-in) group members count = " << texts.size();
  // Replaces the cache also when the refresh failed. The list is then empty, and the membership
  // checks answer false instead of using old entries.
  SetBuiltinAdministrators(std::move(texts));
}

// ---------------------------------------------------------------------------

FeatureFactoryTable DefaultFeatureFactories() {
  // Entries that are not set below stay empty, and Create reports those slots as not available
  // without failing the start. The lambdas run when a slot is created, not when the table is
  // built.
  FeatureFactoryTable table;
  table[Index(FeatureSlot::kSettingsManager)] = [](SystemMonitorAgent& agent) {
    // The update mode is read when the feature is made, so a change between building the table and
    // the start still counts.
    return std::make_unique<SettingsManagerFeature>(agent, ReadSvmUpdateMode());
  };
  table[Index(FeatureSlot::kCryptoProvider)] = [](SystemMonitorAgent& agent) {
    return MakeCryptoProviderFeature(agent);
  };
  table[Index(FeatureSlot::kProxyProvider)] = [](SystemMonitorAgent& agent) {
    return MakeProxyProviderFeature(agent);
  };
  table[Index(FeatureSlot::kAccessManager)] = [](SystemMonitorAgent& agent) {
    return MakeAccessManagerFeature(agent);
  };
  table[Index(FeatureSlot::kTaskManager)] = [](SystemMonitorAgent& agent) {
    return MakeTaskManagerFeature(agent);
  };
  table[Index(FeatureSlot::kQuarantineStorage)] = [](SystemMonitorAgent& agent) {
    return MakeQuarantineStorage(agent);
  };
  table[Index(FeatureSlot::kRemediationActionCenter)] = [](SystemMonitorAgent& agent) {
    return MakeRemediationActionCenter(agent);
  };
  table[Index(FeatureSlot::kSandbox)] = [](SystemMonitorAgent& agent) {
    return MakeSandboxService(agent);
  };
  // Doesn't use the agent: this entry runs inside the agent's constructor, when later members are
  // not set up yet.
  table[Index(FeatureSlot::kEventNotifier)] = [](SystemMonitorAgent&) {
    return std::make_unique<EventNotifierFeature>();
  };
  table[Index(FeatureSlot::kStreamHuntEngine)] = [](SystemMonitorAgent& agent) {
    return MakeStreamHuntEngine(agent);
  };
  table[Index(FeatureSlot::kEdrStatusService)] = [](SystemMonitorAgent& agent) {
    return MakeEdrStatusService(agent);
  };
  table[Index(FeatureSlot::kScoVerifier)] = [](SystemMonitorAgent& agent) {
    return MakeScoVerifier(agent);
  };
  table[Index(FeatureSlot::kKernelLogger)] = [](SystemMonitorAgent& agent) {
    return MakeKernelLogger(agent);
  };
  table[Index(FeatureSlot::kImageTrackChangesDatabase)] = [](SystemMonitorAgent& agent) {
    return MakeImageTrackChangesDatabase(agent);
  };
  return table;
}

}  // namespace VELTA::BL
