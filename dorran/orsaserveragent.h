// The gate agent's file-backed state: the agent folders and the retry list of
// undelivered task state changes, one entry file per runtime task id in the
// Tasks folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dorran/agent_folders.h"
#include "dorran/payload_files.h"
#include "dorran/periodic_timer.h"
#include "dorran/product_events.h"
#include "dorran/service.h"
#include "dorran/signal_commutator.h"

namespace platform::fs {
class File;
}

namespace etw {
class tracer;
}  // namespace etw

namespace tool::system {
class timer_queue;
}  // namespace tool::system

namespace VELTA::ETW::Consumers {
class SystemMonitorAgentEventConsumer;
}  // namespace VELTA::ETW::Consumers

namespace VELTA::Settings {
class TaskResultHolderBase;
struct IocScannerResult;
struct YaraScannerResult;
struct GetForensicResult;
}  // namespace VELTA::Settings

namespace VELTA::Agents {

class SystemMonitorAgentProxy;
class OrsaServerProxy;

namespace TaskActions {
struct CreateTask;
struct UpdateTask;
struct DeleteTask;
struct StartTask;
struct StopTask;
}  // namespace TaskActions

namespace SettingActions {
struct UpdateSettings;
}  // namespace SettingActions

}  // namespace VELTA::Agents

namespace VELTA {

// The core of the server agent: follows the main service through its
// product events, reaches it through the product proxy and the central
// server through the server proxy, and keeps undelivered task reports in the
// retry list.
class OrsaGateAgent : public Shared::ServiceAgent {
 public:
  // The state-change handler: posts the report of one state change and answers
  // true when its delivery must be retried later.
  using TaskStateHandler = std::function<bool(const Events::TaskStateChanged&)>;

  struct RetryListEntry {
    Events::TaskStateChanged event;
    std::wstring installationId;
  };

  // The service's agent: the tracer on the product session, the event
  // consumer, the timer queue and the two timers; nothing subscribed yet.
  OrsaGateAgent();
  // An agent of the retry list alone, whose replays go to the handler; it
  // subscribes to nothing.
  explicit OrsaGateAgent(TaskStateHandler on_task_state_changed);
  ~OrsaGateAgent() override;
  OrsaGateAgent(const OrsaGateAgent&) = delete;
  OrsaGateAgent& operator=(const OrsaGateAgent&) = delete;

  // The five product signals connected, the product provider subscribed on
  // the tracer (not started) and the first-initialisation timer armed. An
  // unknown provider raises Win32 error 1168.
  void SubscribeProductEvents() override;
  // Tracer stopped, timer stopped, subscriptions and consumer released,
  // captured flag cleared; a second call finds nothing to do.
  void UnsubscribeProductEvents() override;

  // Copies under the agent lock; ProductError 5/30 "VELTA is unavailable" or
  // "ORSA server is unavailable" when there is none.
  std::shared_ptr<Agents::SystemMonitorAgentProxy> GetProductProxy();
  std::shared_ptr<Agents::OrsaServerProxy> GetServerProxy();
  bool Captured() const { return captured_.load(); }

  // The first-initialisation tick: reaches the main service, starts the
  // tracer and posts ProductStarted to the commutator.
  void Initialize();
  static void OnFirstInitTimer(void* context);

  // Handlers of the product signals; they run on the commutator's worker and
  // let no exception out.
  void OnProductStarted();
  void OnProductStopped();
  void OnSettingsChanged(std::uint32_t section);
  void OnPolicyActivated(std::uint32_t section);
  // True when the state change goes to (or stays in) the retry list.
  bool OnTaskStateChanged(const Events::TaskStateChanged& event);

  // The synchronisation timer: first run 60 s after the start, then the
  // period (seconds) after each run.
  void StartSyncTimer(std::uint32_t period_seconds);
  void StopSyncTimer();
  static void OnSyncTimer(void* context);
  // One synchronisation cycle: the main service's task list to the server,
  // the retry list replayed, the main service's settings states to the
  // server. Only a missing proxy or a failed read from the main service ends
  // it early (thrown); the exchanges log their own failures.
  void SyncWithServer();

