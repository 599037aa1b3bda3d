// The gate agent's lifecycle and its handlers of the product events.
#include "dorran/orsaserveragent.h"

#include <cpprest/filestream.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverjsonserializer.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/payload_streams.h"
#include "dorran/systemmonitoragenteventconsumer.h"
#include "dorran/systemmonitoragentproxy.h"
#include "dorran/task_actions.h"
#include "dorran/task_payload.h"
#include "dorran/trace_setup.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/module/module.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/store/section_name.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "settings/tasks/task_type.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tracer.h"
#include "tool/system/error.h"
#include "tool/system/timer.h"
#include "tool/system/velta_error.h"

namespace VELTA {

namespace {

using Agents::OrsaServerProxy;
using Agents::SystemMonitorAgentProxy;
using Agents::task_payload_t;
using BL::TaskType;

constexpr char kSource[] = "dorran\\orsaserveragent";
constexpr wchar_t kProductSession[] = L"VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E";
constexpr wchar_t kProductProvider[] = L"Lumetrica-Security-Velta";
constexpr std::uint16_t kUnavailable = 30;

constexpr std::uint32_t kMessageBroker = 4;
constexpr std::uint32_t kMaintenance = 12;
constexpr std::uint32_t kConnection = 14;
constexpr std::uint32_t kSelfDefence = 23;
constexpr std::uint32_t kProxyProvider = 31;

constexpr std::uint32_t kStopped = 5;
constexpr std::uint32_t kFailed = 8;
constexpr std::uint32_t kCompleted = 9;

using dorran::Log;

std::string Description(const ProductError& e) {
  return e.context() ? e.context()->description() : std::string(e.what());
}

// The waits of the first initialisation and of the first synchronisation.
// Tests that run the service in other processes shorten them through
// VELTA_TEST_DORRAN_TIMERS = "<first-init due>,<first-init period>,<sync due>" (ms).
struct Timings {
  DWORD first_init_due = 10000;
  DWORD first_init_period = 20000;
  DWORD sync_due = 60000;
};

Timings ReadTimings() {
  Timings t;
  const char* text = std::getenv("VELTA_TEST_DORRAN_TIMERS");
  if (text == nullptr) return t;
  unsigned long values[3] = {};
  char separator1 = 0, separator2 = 0;
  std::istringstream in(text);
  if (in >> values[0] >> separator1 >> values[1] >> separator2 >> values[2] && separator1 == ',' &&
      separator2 == ',' && values[1] > 0) {
    t.first_init_due = static_cast<DWORD>(values[0]);
    t.first_init_period = static_cast<DWORD>(values[1]);
    t.sync_due = static_cast<DWORD>(values[2]);
  }
  return t;
}

// Read at each use, so that the variable a test sets applies from then on.
Timings GetTimings() {
  return ReadTimings();
}

bool IsRetriedStatus(std::uint16_t status) {
  return status == 401 || status == 500 || (status >= 502 && status <= 505);
}

// IsWow64Process of kernel32, looked up at each use: absent means no.
bool RunsUnderWow64() {
  using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
  const platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32");
  const auto is_wow64 =
      kernel32 ? platform::GetProcAddressAs<IsWow64ProcessFn>(kernel32, "IsWow64Process") : nullptr;
  if (is_wow64 == nullptr) return false;
  BOOL wow64 = 0;
  if (!is_wow64(platform::GetCurrentProcess(), &wow64))
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__, "IsWow64Process");
  return wow64 != 0;
}

// A result file as one payload stream; the file is read while the report is
// composed. The sharing values of the Windows streams have no meaning for
// the host's files.
task_payload_t OpenResultFile(const std::wstring& path) {
  return task_payload_t(concurrency::streams::fstream::open_istream(
      platform::fs::ToHostPath(path).string(), std::ios::in | std::ios::binary));
}

OrsaServerProxy::Payloads StreamsOf(Agents::PayloadFiles& files) {
  OrsaServerProxy::Payloads payloads;
  for (auto& entry : files.impl().files)
    payloads.emplace_back(pplx::task_from_result(entry.stream));
  return payloads;
}

template <class T>
const T& ResultOf(const Settings::TaskResultHolderBase& holder) {
  return dynamic_cast<const Settings::TaskResultHolder<T>&>(holder).GetResult();
}

std::string EventText(const Events::TaskStateChanged& event) {
  return platform::WideToUtf8(OrsaGateAgent::TaskStateLogName(event.taskState)) +
         ", type = " + platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(event.taskType)) +
         ", name = " + platform::WideToUtf8(event.taskName) +
         ", ptid = " + platform::WideToUtf8(event.ptid) +
         ", rtid = " + platform::WideToUtf8(event.rtid);
}

}  // namespace

