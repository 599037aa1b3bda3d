// The parts every routine of the control interface shares: the client
// context, the procedure table's columns, the frame and the conversions.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ipcclient/control_interface.h"
#include "platform/rpc/runtime.h"
#include "tool/system/sync.h"
#include "velta/control/control_agent.h"

namespace VELTA::BL {

class AccessManagerImpl;

inline constexpr std::uint32_t kSecurityContextKind = 2;
// Every product right bit from 0x2 to 0x400 with 0x20000 and 0x40000.
inline constexpr std::uint32_t kAnyRightsMask = 0x607FE;

// Product codes of the frame and the families.
inline constexpr std::int16_t kSuccess = 0;
inline constexpr std::int16_t kAccessDenied = 5;
inline constexpr std::int16_t kInvalidArgument = 6;
inline constexpr std::int16_t kNoResult = 7;
inline constexpr std::int16_t kInsufficientPrivileges = 9;
inline constexpr std::int16_t kPasswordIncorrect = 15;
inline constexpr std::int16_t kWrongContext = 16;
inline constexpr std::int16_t kOtherFailure = -1;

// A registered client. The digest is read under the shared lock and replaced
// under the exclusive one.
struct SecurityContextHandle {
  std::uint32_t kind = kSecurityContextKind;
  mutable tool::sync::rw_mutex lock;
  std::uint32_t trusted = 0;
  std::wstring password_digest;
};
using SecurityContextRef = std::shared_ptr<SecurityContextHandle>;

// The runtime keeps, for each context it hands out, an id that is never used
// twice; the contexts live in our table under that id, so a call in flight
// holds its context whatever an UnregisterClient or a rundown does meanwhile.
void* AddSecurityContext(SecurityContextRef context);
SecurityContextRef FindSecurityContext(void* object);
// Takes the context out of the table; null when it is not (or no longer) there.
SecurityContextRef RemoveSecurityContext(void* object);
void IRpcSystemMonitorAgentControl_SecurityContextHandle_rundown(void* object);

enum class Rights : std::uint8_t { kAll, kAny };
// kServiceWithCallerToken: the routine takes what it needs of the caller's
// token, then reverts itself (RevertToService).
enum class RunsAs : std::uint8_t { kService, kCaller, kServiceWithCallerToken };
// Which catch clauses a routine has (its family's failure rules).
enum class Clauses : std::uint8_t {
  kRegistration,  // 2-7: product errors silent, others ": " and -1
  kKeys,          // 0, 1
  kSettings,      // 24, 25
  kGetPolicy,     // 26
  kSetPolicy,     // 27
  kRemovePolicy,  // 28
  kStatus,        // 59, 68
  kTaskRuns,      // 9-13, 29-35: product, Windows (mapped) and other errors, all logged
  kTaskRecords,   // 14-23, 36, 37: product and other errors, logged
  kQuarantine,    // 38-51: product, store, Windows (mapped) and other errors, all logged
  kReservedQB,    // 49: product errors silent, others logged and -1
  kSandbox,       // 52-57, 69, 70: product and other errors, logged
  kShutdown,      // 8: product errors silent, Windows errors logged and mapped, others not caught
  kLaunchProtection,  // 58: product and Windows errors logged, the Windows ones mapped
  kFamily,        // a family whose routines are not served yet
};

// One row of the procedure table.
struct ProcedureRow {
  std::uint16_t number;
  const char* operation;
  Rights rights;
  std::uint32_t mask;            // all-bits mask (kAll); the any mask is kAnyRightsMask
  std::uint32_t section10_mask;  // the second all-bits check for section 10, 0 for none
  bool context;                  // the context check follows the rights check
  RunsAs runs_as;
  const char* separator;  // between the routine's name and the failure text
  Clauses clauses;
};

// One call as a routine sees it.
struct ControlCall {
  const platform::rpc::CallContext& rpc;
  const ProcedureRow& row;
  ControlAgent& agent;
  // The context the call named, null when it named none the runtime knows.
  SecurityContextRef context;
};

// Impersonates the caller and requires every bit of mask (or one of them),
// then checks the context when one is given. Throws VELTA::ProductError 5, 9,
// 15 or 16. Leaves the thread impersonating.
void CheckClientRights(ControlCall& call, std::uint32_t mask, const SecurityContextHandle* context,
                       bool check_context);
void CheckClientAnyRights(ControlCall& call, std::uint32_t mask,
                          const SecurityContextHandle* context, bool check_context);
// Kind, trust and password digest.
void CheckClientContext(AccessManagerImpl& access, const SecurityContextHandle* context);

// The frame of the call's row: rights, the second check for section 10 (a
// section of -1 has none), the context, then the revert when the routine runs
// as the service. A routine that runs as the caller stays impersonating: the
// settings manager reads the caller's account (DOMAIN\user) for its change
// records itself.
void ApplyFrame(ControlCall& call, std::int32_t section = -1);

// Ends the caller's impersonation for a routine that runs as the service.
void RevertToService(ControlCall& call);

// RpcRevertToSelfEx on the call's binding; VELTA::ProductError 5 "cannot
// revert RPC client impersonation" when that fails.
void RevertClientImpersonation(ControlCall& call);

// The product code of a Windows error.
std::int16_t Win32ErrorToProductError(DWORD error);

// Whether the caller's token is LocalSystem's, the service process's own
// account, or carries the service SID of the main service or the server
// agent: the only callers a trusted context is made for.
bool IsProductServiceCaller(const platform::rpc::CallContext& call);

// The code and the log line of the exception in flight, by the routine's
// clauses; rethrows what its clauses do not catch. `section` goes into the
// lines of 24 and 25.
std::int16_t HandleFailure(const ControlCall& call, std::int32_t section = -1);

// A routine over decoded records.
template <std::uint16_t N>
using Routine = std::int16_t (*)(ControlCall&, const ControlRpc::In<N>&, ControlRpc::Out<N>&);

// The routines of the families.
std::int16_t IRpcSystemMonitorAgentControl_RegisterClient(ControlCall&, const ControlRpc::In<2>&,
                                                          ControlRpc::Out<2>&);
std::int16_t IRpcSystemMonitorAgentControl_RegisterClientWithCredential(ControlCall&,
                                                                        const ControlRpc::In<3>&,
                                                                        ControlRpc::Out<3>&);
std::int16_t IRpcSystemMonitorAgentControl_RegisterTrustedClient(ControlCall&,
                                                                 const ControlRpc::In<4>&,
                                                                 ControlRpc::Out<4>&);
std::int16_t IRpcSystemMonitorAgentControl_IsNeedCredential(ControlCall&, const ControlRpc::In<5>&,
                                                            ControlRpc::Out<5>&);
std::int16_t IRpcSystemMonitorAgentControl_UnregisterClient(ControlCall&, const ControlRpc::In<6>&,
                                                            ControlRpc::Out<6>&);
std::int16_t IRpcSystemMonitorAgentControl_MakeServiceStoppable(ControlCall&,
                                                                const ControlRpc::In<7>&,
                                                                ControlRpc::Out<7>&);
std::int16_t IRpcSystemMonitorAgentControl_GetPublicCryptoKeyForSettings(ControlCall&,
                                                                         const ControlRpc::In<0>&,
                                                                         ControlRpc::Out<0>&);
std::int16_t IRpcSystemMonitorAgentControl_GetPrivateCryptoKeyForSettingsProtected(
    ControlCall&, const ControlRpc::In<1>&, ControlRpc::Out<1>&);
std::int16_t IRpcSystemMonitorAgentControl_GetSettings(ControlCall&, const ControlRpc::In<24>&,
                                                       ControlRpc::Out<24>&);
std::int16_t IRpcSystemMonitorAgentControl_SetSettings(ControlCall&, const ControlRpc::In<25>&,
                                                       ControlRpc::Out<25>&);
std::int16_t IRpcSystemMonitorAgentControl_GetPolicy(ControlCall&, const ControlRpc::In<26>&,
                                                     ControlRpc::Out<26>&);
std::int16_t IRpcSystemMonitorAgentControl_SetPolicy(ControlCall&, const ControlRpc::In<27>&,
                                                     ControlRpc::Out<27>&);
std::int16_t IRpcSystemMonitorAgentControl_RemovePolicy(ControlCall&, const ControlRpc::In<28>&,
                                                        ControlRpc::Out<28>&);
std::int16_t IRpcSystemMonitorAgentControl_GetProductAggregatedStatus(ControlCall&,
                                                                      const ControlRpc::In<59>&,
                                                                      ControlRpc::Out<59>&);
std::int16_t IRpcSystemMonitorAgentControl_GetMessageBrokerStatistics(ControlCall&,
                                                                      const ControlRpc::In<68>&,
                                                                      ControlRpc::Out<68>&);

// The task procedures.
std::int16_t IRpcSystemMonitorAgentControl_PreparePersistentTaskStart(ControlCall&,
                                                                      const ControlRpc::In<9>&,
                                                                      ControlRpc::Out<9>&);
std::int16_t IRpcSystemMonitorAgentControl_PrepareTemporaryTaskStart(ControlCall&,
                                                                     const ControlRpc::In<10>&,
                                                                     ControlRpc::Out<10>&);
std::int16_t IRpcSystemMonitorAgentControl_PrepareTemporaryTaskImpersonateStart(
    ControlCall&, const ControlRpc::In<11>&, ControlRpc::Out<11>&);
std::int16_t IRpcSystemMonitorAgentControl_StartTask(ControlCall&, const ControlRpc::In<12>&,
                                                     ControlRpc::Out<12>&);
std::int16_t IRpcSystemMonitorAgentControl_StopTask(ControlCall&, const ControlRpc::In<13>&,
                                                    ControlRpc::Out<13>&);
std::int16_t IRpcSystemMonitorAgentControl_CreatePersistentTask(ControlCall&,
                                                                const ControlRpc::In<14>&,
                                                                ControlRpc::Out<14>&);
std::int16_t IRpcSystemMonitorAgentControl_CreatePersistentTaskEx(ControlCall&,
                                                                  const ControlRpc::In<15>&,
                                                                  ControlRpc::Out<15>&);
std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskInfo(ControlCall&,
                                                                 const ControlRpc::In<16>&,
                                                                 ControlRpc::Out<16>&);
std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskSettings(ControlCall&,
                                                                     const ControlRpc::In<17>&,
                                                                     ControlRpc::Out<17>&);
std::int16_t IRpcSystemMonitorAgentControl_GetPersistentTaskSettings(ControlCall&,
                                                                     const ControlRpc::In<18>&,
                                                                     ControlRpc::Out<18>&);
std::int16_t IRpcSystemMonitorAgentControl_GetPersistentTaskSchedule(ControlCall&,
                                                                     const ControlRpc::In<19>&,
                                                                     ControlRpc::Out<19>&);
std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskSchedule(ControlCall&,
                                                                     const ControlRpc::In<20>&,
                                                                     ControlRpc::Out<20>&);
std::int16_t IRpcSystemMonitorAgentControl_GetPersistentTaskRunAsInfo(ControlCall&,
                                                                      const ControlRpc::In<21>&,
                                                                      ControlRpc::Out<21>&);
std::int16_t IRpcSystemMonitorAgentControl_SetPersistentTaskRunAsInfo(ControlCall&,
                                                                      const ControlRpc::In<22>&,
                                                                      ControlRpc::Out<22>&);
std::int16_t IRpcSystemMonitorAgentControl_RemovePersistentTask(ControlCall&,
                                                                const ControlRpc::In<23>&,
                                                                ControlRpc::Out<23>&);
std::int16_t IRpcSystemMonitorAgentControl_GetTaskInfoByPersistentId(ControlCall&,
                                                                     const ControlRpc::In<29>&,
                                                                     ControlRpc::Out<29>&);
std::int16_t IRpcSystemMonitorAgentControl_GetTaskInfoByRuntimeId(ControlCall&,
                                                                  const ControlRpc::In<30>&,
                                                                  ControlRpc::Out<30>&);
std::int16_t IRpcSystemMonitorAgentControl_GetAllTasksInfo(ControlCall&, const ControlRpc::In<31>&,
                                                           ControlRpc::Out<31>&);
std::int16_t IRpcSystemMonitorAgentControl_GetTaskRuntimeInfo(ControlCall&,
                                                              const ControlRpc::In<32>&,
                                                              ControlRpc::Out<32>&);
std::int16_t IRpcSystemMonitorAgentControl_GetAllTasksRuntimeInfo(ControlCall&,
                                                                  const ControlRpc::In<33>&,
                                                                  ControlRpc::Out<33>&);
std::int16_t IRpcSystemMonitorAgentControl_GetTaskLoginByRuntimeTaskId(ControlCall&,
                                                                       const ControlRpc::In<34>&,
                                                                       ControlRpc::Out<34>&);
std::int16_t IRpcSystemMonitorAgentControl_GetTaskSettingsByRuntimeTaskId(ControlCall&,
                                                                          const ControlRpc::In<35>&,
                                                                          ControlRpc::Out<35>&);
std::int16_t IRpcSystemMonitorAgentControl_GetTaskResultByPersistentId(ControlCall&,
                                                                       const ControlRpc::In<36>&,
                                                                       ControlRpc::Out<36>&);
std::int16_t IRpcSystemMonitorAgentControl_RemoveResultByPersistentId(ControlCall&,
                                                                      const ControlRpc::In<37>&,
                                                                      ControlRpc::Out<37>&);

// The quarantine procedures.
std::int16_t IRpcSystemMonitorAgentControl_GetQBIdsByFilter(ControlCall&, const ControlRpc::In<38>&,
                                                            ControlRpc::Out<38>&);
std::int16_t IRpcSystemMonitorAgentControl_GetQBIdsByFilter2(ControlCall&,
                                                             const ControlRpc::In<39>&,
                                                             ControlRpc::Out<39>&);
std::int16_t IRpcSystemMonitorAgentControl_GetQBRowsByIds(ControlCall&, const ControlRpc::In<40>&,
                                                          ControlRpc::Out<40>&);
std::int16_t IRpcSystemMonitorAgentControl_GetQBRowByUuid(ControlCall&, const ControlRpc::In<41>&,
                                                          ControlRpc::Out<41>&);
std::int16_t IRpcSystemMonitorAgentControl_AddQBObject(ControlCall&, const ControlRpc::In<42>&,
                                                       ControlRpc::Out<42>&);
std::int16_t IRpcSystemMonitorAgentControl_GetQBRows(ControlCall&, const ControlRpc::In<43>&,
                                                     ControlRpc::Out<43>&);
std::int16_t IRpcSystemMonitorAgentControl_ClearQB(ControlCall&, const ControlRpc::In<44>&,
                                                   ControlRpc::Out<44>&);
std::int16_t IRpcSystemMonitorAgentControl_SizeOfQB(ControlCall&, const ControlRpc::In<45>&,
                                                    ControlRpc::Out<45>&);
std::int16_t IRpcSystemMonitorAgentControl_RemoveQBObjects(ControlCall&, const ControlRpc::In<46>&,
                                                           ControlRpc::Out<46>&);
std::int16_t IRpcSystemMonitorAgentControl_RestoreQBObject(ControlCall&, const ControlRpc::In<47>&,
                                                           ControlRpc::Out<47>&);
std::int16_t IRpcSystemMonitorAgentControl_GetQBPackedFile(ControlCall&, const ControlRpc::In<48>&,
                                                           ControlRpc::Out<48>&);
std::int16_t IRpcSystemMonitorAgentControl_ReservedQB49(ControlCall&, const ControlRpc::In<49>&,
                                                        ControlRpc::Out<49>&);
std::int16_t IRpcSystemMonitorAgentControl_AddQBObject3(ControlCall&, const ControlRpc::In<50>&,
                                                        ControlRpc::Out<50>&);
std::int16_t IRpcSystemMonitorAgentControl_GetQBObjectAttrs(ControlCall&, const ControlRpc::In<51>&,
                                                            ControlRpc::Out<51>&);

// The service-control procedures.
std::int16_t IRpcSystemMonitorAgentControl_Shutdown(ControlCall&, const ControlRpc::In<8>&,
                                                    ControlRpc::Out<8>&);
std::int16_t IRpcSystemMonitorAgentControl_LaunchProtectedAntimalwareLight(
    ControlCall&, const ControlRpc::In<58>&, ControlRpc::Out<58>&);

// The sandbox and system-critical-object procedures.
std::int16_t IRpcSystemMonitorAgentControl_GetSandboxConfigJson(ControlCall&,
                                                                const ControlRpc::In<52>&,
                                                                ControlRpc::Out<52>&);
std::int16_t IRpcSystemMonitorAgentControl_GetSandboxVerdictByCache(ControlCall&,
                                                                    const ControlRpc::In<53>&,
                                                                    ControlRpc::Out<53>&);
std::int16_t IRpcSystemMonitorAgentControl_GetSandboxVerdictByTaskId(ControlCall&,
                                                                     const ControlRpc::In<54>&,
                                                                     ControlRpc::Out<54>&);
std::int16_t IRpcSystemMonitorAgentControl_SubmitSandboxMultiTask(ControlCall&,
                                                                  const ControlRpc::In<55>&,
                                                                  ControlRpc::Out<55>&);
std::int16_t IRpcSystemMonitorAgentControl_GetSandboxVerdictBySandboxCache(
    ControlCall&, const ControlRpc::In<56>&, ControlRpc::Out<56>&);
std::int16_t IRpcSystemMonitorAgentControl_PurgeSandboxLocalCache(ControlCall&,
                                                                  const ControlRpc::In<57>&,
                                                                  ControlRpc::Out<57>&);
std::int16_t IRpcSystemMonitorAgentControl_CheckImageForSystemCriticaly(ControlCall&,
                                                                        const ControlRpc::In<69>&,
                                                                        ControlRpc::Out<69>&);
std::int16_t IRpcSystemMonitorAgentControl_CheckProcessForSystemCriticaly(ControlCall&,
                                                                          const ControlRpc::In<70>&,
                                                                          ControlRpc::Out<70>&);

}  // namespace VELTA::BL
