#include "velta/prevention_rpc/isysmonactivitycontrol_preventionimpl.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "logging/logger.h"
#include "platform/security/thread_token.h"
#include "tool/system/impersonation.h"
#include "tool/system/velta_error.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/device_path_resolver.h"
#include "velta/kernel/prevention_interface.h"

namespace VELTA::BL {

namespace rpc = platform::rpc;

namespace {

constexpr const char* kSource = "velta\\isysmonactivitycontrol_preventionimpl";
constexpr rpc::RPC_STATUS kServerUnavailable = 1722;
constexpr rpc::RPC_STATUS kAccessDenied = 5;

// The service's "bl" channel, taken once while the program loads, before any
// sink is added to it at run time: a later get_logger applies the logging
// configuration again and drops such sinks (the console's, a test's capture).
const logging::logger kBlChannel = logging::log_manager::default_manager().get_logger("bl");

const logging::logger& Log() {
  return kBlChannel;
}

#define BL_LOG(level) LOGGING_STREAM(Log(), level)

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string MessageIdText(std::uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

// The levels of a routine's lines; 0: the routine writes no such line.
struct Levels {
  int aborted;  // feature not running, invalid parameter
  int revert;
  int aborted_after_failure;
  int complete;
};
constexpr Levels kProcessLevels{200, 200, 200, 400};
constexpr Levels kSectionLevels{500, 0, 500, 0};
constexpr Levels kFileLevels{200, 200, 200, 500};

// One call of a routine: its lines and its one answer.
class Call {
 public:
  Call(const char* prefix, const char* operation, const Levels& levels,
       const rpc::ServerAsyncCall& async)
      : prefix_(prefix), operation_(operation), levels_(levels), async_(async) {}

  const Levels& levels() const { return levels_; }
  std::string Line() const { return std::string(prefix_) + "RPC call " + operation_; }

  // Ends the call with `status`; the line names what the abort call gave.
  void Abort(rpc::RPC_STATUS status, int level, const char* what = "") const {
    const rpc::RPC_STATUS aborted = rpc::RpcAsyncAbortCall(async_, status);
    BL_LOG(level) << Line() << " aborted: " << what << "status=0x" << Hex(aborted);
  }
  void AbortInvalid() const {
    Abort(RPC_E_INVALID_PARAMETER, levels_.aborted, "invalid parameter ");
  }
  // Request bytes that are not a whole request.
  void Refuse(const std::string& why) const {
    BL_LOG(200) << Line() << " refused the request: " << why;
    AbortInvalid();
  }
  void Failed(const std::string& what, int aborted_level) const {
    BL_LOG(200) << Line() << " failed: " << what;
    Abort(RPC_E_UNEXPECTED, aborted_level);
  }
  // Step 3: false when the call was aborted because the revert failed.
  bool Reverted(rpc::RPC_STATUS status) const {
    if (status == rpc::RPC_S_OK) return true;
    rpc::RpcAsyncAbortCall(async_, rpc::RPC_S_INVALID_AUTH_IDENTITY);
    BL_LOG(levels_.revert) << Line() << " aborted: unable to revert to self status=0x"
                           << Hex(status);
    return false;
  }
  rpc::RPC_STATUS Complete(std::uint32_t verdict) const {
    return rpc::RpcAsyncCompleteCall(async_, Prevention::EncodeVerdict(verdict));
  }
  // Completes with the verdict and logs it at the routine's level, with the
  // message id when there is one. The line is made only when it is written.
  void CompleteLogged(std::uint32_t verdict,
                      std::optional<std::uint64_t> message_id = std::nullopt) const {
    const rpc::RPC_STATUS status = Complete(verdict);
    BL_LOG(levels_.complete) << Line() << " complete: status=0x" << Hex(status)
                             << (message_id ? ", messageId=0x" + MessageIdText(*message_id)
                                            : std::string());
  }

  // The feature's cancellation test: whether the client gave the call up.
  // It holds the texts of its line, not the line: most calls never write it.
  ActivityCheckView::Cancelled Cancelled() const {
    return [prefix = prefix_, operation = operation_, call = async_.get()] {
      const rpc::RPC_STATUS status = rpc::RpcServerTestCancel(call);
      if (status == rpc::RPC_S_CALL_IN_PROGRESS) return false;
      if (status == rpc::RPC_S_OK) return true;
      BL_LOG(200) << prefix << "RPC call " << operation << " test cancel failed: status=0x"
                  << Hex(status);
      return true;
    };
  }

 private:
  const char* prefix_;
  const char* operation_;
  Levels levels_;
  const rpc::ServerAsyncCall& async_;
};

// Steps 1 and 2: the running feature and the request's payload, or null with
// the call aborted.
std::shared_ptr<ActivityCheckView> Begin(const Call& call, const ActivityCheckFinder& find,
                                         const std::vector<std::uint8_t>& in,
                                         std::vector<std::uint8_t>* payload) {
  std::shared_ptr<ActivityCheckView> feature;
  try {
    if (find) feature = find();
  } catch (const std::exception&) {
    feature.reset();  // an absent feature is not running
  }
  if (!feature || !feature->IsRunning()) {
    call.Abort(kServerUnavailable, call.levels().aborted);
    return nullptr;
  }
  auto bytes = Prevention::DecodeRequest(in);
  if (!bytes || bytes->empty()) {
    call.AbortInvalid();
    return nullptr;
  }
  *payload = std::move(*bytes);
  return feature;
}

// The SID's text (empty without one), or none with the call refused.
std::optional<std::wstring> SidText(const Call& call, const std::vector<std::uint8_t>& sid) {
  if (sid.empty()) return std::wstring();
  try {
    return system_audit::convertor::sid_to_string(sid);
  } catch (const std::exception& e) {
    call.Refuse(std::string("UserSid is no SID: ") + e.what());
    return std::nullopt;
  }
}

template <typename Decode>
auto DecodeOrRefuse(const Call& call, const std::vector<std::uint8_t>& payload, Decode decode)
    -> decltype(decode(payload, nullptr)) {
  std::string why;
  auto request = decode(payload, &why);
  if (!request) call.Refuse(why);
  return request;
}

// Steps 1 and 2 with the request decoded and its SID as text: what a
// process or file routine works on, or none with the call aborted.
template <typename Request>
struct Taken {
  std::shared_ptr<ActivityCheckView> feature;
  Request request;
  std::wstring sid;
};
template <typename Request>
std::optional<Taken<Request>> Take(
    const Call& call, const ActivityCheckFinder& find, const std::vector<std::uint8_t>& in,
    std::optional<Request> (*decode)(const std::vector<std::uint8_t>&, std::string*)) {
  std::vector<std::uint8_t> payload;
  auto feature = Begin(call, find, in, &payload);
  if (!feature) return std::nullopt;
  auto request = DecodeOrRefuse(call, payload, decode);
  if (!request) return std::nullopt;
  auto sid = SidText(call, request->UserSid);
  if (!sid) return std::nullopt;
  return Taken<Request>{std::move(feature), std::move(*request), std::move(*sid)};
}

// Checks of both vectors for a section: the request's bytes are only
// checked, the feature gets a default record, the completion is not logged.
void ServeSection(const char* prefix, const ActivityCheckFinder& find,
                  const std::vector<std::uint8_t>& in, const rpc::ServerAsyncCall& async) {
  const Call call(prefix, "CheckCreateSection", kSectionLevels, async);
  std::vector<std::uint8_t> payload;
  const auto feature = Begin(call, find, in, &payload);
  if (!feature) return;
  if (!DecodeOrRefuse(call, payload, Prevention::DecodeCheckCreateSectionRequest)) return;
  try {
    const SectionData section;
    call.Complete(feature->CheckCreateSection(section, call.Cancelled()));
  } catch (const std::exception& e) {
    call.Failed(e.what(), kSectionLevels.aborted_after_failure);
  }
}

// The three routines of a vector in procedure order.
template <typename Routines>
rpc::RPC_MGR_EPV VectorOf(const Routines& routines) {
  rpc::RPC_MGR_EPV epv;
  epv.async_routines = [routines](const rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                                  rpc::ServerAsyncCall async) {
    switch (call.procedure) {
      case 0:
        return routines.CheckCreateProcess(call, in, async);
      case 1:
        return routines.CheckCreateSection(call, in, async);
      case 2:
        return routines.CheckCreateFile(call, in, async);
      default:
        rpc::RpcAsyncAbortCall(async, 1745);  // RPC_S_PROCNUM_OUT_OF_RANGE
    }
  };
  return epv;
}

}  // namespace

namespace Prevention {

ProcessData ToProcessData(CheckCreateProcessRequest q, std::wstring sid, Vector vector,
                          const PathConverter& to_dos) {
  ProcessData p;
  p.ClientId = q.header.ClientId;
  p.MessageId = q.header.MessageId;
  p.CompanyName = std::move(q.CompanyName);
  p.FileDescription = std::move(q.FileDescription);
  p.FileVersion = std::move(q.FileVersion);
  p.InternalName = std::move(q.InternalName);
  p.LegalCopyright = std::move(q.LegalCopyright);
  p.LegalTrademarks = std::move(q.LegalTrademarks);
  p.OriginalFilename = std::move(q.OriginalFilename);
  p.ProductName = std::move(q.ProductName);
  p.ProductVersion = std::move(q.ProductVersion);
  p.FileVersionMS = static_cast<std::uint32_t>(q.FileVersionNumber >> 32);
  p.FileVersionLS = static_cast<std::uint32_t>(q.FileVersionNumber);
  p.ProductVersionMS = static_cast<std::uint32_t>(q.ProductVersionNumber >> 32);
  p.ProductVersionLS = static_cast<std::uint32_t>(q.ProductVersionNumber);
  p.ProcessId = q.header.ProcessId;
  p.UniqueProcessId = q.header.UniqueProcessId;
  p.Arguments = std::move(q.Arguments);
  p.CurrentDirectory = std::move(q.CurrentDirectory);
  p.UserSid = std::move(sid);
  p.MD5 = std::move(q.MD5);
  p.SHA256 = std::move(q.SHA256);
  p.Flags = static_cast<std::uint32_t>(q.Flags);
  p.CreationTime = q.carried_value;
  p.SessionId = q.carried_word1;
  p.carried_word2 = q.carried_word2;
  p.carried_bytes = std::move(q.carried_bytes);
  p.ParentProcessId = q.ParentProcessId;
  p.UniqueParentProcessId = q.UniqueParentProcessId;
  // The Win32 forms are the kernel paths themselves when the driver says
  // they are Win32 paths already (`Flags` 0x2); the parent's is converted
  // for code injection only.
  const bool win32_paths = (p.Flags & 0x2) != 0;
  p.ProcessImagePath = win32_paths ? q.NativeImagePath : to_dos(q.NativeImagePath);
  p.NativeImagePath = std::move(q.NativeImagePath);
  const bool convert_parent = vector == Vector::kCodeInjection && !win32_paths;
  p.ParentImagePath = convert_parent ? to_dos(q.ParentNativeImagePath) : q.ParentNativeImagePath;
  p.ParentNativeImagePath = std::move(q.ParentNativeImagePath);
  if (vector == Vector::kCodeInjection) {
    p.image_characteristics = q.image_characteristics;
    p.image_dll_characteristics = q.image_dll_characteristics;
    p.image_subsystem = q.image_subsystem;
    p.image_type = q.image_type;
  }
  return p;
}

FileData ToFileData(CheckCreateFileRequest q, std::wstring sid, Vector vector) {
  FileData f;
  f.ClientId = q.header.ClientId;
  f.MessageId = q.header.MessageId;
  f.ProcessId = q.header.ProcessId;
  f.UniqueProcessId = q.header.UniqueProcessId;
  f.NativeImagePath = std::move(q.NativeImagePath);
  f.Arguments = std::move(q.Arguments);
  f.UserSid = std::move(sid);
  // The code-injection check matches the process by its SHA-256 alone; the
  // prevention service keys its categorization of the process by the MD5.
  f.ProcessSHA256 = std::move(q.SHA256);
  f.carried_word = q.carried_word;
  f.carried_value = q.carried_value;
  if (vector == Vector::kPrevention) {
    f.ProcessMD5 = std::move(q.MD5);
    f.SessionId = q.prevention_carried_word;
    f.FileDosPath = DevicePathResolver::TryToDosPath(q.FilePath);
  }
  f.FilePath = std::move(q.FilePath);
  return f;
}

}  // namespace Prevention

platform::security::Token ImpersonateRpcClientToken(rpc::ServerCall* binding) {
  const rpc::RPC_STATUS status = rpc::RpcImpersonateClient(binding);
  if (status != rpc::RPC_S_OK) {
    BL_LOG(200) << "Prevention: RPC call cannot impersonate client status=0x" << Hex(status);
    throw VELTA::ProductError(kAccessDenied, kSource, __LINE__, "cannot impersonate RPC client");
  }
  return winapi::open_current_token();
}

// ---- prevention ------------------------------------------------------------

void PreventionRpc::CheckCreateProcess(const rpc::CallContext& context,
                                       const std::vector<std::uint8_t>& in,
                                       const rpc::ServerAsyncCall& async) const {
  const Call call("Prevention: ", "CheckCreateProcess", kProcessLevels, async);
  auto taken = Take(call, find_, in, Prevention::DecodeCheckCreateProcessRequest);
  if (!taken) return;
  auto& [feature, request, sid] = *taken;
  const std::uint64_t message_id = request.header.MessageId;
  BL_LOG(400) << call.Line() << ": messageId=0x" << MessageIdText(message_id);

  // A failed impersonation ends the call as a failed check does.
  platform::security::Token token;
  try {
    token = ImpersonateRpcClientToken(context.binding);
  } catch (const std::exception& e) {
    rpc::RpcRevertToSelfEx(context.binding);
    call.Failed(e.what(), kProcessLevels.aborted_after_failure);
    return;
  }
  if (!call.Reverted(rpc::RpcRevertToSelfEx(context.binding))) return;  // the token goes with it

  try {
    ProcessData process = Prevention::ToProcessData(std::move(request), std::move(sid),
                                                    Prevention::Vector::kPrevention,
                                                    DevicePathResolver::TryToDosPath);
    process.ClientToken = std::move(token);
    call.CompleteLogged(feature->CheckCreateProcess(process, call.Cancelled()), message_id);
  } catch (const std::exception& e) {
    call.Failed(e.what(), kProcessLevels.aborted_after_failure);
  }
}

void PreventionRpc::CheckCreateSection(const rpc::CallContext&, const std::vector<std::uint8_t>& in,
                                       const rpc::ServerAsyncCall& async) const {
  ServeSection("Prevention: ", find_, in, async);
}

void PreventionRpc::CheckCreateFile(const rpc::CallContext& context,
                                    const std::vector<std::uint8_t>& in,
                                    const rpc::ServerAsyncCall& async) const {
  const Call call("Prevention: ", "CheckCreateFile", kFileLevels, async);
  auto taken = Take(call, find_, in, Prevention::DecodeCheckCreateFileRequest);
  if (!taken) return;
  auto& [feature, request, sid] = *taken;
  try {
    const FileData file =
        Prevention::ToFileData(std::move(request), std::move(sid), Prevention::Vector::kPrevention);
    if (!call.Reverted(rpc::RpcRevertToSelfEx(context.binding))) return;
    call.CompleteLogged(feature->CheckCreateFile(file, call.Cancelled()));
  } catch (const std::exception& e) {
    call.Failed(e.what(), kFileLevels.aborted_after_failure);
  }
}

rpc::RPC_MGR_EPV PreventionRpc::Vector() const {
  return VectorOf(*this);
}

// ---- code injection --------------------------------------------------------

CodeInjectionRpc::CodeInjectionRpc(ActivityCheckFinder find, Prevention::PathConverter to_dos)
    : find_(std::move(find)), to_dos_(std::move(to_dos)) {
  if (!to_dos_) to_dos_ = DevicePathResolver::TryToDosPath;
}

void CodeInjectionRpc::CheckCreateProcess(const rpc::CallContext&,
                                          const std::vector<std::uint8_t>& in,
                                          const rpc::ServerAsyncCall& async) const {
  const Call call("CodeInjection: ", "CheckCreateProcess", kProcessLevels, async);
  auto taken = Take(call, find_, in, Prevention::DecodeCheckCreateProcessRequest);
  if (!taken) return;
  auto& [feature, request, sid] = *taken;
  const std::uint64_t message_id = request.header.MessageId;
  BL_LOG(400) << call.Line() << ": messageId=0x" << MessageIdText(message_id);
  if (!call.Reverted(rpc::RpcRevertToSelf())) return;
  try {
    const ProcessData process = Prevention::ToProcessData(
        std::move(request), std::move(sid), Prevention::Vector::kCodeInjection, to_dos_);
    call.CompleteLogged(feature->CheckCreateProcess(process, call.Cancelled()), message_id);
  } catch (const std::exception& e) {
    call.Failed(e.what(), kProcessLevels.aborted_after_failure);
  }
}

void CodeInjectionRpc::CheckCreateSection(const rpc::CallContext&,
                                          const std::vector<std::uint8_t>& in,
                                          const rpc::ServerAsyncCall& async) const {
  ServeSection("CodeInjection: ", find_, in, async);
}

void CodeInjectionRpc::CheckCreateFile(const rpc::CallContext&, const std::vector<std::uint8_t>& in,
                                       const rpc::ServerAsyncCall& async) const {
  const Call call("CodeInjection: ", "CheckCreateFile", kFileLevels, async);
  auto taken = Take(call, find_, in, Prevention::DecodeCheckCreateFileRequest);
  if (!taken) return;
  auto& [feature, request, sid] = *taken;
  // The digest opens "\\?\GLOBALROOT" followed by the path: only a kernel
  // path names a file there, never a text relative to the service.
  if (request.FilePath.empty() || request.FilePath.front() != L'\\') {
    call.Refuse("FilePath is no kernel path");
    return;
  }
  std::vector<std::uint8_t> digest(tool::crypt::kMd5Length);
  try {
    const winapi::wow64_fs_redirection_guard native_paths;
    tool::crypt::get_hash_provider()->file_md5(L"\\\\?\\GLOBALROOT" + request.FilePath,
                                               digest.data());
  } catch (const std::exception& e) {
    BL_LOG(200) << "CodeInjection: RPC call CheckCreateFile failed: unable to calcculate hash: "
                << e.what();
    call.Abort(RPC_E_UNEXPECTED, 500);
    return;
  }
  try {
    FileData file = Prevention::ToFileData(std::move(request), std::move(sid),
                                           Prevention::Vector::kCodeInjection);
    file.FileMD5 = std::move(digest);
    if (!call.Reverted(rpc::RpcRevertToSelf())) return;
    call.CompleteLogged(feature->CheckCreateFile(file, call.Cancelled()));
  } catch (const std::exception& e) {
    call.Failed(e.what(), kFileLevels.aborted_after_failure);
  }
}

rpc::RPC_MGR_EPV CodeInjectionRpc::Vector() const {
  return VectorOf(*this);
}

// ---- registration ----------------------------------------------------------

rpc::RPC_STATUS ActivityCheckSecurityCallback(const rpc::InterfaceId&, rpc::ServerCall* binding) {
  unsigned long level = 0, service = 0;
  if (rpc::RpcBindingInqAuthClient(binding, nullptr, nullptr, &level, &service, nullptr) !=
          rpc::RPC_S_OK ||
      level != rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
      (service != rpc::RPC_C_AUTHN_WINNT && service != rpc::RPC_C_AUTHN_GSS_KERBEROS))
    return kAccessDenied;
  // The caller's account, read from its token while impersonating.
  platform::security::Token token;
  platform::security::Identity caller;
  const bool known = rpc::RpcImpersonateClient(binding) == rpc::RPC_S_OK &&
                     platform::security::OpenThreadToken(platform::security::TOKEN_QUERY, true,
                                                         &token) == ERROR_SUCCESS &&
                     platform::security::GetTokenIdentity(token, &caller) == ERROR_SUCCESS;
  rpc::RpcRevertToSelfEx(binding);
  if (!known) return kAccessDenied;
  const bool local_system = caller.uid == 0;
  const bool service_account = caller.uid == platform::security::CurrentProcessIdentity().uid;
  return local_system || service_account ? rpc::RPC_S_OK : kAccessDenied;
}

rpc::RPC_STATUS RegisterActivityCheckManager(const GUID& object, const GUID& manager_type,
                                             const rpc::RPC_MGR_EPV& epv) {
  // The driver channel binds with WinNT authentication at packet privacy.
  std::wstring principal;
  rpc::RPC_STATUS status = rpc::RpcServerInqDefaultPrincName(rpc::RPC_C_AUTHN_WINNT, &principal);
  if (status == rpc::RPC_S_OK)
    status = rpc::RpcServerRegisterAuthInfo(principal.c_str(), rpc::RPC_C_AUTHN_WINNT);
  if (status != rpc::RPC_S_OK) return status;
  status = rpc::RpcObjectSetType(object, &manager_type);
  if (status != rpc::RPC_S_OK) return status;
  status = rpc::RpcServerRegisterIfEx(Prevention::kPreventionInterface, &manager_type, epv, 0,
                                      rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                                      ActivityCheckSecurityCallback);
  if (status != rpc::RPC_S_OK) rpc::RpcObjectSetType(object, nullptr);
  return status;
}

rpc::RPC_STATUS UnregisterActivityCheckManager(const GUID& object, const GUID& manager_type,
                                               bool wait_for_calls) {
  const rpc::RPC_STATUS status =
      rpc::RpcServerUnregisterIf(&Prevention::kPreventionInterface, &manager_type, wait_for_calls);
  rpc::RpcObjectSetType(object, nullptr);
  return status;
}

rpc::RPC_STATUS RegisterPreventionManager(ActivityCheckFinder find) {
  return RegisterActivityCheckManager(
      *platform::ParseGuid(std::wstring_view(kPreventionObjectUuid)), kPreventionManagerType,
      PreventionRpc(std::move(find)).Vector());
}

rpc::RPC_STATUS UnregisterPreventionManager(bool wait_for_calls) {
  return UnregisterActivityCheckManager(
      *platform::ParseGuid(std::wstring_view(kPreventionObjectUuid)), kPreventionManagerType,
      wait_for_calls);
}

}  // namespace VELTA::BL
