// The server agent's proxy of the main service: one control-interface client
// registered as a trusted client, through which dorran lists, creates,
// changes, starts and stops the main service's tasks, reads and writes its
// settings and reads task results. A nonzero result of the service is thrown
// as VELTA::ProductError (category 5, the result as code); a transport
// failure passes on as VELTA::RpcError.
//
// Calls may come from several threads at once: only the channel pointer is
// guarded, the calls themselves overlap in the client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "settings/tasks/task_info.h"
#include "tool/crypt/secure_buffer.h"

namespace VELTA {
class SystemMonitorAgentController;
}  // namespace VELTA

namespace VELTA::Settings {
class SettingsHolderBase;
class TaskSettingsHolderBase;
class TaskResultHolderBase;
struct MessageBrokerSettings;
struct MaintenanceSettings;
struct SelfDefenceSettings;
struct ConnectionSettings;
struct ProxyProviderSettings;
}  // namespace VELTA::Settings

namespace VELTA::Agents {

// One task of the list sent at task synchronisation.
struct LocalTaskState {
  std::wstring id;  // persistent task id
  std::int32_t state = 0;
  std::uint64_t settingsVersion = 0;
};

// One group of the list sent at settings synchronisation.
struct LocalSettingsState {
  enum Type : std::uint32_t { kPrevention = 1, kNetworkIsolation = 2, kEventNotifications = 3 };
  enum State : std::uint32_t { kEnabled = 1, kDisabled = 2, kFailed = 3 };
  std::uint32_t settingsType = 0;
  std::uint32_t state = 0;
  std::uint64_t revision = 0;

  friend bool operator==(const LocalSettingsState&, const LocalSettingsState&) = default;
};

class SystemMonitorAgentProxy {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using TaskSettingsHolderPtr = std::shared_ptr<const Settings::TaskSettingsHolderBase>;
  using SchedulePtr = std::shared_ptr<const Settings::TaskSchedule>;
  using RunAsPtr = std::shared_ptr<const Settings::TaskRunAsInfo>;

  // Binds to "velta" and registers as a trusted client (procedure 4); a
  // refusal throws ProductError "unable to register client".
  SystemMonitorAgentProxy();
  ~SystemMonitorAgentProxy();
  SystemMonitorAgentProxy(const SystemMonitorAgentProxy&) = delete;
  SystemMonitorAgentProxy& operator=(const SystemMonitorAgentProxy&) = delete;

  // Code 30 "RPC server is unavailable" when there is no channel.
  std::shared_ptr<SystemMonitorAgentController> GetChannel() const;

  // The tasks of category 4 (procedure 31).
  std::vector<std::shared_ptr<Settings::TaskInfo>> GetAllTasksInfo() const;
  // State and settings revision of each task; one unreadable task fails the list.
  std::vector<LocalTaskState> GetLocalTasks() const;
  // (persistent id, runtime id) of each task, the runtime id empty when not running.
  std::vector<std::pair<std::wstring, std::wstring>> GetTaskRuntimeIds() const;
  std::vector<std::pair<std::wstring, std::wstring>> GetTaskIds() const {
    return GetTaskRuntimeIds();
  }
  std::uint64_t GetPersistentTaskTimestamp(const std::wstring& ptid, std::uint32_t task_type) const;
  // Prevention, network isolation and the event-notification group; a section
  // the service cannot return is reported failed, a transport failure passes on.
  std::vector<LocalSettingsState> GetLocalSettings() const;

  // Sections 4, 12, 23, 14 and 31.
  template <class T>
  std::shared_ptr<T> GetSettings() const;
  std::shared_ptr<Settings::MessageBrokerSettings> GetMessageBrokerSettings() const;
  std::shared_ptr<Settings::SelfDefenceSettings> GetSelfDefenceSettings() const;
  std::shared_ptr<Settings::ConnectionSettings> GetConnectionSettings() const;
  std::shared_ptr<Settings::ProxyProviderSettings> GetProxySettings() const;

  void SetSettings(std::uint32_t section, const Settings::SettingsHolderBase& settings) const;

  // Creates the task with category 4 under the holder's task type, then
  // writes its settings, run-as record and schedule.
  void CreateTask(const std::wstring& ptid, const std::wstring& name,
                  const TaskSettingsHolderPtr& settings, const SchedulePtr& schedule,
                  const RunAsPtr& run_as) const;
  void UpdateTask(const std::wstring& ptid, const TaskSettingsHolderPtr& settings,
                  const SchedulePtr& schedule, const RunAsPtr& run_as) const;
  // Settings (17), then the run-as record with its password encrypted for the
  // service (0, 22), then the schedule (20); stops at the first failure and
  // leaves what was written. Without settings: code 6, nothing sent.
  void WriteTaskSettings(const std::wstring& ptid, const TaskSettingsHolderPtr& settings,
                         const SchedulePtr& schedule, const RunAsPtr& run_as) const;
  void RemoveTask(const std::wstring& ptid) const;
  // The runtime id of the started task.
  std::wstring StartTask(const std::wstring& ptid) const;
  void StopTask(const std::wstring& rtid) const;
  std::shared_ptr<Settings::TaskResultHolderBase> GetTaskResult(const std::wstring& ptid,
                                                                std::uint32_t task_type) const;

  // One RSA block under the service's public key blob; the plaintext is wiped
  // on every path. Throws error::win32exception.
  static Bytes EncryptForService(const Bytes& key, tool::secure_buffer plaintext);

 private:
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<SystemMonitorAgentController> channel_;
};

}  // namespace VELTA::Agents
