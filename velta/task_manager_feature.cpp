/*
 * Adapts the agent to the service interfaces that the task manager and its tasks work through, and
 * wraps the task manager as a feature the agent can start and stop. One adapter object implements
 * these interfaces and hands itself out for them; each call is passed on to whatever the agent
 * holds at that moment. Depending on the service, a missing part comes back as null, as an empty
 * result or as an exception, so callers have to handle each case. The feature owns both the
 * adapter and the manager, and a cast helper leads from the plain feature back to the manager.
 */
#include <memory>

#include "platform/base/text.h"
#include "settings/settings_ser/connection_settings.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/ioc_detected_signal.h"
#include "velta/detail/settings_manager.h"
#include "velta/event_processor.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"
#include "velta/image_track_changes.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/sco_verifier.h"
#include "velta/sensor_api.h"
#include "velta/tasks/autostart_scan_services.h"
#include "velta/tasks/ioc_scanner_services.h"
#include "velta/tasks/process_dump_services.h"
#include "velta/tasks/task_services.h"
#include "velta/updates/update_bases_task.h"

namespace VELTA::BL {

namespace {

// The agent as the task manager sees it. Event 4 goes to the event notifier
// looked up at each write: an absent notifier fails that write only.
class AgentForTasks final : public TaskManagerAgent,
                            public TaskEventWriter,
                            public ResponseTaskServices,
                            public ProcessDumpServices,
                            public IocScannerServices,
                            public AutoStartScanServices,
                            public UpdateTaskServices {
 public:
  // Only the reference is kept and nothing is looked up yet, so the agent's other parts need not
  // exist at this point.
  explicit AgentForTasks(SystemMonitorAgent& agent) : agent_(agent) {}
  IocScannerServices* GetIocScannerServices() override { return this; }
  // IocScannerServices: each looked up at its use.
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> GetProcesses() override {
    // The local shared pointer keeps the sensor alive during the enumeration. Without a sensor the
    // list is empty, which a caller cannot tell from a sensor that found no processes.
    auto sensor = agent_.GetSensorApi();
    return sensor ? sensor->EnumerateProcesses()
                  : std::vector<std::shared_ptr<system_audit::runtime_process_info>>{};
  }
  std::shared_ptr<system_audit::ioc::process_memory> GetProcessMemory() override {
    auto sensor = agent_.GetSensorApi();
    return sensor ? sensor->ProcessMemory() : nullptr;
  }
  std::shared_ptr<kill_chain::EventStorage> GetKillChainStorage() override {
    // A dynamic_cast of null gives null, so an empty slot and a feature without this view both end
    // in the null return below.
    auto* view = dynamic_cast<KillChainStorageView*>(
        agent_.FindFeature(FeatureSlot::kKillChainEventStorage).get());
    return view ? view->GetKillChainStorage() : nullptr;
  }
  void WriteIndicatorsOfCompromiseDetected(const IocDetectedRecord& record) override {
    agent_.GetEventNotifier().WriteIndicatorsOfCompromiseDetected(record);
  }
  void PostSignal(const IndicatorsOfCompromiseDetectedSignal& signal) override {
    // The signal is wrapped in a task for the agent's work queue, so its handlers run from that
    // queue and not inside this call; the event write above goes straight to the notifier.
    agent_.GetWorkQueue().Post(signals::MakeFireTask(agent_.GetSignalCommutator(), signal));
  }
  ResponseTaskServices* GetResponseTaskServices() override { return this; }
  // ResponseTaskServices: each looked up at its use.
  QBStorage& GetQuarantineStorage() override { return QBStorageOf(agent_.GetQuarantineStorage()); }
  QBStorage& GetBackupStorage() override { return QBStorageOf(agent_.GetBackupStorage()); }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override {
    return AsScoVerifier(agent_.GetScoVerifier().get());
  }
  TaskAuditEventWriter& GetTaskAuditEvents() override { return agent_.GetEventNotifier(); }
  std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() override { return agent_.GetSensorApi(); }
  QuarantineEventWriter& GetQuarantineEvents() override { return agent_.GetEventNotifier(); }
  ProcessDumpServices* GetProcessDumpServices() override { return this; }
  AutoStartScanServices* GetAutoStartScanServices() override { return this; }
  UpdateTaskServices* GetUpdateTaskServices() override { return this; }
  // UpdateTaskServices
  ProductEventWriter& GetEventNotifier() override { return agent_.GetEventNotifier(); }
  bool ReadConnectionSettings(Settings::ConnectionSettings& out) override {
    return agent_.ReadSettings(out);
  }
  std::wstring DecryptPassword(const std::vector<std::uint8_t>& encrypted) override {
    const tool::secure_buffer plain = agent_.GetCryptoProvider().Decrypt(encrypted);
    // The decrypted bytes are read as UTF-16LE, two to a code unit: 41 00 42 00 becomes "AB".
    return platform::Utf16LeDecode(plain.data(), plain.size());
  }
  std::optional<bool> IsMdrActivated() override {
    auto* mdr = dynamic_cast<MdrServiceView*>(agent_.FindFeature(FeatureSlot::kMdrService).get());
    // Three answers are possible: no value when the feature is absent or lacks the view, otherwise
    // true or false from the feature itself.
    if (mdr == nullptr) return std::nullopt;
    return mdr->IsActive();
  }
  void PostBasesUpdated(const ApplicationBasesUpdatedSignal& signal) override {
    agent_.GetWorkQueue().Post(signals::MakeFireTask(agent_.GetSignalCommutator(), signal));
  }
  // Null when the agent runs without them (the update's downloads then ask
  // nobody for proxy credentials).
  class ProxyProvider* GetProxyProvider() override {
    // The agent's getter reports absence by throwing, while this interface promises null, so the
    // exception is turned into null here.
    try {
      return &agent_.GetProxyProvider();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  class CryptoProvider* GetCryptoProvider() override {
    // Same translation as for the proxy provider. DecryptPassword and Decrypt call the agent's
    // getter directly, so there a missing provider reaches the caller as an exception.
    try {
      return &agent_.GetCryptoProvider();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // AutoStartScanServices
  telemetry::broker::EventProcessor& GetMessageBrokerProxy() override {
    // The agent holds the proxy for its lifetime; 17 when the slot is empty.
    auto* proxy =
        dynamic_cast<telemetry::broker::EventProcessor*>(agent_.GetMessageBrokerProxy().get());
    // Null also covers an object in the slot that is not an EventProcessor. The interface returns
    // a reference, so absence can only be reported by throwing.
    if (proxy == nullptr)
      throw ProductError(17, __FILE__, __LINE__, "Message Broker Proxy not initialized");
    return *proxy;
  }
  std::shared_ptr<system_audit::caches::image_info_cache> GetImageTrackChangesDatabase() override {
    auto* images =
        dynamic_cast<ImageTrackChangesDatabase*>(agent_.GetImageTrackChangesDatabase().get());
    // Absence is an ordinary result here, unlike for the broker proxy. The caller gets shared
    // ownership of the cache, not of the feature around it.
    return images != nullptr ? images->shared_cache() : nullptr;
  }
  // ProcessDumpServices
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> EnumerateProcesses() override {
    // Both interfaces ask for the same list, so a dump task also sees an empty one when there is
    // no sensor.
    return GetProcesses();
  }
  void DumpProcessMemory(DWORD pid, DWORD dump_type, const std::wstring& path) override {
    // "User Mode Api Monitor not initialized" when the slot is empty.
    auto* monitor =
        dynamic_cast<ProcessDumpView*>(&agent_.GetFeature(FeatureSlot::kUserModeApiMonitor));
    // GetFeature returns a reference, so null at this point means that the feature in the slot
    // does not implement ProcessDumpView.
    if (monitor == nullptr)
      throw ProductError(17, __FILE__, __LINE__, "User Mode Api Monitor not initialized");
    monitor->DumpProcessMemory(pid, dump_type, path);
  }
  TaskStore& GetTaskStore() override { return agent_.GetSettingsManager().Tasks(); }
  SettingsSignalCommutator& GetTaskSignalCommutator() override {
    return agent_.GetTaskSignalCommutator();
  }
  // Tasks get their own queue getter; the signals posted above go through GetWorkQueue instead.
  WorkQueue& GetTaskWorkQueue() override { return agent_.GetTaskWorkQueue(); }
  TaskEventWriter* GetTaskEventWriter() override { return this; }
  tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& encrypted) override {
    // Gives the raw bytes in a secure buffer, without the text decoding that DecryptPassword adds.
    return agent_.GetCryptoProvider().Decrypt(encrypted);
  }
  void WriteTaskStateChanged(const TaskStateChangedRecord& record) override {
    agent_.GetEventNotifier().WriteTaskStateChanged(record);
  }

 private:
  SystemMonitorAgent& agent_;
};

class TaskManagerFeature : public Feature {
 public:
  explicit TaskManagerFeature(SystemMonitorAgent& agent) : view_(agent), manager_(view_) {}
  void Init() override { manager_.Initialize(); }
  void InitComplete() override { manager_.CompleteInitialization(); }
  void Shutdown() override { manager_.Shutdown(); }
  TaskManagerImpl& manager() { return manager_; }

 private:
  // Must stay declared before manager_: members are built in declaration order and destroyed in
  // reverse, so the view exists before the manager receives it and outlives the manager.
  AgentForTasks view_;
  TaskManagerImpl manager_;
};

}  // namespace

std::unique_ptr<Feature> MakeTaskManagerFeature(SystemMonitorAgent& agent) {
  return std::make_unique<TaskManagerFeature>(agent);
}

TaskManagerImpl& TaskManagerOf(Feature& feature) {
  auto* tasks = dynamic_cast<TaskManagerFeature*>(&feature);
  // The feature class is local to this file, so other code reaches the manager through this cast.
  // Any other kind of feature gives error 17, and the returned reference is valid only as long as
  // the feature lives.
  if (tasks == nullptr) throw ProductError(17, __FILE__, __LINE__, "Task Manager not initialized");
  return tasks->manager();
}

}  // namespace VELTA::BL
