// The sandbox procedures 52-57 over the sandbox service's view, and the
// system-critical-object checks 69 and 70 over the agent's verifier.
#include <string>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "tool/system/velta_error.h"
#include "velta/control/blob.h"
#include "velta/control/caller_paths.h"
#include "velta/control/control_frame.h"
#include "velta/detail/settings_log.h"
#include "velta/feature_views.h"
#include "velta/records/verdict_records.h"
#include "velta/sco_verifier.h"

namespace VELTA::BL {

namespace cr = ControlRpc;
namespace fs = platform::fs;
using cctool::Serialization::IContainer;

namespace {

constexpr const char* kSandboxSource = "velta\\control\\sandbox_procedures";
// Shared by two cases: no verdict for the query, and no verifier to ask.
constexpr std::int16_t kNotFound = 10;

// The verdict's blob, or 10 when there is none.
template <class Ask>
std::int16_t VerdictResult(Ask&& ask, cr::BytesArg& out) {
  // The caller supplies the lookup as a callable that fills the record and returns whether it
  // found one, so procedures 53, 54 and 56 differ only in that callable. Nothing is serialized
  // when it returns false.
  SandboxVerdictRecord verdict;
  if (!ask(verdict)) return kNotFound;
  out.bytes = BlobOf([&](IContainer& c) { SerializeSandboxVerdict(verdict, c); });
  // An empty blob counts as no verdict, so success always comes with at least one byte.
  return out.bytes.empty() ? kNotFound : kSuccess;
}

// The verifier, or the absent-verifier line and null.
ISystemCriticalObjectsVerifier* Verifier(ControlCall& call) {
  // Procedures 69 and 70 share this helper, and the operation name from the call's row tells their
  // log lines apart. Callers have to test for null before using the result.
  ISystemCriticalObjectsVerifier* verifier = call.agent.FindScoVerifier();
  if (verifier == nullptr) {
    VELTA_BL_LOG(200) << "IRpcSystemMonitorAgentControl_" << call.row.operation
                      << " cannot get sco verifier";
  }
  return verifier;
}

}  // namespace

// A failed revert is thrown, so code after this call never goes on under the caller's identity by
// mistake. Procedures 55 and 57 rely on that before they enter the sandbox service.
void RevertClientImpersonation(ControlCall& call) {
  if (platform::rpc::RpcRevertToSelfEx(call.rpc.binding) != platform::rpc::RPC_S_OK)
    throw ProductError(kAccessDenied, kSandboxSource, __LINE__,
                       "cannot revert RPC client impersonation");
}

std::int16_t IRpcSystemMonitorAgentControl_GetSandboxConfigJson(ControlCall& call,
                                                                const cr::In<52>&,
                                                                cr::Out<52>& out) {
  try {
    ApplyFrame(call);
    const std::string json = call.agent.GetSandboxService().GetConfigJson();
    // An empty configuration is reported as a failure, so a successful reply is never empty. The
    // bytes are the text alone, without a closing zero.
    if (json.empty()) return kOtherFailure;
    out.bytes.assign(json.begin(), json.end());
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetSandboxVerdictByCache(ControlCall& call,
                                                                    const cr::In<53>& in,
                                                                    cr::Out<53>& out) {
  try {
    ApplyFrame(call);
    SandboxControlView& sandbox = call.agent.GetSandboxService();
    // The lambda captures by reference, which holds because VerdictResult calls it before
    // returning and does not keep it.
    return VerdictResult([&](auto& v) { return sandbox.GetVerdictByCache(in.bytes, v); }, out);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetSandboxVerdictByTaskId(ControlCall& call,
                                                                     const cr::In<54>& in,
                                                                     cr::Out<54>& out) {
  try {
    ApplyFrame(call);
    SandboxControlView& sandbox = call.agent.GetSandboxService();
    return VerdictResult([&](auto& v) { return sandbox.GetVerdictByTaskId(in.text, v); }, out);
  } catch (...) {
    return HandleFailure(call);
  }
}

// The order matters: the identity and the package file are both taken while the thread
// impersonates the caller, and only then does it revert and submit. After the revert, the token
// and the open would be the service's own.
std::int16_t IRpcSystemMonitorAgentControl_SubmitSandboxMultiTask(ControlCall& call,
                                                                  const cr::In<55>& in,
                                                                  cr::Out<55>&) {
  try {
    ApplyFrame(call);
    // The service copies the package through the caller's own open and
    // deletes it only where the caller may; who asked and from which session
    // come from the caller's token, not from the arguments.
    const CallerIdentity caller = ImpersonatedCaller();
    // A mismatch is logged but does not refuse the task, because the named values are not used for
    // the submission. If the token gives session 2 and the client named 1, the line is written and
    // the task is submitted for session 2.
    if (caller.session_id != in.value || caller.sid != in.first) {
      VELTA_BL_LOG(300) << "IRpcSystemMonitorAgentControl_SubmitSandboxMultiTask: the caller's "
                           "token gives session "
                        << caller.session_id << " and account " << platform::WideToUtf8(caller.sid)
                        << ", not the ones it named";
    }
    // This object lives to the end of the try block, so it outlasts the submission that uses its
    // handle.
    const CallerFile package(in.second);
    RevertClientImpersonation(call);
    // The package's path goes along as the client wrote it, beside the handle opened as the
    // caller. The last argument carries the caller's right to delete the file, determined before
    // the revert.
    call.agent.GetSandboxService().SubmitMultitask(
        caller.session_id, caller.sid, in.data, package.handle(), in.second, package.may_delete());
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// Follows the same path as procedure 53, but asks the sandbox's cache lookup instead, with the
// bytes as the client sent them.
std::int16_t IRpcSystemMonitorAgentControl_GetSandboxVerdictBySandboxCache(ControlCall& call,
                                                                           const cr::In<56>& in,
                                                                           cr::Out<56>& out) {
  try {
    ApplyFrame(call);
    SandboxControlView& sandbox = call.agent.GetSandboxService();
    return VerdictResult([&](auto& v) { return sandbox.GetVerdictBySandboxCache(in.bytes, v); },
                         out);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_PurgeSandboxLocalCache(ControlCall& call,
                                                                  const cr::In<57>&, cr::Out<57>&) {
  try {
    ApplyFrame(call);
    // The purge runs with the service's rights. If the revert fails, the exception leaves the
    // cache untouched.
    RevertClientImpersonation(call);
    call.agent.GetSandboxService().PurgeLocalCache();
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_CheckImageForSystemCriticaly(ControlCall& call,
                                                                        const cr::In<69>& in,
                                                                        cr::Out<69>& out) {
  try {
    ApplyFrame(call);
    // The verifier reads the image as the service: the caller must be able to.
    const std::wstring image = OpenedPath(in.text, fs::GENERIC_READ, fs::OPEN_EXISTING, 0);
    RevertToService(call);
    ISystemCriticalObjectsVerifier* verifier = Verifier(call);
    // Without a verifier the client gets 10 and no flag is set, which keeps a check that did not
    // run apart from the answer 0.
    if (verifier == nullptr) return kNotFound;
    // Only kScoCritical becomes 1; any other verdict becomes 0, so the flag does not tell those
    // other verdicts apart.
    out.flag = verifier->CheckFile(kScoAskComponent, ScoFile{image, {}}) == kScoCritical ? 1 : 0;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// No file is named here, so there is no path to open as the caller and this procedure does not
// revert before asking.
std::int16_t IRpcSystemMonitorAgentControl_CheckProcessForSystemCriticaly(ControlCall& call,
                                                                          const cr::In<70>& in,
                                                                          cr::Out<70>& out) {
  try {
    ApplyFrame(call);
    ISystemCriticalObjectsVerifier* verifier = Verifier(call);
    if (verifier == nullptr) return kNotFound;
    // Only the process id is filled in; the other fields keep their initial values, and the
    // verifier has to work from the id.
    ScoProcess process;
    process.pid = static_cast<std::uint32_t>(in.value);
    out.flag = verifier->CheckProcess(kScoAskComponent, process) == kScoCritical ? 1 : 0;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

}  // namespace VELTA::BL
