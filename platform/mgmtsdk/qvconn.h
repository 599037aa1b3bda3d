// The interfaces between the network agent and a connector plug-in: what the
// plug-in implements and the agent calls, and the agent's callback object
// that the plug-in calls back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mgmtsdk/qverr.h"
#include "platform/mgmtsdk/qvpar.h"
#include "platform/mgmtsdk/qvsch.h"
#include "platform/mgmtsdk/qvstd.h"

namespace QVCONN {

// The agent's side of an integration, handed to StartIntegration.
class IntegrationCallback : public QVSTD::QVBaseQI {
 public:
  virtual void OnSettingsChanged(const wchar_t* const* sections, std::size_t count) = 0;
  virtual void OnTasksListChanged() = 0;
  virtual void OnTaskStateChanged(const wchar_t* task_id, long state, QVPAR::Params* data,
                                  const QVSTD::precise_time_t& time) = 0;
  virtual void OnTaskCompletionChanged(const wchar_t* task_id, long percent,
                                       const QVSTD::precise_time_t& time) = 0;
  virtual void OnApplicationStateChanged(bool running, QVPAR::Params* reserved,
                                         const QVSTD::precise_time_t& time) = 0;
  virtual void OnEvent(const wchar_t* event_type, QVPAR::Params* params,
                       const QVSTD::precise_time_t& time) = 0;
  virtual void OnApplicationPropertiesChanged(const QVSTD::precise_time_t& time) = 0;
  virtual void OnRtpStateChanged(long state, long error_code) = 0;
};

// The default severity lists and retention of the plug-in's event types.
class AppNotificationDefaults : public QVSTD::QVBaseQI {
 public:
  virtual void GetDefaults(QVPAR::Params** data) = 0;
};

// The lock bookkeeping and flags every section synchroniser offers the agent.
class SettingsSynchronizerBase : public QVSTD::QVBaseQI {
 public:
  virtual void LockList(long reserved) = 0;
  virtual void UnlockList() = 0;
  virtual void LockItem(const wchar_t* szwName, long reserved) = 0;
  virtual void UnlockItem(const wchar_t* szwName) = 0;
  virtual long GetFlags() = 0;
};

// Named sections (settings or policies) read and written by the agent. The
// list and the unsupported container are handed over: the agent releases
// them (QVSTD_FreeArrayWSTR, Release).
class SettingsSynchronizer : public SettingsSynchronizerBase {
 public:
  virtual void GetSectionsList(wchar_t*** sections, std::size_t* count) = 0;
  virtual void GetSection(const wchar_t* pszwSection, long reserved,
                          QVPAR::Params** pparSettings) = 0;
  virtual void PutSection(const wchar_t* pszwSection, QVPAR::Params* parData,
                          QVPAR::Params** pparUnsuported) = 0;
  virtual bool DeleteSection(const wchar_t* pszwSection) = 0;
};

// The product's persistent tasks as the agent keeps its copy of them: a task
// is its id, its type name, a scheduled task object, its task parameters and
// its task information. Lists, texts and containers handed out belong to the
// agent (QVSTD_FreeArrayWSTR, QVSTD_FreeWSTR, Release).
class TaskSettingsSynchronizer : public SettingsSynchronizerBase {
 public:
  virtual void GetTasksList(wchar_t*** tasks, std::size_t* count) = 0;
  virtual void GetTask(const wchar_t* szwTaskId, wchar_t** task_type, QVSCH::Task** schedule_task,
                       QVPAR::Params** task_params, QVPAR::Params** task_info) = 0;
  // The unsupported outputs receive what the product did not take.
  virtual void PutTask(const wchar_t* szwTaskId, const wchar_t* task_type,
                       QVSCH::Task* schedule_task, QVPAR::Params* task_params,
                       QVPAR::Params* task_info, QVPAR::Params** unsupported_params,
                       QVPAR::Params** unsupported_info) = 0;
  virtual bool DeleteTask(const wchar_t* szwTaskId) = 0;
  virtual wchar_t* GenerateTaskId() = 0;
};

// The second version asks for a task id with one more argument.
class TaskSettingsSynchronizer2 : public TaskSettingsSynchronizer {
 public:
  using TaskSettingsSynchronizer::GenerateTaskId;
  virtual wchar_t* GenerateTaskId(const wchar_t* reserved) = 0;
};

// The state and completion of the tasks the management server owns, and
// their start and stop. A data container handed out belongs to the agent.
class TasksSynchronizer : public QVSTD::QVBaseQI {
 public:
  virtual void GetTaskStatus(const wchar_t* szwTaskId, long* state, QVPAR::Params** data,
                             QVSTD::precise_time_t* time) = 0;
  virtual void GetTaskCompletion(const wchar_t* szwTaskId, long* percent,
                                 QVSTD::precise_time_t* time) = 0;
  // 0 stops the task, 5 starts it.
  virtual void SendTaskAction(const wchar_t* szwTaskId, long action) = 0;
};

// Turns what a policy section enforces into the product's local settings.
class SettingsModifier : public QVSTD::QVBaseQI {
 public:
  virtual void ModifySettings(const wchar_t* policy_section) = 0;
};

// Synchronisers are counted objects of the connector; their interfaces are
// answered by name through Connector::QueryInterface.
class Connector : public QVSTD::QVBaseQI {
 public:
  virtual void GetSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) = 0;
  virtual void GetPolicySynchronizer(QVSTD::QVBaseQI** synchronizer) = 0;
  virtual void GetTaskSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) = 0;
  virtual void GetTasksSynchronizer(QVSTD::QVBaseQI** synchronizer) = 0;
  virtual void GetAppSynchronizer(QVSTD::QVBaseQI** synchronizer) = 0;
  virtual void StartIntegration(IntegrationCallback* callback) = 0;
  virtual void StopIntegration() = 0;
};

