// The client registration procedures 2-7.
#include <memory>

#include "tool/system/velta_error.h"
#include "velta/access/access_manager.h"
#include "velta/control/control_frame.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace rpc = platform::rpc;
namespace cr = ControlRpc;

namespace {

// Hands a new context to the client; the runtime runs it down when the
// client's association ends without unregistering.
std::int16_t HandOut(ControlCall& call, std::uint32_t trusted, std::wstring digest) {
  // The digest is kept in the context, and is empty when the client registered without a password.
  // The context is entered in the service's own table first, because the runtime needs the
  // resulting pointer to give the client a handle.
  auto context = std::make_shared<SecurityContextHandle>();
  context->trusted = trusted;
  context->password_digest = std::move(digest);
  void* object = AddSecurityContext(std::move(context));
  if (rpc::RpcContextSet(call.rpc.binding, object,
                         &IRpcSystemMonitorAgentControl_SecurityContextHandle_rundown) !=
      rpc::RPC_S_OK) {
    // The client never received a handle, so neither an unregistration nor a rundown would ever
    // take this context out again.
    RemoveSecurityContext(object);
    return kOtherFailure;
  }
  return kSuccess;
}

// Shared by procedure 2 and by procedure 4 for ordinary callers. While a password is required no
// context is made, and the client has to use procedure 3 instead.
std::int16_t RegisterUntrusted(ControlCall& call) {
  if (call.agent.GetAccessManager().IsNeedCredential()) return kPasswordIncorrect;
  return HandOut(call, 0, {});
}

}  // namespace

std::int16_t IRpcSystemMonitorAgentControl_RegisterClient(ControlCall& call, const cr::In<2>&,
                                                          cr::Out<2>&) {
  try {
    ApplyFrame(call);
    return RegisterUntrusted(call);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_RegisterClientWithCredential(ControlCall& call,
                                                                        const cr::In<3>& in,
                                                                        cr::Out<3>&) {
  try {
    ApplyFrame(call);
    std::wstring digest;
    // CheckPassword also fills the digest, which moves into the context in place of the password
    // text. A wrong password returns before any context exists.
    if (!call.agent.GetAccessManager().CheckPassword(in.text, digest)) return kPasswordIncorrect;
    return HandOut(call, 0, std::move(digest));
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_RegisterTrustedClient(ControlCall& call,
                                                                 const cr::In<4>&, cr::Out<4>&) {
  try {
    ApplyFrame(call);
    // A context that never meets the password is made only for LocalSystem
    // and the product's own services; any other caller registers as by
    // procedure 2.
    if (IsProductServiceCaller(call.rpc)) return HandOut(call, 1, {});
    VELTA_BL_LOG(300) << "IRpcSystemMonitorAgentControl_RegisterTrustedClient: caller uid="
                      << call.rpc.caller.uid << " is no product service, registered untrusted";
    // The refusal of trust is not an error by itself: the caller gets an untrusted context, or
    // kPasswordIncorrect when a password is required.
    return RegisterUntrusted(call);
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_IsNeedCredential(ControlCall& call, const cr::In<5>&,
                                                            cr::Out<5>& out) {
  try {
    ApplyFrame(call);
    // The same question that RegisterUntrusted asks, so a client can find out beforehand whether
    // procedure 2 will do or procedure 3 is needed.
    out.flag = call.agent.GetAccessManager().IsNeedCredential() ? 1 : 0;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_UnregisterClient(ControlCall& call, const cr::In<6>&,
                                                            cr::Out<6>&) {
  try {
    ApplyFrame(call);
    // A missing context and one of another kind get the same answer, and neither is removed.
    if (!call.context || call.context->kind != kSecurityContextKind) {
      VELTA_BL_LOG(500) << "IRpcSystemMonitorAgentControl_UnregisterClient failed: wrong context";
      return kWrongContext;
    }
    // Calls still using the context keep it until they return.
    RemoveSecurityContext(call.rpc.context_object);
    // Clearing the handle after the removal keeps the runtime from running down, at the end of the
    // association, a context that is already gone.
    rpc::RpcContextSet(call.rpc.binding, nullptr, nullptr);
    return kSuccess;
  } catch (const ProductError& e) {
    return static_cast<std::int16_t>(e.code());
  }
}

// The password is checked again in this very call, so being registered is not enough to make the
// service stoppable. The digest is only an output that CheckPassword requires and is dropped.
std::int16_t IRpcSystemMonitorAgentControl_MakeServiceStoppable(ControlCall& call,
                                                                const cr::In<7>& in, cr::Out<7>&) {
  try {
    ApplyFrame(call);
    std::wstring digest;
    if (!call.agent.GetAccessManager().CheckPassword(in.text, digest)) return kPasswordIncorrect;
    call.agent.EnableStopServiceSCM(true);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

}  // namespace VELTA::BL
