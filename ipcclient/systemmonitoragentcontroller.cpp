#include "ipcclient/systemmonitoragentcontroller.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ipcclient/client_log.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/rpc/runtime.h"
#include "tool/system/velta_error.h"

namespace VELTA {

namespace rpc = platform::rpc;
namespace cr = ControlRpc;

namespace {

using ipcclient::kSource;
// A strict context handle sent as null: the stub refuses it before sending.
constexpr rpc::RPC_STATUS kNullContext = 1775;  // RPC_X_SS_IN_NULL_CONTEXT
constexpr std::int16_t kInvalidArgument = 6;
constexpr std::int16_t kTransportFailure = 8;
constexpr std::int16_t kRegistrationFailed = 30;
constexpr std::int16_t kNoRow = 323;

// Procedures whose arguments are secrets (the product password, the
// settings key): they go only to an endpoint that LocalSystem or the host's
// owner holds, since the binding names no server principal.
constexpr bool SendsSecret(std::uint16_t procedure) {
  return procedure == cr::GetPublicCryptoKeyForSettings ||
         procedure == cr::RegisterClientWithCredential || procedure == cr::MakeServiceStoppable;
}

void CheckEndpointHolder(const rpc::BindingHandle& binding, int line) {
  rpc::EndpointHolder holder;
  if (rpc::RPC_STATUS status = rpc::QueryEndpointHolder(rpc::BindingEndpoint(binding), &holder);
      status != rpc::RPC_S_OK)
    throw RpcError(status, kSource, line);
  if (holder.uid == 0) return;
  const auto owner = platform::HostRootOwner();
  if (!owner || holder.uid != *owner) throw RpcError(ERROR_ACCESS_DENIED, kSource, line);
}

void ThrowOnResult(std::int16_t result, const char* message, int line) {
  if (result != 0)
    throw ProductError(5, static_cast<std::uint16_t>(result), message, kSource, line);
}

// The filter array of procedures 38 and 39; false when the text leaves no
// room for its terminating zero.
bool MakeFilter(const std::wstring& filter, cr::QbRpcFilter* record) {
  const std::u16string units = platform::ToUtf16(filter);
  if (units.size() >= cr::kQbFilterUnits) return false;
  std::copy(units.begin(), units.end(), record->filter.units.begin());
  return true;
}

qb::object ToObject(cr::QbRpcRow& row) {
  qb::object object;
  object.id = row.id;
  object.path = std::move(row.path);
  object.name = std::move(row.name);
  object.virname = std::move(row.virname);
  object.user = std::move(row.user);
  object.virtype = row.virtype;
  object.level = row.level;
  object.time = row.time;
  object.size = static_cast<std::uint32_t>(row.size);
  object.status = row.status;
  object.sent = row.sent;
  return object;
}

std::vector<qb::object> ToObjects(std::vector<cr::QbRpcRow>& rows) {
  std::vector<qb::object> objects;
  objects.reserve(rows.size());
  for (auto& row : rows) objects.push_back(ToObject(row));
  return objects;
}

cr::QbRpcIdList IdList(const std::int64_t* ids, std::uint32_t count) {
  cr::QbRpcIdList list;
  if (count != 0) list.ids.assign(ids, ids + count);
  return list;
}

}  // namespace

QB::ReceiveAllIds::ReceiveAllIds() {
  std::memset(buffer_, 0xFF, sizeof(buffer_));
}

SystemMonitorAgentController::SystemMonitorAgentController()
    : RpcProxyBase(nullptr, cr::kProtocolSequence, nullptr, cr::kEndpoint, nullptr) {
  RpcProxyBase::Invoke();
}

SystemMonitorAgentController::~SystemMonitorAgentController() {
  DropContext();
}

rpc::RPC_STATUS SystemMonitorAgentController::Call(const rpc::BindingHandle& binding) {
  return SetBindingSecurity(binding);
}

rpc::RPC_STATUS SystemMonitorAgentController::SetBindingSecurity(
    const rpc::BindingHandle& binding) {
  rpc::RPC_SECURITY_QOS qos;
  qos.Version = 1;
  qos.Capabilities = rpc::RPC_C_QOS_CAPABILITIES_DEFAULT;
  qos.IdentityTracking = rpc::RPC_C_QOS_IDENTITY_DYNAMIC;
  qos.ImpersonationType = rpc::RPC_C_IMP_LEVEL_IMPERSONATE;
  return rpc::RpcBindingSetAuthInfoEx(binding, nullptr, rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      rpc::RPC_C_AUTHN_WINNT, nullptr, rpc::RPC_C_AUTHZ_NONE, &qos);
}

bool SystemMonitorAgentController::registered() const {
  return context_ != rpc::ContextHandle{};
}

void SystemMonitorAgentController::DropContext() {
  if (registered()) rpc::RpcSsDestroyClientContext(&context_);
}

template <std::uint16_t N>
std::int16_t SystemMonitorAgentController::CallProcedure(int line, const cr::In<N>& in,
                                                         cr::Out<N>& out,
                                                         const rpc::OutPipe* pipe) {
  rpc::ContextHandle context{};
  if constexpr (cr::CarriesContext(N)) {
    context = context_;
    if (context == rpc::ContextHandle{}) throw RpcError(kNullContext, kSource, line);
  }
  if constexpr (SendsSecret(N)) CheckEndpointHolder(binding(), line);
  std::vector<std::uint8_t> reply;
  if (rpc::RPC_STATUS status =
          rpc::RpcCallEx(binding(), cr::kInterfaceId, N, &context, cr::Encode(in), &reply, pipe);
      status != rpc::RPC_S_OK)
    throw RpcError(status, kSource, line);
  cr::Out<N> received;
  std::int16_t result = 0;
  if (!cr::DecodeReply<N>(reply, &received, &result))
    throw RpcError(rpc::RPC_X_BAD_STUB_DATA, kSource, line);
  if constexpr (N == cr::RegisterClient || N == cr::RegisterClientWithCredential ||
                N == cr::RegisterTrustedClient || N == cr::UnregisterClient)
    context_ = context;
  out = std::move(received);
  return result;
}

template <std::uint16_t N>
std::int16_t SystemMonitorAgentController::PlainCall(int line, const cr::In<N>& in) {
  cr::None out;
  return CallProcedure<N>(line, in, out);
}

template <std::uint16_t N>
std::int16_t SystemMonitorAgentController::BytesCall(int line, const cr::In<N>& in, Bytes& bytes) {
  cr::BytesArg out;
  const auto result = CallProcedure<N>(line, in, out);
  if (result == 0) bytes = std::move(out.bytes);
  return result;
}

template <std::uint16_t N>
std::int16_t SystemMonitorAgentController::TextCall(int line, const cr::In<N>& in,
                                                    std::wstring& text) {
  cr::TextArg out;
  const auto result = CallProcedure<N>(line, in, out);
  if (result == 0) text = std::move(out.text);
  return result;
}

template <std::uint16_t N>
std::int16_t SystemMonitorAgentController::FlagCall(int line, const cr::In<N>& in, bool& flag) {
  cr::FlagOut out;
  const auto result = CallProcedure<N>(line, in, out);
  flag = out.flag != 0;
  return result;
}

// ---- Registration.

std::int16_t SystemMonitorAgentController::RegisterClient() {
  DropContext();
  return PlainCall<cr::RegisterClient>(__LINE__, {});
}

std::int16_t SystemMonitorAgentController::RegisterClientWithCredential(
    const std::wstring& password) {
  DropContext();
  return PlainCall<cr::RegisterClientWithCredential>(__LINE__, {password});
}

std::int16_t SystemMonitorAgentController::RegisterTrustedClient() {
  DropContext();
  return PlainCall<cr::RegisterTrustedClient>(__LINE__, {});
}

std::int16_t SystemMonitorAgentController::RegisterClientChecked(const std::wstring& password) {
  try {
    return password.empty() ? RegisterClient() : RegisterClientWithCredential(password);
  } catch (const std::exception& e) {
    ipcclient::LogError(std::string("Unable to register client: ") + e.what());
    return kRegistrationFailed;
  }
}

std::int16_t SystemMonitorAgentController::UnregisterClient() {
  if (!registered()) return 0;
  return PlainCall<cr::UnregisterClient>(__LINE__, {});
}

// ---- Raw calls.

std::int16_t SystemMonitorAgentController::GetPublicCryptoKeyForSettings(Bytes& key) {
  return BytesCall<cr::GetPublicCryptoKeyForSettings>(__LINE__, {}, key);
}

std::int16_t SystemMonitorAgentController::GetPrivateCryptoKeyForSettingsProtected(Bytes& key) {
  return BytesCall<cr::GetPrivateCryptoKeyForSettingsProtected>(__LINE__, {}, key);
}

std::int16_t SystemMonitorAgentController::IsNeedCredential(bool& need) {
  return FlagCall<cr::IsNeedCredential>(__LINE__, {}, need);
}

std::int16_t SystemMonitorAgentController::MakeServiceStoppable(const std::wstring& password) {
  return PlainCall<cr::MakeServiceStoppable>(__LINE__, {password});
}

std::int16_t SystemMonitorAgentController::Shutdown() {
  return PlainCall<cr::Shutdown>(__LINE__, {});
}

std::int16_t SystemMonitorAgentController::PreparePersistentTaskStart(const std::wstring& ptid,
                                                                      std::wstring& rtid) {
  return TextCall<cr::PreparePersistentTaskStart>(__LINE__, {ptid}, rtid);
}

std::int16_t SystemMonitorAgentController::PrepareTemporaryTaskStart(
    std::int32_t type, std::int32_t value, const std::wstring& name, const std::wstring& text,
    const Bytes& settings, std::wstring& rtid) {
  return TextCall<cr::PrepareTemporaryTaskStart>(__LINE__, {type, value, name, text, settings},
                                                 rtid);
}

std::int16_t SystemMonitorAgentController::PrepareTemporaryTaskImpersonateStart(
    std::int32_t type, std::int32_t value, const std::wstring& name, const std::wstring& text,
    const Bytes& settings, std::wstring& rtid) {
  return TextCall<cr::PrepareTemporaryTaskImpersonateStart>(
      __LINE__, {type, value, name, text, settings}, rtid);
}

std::int16_t SystemMonitorAgentController::StartTask(const std::wstring& rtid) {
  return PlainCall<cr::StartTask>(__LINE__, {rtid});
}

std::int16_t SystemMonitorAgentController::StopTask(const std::wstring& rtid) {
  return PlainCall<cr::StopTask>(__LINE__, {rtid});
}

std::int16_t SystemMonitorAgentController::CreatePersistentTaskEx(const std::wstring& ptid,
                                                                  std::int32_t type,
                                                                  std::int32_t category,
                                                                  const std::wstring& name) {
  return PlainCall<cr::CreatePersistentTaskEx>(__LINE__, {ptid, type, category, name, L""});
}

std::int16_t SystemMonitorAgentController::SetPersistentTaskInfo(const std::wstring& ptid,
                                                                 const std::wstring& name) {
  return PlainCall<cr::SetPersistentTaskInfo>(__LINE__, {ptid, name, L""});
}

std::int16_t SystemMonitorAgentController::SetPersistentTaskSettings(const std::wstring& ptid,
                                                                     std::int32_t type,
                                                                     const Bytes& settings) {
  return PlainCall<cr::SetPersistentTaskSettings>(__LINE__, {ptid, type, settings});
}

std::int16_t SystemMonitorAgentController::GetPersistentTaskSettings(const std::wstring& ptid,
                                                                     Bytes& settings) {
  return BytesCall<cr::GetPersistentTaskSettings>(__LINE__, {ptid, 0}, settings);
}

std::int16_t SystemMonitorAgentController::GetPersistentTaskSchedule(const std::wstring& ptid,
                                                                     Bytes& schedule) {
  return BytesCall<cr::GetPersistentTaskSchedule>(__LINE__, {ptid}, schedule);
}

std::int16_t SystemMonitorAgentController::SetPersistentTaskSchedule(const std::wstring& ptid,
                                                                     const Bytes& schedule) {
  return PlainCall<cr::SetPersistentTaskSchedule>(__LINE__, {ptid, schedule});
}

std::int16_t SystemMonitorAgentController::GetPersistentTaskRunAsInfo(const std::wstring& ptid,
                                                                      Bytes& run_as) {
  return BytesCall<cr::GetPersistentTaskRunAsInfo>(__LINE__, {ptid}, run_as);
}

std::int16_t SystemMonitorAgentController::SetPersistentTaskRunAsInfo(const std::wstring& ptid,
                                                                      const Bytes& run_as) {
  return PlainCall<cr::SetPersistentTaskRunAsInfo>(__LINE__, {ptid, run_as});
}

std::int16_t SystemMonitorAgentController::RemovePersistentTask(const std::wstring& ptid) {
  return PlainCall<cr::RemovePersistentTask>(__LINE__, {ptid});
}

std::int16_t SystemMonitorAgentController::GetSettings(std::int32_t section, Bytes& settings) {
  return BytesCall<cr::GetSettings>(__LINE__, {section}, settings);
}

std::int16_t SystemMonitorAgentController::SetSettings(std::int32_t section,
                                                       const Bytes& settings) {
  return PlainCall<cr::SetSettings>(__LINE__, {section, settings});
}

std::int16_t SystemMonitorAgentController::GetPolicy(std::int32_t section, Bytes& policy) {
  return BytesCall<cr::GetPolicy>(__LINE__, {section}, policy);
}

std::int16_t SystemMonitorAgentController::SetPolicy(std::int32_t section, const Bytes& policy) {
  return PlainCall<cr::SetPolicy>(__LINE__, {section, policy});
}

std::int16_t SystemMonitorAgentController::RemovePolicy(std::int32_t section) {
  return PlainCall<cr::RemovePolicy>(__LINE__, {section});
}

std::int16_t SystemMonitorAgentController::GetTaskInfoByPersistentId(const std::wstring& ptid,
                                                                     Bytes& info) {
  return BytesCall<cr::GetTaskInfoByPersistentId>(__LINE__, {ptid}, info);
}

std::int16_t SystemMonitorAgentController::GetTaskInfoByRuntimeId(const std::wstring& rtid,
                                                                  Bytes& info) {
  return BytesCall<cr::GetTaskInfoByRuntimeId>(__LINE__, {rtid}, info);
}

std::int16_t SystemMonitorAgentController::GetAllTasksInfo(std::int32_t type, std::int32_t category,
                                                           Bytes& infos) {
  return BytesCall<cr::GetAllTasksInfo>(__LINE__, {type, category}, infos);
}

std::int16_t SystemMonitorAgentController::GetTaskRuntimeInfo(const std::wstring& rtid,
                                                              Bytes& info) {
  return BytesCall<cr::GetTaskRuntimeInfo>(__LINE__, {rtid}, info);
}

std::int16_t SystemMonitorAgentController::GetAllTasksRuntimeInfo(Bytes& infos) {
  return BytesCall<cr::GetAllTasksRuntimeInfo>(__LINE__, {}, infos);
}

std::int16_t SystemMonitorAgentController::GetTaskLoginByRuntimeTaskId(const std::wstring& rtid,
                                                                       Bytes& login) {
  return BytesCall<cr::GetTaskLoginByRuntimeTaskId>(__LINE__, {rtid}, login);
}

std::int16_t SystemMonitorAgentController::GetTaskSettingsByRuntimeTaskId(const std::wstring& rtid,
                                                                          Bytes& settings) {
  return BytesCall<cr::GetTaskSettingsByRuntimeTaskId>(__LINE__, {rtid}, settings);
}

std::int16_t SystemMonitorAgentController::GetTaskResultByPersistentId(const std::wstring& ptid,
                                                                       Bytes& first,
                                                                       Bytes& second) {
  cr::TwoBytesOut out;
  const auto result = CallProcedure<cr::GetTaskResultByPersistentId>(__LINE__, {ptid}, out);
  if (result == 0) {
    first = std::move(out.first);
    second = std::move(out.second);
  }
  return result;
}

std::int16_t SystemMonitorAgentController::RemoveResultByPersistentId(const std::wstring& ptid) {
  return PlainCall<cr::RemoveResultByPersistentId>(__LINE__, {ptid});
}

std::int16_t SystemMonitorAgentController::GetSandboxConfigJson(Bytes& config) {
  return BytesCall<cr::GetSandboxConfigJson>(__LINE__, {}, config);
}

std::int16_t SystemMonitorAgentController::GetSandboxVerdictByCache(const Bytes& key,
                                                                    Bytes& verdict) {
  return BytesCall<cr::GetSandboxVerdictByCache>(__LINE__, {key}, verdict);
}

std::int16_t SystemMonitorAgentController::GetSandboxVerdictByTaskId(const std::wstring& task_id,
                                                                     Bytes& verdict) {
  return BytesCall<cr::GetSandboxVerdictByTaskId>(__LINE__, {task_id}, verdict);
}

std::int16_t SystemMonitorAgentController::SubmitSandboxMultiTask(std::int32_t value,
                                                                  const std::wstring& first,
                                                                  const Bytes& data,
                                                                  const std::wstring& second) {
  return PlainCall<cr::SubmitSandboxMultiTask>(__LINE__, {value, first, data, second});
}

std::int16_t SystemMonitorAgentController::GetSandboxVerdictBySandboxCache(const Bytes& key,
                                                                           Bytes& verdict) {
  return BytesCall<cr::GetSandboxVerdictBySandboxCache>(__LINE__, {key}, verdict);
}

std::int16_t SystemMonitorAgentController::PurgeSandboxLocalCache() {
  return PlainCall<cr::PurgeSandboxLocalCache>(__LINE__, {});
}

std::int16_t SystemMonitorAgentController::LaunchProtectedAntimalwareLight(bool enable) {
  return PlainCall<cr::LaunchProtectedAntimalwareLight>(
      __LINE__, {static_cast<std::uint16_t>(enable ? 1 : 0)});
}

std::int16_t SystemMonitorAgentController::GetProductAggregatedStatus(Bytes& status) {
  return BytesCall<cr::GetProductAggregatedStatus>(__LINE__, {}, status);
}

std::int16_t SystemMonitorAgentController::GetMessageBrokerStatistics(Bytes& statistics) {
  return BytesCall<cr::GetMessageBrokerStatistics>(__LINE__, {}, statistics);
}

std::int16_t SystemMonitorAgentController::CheckImageForSystemCriticaly(
    const std::wstring& image_path, bool& critical) {
  return FlagCall<cr::CheckImageForSystemCriticaly>(__LINE__, {image_path}, critical);
}

std::int16_t SystemMonitorAgentController::CheckProcessForSystemCriticaly(std::int32_t process_id,
                                                                          bool& critical) {
  return FlagCall<cr::CheckProcessForSystemCriticaly>(__LINE__, {process_id}, critical);
}

// ---- Checked calls.

void SystemMonitorAgentController::CreatePersistentTaskExChecked(const std::wstring& ptid,
                                                                 std::int32_t type,
                                                                 std::int32_t category,
                                                                 const std::wstring& name) {
  ThrowOnResult(CreatePersistentTaskEx(ptid, type, category, name), "cannot create persistent task",
                __LINE__);
}

std::wstring SystemMonitorAgentController::PreparePersistentTaskStartChecked(
    const std::wstring& ptid) {
  std::wstring rtid;
  ThrowOnResult(PreparePersistentTaskStart(ptid, rtid), "cannot prepare persistent task start",
                __LINE__);
  return rtid;
}

std::wstring SystemMonitorAgentController::PrepareTemporaryTaskStartChecked(
    std::int32_t type, std::int32_t value, const std::wstring& name, const std::wstring& text,
    const Bytes& settings) {
  std::wstring rtid;
  ThrowOnResult(PrepareTemporaryTaskStart(type, value, name, text, settings, rtid),
                "cannot prepare temporary task start", __LINE__);
  return rtid;
}

std::wstring SystemMonitorAgentController::PrepareTemporaryTaskImpersonateStartChecked(
    std::int32_t type, std::int32_t value, const std::wstring& name, const std::wstring& text,
    const Bytes& settings) {
  std::wstring rtid;
  ThrowOnResult(PrepareTemporaryTaskImpersonateStart(type, value, name, text, settings, rtid),
                "cannot prepare [impersonated] temporary task start", __LINE__);
  return rtid;
}

void SystemMonitorAgentController::StartTaskChecked(const std::wstring& rtid) {
  ThrowOnResult(StartTask(rtid), "cannot start task", __LINE__);
}

void SystemMonitorAgentController::StopTaskChecked(const std::wstring& rtid) {
  ThrowOnResult(StopTask(rtid), "cannot stop task", __LINE__);
}

void SystemMonitorAgentController::SetPersistentTaskInfoChecked(const std::wstring& ptid,
                                                                const std::wstring& name) {
  ThrowOnResult(SetPersistentTaskInfo(ptid, name), "cannot rename task", __LINE__);
}

std::int16_t SystemMonitorAgentController::GetPublicCryptoKeyForSettingsChecked(Bytes& key) {
  try {
    return GetPublicCryptoKeyForSettings(key);
  } catch (const RpcError&) {
    return kTransportFailure;
  } catch (const std::exception&) {
    return -1;
  }
}

std::int16_t SystemMonitorAgentController::GetPrivateCryptoKeyForSettingsProtectedChecked(
    Bytes& key) {
  try {
    return GetPrivateCryptoKeyForSettingsProtected(key);
  } catch (const RpcError&) {
    return kTransportFailure;
  } catch (const std::exception&) {
    return -1;
  }
}

std::int16_t SystemMonitorAgentController::GetTaskResultByPersistentIdChecked(
    const std::wstring& ptid, Bytes& result) {
  Bytes first;
  return GetTaskResultByPersistentId(ptid, first, result);
}

// ---- Quarantine and backup.

std::int16_t SystemMonitorAgentController::GetQBIdsByFilter(const std::wstring& filter,
                                                            QB::ReceiveAllIds& receiver) {
  cr::QbRpcFilter in;
  if (!MakeFilter(filter, &in)) return kInvalidArgument;
  // Each chunk goes through the receiver's buffer, at most kBufferIds ids at
  // a time; a receiver's exception ends the hand-over and is raised after the
  // call.
  std::exception_ptr failure;
  rpc::OutPipe pipe;
  pipe.element_size = cr::kIdSize;
  pipe.push = [&](const std::uint8_t* elements, std::uint32_t count) {
    if (count == 0 || failure) return;
    try {
      for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t piece = std::min<std::uint32_t>(
            count - done, static_cast<std::uint32_t>(QB::ReceiveAllIds::kBufferIds));
        std::memcpy(receiver.buffer(), elements + std::size_t{done} * cr::kIdSize,
                    std::size_t{piece} * cr::kIdSize);
        receiver.Receive(receiver.buffer(), piece);
        done += piece;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  };
  cr::None out;
  const auto result = CallProcedure<cr::GetQBIdsByFilter>(__LINE__, in, out, &pipe);
  if (failure) std::rethrow_exception(failure);
  return result;
}

std::int16_t SystemMonitorAgentController::GetQBIdsByFilter2Checked(
    const std::wstring& filter, std::vector<std::int64_t>& ids) {
  cr::QbRpcFilter in;
  if (!MakeFilter(filter, &in)) return kInvalidArgument;
  cr::IdArrayOut out;
  const auto result = CallProcedure<cr::GetQBIdsByFilter2>(__LINE__, in, out);
  if (result == 0) ids = std::move(out.ids);
  return result;
}

std::int16_t SystemMonitorAgentController::GetQBRowsByIdsChecked(const std::int64_t* ids,
                                                                 std::uint32_t count,
                                                                 std::vector<qb::object>& rows) {
  cr::RowArrayOut out;
  const auto result = CallProcedure<cr::GetQBRowsByIds>(__LINE__, IdList(ids, count), out);
  if (result == 0) rows = ToObjects(out.rows);
  return result;
}

std::int16_t SystemMonitorAgentController::GetQBRowByUuidChecked(const std::wstring& uuid,
                                                                 qb::object& row) {
  cr::RowPointerOut out;
  const auto result = CallProcedure<cr::GetQBRowByUuid>(__LINE__, {uuid}, out);
  if (result != 0) return result;
  if (!out.row) return kNoRow;
  row = ToObject(*out.row);
  return 0;
}

std::int16_t SystemMonitorAgentController::AddQBObject(const std::wstring& path, std::int64_t& id) {
  id = 0;
  cr::QbRpcObjectRef in;
  in.path = path;
  cr::IdOut out;
  const auto result = CallProcedure<cr::AddQBObject>(__LINE__, in, out);
  id = out.id;
  return result;
}

std::int16_t SystemMonitorAgentController::GetQBRowsChecked(std::int32_t position,
                                                            std::int32_t limit,
                                                            const std::wstring& filter,
                                                            std::vector<qb::object>& rows) {
  cr::QbRpcQuery in;
  in.position = position;
  in.limit = limit;
  in.filter = filter;
  cr::RowArrayOut out;
  const auto result = CallProcedure<cr::GetQBRows>(__LINE__, in, out);
  if (result == 0) rows = ToObjects(out.rows);
  return result;
}

std::int16_t SystemMonitorAgentController::ClearQB(const std::wstring& filter) {
  cr::QbRpcStorageFilter in;
  in.filter = filter;
  return PlainCall<cr::ClearQB>(__LINE__, in);
}

std::int16_t SystemMonitorAgentController::SizeOfQB(const std::wstring& filter,
                                                    std::uint32_t& count) {
  count = 0;
  cr::QbRpcStorageFilter in;
  in.filter = filter;
  cr::CountOut out;
  const auto result = CallProcedure<cr::SizeOfQB>(__LINE__, in, out);
  count = out.count;
  return result;
}

std::int16_t SystemMonitorAgentController::RemoveQBObjectsChecked(const std::int64_t* ids,
                                                                  std::uint32_t count,
                                                                  QbRemoveReport& report) {
  cr::QbRpcRemoveReport out;
  const auto result = CallProcedure<cr::RemoveQBObjects>(__LINE__, IdList(ids, count), out);
  report = std::move(out);
  return result;
}

std::int16_t SystemMonitorAgentController::RestoreQBObject(std::int64_t id,
                                                           const std::wstring& target_path,
                                                           std::int32_t first, std::int32_t second,
                                                           std::wstring& path) {
  cr::RestoreArgs in;
  in.target.path = target_path;
  in.target.id = id;
  in.first = first;
  in.second = second;
  cr::TextArg out;
  const auto result = CallProcedure<cr::RestoreQBObject>(__LINE__, in, out);
  path = std::move(out.text);
  return result;
}

std::int16_t SystemMonitorAgentController::GetQBPackedFile(std::int64_t id, std::wstring& path) {
  cr::ObjectIdArgs in;
  in.id = id;
  cr::TextArg out;
  const auto result = CallProcedure<cr::GetQBPackedFile>(__LINE__, in, out);
  path = std::move(out.text);
  return result;
}

std::int16_t SystemMonitorAgentController::Procedure49(std::int16_t value,
                                                       const std::wstring& text) {
  cr::Procedure49Args in;
  in.value = value;
  in.text = text;
  return PlainCall<cr::Procedure49>(__LINE__, in);
}

std::int16_t SystemMonitorAgentController::AddQBObject3(
    const std::wstring& source_path, const std::wstring& origin_path, const Bytes& security,
    std::uint32_t attributes, std::int64_t creation_time, std::int64_t access_time,
    std::int64_t write_time, std::int64_t& id) {
  id = 0;
  cr::QbRpcObjectEx in;
  in.source_path = source_path;
  in.origin_path = origin_path;
  in.security = security;
  in.attributes = attributes;
  in.creation_time = creation_time;
  in.access_time = access_time;
  in.write_time = write_time;
  cr::IdOut out;
  const auto result = CallProcedure<cr::AddQBObject3>(__LINE__, in, out);
  id = out.id;
  return result;
}

std::int16_t SystemMonitorAgentController::GetQBObjectAttrs(std::int64_t id,
                                                            QbObjectAttributes& attributes) {
  cr::ObjectIdArgs in;
  in.id = id;
  cr::QbRpcAttributes out;
  const auto result = CallProcedure<cr::GetQBObjectAttrs>(__LINE__, in, out);
  if (result != 0) return result;
  attributes.path = out.location + out.uuid;
  attributes.rights = std::move(out.rights);
  attributes.attributes = out.attributes;
  attributes.origin_path = std::move(out.origin_path);
  attributes.creation_time = out.creation_time;
  attributes.access_time = out.access_time;
  attributes.write_time = out.write_time;
  return 0;
}

}  // namespace VELTA
