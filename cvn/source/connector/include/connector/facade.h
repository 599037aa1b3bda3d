// The small interfaces through which the connector's parts reach the main
// service, the network agent and each other. Each part receives shared
// references to the interfaces it needs when the connector is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mgmtsdk/qvpar.h"
#include "platform/mgmtsdk/qvstd.h"
#include "qb/qb_records.h"

namespace VELTA::CVN::Facade {

using Blob = std::vector<std::uint8_t>;

// Policies travel as serialized bytes under a numeric section id, and the 16-bit result carries
// the service's answer, 0 for success. PolicySectionAccess catches std::exception around its calls
// here, so an implementation may report an unreachable service by throwing one.
class PolicyManager {
 public:
  virtual ~PolicyManager() = default;
  // The blob counts only with code 0. PolicySectionAccess tells the cases apart: 0 with bytes is
  // the stored policy, 502 means none is stored and leads to the default policy, and any other
  // code, or 0 with an empty blob, is a failed read. Answering 0 without bytes for a section that
  // has no policy would therefore make ReadPolicy raise 1186 instead of yielding the defaults.
  virtual std::int16_t GetPolicy(std::int32_t section, Blob& policy) = 0;
  // A nonzero code makes WritePolicy raise 1186 before "QVPRSS_Val" is taken out of the
  // unsupported values. SetPolicyBlob turns an exception into -1, so a returned -1 looks the same
  // to its caller.
  virtual std::int16_t SetPolicy(std::int32_t section, const Blob& policy) = 0;
  virtual std::int16_t RemovePolicy(std::int32_t section) = 0;
};

class SettingsManager {
 public:
  virtual ~SettingsManager() = default;
  virtual std::int16_t GetSettings(std::int32_t section, Blob& settings) = 0;
  virtual std::int16_t SetSettings(std::int32_t section, const Blob& settings) = 0;
};

class TasksManager {
 public:
  virtual ~TasksManager() = default;
  virtual std::int16_t GetAllTasksInfo(std::int32_t type, std::int32_t category, Blob& infos) = 0;
  virtual std::int16_t GetAllTasksRuntimeInfo(Blob& infos) = 0;
  virtual std::int16_t RemovePersistentTask(const std::wstring& ptid) = 0;
  virtual std::int16_t CreatePersistentTaskEx(const std::wstring& ptid, std::int32_t type,
                                              std::int32_t category, const std::wstring& name,
                                              const std::wstring& unused) = 0;
  virtual std::int16_t GetPersistentTaskSettings(const std::wstring& ptid, std::int32_t type,
                                                 Blob& settings) = 0;
  virtual std::int16_t SetPersistentTaskSettings(const std::wstring& ptid, std::int32_t type,
                                                 const Blob& settings) = 0;
  virtual std::int16_t GetPersistentTaskSchedule(const std::wstring& ptid, Blob& schedule) = 0;
  virtual std::int16_t SetPersistentTaskSchedule(const std::wstring& ptid,
                                                 const Blob& schedule) = 0;
  virtual std::int16_t GetPersistentTaskRunAsInfo(const std::wstring& ptid, Blob& run_as) = 0;
  virtual std::int16_t SetPersistentTaskRunAsInfo(const std::wstring& ptid, const Blob& run_as) = 0;
  virtual std::int16_t SetPersistentTaskInfo(const std::wstring& ptid, const std::wstring& name,
                                             const std::wstring& unused) = 0;
  // Hands out the rtid that StartTask and StopTask take, so a start is two calls: prepare with the
  // ptid, then start with the rtid received here. Both ids are plain wide strings, so the compiler
  // does not catch one passed for the other.
  virtual std::int16_t PreparePersistentTaskStart(const std::wstring& ptid, std::wstring& rtid) = 0;
  virtual std::int16_t StartTask(const std::wstring& rtid) = 0;
  virtual std::int16_t StopTask(const std::wstring& rtid) = 0;
  virtual std::int16_t GetTaskResultByPersistentId(const std::wstring& ptid, Blob& result,
                                                   Blob& statistics) = 0;
  virtual std::int16_t GetTaskInfoByPersistentId(const std::wstring& ptid, Blob& info) = 0;
};

class CryptoKeyProvider {
 public:
  virtual ~CryptoKeyProvider() = default;
  virtual std::int16_t GetPublicCryptoKeyForSettings(Blob& key) = 0;
  virtual std::int16_t GetPrivateCryptoKeyForSettingsProtected(Blob& key) = 0;
};

// What a look-up of one quarantined object found: the object, the service's
// answer that it has none of that id, or no answer at all.
enum class Lookup : std::uint8_t { kFound, kAbsent, kUnavailable };

class Quarantine {
 public:
  virtual ~Quarantine() = default;
  // The three-way answer keeps a missing object apart from a failed call, which the bool results
  // of the other methods cannot express. The row is meaningful only with kFound.
  virtual Lookup FindObject(std::int64_t id, qb::object& row) = 0;
  virtual bool GetObjectIds(std::vector<std::int64_t>& ids) = 0;
  virtual bool GetObjectIdsPage(std::int32_t position, std::int32_t count,
                                std::vector<std::int64_t>& ids) = 0;
  // One bool answers for the whole batch, so false does not tell which ids failed.
  virtual bool RestoreObjects(const std::vector<std::int64_t>& ids) = 0;
  virtual bool RemoveObjects(const std::vector<std::int64_t>& ids) = 0;
  virtual bool RestoreObject(std::int64_t id, const std::wstring& destination, std::int32_t first,
                             std::int32_t second, std::wstring& restored_path) = 0;
  virtual bool GetPackedObject(std::int64_t id, std::wstring& path) = 0;
};

class ProductStatistics {
 public:
  virtual ~ProductStatistics() = default;
  virtual std::int16_t GetProductAggregatedStatus(Blob& status) = 0;
};

class ProductStateController {
 public:
  virtual ~ProductStateController() = default;
  virtual std::int16_t Shutdown() = 0;
};

class ApplicationStateNotifier {
 public:
  // 1: the main service runs, 0: it does not.
  virtual void ApplicationStateChanged(int state) = 0;
  // 1 running, 2 not running.
  virtual void RtpStateChanges(int state, int error_code) = 0;
  virtual ~ApplicationStateNotifier() = default;
};

class ApplicationEventNotifier {
 public:
  // The section is a text here, while SettingsManager takes a numeric id.
  virtual void SettingsChange(const std::wstring& section) = 0;
  // The AutoPtr is passed by value, so the callee holds the parameters through its own smart
  // pointer; TaskStateChange gets a bare pointer instead.
  virtual void SendEvent(const std::wstring& event_type, QVSTD::AutoPtr<QVPAR::Params> params) = 0;
  virtual void TaskStateChange(const std::wstring& task_id, long state, QVPAR::Params* data,
                               const QVSTD::precise_time_t& time) = 0;
  virtual void TaskCompletionChange(const std::wstring& task_id, long percent,
                                    const QVSTD::precise_time_t& time) = 0;
  virtual ~ApplicationEventNotifier() = default;
};

// The state is asked for here, while ApplicationStateNotifier is told of changes. Starting and
// stopping return nothing, so the outcome has to be learned from the state.
class ApplicationStateController {
 public:
  virtual int GetApplicationState() = 0;
  virtual int GetRtpState() = 0;
  virtual void StartApplication() = 0;
  virtual void StopApplication() = 0;
  virtual ~ApplicationStateController() = default;
};

}  // namespace VELTA::CVN::Facade