const wchar_t* OrsaGateAgent::TaskStateLogName(std::uint32_t state) {
  static constexpr const wchar_t* kNames[] = {
      L"Unknown", L"PreparedToStart", L"Starting",   L"Started", L"Stopping",
      L"Stopped", L"Reloading",       L"Recovering", L"Failed",  L"Completed"};
  if (state >= std::size(kNames)) return L"Invalid Task State";
  return kNames[state];
}

const wchar_t* OrsaGateAgent::TaskTypeLogName(std::uint32_t type) {
  return BL::TaskTypeToString(type);
}

std::string OrsaGateAgent::SettingsSectionLogName(std::uint32_t section) {
  if (section == 25) return "SecurityCenter";
  if (section == 9 || section > 31) return "Invalid Settings Section";
  return Settings::SectionName(section);
}

std::string OrsaGateAgent::PolicySectionLogName(std::uint32_t section) {
  if (section == 25) return "SecurityCenter";
  if (section == 9 || section >= 31) return "Invalid Policy Section";
  return Settings::SectionName(section);
}

OrsaGateAgent::OrsaGateAgent()
    : tracer_(std::make_unique<etw::tracer>(kProductSession, etw::tracer_mode::consumer)),
      event_consumer_(std::make_shared<ETW::Consumers::SystemMonitorAgentEventConsumer>()),
      timer_queue_(
          std::make_unique<tool::system::timer_queue>(tool::system::timer_queue::create())),
      sync_timer_(std::make_unique<Shared::system::periodic_timer>()),
      first_init_timer_(std::make_unique<Shared::system::periodic_timer>()),
      on_task_state_changed_(
          [this](const Events::TaskStateChanged& event) { return OnTaskStateChanged(event); }) {}

OrsaGateAgent::OrsaGateAgent(TaskStateHandler on_task_state_changed)
    : on_task_state_changed_(std::move(on_task_state_changed)) {}

OrsaGateAgent::~OrsaGateAgent() {
  UnsubscribeProductEvents();
  UnsubscribeServerActions();
  if (sync_timer_) sync_timer_->stop();
  first_init_timer_.reset();
  sync_timer_.reset();
  // Waits for callbacks still running on the queue.
  timer_queue_.reset();
  event_consumer_.reset();
  tracer_.reset();
  product_event_connections_.clear();
  server_action_connections_.clear();
  server_proxy_.reset();
  product_proxy_.reset();
}

void OrsaGateAgent::SubscribeProductEvents() {
  if (!event_consumer_ || !tracer_)
    throw std::logic_error("the agent has no product event consumer");
  auto& hub = *event_consumer_;
  product_event_connections_.push_back(
      hub.Connect([this](const Events::ProductStarted&) { OnProductStarted(); }));
  product_event_connections_.push_back(
      hub.Connect([this](const Events::ProductStopped&) { OnProductStopped(); }));
  product_event_connections_.push_back(hub.Connect(
      [this](const Events::SettingsChanged& event) { OnSettingsChanged(event.section); }));
  product_event_connections_.push_back(hub.Connect(
      [this](const Events::PolicyActivated& event) { OnPolicyActivated(event.section); }));
  product_event_connections_.push_back(hub.Connect([this](const Events::TaskStateChanged& event) {
    if (OnTaskStateChanged(event)) AddToRetryList(event);
  }));

  etw::subscription subscription(
      etw::provider_list::instance().find_provider_uuid(kProductProvider));
  subscription.level = 5;
  subscription.MatchAnyKeyword = 0;
  subscription.MatchAllKeyword = 0;
  subscription.consumers.push_back(event_consumer_);
  tracer_->turn_on(subscription);

  const Timings timings = GetTimings();
  first_init_timer_->start(*timer_queue_, &OrsaGateAgent::OnFirstInitTimer, this,
                           timings.first_init_due, timings.first_init_period);
}

