// The client of the main service's control interface: one binding to
// "ncalrpc:[velta]" and one registered client context. Raw calls return the
// procedure's 16-bit result and copy the out values only on 0; checked calls
// throw VELTA::ProductError (category 5) for a nonzero result; a transport
// failure throws VELTA::RpcError from every raw call.
//
// Calls on one object may overlap; registration and unregistration replace
// the context and must not overlap any other call on the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/rpcproxybase.h"
#include "ipcclient/control_interface.h"
#include "qb/qb_records.h"

namespace VELTA {

namespace QB {

// Receives the ids of procedure 38 chunk by chunk, each chunk in the buffer
// below (room for 1024 ids).
class ReceiveAllIds {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kBufferIds = kBufferBytes / sizeof(std::int64_t);

  ReceiveAllIds();
  virtual ~ReceiveAllIds() = default;
  ReceiveAllIds(const ReceiveAllIds&) = delete;
  ReceiveAllIds& operator=(const ReceiveAllIds&) = delete;

  // One chunk of 1 to kBufferIds ids.
  virtual void Receive(const std::int64_t* ids, std::uint32_t count) = 0;

  std::int64_t* buffer() { return buffer_; }

 private:
  std::int64_t buffer_[kBufferIds];
};

}  // namespace QB

// What GetQBObjectAttrs hands back of a stored object.
struct QbObjectAttributes {
  std::wstring path;  // the stored copy: store location followed by the object's uuid
  std::vector<std::uint8_t> rights;
  std::uint32_t attributes = 0;
  std::wstring origin_path;
  std::int64_t creation_time = 0;
  std::int64_t access_time = 0;
  std::int64_t write_time = 0;
};

using QbRemoveReport = ControlRpc::QbRpcRemoveReport;

class SystemMonitorAgentController : public RpcProxyBase {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Binds and sets the binding's security; nothing is sent. Throws
  // VELTA::RpcError when the binding cannot be made or secured.
  SystemMonitorAgentController();
  // Drops a held context locally; the service learns nothing.
  ~SystemMonitorAgentController() override;

  // Authentication level 6, WinNT, no principal, the caller's own identity,
  // dynamic identity tracking, impersonation allowed.
  virtual platform::rpc::RPC_STATUS SetBindingSecurity(const platform::rpc::BindingHandle& binding);

  bool registered() const;

  // ---- Registration (procedures 2, 3, 4, 6).
  std::int16_t RegisterClient();
  std::int16_t RegisterClientWithCredential(const std::wstring& password);
  std::int16_t RegisterTrustedClient();
  // 2 for an empty password, else 3; any std::exception is logged and gives 30.
  std::int16_t RegisterClientChecked(const std::wstring& password);
  // 0 without a call when no context is held.
  std::int16_t UnregisterClient();

