// The connector's one way into the main service: a client of its control
// interface, created and registered as a trusted client on first use, offered
// to the rest of the plug-in as the facade interfaces. The core drops the
// channel when the service stops and recreates it when it starts.
#pragma once

#include <memory>
#include <mutex>

#include "connector/facade.h"
#include "connector/tracer_provider.h"

namespace VELTA {
// A forward declaration is enough here, because std::shared_ptr accepts an incomplete type and the
// header uses the controller only through one.
class SystemMonitorAgentController;
}

namespace VELTA::CVN::Facade {

// One object stands behind seven facade interfaces, so a converter that is given only a
// PolicyManager and a SecureData that is given only a CryptoKeyProvider can still share one
// channel and one mutex.
class ProductConnection : public PolicyManager,
                          public SettingsManager,
                          public TasksManager,
                          public CryptoKeyProvider,
                          public Quarantine,
                          public ProductStatistics,
                          public ProductStateController,
                          public TracerProvider {
 public:
  explicit ProductConnection(const TracerProvider& tracer);
  ~ProductConnection() override;
  // A copy would have its own mutex and its own reference to the channel, so dropping the channel
  // in one object would leave it alive in the other.
  ProductConnection(const ProductConnection&) = delete;
  ProductConnection& operator=(const ProductConnection&) = delete;

  std::int16_t GetPolicy(std::int32_t section, Blob& policy) override;
  std::int16_t SetPolicy(std::int32_t section, const Blob& policy) override;
  std::int16_t RemovePolicy(std::int32_t section) override;

  // The section is the number the converters carry as their Id, for example 13 for SandBox.
  // SettingsObjectConverter uses the BLOB only when the code is 0, and treats a std::exception
  // from this call the same way as a refusal.
  std::int16_t GetSettings(std::int32_t section, Blob& settings) override;
  // SettingsObjectConverter stops an empty BLOB before this call, so a structure that failed to
  // serialize does not reach the service through it.
  std::int16_t SetSettings(std::int32_t section, const Blob& settings) override;

  std::int16_t GetAllTasksInfo(std::int32_t type, std::int32_t category, Blob& infos) override;
  std::int16_t GetAllTasksRuntimeInfo(Blob& infos) override;
  std::int16_t RemovePersistentTask(const std::wstring& ptid) override;
  std::int16_t CreatePersistentTaskEx(const std::wstring& ptid, std::int32_t type,
                                      std::int32_t category, const std::wstring& name,
                                      const std::wstring& unused) override;
  // The type goes with the ptid here and in the setter, while the schedule and run-as calls take
  // the ptid alone.
  std::int16_t GetPersistentTaskSettings(const std::wstring& ptid, std::int32_t type,
                                         Blob& settings) override;
  std::int16_t SetPersistentTaskSettings(const std::wstring& ptid, std::int32_t type,
                                         const Blob& settings) override;
  std::int16_t GetPersistentTaskSchedule(const std::wstring& ptid, Blob& schedule) override;
  std::int16_t SetPersistentTaskSchedule(const std::wstring& ptid, const Blob& schedule) override;
  std::int16_t GetPersistentTaskRunAsInfo(const std::wstring& ptid, Blob& run_as) override;
  std::int16_t SetPersistentTaskRunAsInfo(const std::wstring& ptid, const Blob& run_as) override;
  std::int16_t SetPersistentTaskInfo(const std::wstring& ptid, const std::wstring& name,
                                     const std::wstring& unused) override;
  // Yields the rtid for a ptid. StartTask and StopTask take the rtid, so starting a task from its
  // ptid needs this call first.
  std::int16_t PreparePersistentTaskStart(const std::wstring& ptid, std::wstring& rtid) override;
  std::int16_t StartTask(const std::wstring& rtid) override;
  std::int16_t StopTask(const std::wstring& rtid) override;
  std::int16_t GetTaskResultByPersistentId(const std::wstring& ptid, Blob& result,
                                           Blob& statistics) override;
  std::int16_t GetTaskInfoByPersistentId(const std::wstring& ptid, Blob& info) override;

  std::int16_t GetPublicCryptoKeyForSettings(Blob& key) override;
  std::int16_t GetPrivateCryptoKeyForSettingsProtected(Blob& key) override;

  Lookup FindObject(std::int64_t id, qb::object& row) override;
  // The result is a bool here, not a 16-bit code. Returning a code unconverted would turn 0, which
  // is success, into false.
  bool GetObjectIds(std::vector<std::int64_t>& ids) override;
  bool GetObjectIdsPage(std::int32_t position, std::int32_t count,
                        std::vector<std::int64_t>& ids) override;
  bool RestoreObjects(const std::vector<std::int64_t>& ids) override;
  bool RemoveObjects(const std::vector<std::int64_t>& ids) override;
  bool RestoreObject(std::int64_t id, const std::wstring& destination, std::int32_t first,
                     std::int32_t second, std::wstring& restored_path) override;
  bool GetPackedObject(std::int64_t id, std::wstring& path) override;

  std::int16_t GetProductAggregatedStatus(Blob& status) override;

  std::int16_t Shutdown() override;

  // The main service stopped: unregister and drop the channel.
  void ReleaseChannel();
  // The main service started: drop a channel of the instance that went away
  // and make a new one.
  void RecreateChannel();

 private:
  // Returning the shared_ptr by value gives the caller its own reference, so a controller in use
  // outlives a reset of channel_ on another thread.
  std::shared_ptr<SystemMonitorAgentController> GetChannel();

  // Recursive, so a method that holds the lock can call another one that takes it again on the
  // same thread. Declared before channel_, it is destroyed after it.
  std::recursive_mutex mutex_;
  std::shared_ptr<SystemMonitorAgentController> channel_;
};

}  // namespace VELTA::CVN::Facade