void OrsaGateAgent::UnsubscribeProductEvents() {
  if (tracer_ && tracer_->is_running()) {
    try {
      tracer_->turn_off();
    } catch (const std::exception& e) {
      Log(300, std::string("unsubscribe product events: ") + e.what());
    }
  }
  if (first_init_timer_) first_init_timer_->stop();
  if (tracer_) {
    tracer_->for_each_subscription([](etw::subscription& s) {
      s.active = false;
      s.consumers.clear();
    });
  }
  for (Signals::Connection& connection : product_event_connections_) connection.disconnect();
  product_event_connections_.clear();
  // Its queue goes with the last copy, waiting for a running handler.
  event_consumer_.reset();
  captured_ = false;
}

std::shared_ptr<SystemMonitorAgentProxy> OrsaGateAgent::GetProductProxy() {
  std::lock_guard lock(agent_lock_);
  if (!product_proxy_)
    throw ProductError(5, kUnavailable, "VELTA is unavailable", kSource, __LINE__);
  return product_proxy_;
}

std::shared_ptr<OrsaServerProxy> OrsaGateAgent::GetServerProxy() {
  std::lock_guard lock(agent_lock_);
  if (!server_proxy_)
    throw ProductError(5, kUnavailable, "ORSA server is unavailable", kSource, __LINE__);
  return server_proxy_;
}

void OrsaGateAgent::OnFirstInitTimer(void* context) {
  try {
    static_cast<OrsaGateAgent*>(context)->Initialize();
  } catch (const std::exception& e) {
    Log(200, std::string("Failed to capture state: ") + e.what());
  }
}

void OrsaGateAgent::Initialize() {
  if (captured_) return;
  {
    // Only a probe: the product start makes the proxy the agent keeps.
    const SystemMonitorAgentProxy probe;
    Log(400, "Product RPC server available");
    if (!tracer_->is_running()) {
      Log(400, "Starting ETW consumer");
      tracer_->start();
    }
    captured_ = true;
    std::shared_ptr<ETW::Consumers::SystemMonitorAgentEventConsumer> consumer;
    {
      std::lock_guard lock(agent_lock_);
      consumer = event_consumer_;
    }
    if (consumer) consumer->Raise(Events::ProductStarted{});
  }
  Log(400, "Complete first initialization");
}

void OrsaGateAgent::OnProductStarted() {
  try {
    auto product = std::make_shared<SystemMonitorAgentProxy>();
    Log(400, "Agent proxy has created successfully.");
    const std::shared_ptr<const Settings::MessageBrokerSettings> broker =
        product->GetMessageBrokerSettings();
    Log(400, "Message Broker settings has loaded successfully.");
    const auto self_defence = product->GetSelfDefenceSettings();
    Log(400, "SelfDefence settings has loaded successfully.");
    const std::shared_ptr<const Settings::ConnectionSettings> connection =
        product->GetConnectionSettings();
    Log(400, "Connection settings has loaded successfully.");
    const std::shared_ptr<const Settings::ProxyProviderSettings> proxy_settings =
        product->GetProxySettings();
    Log(400, "Proxy settings loaded successfully.");

    OrsaServerProxy::KnownSettingsVersions tasks;
    for (const auto& info : product->GetAllTasksInfo()) {
      if (!info) continue;
      const Settings::TaskPersistentInfo& persistent = info->PersistentInfo;
      tasks[persistent.PersistentTaskId] = product->GetPersistentTaskTimestamp(
          persistent.PersistentTaskId, static_cast<std::uint32_t>(persistent.Type));
    }

    auto server = std::make_shared<OrsaServerProxy>(std::make_shared<Agents::HostDescription>(),
                                                    std::move(tasks));
    Log(400, "Server proxy has created successfully.");
    server->ApplySettings(broker, connection, proxy_settings);
    Log(400, "ORSA settings applied.");
    server->SetSelfDefence(self_defence && self_defence->ProtectProcess.Get());
    Log(400, "SelfDefence settings has created successfully.");

    std::shared_ptr<OrsaServerProxy> previous;
    {
      std::lock_guard lock(agent_lock_);
      product_proxy_ = product;
      // The previous proxy's actions reach no handler from here on.
      UnsubscribeServerActions();
      SubscribeServerActions(*server);
      previous = std::exchange(server_proxy_, server);
    }
    Log(400, "Unlocked critical init region.");
    // The last copy of the previous proxy waits for the action its queue
    // runs, whose handler takes the agent lock: it goes outside the lock.
    previous.reset();

    if (broker && broker->EnableOrsa.Get())
      StartSyncTimer(broker->OrsaServer.Get().SynchonizaitionPeriod);
    else
      StopSyncTimer();
    captured_ = true;
    Log(400, "VELTA started.");
  } catch (const std::exception& e) {
    Log(200, std::string("VELTA failed to start: ") + e.what());
  }
}

