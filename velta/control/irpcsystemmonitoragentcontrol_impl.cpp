#include "velta/control/irpcsystemmonitoragentcontrol_impl.h"

#include <array>
#include <iterator>

#include "velta/control/control_frame.h"

namespace VELTA::BL {

namespace rpc = platform::rpc;
namespace cr = ControlRpc;

namespace {

constexpr rpc::RPC_STATUS kProcedureOutOfRange = 1745;  // RPC_S_PROCNUM_OUT_OF_RANGE

using Handler = rpc::RPC_STATUS (*)(ControlCall&, const std::vector<std::uint8_t>&,
                                    std::vector<std::uint8_t>*);

// Decodes the in record, runs the routine and encodes its out record and result.
template <std::uint16_t N, Routine<N> F>
rpc::RPC_STATUS Run(ControlCall& call, const std::vector<std::uint8_t>& in,
                    std::vector<std::uint8_t>* out) {
  cr::In<N> args;
  if (!cr::Decode(in, args)) return rpc::RPC_X_BAD_STUB_DATA;
  cr::Out<N> reply{};
  const std::int16_t result = F(call, args, reply);
  *out = cr::EncodeReply<N>(reply, result);
  return rpc::RPC_S_OK;
}

struct Entry {
  ProcedureRow row;
  Handler handler;  // null until the procedure's family is served
};

constexpr Rights kAll = Rights::kAll;
constexpr Rights kAny = Rights::kAny;
constexpr RunsAs kService = RunsAs::kService;
constexpr RunsAs kCaller = RunsAs::kCaller;
constexpr RunsAs kServiceWithCallerToken = RunsAs::kServiceWithCallerToken;

// The separators of the failure lines.
constexpr const char* kFailed = " failed: ";
constexpr const char* kFailedErrorEquals = " failed: error=";
constexpr const char* kFailedCommaError = ": failed, error = ";
constexpr const char* kColonFailed = ": failed: ";
constexpr const char* kFailedDueError = ": failed due error: ";
constexpr const char* kFailedSection = ": failed, section=";
constexpr const char* kErrorOccured = ": error occured: ";
constexpr const char* kColon = ": ";

// The interface's procedure table: rights (every bit of the mask, or any
// product right), the second mask for section 10, whether the context check
// follows, whom the feature call runs as, the failure lines' separator and
// the catch clauses.
constexpr Entry kEntries[] = {
    {{0, "GetPublicCryptoKeyForSettings", kAny, 0, 0, true, kService, kFailedDueError,
      Clauses::kKeys},
     &Run<0, IRpcSystemMonitorAgentControl_GetPublicCryptoKeyForSettings>},
    {{1, "GetPrivateCryptoKeyForSettingsProtected", kAll, 0x4, 0, true, kService, kFailedDueError,
      Clauses::kKeys},
     &Run<1, IRpcSystemMonitorAgentControl_GetPrivateCryptoKeyForSettingsProtected>},
    {{2, "RegisterClient", kAny, 0, 0, false, kService, kColon, Clauses::kRegistration},
     &Run<2, IRpcSystemMonitorAgentControl_RegisterClient>},
    {{3, "RegisterClientWithCredential", kAny, 0, 0, false, kService, kColon,
      Clauses::kRegistration},
     &Run<3, IRpcSystemMonitorAgentControl_RegisterClientWithCredential>},
    {{4, "RegisterTrustedClient", kAny, 0, 0, false, kService, kColon, Clauses::kRegistration},
     &Run<4, IRpcSystemMonitorAgentControl_RegisterTrustedClient>},
    {{5, "IsNeedCredential", kAny, 0, 0, false, kService, kColon, Clauses::kRegistration},
     &Run<5, IRpcSystemMonitorAgentControl_IsNeedCredential>},
    {{6, "UnregisterClient", kAny, 0, 0, false, kService, kColon, Clauses::kRegistration},
     &Run<6, IRpcSystemMonitorAgentControl_UnregisterClient>},
    {{7, "MakeServiceStoppable", kAll, 0x4, 0, false, kService, kColon, Clauses::kRegistration},
     &Run<7, IRpcSystemMonitorAgentControl_MakeServiceStoppable>},
    {{8, "Shutdown", kAll, 0x2, 0, true, kCaller, kErrorOccured, Clauses::kShutdown},
     &Run<8, IRpcSystemMonitorAgentControl_Shutdown>},
    {{9, "PreparePersistentTaskStart", kAll, 0x2, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<9, IRpcSystemMonitorAgentControl_PreparePersistentTaskStart>},
    {{10, "PrepareTemporaryTaskStart", kAll, 0x12, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<10, IRpcSystemMonitorAgentControl_PrepareTemporaryTaskStart>},
    {{11, "PrepareTemporaryTaskImpersonateStart", kAll, 0x12, 0, true, kServiceWithCallerToken,
      kFailed, Clauses::kTaskRuns},
     &Run<11, IRpcSystemMonitorAgentControl_PrepareTemporaryTaskImpersonateStart>},
    {{12, "StartTask", kAll, 0x2, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<12, IRpcSystemMonitorAgentControl_StartTask>},
    {{13, "StopTask", kAll, 0x2, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<13, IRpcSystemMonitorAgentControl_StopTask>},
    {{14, "CreatePersistentTask", kAll, 0x14, 0, true, kCaller, kFailed, Clauses::kTaskRecords},
     &Run<14, IRpcSystemMonitorAgentControl_CreatePersistentTask>},
    {{15, "CreatePersistentTaskEx", kAll, 0x14, 0, true, kCaller, kFailedCommaError,
      Clauses::kTaskRecords},
     &Run<15, IRpcSystemMonitorAgentControl_CreatePersistentTaskEx>},
    {{16, "SetPersistentTaskInfo", kAll, 0x10, 0, true, kCaller, kFailed, Clauses::kTaskRecords},
     &Run<16, IRpcSystemMonitorAgentControl_SetPersistentTaskInfo>},
    {{17, "SetPersistentTaskSettings", kAll, 0x4, 0, true, kCaller, kFailed, Clauses::kTaskRecords},
     &Run<17, IRpcSystemMonitorAgentControl_SetPersistentTaskSettings>},
    {{18, "GetPersistentTaskSettings", kAll, 0x8, 0, true, kCaller, kFailed, Clauses::kTaskRecords},
     &Run<18, IRpcSystemMonitorAgentControl_GetPersistentTaskSettings>},
    {{19, "GetPersistentTaskSchedule", kAll, 0x8, 0, true, kCaller, kFailed, Clauses::kTaskRecords},
     &Run<19, IRpcSystemMonitorAgentControl_GetPersistentTaskSchedule>},
    {{20, "SetPersistentTaskSchedule", kAll, 0x4, 0, true, kCaller, kFailed, Clauses::kTaskRecords},
     &Run<20, IRpcSystemMonitorAgentControl_SetPersistentTaskSchedule>},
    {{21, "GetPersistentTaskRunAsInfo", kAll, 0x8, 0, true, kCaller, kFailed,
      Clauses::kTaskRecords},
     &Run<21, IRpcSystemMonitorAgentControl_GetPersistentTaskRunAsInfo>},
    {{22, "SetPersistentTaskRunAsInfo", kAll, 0x4, 0, true, kCaller, kFailed,
      Clauses::kTaskRecords},
     &Run<22, IRpcSystemMonitorAgentControl_SetPersistentTaskRunAsInfo>},
    {{23, "RemovePersistentTask", kAll, 0x10, 0, true, kCaller, kFailed, Clauses::kTaskRecords},
     &Run<23, IRpcSystemMonitorAgentControl_RemovePersistentTask>},
    {{24, "GetSettings", kAll, 0x8, 0x20000, true, kCaller, kFailedSection, Clauses::kSettings},
     &Run<24, IRpcSystemMonitorAgentControl_GetSettings>},
    {{25, "SetSettings", kAll, 0x4, 0x60000, true, kCaller, kFailedSection, Clauses::kSettings},
     &Run<25, IRpcSystemMonitorAgentControl_SetSettings>},
    {{26, "GetPolicy", kAll, 0x8, 0x20000, true, kCaller, kColonFailed, Clauses::kGetPolicy},
     &Run<26, IRpcSystemMonitorAgentControl_GetPolicy>},
    {{27, "SetPolicy", kAll, 0x4, 0x60000, true, kCaller, kColonFailed, Clauses::kSetPolicy},
     &Run<27, IRpcSystemMonitorAgentControl_SetPolicy>},
    {{28, "RemovePolicy", kAll, 0x4, 0, true, kCaller, kErrorOccured, Clauses::kRemovePolicy},
     &Run<28, IRpcSystemMonitorAgentControl_RemovePolicy>},
    {{29, "GetTaskInfoByPersistentId", kAny, 0, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<29, IRpcSystemMonitorAgentControl_GetTaskInfoByPersistentId>},
    {{30, "GetTaskInfoByRuntimeId", kAny, 0, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<30, IRpcSystemMonitorAgentControl_GetTaskInfoByRuntimeId>},
    {{31, "GetAllTasksInfo", kAny, 0, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<31, IRpcSystemMonitorAgentControl_GetAllTasksInfo>},
    {{32, "GetTaskRuntimeInfo", kAny, 0, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<32, IRpcSystemMonitorAgentControl_GetTaskRuntimeInfo>},
    {{33, "GetAllTasksRuntimeInfo", kAny, 0, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<33, IRpcSystemMonitorAgentControl_GetAllTasksRuntimeInfo>},
    {{34, "GetTaskLoginByRuntimeTaskId", kAll, 0x8, 0, true, kService, kFailed, Clauses::kTaskRuns},
     &Run<34, IRpcSystemMonitorAgentControl_GetTaskLoginByRuntimeTaskId>},
    {{35, "GetTaskSettingsByRuntimeTaskId", kAll, 0x8, 0, true, kService, kFailed,
      Clauses::kTaskRuns},
     &Run<35, IRpcSystemMonitorAgentControl_GetTaskSettingsByRuntimeTaskId>},
    {{36, "GetTaskResultByPersistentId", kAll, 0x8, 0, true, kService, kFailed,
      Clauses::kTaskRecords},
     &Run<36, IRpcSystemMonitorAgentControl_GetTaskResultByPersistentId>},
    {{37, "RemoveResultByPersistentId", kAll, 0x10, 0, true, kService, kFailed,
      Clauses::kTaskRecords},
     &Run<37, IRpcSystemMonitorAgentControl_RemoveResultByPersistentId>},
    {{38, "GetQBIdsByFilter", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<38, IRpcSystemMonitorAgentControl_GetQBIdsByFilter>},
    {{39, "GetQBIdsByFilter2", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<39, IRpcSystemMonitorAgentControl_GetQBIdsByFilter2>},
    {{40, "GetQBRowsByIds", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<40, IRpcSystemMonitorAgentControl_GetQBRowsByIds>},
    {{41, "GetQBRowByUuid", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<41, IRpcSystemMonitorAgentControl_GetQBRowByUuid>},
    {{42, "AddQBObject", kAll, 0x20, 0, true, kServiceWithCallerToken, kFailed,
      Clauses::kQuarantine},
     &Run<42, IRpcSystemMonitorAgentControl_AddQBObject>},
    {{43, "GetQBRows", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<43, IRpcSystemMonitorAgentControl_GetQBRows>},
    {{44, "ClearQB", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<44, IRpcSystemMonitorAgentControl_ClearQB>},
    {{45, "SizeOfQB", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<45, IRpcSystemMonitorAgentControl_SizeOfQB>},
    {{46, "RemoveQBObjects", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<46, IRpcSystemMonitorAgentControl_RemoveQBObjects>},
    {{47, "RestoreQBObject", kAll, 0x20, 0, true, kServiceWithCallerToken, kFailed,
      Clauses::kQuarantine},
     &Run<47, IRpcSystemMonitorAgentControl_RestoreQBObject>},
    {{48, "GetQBPackedFile", kAll, 0x20, 0, true, kServiceWithCallerToken, kFailed,
      Clauses::kQuarantine},
     &Run<48, IRpcSystemMonitorAgentControl_GetQBPackedFile>},
    {{49, "ReservedQB49", kAll, 0x20, 0, true, kServiceWithCallerToken, kFailed,
      Clauses::kReservedQB},
     &Run<49, IRpcSystemMonitorAgentControl_ReservedQB49>},
    {{50, "AddQBObject3", kAll, 0x20, 0, true, kServiceWithCallerToken, kFailed,
      Clauses::kQuarantine},
     &Run<50, IRpcSystemMonitorAgentControl_AddQBObject3>},
    {{51, "GetQBObjectAttrs", kAll, 0x20, 0, true, kService, kFailed, Clauses::kQuarantine},
     &Run<51, IRpcSystemMonitorAgentControl_GetQBObjectAttrs>},
    {{52, "GetSandboxConfigJson", kAll, 0x8, 0, true, kService, kFailedErrorEquals,
      Clauses::kSandbox},
     &Run<52, IRpcSystemMonitorAgentControl_GetSandboxConfigJson>},
    {{53, "GetSandboxVerdictByCache", kAll, 0x8, 0, true, kService, kFailedErrorEquals,
      Clauses::kSandbox},
     &Run<53, IRpcSystemMonitorAgentControl_GetSandboxVerdictByCache>},
    {{54, "GetSandboxVerdictByTaskId", kAll, 0x8, 0, true, kService, kFailedErrorEquals,
      Clauses::kSandbox},
     &Run<54, IRpcSystemMonitorAgentControl_GetSandboxVerdictByTaskId>},
    {{55, "SubmitSandboxMultiTask", kAll, 0x4, 0, true, kServiceWithCallerToken, kFailedErrorEquals,
      Clauses::kSandbox},
     &Run<55, IRpcSystemMonitorAgentControl_SubmitSandboxMultiTask>},
    {{56, "GetSandboxVerdictBySandboxCache", kAll, 0x8, 0, true, kService, kFailedErrorEquals,
      Clauses::kSandbox},
     &Run<56, IRpcSystemMonitorAgentControl_GetSandboxVerdictBySandboxCache>},
    {{57, "PurgeSandboxLocalCache", kAll, 0x4, 0, true, kServiceWithCallerToken, kFailedErrorEquals,
      Clauses::kSandbox},
     &Run<57, IRpcSystemMonitorAgentControl_PurgeSandboxLocalCache>},
    {{58, "LaunchProtectedAntimalwareLight", kAll, 0x400, 0, true, kService, kFailedErrorEquals,
      Clauses::kLaunchProtection},
     &Run<58, IRpcSystemMonitorAgentControl_LaunchProtectedAntimalwareLight>},
    {{59, "GetProductAggregatedStatus", kAll, 0x8, 0, true, kService, kFailedErrorEquals,
      Clauses::kStatus},
     &Run<59, IRpcSystemMonitorAgentControl_GetProductAggregatedStatus>},
    {{68, "GetMessageBrokerStatistics", kAll, 0x8, 0, true, kService, kFailedErrorEquals,
      Clauses::kStatus},
     &Run<68, IRpcSystemMonitorAgentControl_GetMessageBrokerStatistics>},
    {{69, "CheckImageForSystemCriticaly", kAll, 0x40000, 0, true, kServiceWithCallerToken,
      kFailedErrorEquals, Clauses::kSandbox},
     &Run<69, IRpcSystemMonitorAgentControl_CheckImageForSystemCriticaly>},
    {{70, "CheckProcessForSystemCriticaly", kAll, 0x40000, 0, true, kService, kFailedErrorEquals,
      Clauses::kSandbox},
     &Run<70, IRpcSystemMonitorAgentControl_CheckProcessForSystemCriticaly>},
};

// Every number of the interface has its row, in order.
constexpr bool RowsMatchTheInterface() {
  if (std::size(kEntries) != std::size(cr::kProcedures)) return false;
  for (std::size_t i = 0; i < std::size(kEntries); ++i)
    if (kEntries[i].row.number != cr::kProcedures[i]) return false;
  return true;
}
static_assert(RowsMatchTheInterface());

constexpr std::size_t kNumbers = 71;

// The entry of each procedure number, null for none.
const std::array<const Entry*, kNumbers>& Table() {
  static const std::array<const Entry*, kNumbers> table = [] {
    std::array<const Entry*, kNumbers> t{};
    for (const Entry& entry : kEntries) t[entry.row.number] = &entry;
    return t;
  }();
  return table;
}

}  // namespace

rpc::RPC_MGR_EPV ControlInterfaceManager(ControlAgent& agent) {
  rpc::RPC_MGR_EPV epv;
  epv.routines = [&agent](const rpc::CallContext& context, const std::vector<std::uint8_t>& in,
                          std::vector<std::uint8_t>* out) -> rpc::RPC_STATUS {
    if (context.procedure >= kNumbers || Table()[context.procedure] == nullptr ||
        Table()[context.procedure]->handler == nullptr)
      return kProcedureOutOfRange;
    const Entry& entry = *Table()[context.procedure];
    // Forged or foreign handle bytes reach the routine as no context at all.
    ControlCall call{context, entry.row, agent, FindSecurityContext(context.context_object)};
    return entry.handler(call, in, out);
  };
  return epv;
}

}  // namespace VELTA::BL