// The content of one network-list item, pulled by the agent in chunks.
class NetworkListItemsFile : public QVSTD::QVBaseQI {
 public:
  // "QVCONN_NLST_FNAME" (the file name) and "QVCONN_NLST_FIZE" (its size).
  virtual void GetFileInfo(QVPAR::Params** info) = 0;
  // Fills up to `buffer_size` bytes from `start`; the count goes to *written.
  // 0: bytes were delivered, 1: the end of the file, 3: a failure.
  virtual long GetFileChunk(std::int64_t start, void* buffer, std::int32_t buffer_size,
                            std::int32_t* written) = 0;
};

// The lists of items a managed host publishes to the console. Item ids travel
// as SDK wide-string arrays (QVSTD_AllocArrayWSTR), owned by the receiver.
class NetworkList : public QVSTD::QVBaseQI {
 public:
  virtual void GetItem(const wchar_t* list_name, const wchar_t* item_id,
                       QVPAR::Params** params) = 0;
  // Position and count both 0 ask for the whole list.
  virtual void GetItemsList(const wchar_t* list_name, std::int32_t position, std::int32_t count,
                            wchar_t*** ids, std::size_t* id_count) = 0;
  virtual void DoAction(const wchar_t* list_name, const wchar_t* action_name,
                        const wchar_t* const* ids, std::size_t id_count) = 0;
};

class NetworkList2 : public NetworkList {
 public:
  virtual void GetItemFile(const wchar_t* list_name, const wchar_t* item_id,
                           NetworkListItemsFile** file) = 0;
};

class NetworkList3 : public NetworkList2 {
 public:
  virtual void GetItemPackedFile(const wchar_t* list_name, const wchar_t* item_id,
                                 NetworkListItemsFile** file) = 0;
};

// The agent's receiver of one console call's result: a code, the result
// container or null, an error object or null. It takes its own references.
class AppGuiCallResult : public QVSTD::QVBaseQI {
 public:
  virtual void OnResult(long code, QVPAR::Params* result, QVERR::Error* error) = 0;
};

// Named functions of the application that the console calls through the agent.
class AppGuiCalls : public QVSTD::QVBaseQI {
 public:
  virtual void Call(const wchar_t* call_name, const wchar_t* connection_id,
                    AppGuiCallResult* callback, QVPAR::Params* params) = 0;
  virtual void CloseConnection(const wchar_t* connection_id) = 0;
};

}  // namespace QVCONN

extern "C" {
// The plug-in's exports, as the agent resolves them.
using QVCONN_InitFn = bool (*)(QVERR::Error** error);
using QVCONN_DeinitFn = void (*)();
using QVCONN_CreateConnectorFn = void (*)(void* first, void* second, QVCONN::Connector** connector,
                                          QVERR::Error** error);
}