void OrsaGateAgent::OnProductStopped() {
  try {
    {
      std::lock_guard lock(agent_lock_);
      product_proxy_.reset();
    }
    StopSyncTimer();
    Log(400, "VELTA stopped.");
  } catch (const std::exception& e) {
    Log(200, std::string("VELTA stopped abnormal: ") + e.what());
  }
}

void OrsaGateAgent::ReloadServerSettings(SystemMonitorAgentProxy& product, OrsaServerProxy& server,
                                         bool policy) {
  const std::shared_ptr<const Settings::MessageBrokerSettings> broker =
      product.GetMessageBrokerSettings();
  Log(400, policy ? "Message Broker policy has loaded successfully."
                  : "Message Broker settings has loaded successfully.");
  const std::shared_ptr<const Settings::ConnectionSettings> connection =
      product.GetConnectionSettings();
  Log(400, "Connection settings has loaded successfully.");
  const std::shared_ptr<const Settings::ProxyProviderSettings> proxy_settings =
      product.GetProxySettings();
  Log(400, "Proxy settings has loaded successfully.");
  server.ApplySettings(broker, connection, proxy_settings);
  if (broker && broker->EnableOrsa.Get())
    StartSyncTimer(broker->OrsaServer.Get().SynchonizaitionPeriod);
  else
    StopSyncTimer();
  Log(400, "Server settings has been changed successfully.");
}

void OrsaGateAgent::OnSettingsChanged(std::uint32_t section) {
  Log(500, "Settings changed: " + SettingsSectionLogName(section));
  try {
    switch (section) {
      case kMessageBroker:
      case kConnection:
      case kProxyProvider: {
        const auto product = GetProductProxy();
        ReloadServerSettings(*product, *GetServerProxy(), false);
        break;
      }
      case kMaintenance:
        Shared::ConfigureTracing();
        break;
      case kSelfDefence: {
        const auto settings = GetProductProxy()->GetSelfDefenceSettings();
        Log(400, "SelfDefence settings has loaded successfully.");
        GetServerProxy()->SetSelfDefence(settings && settings->ProtectProcess.Get());
        Log(400, "SelfDefence settings has been changed successfully.");
        break;
      }
      default:
        Log(500, "Settings change skipped: " + SettingsSectionLogName(section));
        break;
    }
  } catch (const ProductError& e) {
    Log(200, "Failed to apply settings: " + Description(e));
  } catch (const std::exception& e) {
    Log(200, std::string("Failed to change VELTA settings: ") + e.what());
  }
}

void OrsaGateAgent::OnPolicyActivated(std::uint32_t section) {
  Log(500, "Policy settings changed: " + PolicySectionLogName(section));
  try {
    switch (section) {
      case kMessageBroker:
      case kConnection: {
        const auto product = GetProductProxy();
        ReloadServerSettings(*product, *GetServerProxy(), true);
        break;
      }
      case kSelfDefence: {
        const auto settings = GetProductProxy()->GetSelfDefenceSettings();
        Log(400, "SelfDefence policy has loaded successfully.");
        GetServerProxy()->SetSelfDefence(settings && settings->ProtectProcess.Get());
        Log(400, "SelfDefence settings has been changed successfully.");
        break;
      }
      default:
        Log(500, "Policy settings change skipped: " + PolicySectionLogName(section));
        break;
    }
  } catch (const ProductError& e) {
    Log(200, "Failed to apply policy settings: " + Description(e));
  } catch (const std::exception& e) {
    Log(200, std::string("Failed to change VELTA settings: ") + e.what());
  }
}

