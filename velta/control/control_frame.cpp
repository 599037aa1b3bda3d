/*
 * Guards the procedures of the control interface and turns their failures into answer codes. The
 * security callback turns away connections without the required authentication. ApplyFrame
 * impersonates the client, checks the rights its procedure row asks for and, where the row says
 * so, the security context, then goes back to the service's account for rows that run as the
 * service. When a routine throws, HandleFailure chooses the code and the log line by the row's
 * clauses. Security contexts live in one table shared between calls, and the RPC runtime holds
 * only their ids.
 */
#include "velta/control/control_frame.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "qb/qb_error.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "velta/access/access_manager.h"
#include "velta/control/irpcsystemmonitoragentcontrol_impl.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace rpc = platform::rpc;
namespace sec = platform::security;

namespace {

constexpr const char* kSource = "velta\\control\\irpcsystemmonitoragentcontrol_impl";

// The live contexts by the id the runtime holds for each.
struct ContextTable {
  std::shared_mutex mutex;
  std::unordered_map<std::uintptr_t, SecurityContextRef> contexts;
  // Starts at 1 because the id travels as a pointer and null means no context.
  std::atomic<std::uintptr_t> next{1};
};

ContextTable& Contexts() {
  static ContextTable table;
  return table;
}

std::string Hex(const void* address) {
  char text[2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

// The text a failure line carries: a product error's message, else what().
std::string TextOf(const std::exception& e) {
  if (const auto* error = dynamic_cast<const cctool::Error*>(&e);
      error != nullptr && error->context() && !error->context()->description().empty())
    return error->context()->description();
  return e.what();
}

[[noreturn]] void Raise(std::int16_t code, const char* message, int line) {
  throw ProductError(static_cast<std::uint16_t>(code), kSource, line, message);
}

// A failed impersonation must stop the call, as the rights checks would otherwise run under the
// service's own account.
void Impersonate(const ControlCall& call) {
  if (rpc::RpcImpersonateClient(call.rpc.binding) != rpc::RPC_S_OK)
    Raise(kAccessDenied, "cannot impersonate RPC client", __LINE__);
}

std::string Name(const ControlCall& call) {
  return std::string("IRpcSystemMonitorAgentControl_") + call.row.operation;
}

}  // namespace

// Gives out a counter value instead of the object's address. Ids are not handed out again after
// removal, so a stale one finds nothing rather than a newer context.
void* AddSecurityContext(SecurityContextRef context) {
  auto& table = Contexts();
  const std::uintptr_t id = table.next.fetch_add(1);
  std::unique_lock lock(table.mutex);
  table.contexts.emplace(id, std::move(context));
  return reinterpret_cast<void*>(id);
}

// Returns a reference of its own, taken under the shared lock, so a removal on another thread does
// not end the context while the caller uses it.
SecurityContextRef FindSecurityContext(void* object) {
  if (object == nullptr) return nullptr;
  auto& table = Contexts();
  std::shared_lock lock(table.mutex);
  auto it = table.contexts.find(reinterpret_cast<std::uintptr_t>(object));
  return it == table.contexts.end() ? nullptr : it->second;
}

SecurityContextRef RemoveSecurityContext(void* object) {
  if (object == nullptr) return nullptr;
  auto& table = Contexts();
  SecurityContextRef removed;
  std::unique_lock lock(table.mutex);
  auto it = table.contexts.find(reinterpret_cast<std::uintptr_t>(object));
  if (it == table.contexts.end()) return nullptr;
  // Moved out before the erase, so the last reference is not dropped under the table's lock. Of
  // two removals of the same id, one gets the context and the other null.
  removed = std::move(it->second);
  table.contexts.erase(it);
  return removed;
}

std::size_t LiveSecurityContexts() {
  auto& table = Contexts();
  std::shared_lock lock(table.mutex);
  return table.contexts.size();
}

void IRpcSystemMonitorAgentControl_SecurityContextHandle_rundown(void* object) {
  // A call still using the context keeps it until that call returns.
  if (SecurityContextRef context = RemoveSecurityContext(object)) {
    VELTA_BL_LOG(500) << "IRpcSystemMonitorAgentControl_SecurityContextHandle_rundown: h=0x"
                      << Hex(context.get());
  }
}

// A trusted context of the right kind passes without a password. For others the stored digest is
// compared at each check, so having passed earlier is not enough.
void CheckClientContext(AccessManagerImpl& access, const SecurityContextHandle* context) {
  if (context == nullptr || context->kind != kSecurityContextKind)
    Raise(kWrongContext, "wrong RPC context", __LINE__);
  if (context->trusted == 1) return;
  std::wstring digest;
  {
    tool::sync::rw_scoped_lock guard(context->lock);
    guard.lock_shared();
    digest = context->password_digest;
  }
  // The digest is compared outside the context's lock: the comparison takes
  // the access manager's own lock, and the two are never held together.
  if (!access.CheckCurrentDigest(digest))
    Raise(kPasswordIncorrect, "password is incorrect", __LINE__);
}

// The client is impersonated before the privileges are looked at, and still is when this returns;
// ApplyFrame decides whether to go back.
void CheckClientRights(ControlCall& call, std::uint32_t mask, const SecurityContextHandle* context,
                       bool check_context) {
  Impersonate(call);
  AccessManagerImpl& access = call.agent.GetAccessManager();
  if (!access.CheckPrivileges(mask))
    Raise(kInsufficientPrivileges, "insufficient privileges", __LINE__);
  if (check_context) CheckClientContext(access, context);
}

void CheckClientAnyRights(ControlCall& call, std::uint32_t mask,
                          const SecurityContextHandle* context, bool check_context) {
  Impersonate(call);
  AccessManagerImpl& access = call.agent.GetAccessManager();
  if (!access.CheckAnyPrivileges(mask))
    Raise(kInsufficientPrivileges, "no any required privileges", __LINE__);
  if (check_context) CheckClientContext(access, context);
}

void ApplyFrame(ControlCall& call, std::int32_t section) {
  const ProcedureRow& row = call.row;
  // On section 10 with a non-zero second mask, the first check leaves the context out and the
  // second includes it, so the context is compared once and missing rights are reported before a
  // wrong password. On section 3 the single check does both.
  const bool second = section == 10 && row.section10_mask != 0;
  // With a second check the context check comes after it.
  if (row.rights == Rights::kAny) {
    CheckClientAnyRights(call, kAnyRightsMask, call.context.get(), row.context && !second);
  } else {
    CheckClientRights(call, row.mask, call.context.get(), row.context && !second);
  }
  if (second) CheckClientRights(call, row.section10_mask, call.context.get(), row.context);
  // Comes last because both checks need the client's identity. Other rows go on as the client.
  if (row.runs_as == RunsAs::kService) RevertToService(call);
}

void RevertToService(ControlCall& call) {
  rpc::RpcRevertToSelfEx(call.rpc.binding);
}

bool IsProductServiceCaller(const rpc::CallContext& call) {
  // The service's own account: the account every product service runs as
  // under a host root an ordinary account owns.
  if (call.caller.uid == sec::CurrentProcessIdentity().uid) return true;
  sec::Sid user;
  // A user that cannot be read is not yet a no: the groups below may still identify the service.
  if (sec::GetTokenUser(call.token, &user) == ERROR_SUCCESS && user == sec::LocalSystemSid())
    return true;
  std::vector<sec::SidAndAttributes> groups;
  if (sec::GetTokenGroups(call.token, &groups) != ERROR_SUCCESS) return false;
  // A service's own SID appears among the groups of its process token, so velta and dorran can be
  // recognised there whichever account they run under.
  const sec::Sid velta = sec::ServiceSid(L"velta");
  const sec::Sid dorran = sec::ServiceSid(L"dorran");
  for (const auto& group : groups)
    if (group.sid == velta || group.sid == dorran) return true;
  return false;
}

// Several Windows errors share an answer: a sharing violation (32) is reported as 5, like access
// denied, and 2 and 1168 both become 10. Codes not listed end as kOtherFailure.
std::int16_t Win32ErrorToProductError(DWORD error) {
  switch (error) {
    case 0:
      return 0;
    case 2:
    case 3:
    case 1168:
    case 1169:
      return 10;
    case 5:
    case 32:
      return 5;
    case 87:
    case 160:
      return 6;
    case 1326:
      return 15;
    default:
      return kOtherFailure;
  }
}

namespace {

// The failure line of a routine, with its row's separator.
void LogFailure(const ControlCall& call, const std::exception& e, std::int32_t section) {
  if (call.row.clauses == Clauses::kSettings) {
    VELTA_BL_LOG(200) << Name(call) << call.row.separator << section << ", error=" << TextOf(e);
  } else {
    VELTA_BL_LOG(200) << Name(call) << call.row.separator << TextOf(e);
  }
}

bool IsPolicyRoutine(const ControlCall& call) {
  return call.row.clauses == Clauses::kGetPolicy || call.row.clauses == Clauses::kSetPolicy ||
         call.row.clauses == Clauses::kRemovePolicy;
}

// The Windows errors of the service-control procedures, logged and mapped.
// A stop that timed out is under way (1053 counts as done for Shutdown); for
// the protection change 2 and 1053 are failures like any other.
std::int16_t ServiceControlFailure(const ControlCall& call, const error::win32exception& e) {
  const bool shutdown = call.row.clauses == Clauses::kShutdown;
  VELTA_BL_LOG(200) << Name(call) << (shutdown ? ": error occured: " : " failed: ") << TextOf(e);
  switch (e.code()) {
    case 123:   // ERROR_INVALID_NAME
    case 1060:  // ERROR_SERVICE_DOES_NOT_EXIST
      return 31;
    case 1053:  // ERROR_SERVICE_REQUEST_TIMEOUT
      if (shutdown) return kSuccess;
      break;
    case 1061:  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
    case 1062:  // ERROR_SERVICE_NOT_ACTIVE
    case 1115:  // ERROR_SHUTDOWN_IN_PROGRESS
      return 35;
    default:
      break;
  }
  // A timeout of the protection change arrives here too: 1053 is not in the general table and
  // gives kOtherFailure, while 2 gives 10.
  return Win32ErrorToProductError(static_cast<DWORD>(e.code()));
}

}  // namespace

// Must be called from inside a catch block: the bare throw raises the exception in flight again to
// sort it by type, and with none in flight the process terminates. Handlers are tried in order, so
// std::exception has to stay last.
std::int16_t HandleFailure(const ControlCall& call, std::int32_t section) {
  try {
    throw;
  } catch (const ProductError& e) {
    // 2-8, 26, 27, 28 and 49 answer their product errors silently.
    const Clauses clauses = call.row.clauses;
    if (clauses == Clauses::kKeys || clauses == Clauses::kSettings || clauses == Clauses::kStatus ||
        clauses == Clauses::kTaskRuns || clauses == Clauses::kTaskRecords ||
        clauses == Clauses::kQuarantine || clauses == Clauses::kSandbox ||
        clauses == Clauses::kLaunchProtection)
      LogFailure(call, e, section);
    return static_cast<std::int16_t>(e.code());
  } catch (const QB::Error& e) {
    LogFailure(call, e, section);
    return call.row.clauses == Clauses::kQuarantine ? static_cast<std::int16_t>(e.qb_code())
                                                    : kOtherFailure;
  } catch (const BasicError& e) {
    LogFailure(call, e, section);
    return IsPolicyRoutine(call) ? static_cast<std::int16_t>(e.code()) : kOtherFailure;
  } catch (const error::win32exception& e) {
    if (call.row.clauses == Clauses::kRemovePolicy) throw;
    if (call.row.clauses == Clauses::kGetPolicy) {
      if (e.code() == 2) return 502;  // no policy stored: not worth a line
      LogFailure(call, e, section);
      return 503;
    }
    // Taken before the general log call, since ServiceControlFailure writes its own line.
    if (call.row.clauses == Clauses::kShutdown || call.row.clauses == Clauses::kLaunchProtection)
      return ServiceControlFailure(call, e);
    LogFailure(call, e, section);
    // The same error 32 answers 5 for task runs and quarantine, and kOtherFailure for the other
    // rows that get here.
    if (call.row.clauses == Clauses::kTaskRuns || call.row.clauses == Clauses::kQuarantine)
      return Win32ErrorToProductError(static_cast<DWORD>(e.code()));
    return kOtherFailure;
  } catch (const std::exception& e) {
    // RemovePolicy and Shutdown let it reach the runtime, which answers the
    // call with a fault.
    if (call.row.clauses == Clauses::kRemovePolicy || call.row.clauses == Clauses::kShutdown) throw;
    LogFailure(call, e, section);
    return kOtherFailure;
  }
}

// Any status but RPC_S_OK makes the runtime refuse the call. Only packet privacy passes, so
// integrity without encryption is turned away, and an inquiry that fails is refused as well.
rpc::RPC_STATUS ControlInterfaceSecurityCallback(const rpc::InterfaceId&,
                                                 rpc::ServerCall* binding) {
  unsigned long level = 0, service = 0;
  if (rpc::RpcBindingInqAuthClient(binding, nullptr, nullptr, &level, &service, nullptr) !=
          rpc::RPC_S_OK ||
      level != rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
      (service != rpc::RPC_C_AUTHN_WINNT && service != rpc::RPC_C_AUTHN_GSS_KERBEROS))
    return ERROR_ACCESS_DENIED;
  return rpc::RPC_S_OK;
}

}  // namespace VELTA::BL