  // ---- Raw calls.
  std::int16_t GetPublicCryptoKeyForSettings(Bytes& key);
  std::int16_t GetPrivateCryptoKeyForSettingsProtected(Bytes& key);
  // The flag is written whatever the result.
  std::int16_t IsNeedCredential(bool& need);
  std::int16_t MakeServiceStoppable(const std::wstring& password);
  std::int16_t Shutdown();
  std::int16_t PreparePersistentTaskStart(const std::wstring& ptid, std::wstring& rtid);
  std::int16_t PrepareTemporaryTaskStart(std::int32_t type, std::int32_t value,
                                         const std::wstring& name, const std::wstring& text,
                                         const Bytes& settings, std::wstring& rtid);
  std::int16_t PrepareTemporaryTaskImpersonateStart(std::int32_t type, std::int32_t value,
                                                    const std::wstring& name,
                                                    const std::wstring& text, const Bytes& settings,
                                                    std::wstring& rtid);
  std::int16_t StartTask(const std::wstring& rtid);
  std::int16_t StopTask(const std::wstring& rtid);
  std::int16_t CreatePersistentTaskEx(const std::wstring& ptid, std::int32_t type,
                                      std::int32_t category, const std::wstring& name);
  std::int16_t SetPersistentTaskInfo(const std::wstring& ptid, const std::wstring& name);
  std::int16_t SetPersistentTaskSettings(const std::wstring& ptid, std::int32_t type,
                                         const Bytes& settings);
  std::int16_t GetPersistentTaskSettings(const std::wstring& ptid, Bytes& settings);
  std::int16_t GetPersistentTaskSchedule(const std::wstring& ptid, Bytes& schedule);
  std::int16_t SetPersistentTaskSchedule(const std::wstring& ptid, const Bytes& schedule);
  std::int16_t GetPersistentTaskRunAsInfo(const std::wstring& ptid, Bytes& run_as);
  std::int16_t SetPersistentTaskRunAsInfo(const std::wstring& ptid, const Bytes& run_as);
  std::int16_t RemovePersistentTask(const std::wstring& ptid);
  std::int16_t GetSettings(std::int32_t section, Bytes& settings);
  std::int16_t SetSettings(std::int32_t section, const Bytes& settings);
  std::int16_t GetPolicy(std::int32_t section, Bytes& policy);
  std::int16_t SetPolicy(std::int32_t section, const Bytes& policy);
  std::int16_t RemovePolicy(std::int32_t section);
  std::int16_t GetTaskInfoByPersistentId(const std::wstring& ptid, Bytes& info);
  std::int16_t GetTaskInfoByRuntimeId(const std::wstring& rtid, Bytes& info);
  // 0 in a filter matches any value.
  std::int16_t GetAllTasksInfo(std::int32_t type, std::int32_t category, Bytes& infos);
  std::int16_t GetTaskRuntimeInfo(const std::wstring& rtid, Bytes& info);
  std::int16_t GetAllTasksRuntimeInfo(Bytes& infos);
  std::int16_t GetTaskLoginByRuntimeTaskId(const std::wstring& rtid, Bytes& login);
  std::int16_t GetTaskSettingsByRuntimeTaskId(const std::wstring& rtid, Bytes& settings);
  std::int16_t GetTaskResultByPersistentId(const std::wstring& ptid, Bytes& first, Bytes& second);
  std::int16_t RemoveResultByPersistentId(const std::wstring& ptid);
  std::int16_t GetSandboxConfigJson(Bytes& config);
  std::int16_t GetSandboxVerdictByCache(const Bytes& key, Bytes& verdict);
  std::int16_t GetSandboxVerdictByTaskId(const std::wstring& task_id, Bytes& verdict);
  std::int16_t SubmitSandboxMultiTask(std::int32_t value, const std::wstring& first,
                                      const Bytes& data, const std::wstring& second);
  std::int16_t GetSandboxVerdictBySandboxCache(const Bytes& key, Bytes& verdict);
  std::int16_t PurgeSandboxLocalCache();
  std::int16_t LaunchProtectedAntimalwareLight(bool enable);
  std::int16_t GetProductAggregatedStatus(Bytes& status);
  std::int16_t GetMessageBrokerStatistics(Bytes& statistics);
  // The flags are written whatever the result.
  std::int16_t CheckImageForSystemCriticaly(const std::wstring& image_path, bool& critical);
  std::int16_t CheckProcessForSystemCriticaly(std::int32_t process_id, bool& critical);

  // ---- Checked calls: a nonzero result throws VELTA::ProductError.
  void CreatePersistentTaskExChecked(const std::wstring& ptid, std::int32_t type,
                                     std::int32_t category, const std::wstring& name);
  std::wstring PreparePersistentTaskStartChecked(const std::wstring& ptid);
  std::wstring PrepareTemporaryTaskStartChecked(std::int32_t type, std::int32_t value,
                                                const std::wstring& name, const std::wstring& text,
                                                const Bytes& settings);
  std::wstring PrepareTemporaryTaskImpersonateStartChecked(std::int32_t type, std::int32_t value,
                                                           const std::wstring& name,
                                                           const std::wstring& text,
                                                           const Bytes& settings);
  void StartTaskChecked(const std::wstring& rtid);
  void StopTaskChecked(const std::wstring& rtid);
  void SetPersistentTaskInfoChecked(const std::wstring& ptid, const std::wstring& name);
  // Results instead of throws: 8 for a transport failure, -1 for a failed copy.
  std::int16_t GetPublicCryptoKeyForSettingsChecked(Bytes& key);
  std::int16_t GetPrivateCryptoKeyForSettingsProtectedChecked(Bytes& key);
  // The second of the two buffers: the serialized task result.
  std::int16_t GetTaskResultByPersistentIdChecked(const std::wstring& ptid, Bytes& result);