std::uint16_t OrsaGateAgent::ReportTaskState(
    const Events::TaskStateChanged& event, OrsaServerProxy& server,
    const std::shared_ptr<const Settings::TaskResultHolderBase>& result) {
  if (event.taskState == kFailed) return server.ProcessTaskState(event, result);
  if (event.taskType == TaskType::ScanIoC || event.taskType == TaskType::ScanYara) {
    // Stopped or Completed; the payload files live until the report is sent.
    Agents::PayloadFiles files =
        event.taskType == TaskType::ScanIoC
            ? WriteIocPayload(ResultOf<Settings::IocScannerResult>(*result))
            : WriteYaraPayload(ResultOf<Settings::YaraScannerResult>(*result));
    if (files.empty()) return server.ProcessTaskState(event, result);
    return server.ProcessTaskState(event, StreamsOf(files), result);
  }
  // Completed.
  switch (event.taskType) {
    case TaskType::ExecuteCommand: {
      const auto& r = ResultOf<Settings::ExecuteCommandResult>(*result);
      OrsaServerProxy::Payloads payloads;
      for (const std::wstring* id : {&r.StandardOutputUUID, &r.StandardErrorUUID}) {
        if (id->empty()) continue;
        // The id names a file of the Tasks folder: anything but a GUID could
        // name another file, so that output stays out of the report.
        if (!OrsaServerProxy::IsOutputFileName(*id)) {
          Log(200, "Command output is left out of the report, its id is no GUID: ptid = " +
                       platform::WideToUtf8(event.ptid));
          continue;
        }
        payloads.push_back(OpenResultFile(Agents::GetTasksFolder() + *id));
      }
      if (payloads.empty()) return server.ProcessTaskState(event, result);
      return server.ProcessTaskState(event, std::move(payloads), result);
    }
    case TaskType::GetFile: {
      const auto& r = ResultOf<Settings::GetFileResult>(*result);
      OrsaServerProxy::Payloads payloads;
      if (!r.TemporaryPath.empty()) {
        payloads.push_back(OpenResultFile(r.TemporaryPath));
      } else {
        // Asked as on Windows, where it chooses the sharing of the original;
        // the host's files know no sharing.
        RunsUnderWow64();
        payloads.push_back(OpenResultFile(r.Path));
      }
      return server.ProcessTaskState(event, std::move(payloads), result);
    }
    case TaskType::QuarantineGet: {
      const auto& r = ResultOf<Settings::QuarantineGetResult>(*result);
      OrsaServerProxy::Payloads payloads;
      payloads.push_back(OpenResultFile(r.Path));
      return server.ProcessTaskState(event, std::move(payloads), result);
    }
    case TaskType::GetForensic: {
      Agents::PayloadFiles files =
          WriteForensicPayload(ResultOf<Settings::GetForensicResult>(*result));
      if (files.empty()) return server.ProcessTaskState(event, result);
      return server.ProcessTaskState(event, StreamsOf(files), result);
    }
    default:
      return server.ProcessTaskState(event, result);
  }
}

bool OrsaGateAgent::OnTaskStateChanged(const Events::TaskStateChanged& event) {
  try {
    Log(500, "Task state changed: " + EventText(event));
    const std::shared_ptr<const Settings::TaskResultHolderBase> result =
        GetProductProxy()->GetTaskResult(event.ptid, event.taskType);
    if (!result) throw std::runtime_error("the main service gave no task result");
    const bool scan = event.taskType == TaskType::ScanIoC || event.taskType == TaskType::ScanYara;
    if (!(event.taskState == kFailed || event.taskState == kCompleted ||
          (event.taskState == kStopped && scan))) {
      Log(500, "Skipped: " + EventText(event));
      return false;
    }
    const bool retry = IsRetriedStatus(ReportTaskState(event, *GetServerProxy(), result));
    if (!retry && event.taskState == kCompleted && event.taskType == TaskType::GetFile) {
      // The main service's copy of the file is not needed again.
      const std::wstring& copy = ResultOf<Settings::GetFileResult>(*result).TemporaryPath;
      if (!copy.empty()) {
        if (const DWORD e = platform::fs::DeleteFile(copy))
          Log(300, "Unable to delete the copy of a collected file, path = " +
                       platform::WideToUtf8(copy) + ", error = " + std::to_string(e));
      }
    }
    return retry;
  } catch (const OrsaServerProxy::task_state_not_handled&) {
    Log(300, "Task state not handled (skipped): name = " + platform::WideToUtf8(event.taskName) +
                 ", ptid = " + platform::WideToUtf8(event.ptid) +
                 ", rtid = " + platform::WideToUtf8(event.rtid));
    return false;
  } catch (const ProductError& e) {
    Log(200, "Failed to handle new task state: " + Description(e));
    return true;
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to handle 'task state changed' event: ") + e.what());
    return true;
  }
}

