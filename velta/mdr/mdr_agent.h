// The managed-detection agent: takes the signed task list that the cloud
// network holds for this host, remembers every task id in its task store,
// runs each task once within its time to live (get a file, dump process
// memory, remove a registry key or value, isolate or release the host) and
// reports every step as a result event to the message broker. It also reports
// the isolation and prevention switches it hears of on the signal commutator.
// Passes run on the agent object's synchronisation timer, one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "velta/detail/settings_signals.h"
#include "velta/event_processor.h"
#include "velta/mdr/mdr_errors.h"
#include "velta/mdr/mdr_messages.h"
#include "velta/mdr/mdr_task_store.h"
#include "velta/qel_service.h"
#include "velta/tasks/terminateprocesstask.h"

namespace ozu {
struct IServiceLocator;
}
namespace web::json {
class value;
}
namespace VELTA::Settings {
struct NetworkIsolationSettings;
struct NetworkRule;
}  // namespace VELTA::Settings

namespace VELTA::BL {

class SettingsManager;

// A running process as the runtime process cache knows it.
struct MdrCachedProcess {
  DWORD pid = 0;
  std::wstring image_path;
};

// What the agent uses of the service around it. The agent object's host
// (velta/mdr/mdr_agent_feature.cpp) reaches the features; every call may
// raise, and the task that made it fails with that error.
class MdrAgentHost {
 public:
  virtual ~MdrAgentHost() = default;
  virtual SettingsManager& GetSettingsManager() = 0;
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  // Adds the file to the backup store under the user name.
  virtual void AddToBackup(const std::wstring& user, const std::wstring& path) = 0;
  // The cloud network's peer-to-peer transfers: the bytes the transfer took.
  // Failures raise ozu::ResultCodeException.
  virtual std::uint64_t SendFileP2P(ozu::IServiceLocator* client, const std::string& path,
                                    const std::string& verdict) = 0;
  virtual std::uint64_t SendFileP2PAsync(ozu::IServiceLocator* client, const std::string& path,
                                         const std::string& verdict,
                                         const Messages::MDR::task::Md5& md5) = 0;
  // The runtime process cache's process of the unique id; raises
  // system_audit::not_found_error when it has none.
  virtual MdrCachedProcess FindProcessByUniqueId(std::uint64_t unique_pid) = 0;
  // The sensor's running processes, with a path only those of that image
  // path (compared without case), in the sensor's order.
  virtual std::vector<DWORD> EnumerateProcesses(const std::optional<std::wstring>& image_path) = 0;
  virtual ProcessEntryInfo QueryProcessEntry(DWORD pid) = 0;
  // The user-mode API monitor writes the minidump.
  virtual void DumpProcessMemory(DWORD pid, DWORD dump_type, const std::wstring& path) = 0;
  // The product's temporary folder, ending in a backslash.
  virtual std::wstring GetTempFolder() = 0;
};

class MdrAgent {
 public:
  // `tasks_folder`: UTF-8, ending in a backslash; the creator made it.
  MdrAgent(telemetry::broker::EventProcessor& broker, std::string tasks_folder, MdrAgentHost& host);
  ~MdrAgent();
  MdrAgent(const MdrAgent&) = delete;
  MdrAgent& operator=(const MdrAgent&) = delete;

  // One pass over the task list of the machine. Raises every error that ends
  // the pass.
  void ProcessResponse(ozu::IServiceLocator* client, IQelService& service,
                       const MdrRequestKey& machine_id);
  std::size_t DiscardExpiredTasks();

  struct SentFile {
    std::uint64_t size = 0;
    Messages::MDR::task::Md5 md5{};
  };
  // Checks the limit, digests the file and sends it by the cloud transfer
  // (the asynchronous one past 512 KiB); errors come as VELTA::MDR errors
  // where their codes say so.
  SentFile SendFile(ozu::IServiceLocator* client, const std::string& task_id,
                    const std::string& path, std::optional<std::uint64_t> size_limit,
                    const std::string& verdict);

  // The isolation settings of an isolate_host task's parameters.
  Settings::NetworkIsolationSettings BuildIsolationSettings(const web::json::value& parameters,
                                                            const std::string& task_id);

  // The signal handlers (connected by the constructor).
  void OnNetworkIsolationEnabled(const signals::NetworkIsolationEnabled& signal);
  void OnNetworkIsolationDisabled(const signals::NetworkIsolationDisabled& signal);
  void OnPreventionServiceEnabled(const signals::PreventionServiceEnabled& signal);
  void OnPreventionServiceDisabled(const signals::PreventionServiceDisabled& signal);

  MdrTaskStore& store() { return store_; }

  static constexpr std::int64_t kDefaultTtl = 604800;
  static constexpr std::uint64_t kSyncTransferLimit = 524288;
  static constexpr const char* kProfilePrefix = "MDR_Network_Isolation_Profile_";
  static constexpr const char* kRulePrefix = "MDR_Network_Isolation_Rule_";

 private:
  struct Task {
    std::string id;
    std::int32_t type = 0;
    std::int64_t ttl = 0;
    const web::json::value* element = nullptr;
  };

  void HandleElement(ozu::IServiceLocator* client, const web::json::value& element);
  void RunTask(ozu::IServiceLocator* client, const Task& task);
  void RunGetFile(ozu::IServiceLocator* client, const Task& task);
  void RunDumpMemory(ozu::IServiceLocator* client, const Task& task);
  void RunRemoveRegistry(const Task& task);
  void RunIsolateHost(const Task& task);
  void RunRevealHost(const Task& task);
  void Retry(const Task& task, const std::exception& error);
  void Failed(const Task& task, const std::exception& error);
  void Completed(const Task& task, const std::exception& error,
                 std::shared_ptr<telemetry::events::BaseEvent> result);
  std::optional<Settings::NetworkRule> ParseIsolationRule(const web::json::value& rule);
  void Publish(std::shared_ptr<telemetry::events::BaseEvent> event);

  telemetry::broker::EventProcessor& broker_;
  MdrAgentHost& host_;
  MdrTaskStore store_;
  std::vector<SignalConnection> connections_;
};

// A task id names the task's record file and registry backup in the tasks
// folder: it must be a plain file name (no folder separators, drive or
// stream colons, wildcards, control characters, no "." or ".." and no
// trailing point or blank), of at most 200 bytes.
bool IsValidTaskId(const std::string& id);
// A task parameter that counts something: a number from 0 to `max` (a
// fraction counts its whole part); anything else throws
// web::json::json_exception, which fails the task with invalid parameters.
std::uint64_t MdrUnsigned(const web::json::value& value, std::uint64_t max);

// The task list of the cloud's answer: a JSON array nested at most 32 levels
// deep (a deeper text is refused before it is parsed); anything else throws
// web::json::json_exception.
web::json::value ReadMdrTaskList(const std::string& text);
// The JSON text the result events carry for a section (its plain form).
std::string MdrSettingsText(const Settings::NetworkIsolationSettings& settings);
std::string MdrSettingsText(const Settings::PreventionSettings& settings);

}  // namespace VELTA::BL
