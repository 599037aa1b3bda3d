// The interfaces between the network agent and a connector plug-in: what the
// plug-in implements and the agent calls, and the agent's callback object
// that the plug-in calls back.
#pragma once

#include <cstddef>

#include "platform/mgmtsdk/qvpar.h"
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

}  // namespace QVCONN

extern "C" {
// The plug-in's exports, as the agent resolves them.
using QVCONN_InitFn = bool (*)(QVERR::Error** error);
using QVCONN_DeinitFn = void (*)();
using QVCONN_CreateConnectorFn = void (*)(void* first, void* second, QVCONN::Connector** connector,
                                          QVERR::Error** error);
}