void OrsaGateAgent::StartSyncTimer(std::uint32_t period_seconds) {
  sync_timer_->stop();
  sync_timer_->start(*timer_queue_, &OrsaGateAgent::OnSyncTimer, this, GetTimings().sync_due,
                     static_cast<DWORD>(period_seconds) * 1000u);
}

void OrsaGateAgent::StopSyncTimer() {
  if (sync_timer_) sync_timer_->stop();
}

void OrsaGateAgent::OnSyncTimer(void* context) {
  try {
    static_cast<OrsaGateAgent*>(context)->SyncWithServer();
  } catch (const ProductError& e) {
    Log(200, "Failed to synchronize (get) tasks and settings: " + Description(e));
  } catch (const std::exception& e) {
    Log(200, std::string("Server Synchronization callback is failed: ") + e.what());
    Log(200, std::string("Unable to synchonize tasks with ORSA Server: ") + e.what());
  }
}

void OrsaGateAgent::SyncWithServer() {
  const std::shared_ptr<OrsaServerProxy> server = GetServerProxy();
  // The reply's actions are carried out on the action queue while the cycle
  // goes on.
  server->SyncTasks(GetProductProxy()->GetLocalTasks());
  ReplayRetryList();
  // Its actions reach the action queue after those of the task exchange.
  server->SyncSettings(GetProductProxy()->GetLocalSettings());
}

void OrsaGateAgent::SubscribeServerActions(OrsaServerProxy& server) {
  std::lock_guard lock(agent_lock_);
  using namespace Agents::TaskActions;
  server_action_connections_.push_back(
      server.Connect([this](const CreateTask& action) { OnCreateTask(action); }));
  server_action_connections_.push_back(
      server.Connect([this](const UpdateTask& action) { OnUpdateTask(action); }));
  server_action_connections_.push_back(server.Connect([this](const DeleteTask& action) {
    RemoveTaskFromRetryList(action);
    OnDeleteTask(action);
  }));
  server_action_connections_.push_back(
      server.Connect([this](const StartTask& action) { OnStartTask(action); }));
  server_action_connections_.push_back(
      server.Connect([this](const StopTask& action) { OnStopTask(action); }));
  server_action_connections_.push_back(server.Connect(
      [this](const Agents::SettingActions::UpdateSettings& action) { OnUpdateSettings(action); }));
}

void OrsaGateAgent::UnsubscribeServerActions() {
  std::lock_guard lock(agent_lock_);
  for (Signals::Connection& connection : server_action_connections_) connection.disconnect();
  server_action_connections_.clear();
}

namespace {

std::string TaskTypeNameOf(const std::shared_ptr<Settings::TaskSettingsHolderBase>& settings) {
  return platform::WideToUtf8(
      OrsaGateAgent::TaskTypeLogName(settings ? settings->GetTaskType() : 0));
}

}  // namespace

void OrsaGateAgent::OnCreateTask(const Agents::TaskActions::CreateTask& action) {
  const std::string ptid = platform::WideToUtf8(action.ptid);
  const std::string type = TaskTypeNameOf(action.settings);
  try {
    try {
      GetProductProxy()->CreateTask(action.ptid, action.name, action.settings, action.schedule,
                                    action.runAs);
      Log(400, type + ": task has created successfully, ptid = " + ptid);
    } catch (const ProductError& e) {
      Log(200, "Failed to create task: " + Description(e));
      return;
    }
    if (!action.startNow) return;
    Log(400, "Start now: ptid = " + ptid);
    try {
      const std::wstring rtid = GetProductProxy()->StartTask(action.ptid);
      Log(400, "Started: ptid = " + ptid + ", rtid = " + platform::WideToUtf8(rtid));
    } catch (const ProductError& e) {
      // The task stays created; the server sees it again in the next cycle's list.
      Log(200, "Failed to run new task: " + Description(e));
    }
  } catch (const std::exception& e) {
    Log(200, "CreateTask type=" + type + " failed: " + e.what());
  }
}