  // ---- Quarantine and backup (procedures 38 to 51). A filter of 1024 units
  // or more does not fit its array: 6, nothing sent.
  std::int16_t GetQBIdsByFilter(const std::wstring& filter, QB::ReceiveAllIds& receiver);
  std::int16_t GetQBIdsByFilter2Checked(const std::wstring& filter, std::vector<std::int64_t>& ids);
  std::int16_t GetQBRowsByIdsChecked(const std::int64_t* ids, std::uint32_t count,
                                     std::vector<qb::object>& rows);
  // 323 when no object has the uuid.
  std::int16_t GetQBRowByUuidChecked(const std::wstring& uuid, qb::object& row);
  // The id is written whatever the result (0 when none came).
  std::int16_t AddQBObject(const std::wstring& path, std::int64_t& id);
  std::int16_t GetQBRowsChecked(std::int32_t position, std::int32_t limit,
                                const std::wstring& filter, std::vector<qb::object>& rows);
  std::int16_t ClearQB(const std::wstring& filter);
  std::int16_t SizeOfQB(const std::wstring& filter, std::uint32_t& count);
  // The report names the object whose removal failed; it is copied whatever
  // the result, so a failed removal says which object it was.
  std::int16_t RemoveQBObjectsChecked(const std::int64_t* ids, std::uint32_t count,
                                      QbRemoveReport& report);
  std::int16_t RestoreQBObject(std::int64_t id, const std::wstring& target_path, std::int32_t first,
                               std::int32_t second, std::wstring& path);
  std::int16_t GetQBPackedFile(std::int64_t id, std::wstring& path);
  std::int16_t Procedure49(std::int16_t value, const std::wstring& text);
  std::int16_t AddQBObject3(const std::wstring& source_path, const std::wstring& origin_path,
                            const Bytes& security, std::uint32_t attributes,
                            std::int64_t creation_time, std::int64_t access_time,
                            std::int64_t write_time, std::int64_t& id);
  std::int16_t GetQBObjectAttrs(std::int64_t id, QbObjectAttributes& attributes);

  // ---- Service-control helpers (the service control manager, not RPC).
  // Whether "velta" runs launch-protected as anti-malware light: 0, 5 access
  // denied, 31 no such service, 4 failed configuration query, -1 other failure.
  std::int32_t IsLaunchProtectedAntimalwareLight(bool& protected_light);
  // Whether the named service accepts the stop control now; codes as above.
  std::int32_t IsServiceStoppable(const std::wstring& service_name, bool& stoppable);

 protected:
  platform::rpc::RPC_STATUS Call(const platform::rpc::BindingHandle& binding) override;

 private:
  template <std::uint16_t N>
  std::int16_t CallProcedure(int line, const ControlRpc::In<N>& in, ControlRpc::Out<N>& out,
                             const platform::rpc::OutPipe* pipe = nullptr);
  // Calls with no out value, or one byte buffer or text copied on 0, or one
  // flag written whatever the result.
  template <std::uint16_t N>
  std::int16_t PlainCall(int line, const ControlRpc::In<N>& in);
  template <std::uint16_t N>
  std::int16_t BytesCall(int line, const ControlRpc::In<N>& in, Bytes& bytes);
  template <std::uint16_t N>
  std::int16_t TextCall(int line, const ControlRpc::In<N>& in, std::wstring& text);
  template <std::uint16_t N>
  std::int16_t FlagCall(int line, const ControlRpc::In<N>& in, bool& flag);
  void DropContext();

  platform::rpc::ContextHandle context_{};
};

}  // namespace VELTA
