/*
 * Serves one RPC procedure that holds its caller until an answer file can be read, then sends back
 * what the file holds. Start opens the endpoint, registers Ask as the handler and begins to
 * listen; the runtime then runs Ask for incoming calls, several at a time. A waiting call polls
 * the file and its client's cancel, and learns of a shutdown through stopping_, which mutex_
 * guards. Stop sets that flag, wakes the waiting calls and waits for them to leave; the destructor
 * runs it too.
 */
#include "platform/askcred/prompt_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/askcred/answer_file.h"
#include "platform/askcred/credential_prompt.h"
#include "platform/base/text.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"

namespace platform::askcred {
namespace {

// How often a waiting call looks for an answer and for the client's cancel.
constexpr auto kAnswerPoll = std::chrono::milliseconds(50);
// A request carries one host name: anything larger ends its connection.
constexpr unsigned kMaxRequestBytes = 16 * 1024;

// The host as a log line shows it: printable ASCII as it is, anything else
// as \uXXXX, so a caller cannot forge lines or hide text.
std::string Printable(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    // Quote and backslash are escaped as well, because log lines put this text in quotes and an
    // escape begins with a backslash.
    if (unit >= 0x20 && unit < 0x7F && unit != u'"' && unit != u'\\') {
      out += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
      out += escaped;
    }
  }
  return out;
}

}  // namespace

PromptServer::PromptServer(LogSink log) : log_(std::move(log)) {}

PromptServer::~PromptServer() {
  Stop();
}

void PromptServer::Log(const std::string& line) const {
  if (log_) log_(line);
}

rpc::RPC_STATUS PromptServer::Start(std::wstring_view endpoint) {
  // LocalSystem (the service that asks) and the account the prompt runs as.
  security::SecurityDescriptor descriptor;
  descriptor.dacl = std::vector<security::Ace>{
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, security::GENERIC_ALL, security::LocalSystemSid()},
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, security::GENERIC_ALL,
       security::SidFromUid(::geteuid())}};
  const std::wstring name(endpoint);
  rpc::RPC_STATUS status = rpc::RpcServerUseProtseqEp(
      L"ncalrpc", rpc::RPC_C_PROTSEQ_MAX_REQS_DEFAULT, name.c_str(), &descriptor);
  if (status != rpc::RPC_S_OK) return status;
  // The service binds with packet privacy over the Windows NT service.
  status = rpc::RpcServerRegisterAuthInfo(nullptr, rpc::RPC_C_AUTHN_WINNT);
  if (status != rpc::RPC_S_OK) return status;
  rpc::RPC_MGR_EPV epv;
  // The handler keeps a bare pointer to this object, so the object must outlive its calls; the
  // destructor sees to that through Stop.
  epv.routines = [this](const rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                        std::vector<std::uint8_t>* out) { return Ask(call, in, out); };
  status = rpc::RpcServerRegisterIf3(CredentialPromptInterface(), nullptr, epv, 0, kMaxWaitingCalls,
                                     kMaxRequestBytes, {});
  if (status != rpc::RPC_S_OK) return status;
  status = rpc::RpcServerListen(0, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true);
  if (status != rpc::RPC_S_OK && status != RPC_S_ALREADY_LISTENING) {
    const rpc::InterfaceId id = CredentialPromptInterface();
    rpc::RpcServerUnregisterIf(&id, nullptr, true);
    return status;
  }
  {
    std::lock_guard lock(mutex_);
    // Set only after every step has succeeded, so that Stop returns at once after a failed Start.
    listening_ = true;
    stopping_ = false;
  }
  Log("serving the credential prompt on endpoint " + WideToUtf8(endpoint));
  return rpc::RPC_S_OK;
}

void PromptServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
    listening_ = false;
    // The flag must be set before the interface is unregistered: that step waits for running
    // calls, and a call without an answer would otherwise go on waiting. The lock is released
    // first because Ask needs it to see the flag and leave.
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  const rpc::InterfaceId id = CredentialPromptInterface();
  rpc::RpcServerUnregisterIf(&id, nullptr, true);
  if (rpc::RpcMgmtStopServerListening(nullptr) == rpc::RPC_S_OK) rpc::RpcMgmtWaitServerListen();
  Log("stopped");
}

rpc::RPC_STATUS PromptServer::Ask(const rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                                  std::vector<std::uint8_t>* out) {
  const std::string caller =
      "pid " + std::to_string(call.caller.pid) + " uid " + std::to_string(call.caller.uid);
  // Only the service (LocalSystem) or the user's own processes may ask the
  // user for a password.
  if (call.caller.uid != 0 && call.caller.uid != ::geteuid()) {
    Log("call refused: " + caller + " may not ask");
    return ERROR_ACCESS_DENIED;
  }
  if (call.procedure != kAskCredentialsProcedure) {
    Log("call refused: " + caller + " asked for procedure " + std::to_string(call.procedure));
    return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
  std::u16string host;
  if (!DecodeCredentialRequest(in, &host)) {
    Log("call refused: " + caller + " sent a malformed request");
    return rpc::RPC_X_BAD_STUB_DATA;
  }
  Log("call from " + caller + " for host \"" + Printable(host) + "\"");

  std::string last_refusal;
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) {
      // The prompt closes under the call: the user gave nothing.
      *out = EncodeCredentialAnswer({u"", u"", static_cast<std::int32_t>(ERROR_CANCELLED)});
      Log("answered nothing: the prompt is closing");
      return rpc::RPC_S_OK;
    }
    CredentialAnswer answer;
    std::string why;
    // The file is read without the lock, so Stop and the other calls are not held up by it.
    lock.unlock();
    const AnswerState state = ReadAnswerFile(&answer, &why);
    lock.lock();
    if (state == AnswerState::kAnswered) {
      const bool empty = answer.user.empty() && answer.password.empty();
      // Only two empty texts count as a dismissal; a user name with an empty password still gives
      // result 0. The RPC status is RPC_S_OK in both cases, so the caller has to look at result.
      answer.result = empty ? static_cast<std::int32_t>(ERROR_CANCELLED) : 0;
      *out = EncodeCredentialAnswer(answer);
      if (empty) {
        Log("answered nothing: the user dismissed the prompt");
      } else {
        Log("answered user \"" + Printable(answer.user) + "\" with a password of " +
            std::to_string(answer.password.size()) + " characters");
      }
      WipeText(&answer.password);
      return rpc::RPC_S_OK;
    }
    // A refused file does not end the call, as a later one may be accepted. The same reason is
    // logged once per call, not at every 50 ms poll.
    if (state == AnswerState::kRefused && why != last_refusal) {
      Log("answer not taken: " + why);
      last_refusal = why;
    }
    lock.unlock();
    const bool cancelled = rpc::RpcServerTestCancel(call.binding) == rpc::RPC_S_OK;
    lock.lock();
    if (cancelled) {
      Log("call from " + caller + " cancelled before an answer");
      return RPC_S_CALL_CANCELLED;
    }
    // Sleeps until the next poll but wakes early on Stop. The predicate is checked under the lock,
    // so a stop signalled just before the wait is not missed.
    stopping_changed_.wait_for(lock, kAnswerPoll, [this] { return stopping_; });
  }
}

}  // namespace platform::askcred