namespace {

// One action carried out: a refusal of the main service is logged with its
// description after `refused`, any other failure with its text after `failed`.
template <class Work>
void CarryOut(Work&& work, const char* refused, const std::string& failed) {
  try {
    work();
  } catch (const ProductError& e) {
    Log(200, refused + Description(e));
  } catch (const std::exception& e) {
    Log(200, failed + e.what());
  }
}

std::string FailedFor(const char* operation, const std::wstring& ptid) {
  return std::string(operation) + " ptid=" + platform::WideToUtf8(ptid) + " failed: ";
}

// The main service stops only a run its task table shows started, and the
// table learns that from the run's own state signal. A stop that the server
// sent behind a start of the same task in one reply can arrive before that
// signal: it waits, bounded, for the run to leave its start.
constexpr std::chrono::seconds kStartSettleTime{10};
constexpr std::chrono::milliseconds kStartPollPeriod{20};
constexpr std::uint16_t kTaskNotStarted = 103;
constexpr std::int32_t kPreparedToStart = 1;
constexpr std::int32_t kStarting = 2;
constexpr std::int32_t kStarted = 3;

// The run's state once it is no longer starting; 0 when it is gone or still
// starting at the bound.
std::int32_t SettledRunState(const Agents::SystemMonitorAgentProxy& product,
                             const std::wstring& rtid) {
  const auto deadline = std::chrono::steady_clock::now() + kStartSettleTime;
  while (true) {
    std::int32_t state = 0;
    for (const auto& task : product.GetAllTasksInfo())
      if (task->RuntimeInfo.RuntimeTaskId == rtid) state = task->RuntimeInfo.CurrentState;
    if (state != kPreparedToStart && state != kStarting) return state;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(kStartPollPeriod);
  }
}

void StopRun(const Agents::SystemMonitorAgentProxy& product, const std::wstring& rtid) {
  try {
    product.StopTask(rtid);
  } catch (const ProductError& e) {
    if (e.code() != kTaskNotStarted || SettledRunState(product, rtid) != kStarted) throw;
    product.StopTask(rtid);
  }
}

}  // namespace

void OrsaGateAgent::OnUpdateTask(const Agents::TaskActions::UpdateTask& action) {
  CarryOut(
      [&] {
        GetProductProxy()->UpdateTask(action.ptid, action.settings, action.schedule, action.runAs);
      },
      "Failed to update (set) task settings: ", FailedFor("UpdateTask", action.ptid));
}

void OrsaGateAgent::RemoveTaskFromRetryList(const Agents::TaskActions::DeleteTask& action) {
  try {
    RemoveFromRetryList(action.ptid);
  } catch (const std::exception& e) {
    Log(300,
        "'Task State Changed' event cannot be removed from the retry list (task will be deleted), "
        "ptid = " +
            platform::WideToUtf8(action.ptid) + ", reason = " + e.what());
  }
}

void OrsaGateAgent::OnDeleteTask(const Agents::TaskActions::DeleteTask& action) {
  CarryOut([&] { GetProductProxy()->RemoveTask(action.ptid); },
           "Failed to delete task: ", FailedFor("DeleteTask", action.ptid));
}

void OrsaGateAgent::OnStartTask(const Agents::TaskActions::StartTask& action) {
  // The runtime id is not needed: the task's state reports carry it.
  CarryOut([&] { GetProductProxy()->StartTask(action.ptid); },
           "Failed to start task: ", FailedFor("StartTask", action.ptid));
}

void OrsaGateAgent::OnStopTask(const Agents::TaskActions::StopTask& action) {
  CarryOut(
      [&] {
        for (const auto& [ptid, rtid] : GetProductProxy()->GetTaskIds()) {
          const std::string ids =
              "ptid = " + platform::WideToUtf8(ptid) + ", rtid = " + platform::WideToUtf8(rtid);
          if (ptid != action.ptid) {
            Log(500, "Skipped: " + ids);
            continue;
          }
          Log(400, "Stopping task: " + ids);
          StopRun(*GetProductProxy(), rtid);
        }
      },
      "Failed to stop task: ", FailedFor("StopTask", action.ptid));
}

void OrsaGateAgent::OnUpdateSettings(const Agents::SettingActions::UpdateSettings& action) {
  CarryOut(
      [&] {
        if (!action.settings) throw std::invalid_argument("no settings to set");
        GetProductProxy()->SetSettings(action.section, *action.settings);
      },
      "Failed to set (update) settings: ",
      "SetSettings section=" + std::to_string(action.section) + " failed: ");
}

}  // namespace VELTA