  // The six action signals of a server proxy connected to the handlers below
  // (kept in the server-action list), and dropped again; both under the
  // agent lock.
  void SubscribeServerActions(Agents::OrsaServerProxy& server);
  void UnsubscribeServerActions();
  // The action handlers: they run on the worker of the server proxy's action
  // queue, one at a time in posting order, carry the action out on the main
  // service through the product proxy and log every failure.
  void OnCreateTask(const Agents::TaskActions::CreateTask& action);
  void OnUpdateTask(const Agents::TaskActions::UpdateTask& action);
  // Drops the task's retry-list entries; a failure is logged and the delete
  // goes on.
  void RemoveTaskFromRetryList(const Agents::TaskActions::DeleteTask& action);
  void OnDeleteTask(const Agents::TaskActions::DeleteTask& action);
  void OnStartTask(const Agents::TaskActions::StartTask& action);
  // Stops every running instance of the persistent task.
  void OnStopTask(const Agents::TaskActions::StopTask& action);
  void OnUpdateSettings(const Agents::SettingActions::UpdateSettings& action);

  // The payload files of a task report, one JSON document each: an IoC
  // result with indicators each; each matched rule of the file scan, then of
  // the memory scan; the forensic autoruns, processes and files lists when
  // not empty. A failure raises ProductError 5/5 and drops the files written.
  static Agents::PayloadFiles WriteIocPayload(const Settings::IocScannerResult& result);
  static Agents::PayloadFiles WriteYaraPayload(const Settings::YaraScannerResult& result);
  static Agents::PayloadFiles WriteForensicPayload(const Settings::GetForensicResult& result);

  // Names in log texts: task states, task types ("ScanIoC", "ScanYara"...),
  // settings sections and policy sections, with "Invalid Task State",
  // "Invalid Task Type", "Invalid Settings Section", "Invalid Policy Section"
  // for values outside the lists.
  static const wchar_t* TaskStateLogName(std::uint32_t state);
  static const wchar_t* TaskTypeLogName(std::uint32_t type);
  static std::string SettingsSectionLogName(std::uint32_t section);
  static std::string PolicySectionLogName(std::uint32_t section);

  // The ServerUuid value under the product's Environment key.
  static std::wstring GetServerInstallationId();

  // Never throw: failures are logged.
  void AddToRetryList(const Events::TaskStateChanged& event);
  void ReplayRetryList();
  // Throw on file errors.
  void RemoveFromRetryList(const std::wstring& ptid);
  std::vector<RetryListEntry> ReadRetryList();

  static RetryListEntry ReadRetryEntry(const std::wstring& path);
  // Writes the entry beside its final name, flushes it and renames it into
  // place without replacing, so an entry file is either whole or absent.
  // Returns the bytes written.
  std::size_t WriteRetryEntry(const Events::TaskStateChanged& event,
                              const std::wstring& installation_id);
  static void DeleteRetryEntry(const Events::TaskStateChanged& event);
  // Tasks folder + rtid + ".task.report"; an rtid that is not a GUID is refused
  // (std::invalid_argument) and never becomes part of a path.
  static std::wstring RetryEntryPath(const Events::TaskStateChanged& event);

  // Field writers of the entry file; each returns the bytes written.
  static std::size_t WriteWideString(platform::fs::File& file, const std::wstring& text);
  static std::size_t WriteValue(platform::fs::File& file, std::uint32_t value);
  static std::size_t WriteValue(platform::fs::File& file, std::uint64_t value);

 private:
  // Removes entries left half-written by an interrupted add.
  void RemovePartialEntries();
  // Reads sections 4, 14 and 31 and applies them to the server proxy, then
  // starts or stops the sync timer.
  void ReloadServerSettings(Agents::SystemMonitorAgentProxy& product,
                            Agents::OrsaServerProxy& server, bool policy);
  std::uint16_t ReportTaskState(
      const Events::TaskStateChanged& event, Agents::OrsaServerProxy& server,
      const std::shared_ptr<const Settings::TaskResultHolderBase>& result);

  std::recursive_mutex agent_lock_;
  std::shared_ptr<Agents::SystemMonitorAgentProxy> product_proxy_;
  std::shared_ptr<Agents::OrsaServerProxy> server_proxy_;
  std::vector<Signals::Connection> product_event_connections_;
  std::vector<Signals::Connection> server_action_connections_;
  std::unique_ptr<etw::tracer> tracer_;
  std::shared_ptr<ETW::Consumers::SystemMonitorAgentEventConsumer> event_consumer_;
  std::unique_ptr<tool::system::timer_queue> timer_queue_;
  std::unique_ptr<Shared::system::periodic_timer> sync_timer_;
  std::unique_ptr<Shared::system::periodic_timer> first_init_timer_;
  std::atomic<bool> captured_{false};

  TaskStateHandler on_task_state_changed_;
  // Orders adds against the clean-up of half-written entries in this process.
  std::mutex retry_write_lock_;
};

}  // namespace VELTA
