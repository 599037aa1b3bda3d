#include "velta/proxy/proxy_credential_provider_session.h"

#include <algorithm>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/rpc/endpoint_map.h"
#include "platform/security/process_as_user.h"
#include "platform/threading/sync.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "velta/proxy/proxy_log.h"

namespace VELTA::BL {

namespace {

namespace rpc = platform::rpc;
namespace sec = platform::security;

constexpr const char* kSource = "proxycredentialprovidersession";
constexpr const wchar_t* kInterfaceText = L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA";
constexpr DWORD kCreationFlags = sec::CREATE_DEFAULT_ERROR_MODE | sec::CREATE_UNICODE_ENVIRONMENT |
                                 sec::NORMAL_PRIORITY_CLASS | sec::CREATE_NEW_CONSOLE;
static_assert(kCreationFlags == 0x4000430);
constexpr int kEndpointAttempts = 3;
constexpr DWORD kUnableToConnect = 10;

[[noreturn]] void Fail(DWORD code, int line, const char* message) {
  throw error::win32exception(code, kSource, line, message);
}

// The environment block of the user, freed on every path.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const sec::Token& token) {
    const DWORD error = sec::CreateEnvironmentBlock(&token, true, &block_);
    if (error != ERROR_SUCCESS) Fail(error, __LINE__, "Unable to create environment block");
  }
  ~EnvironmentBlock() {
    if (block_ != nullptr) sec::DestroyEnvironmentBlock(block_);
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  const wchar_t* get() const { return block_; }

 private:
  wchar_t* block_ = nullptr;
};

// The notification event of one asynchronous call.
class CallEvent {
 public:
  CallEvent() : event_(platform::threading::CreateEvent(false, false)) {
    if (event_ == nullptr) Fail(platform::GetLastError(), __LINE__, "Unable to notification event");
  }
  ~CallEvent() { platform::CloseHandle(event_); }
  CallEvent(const CallEvent&) = delete;
  CallEvent& operator=(const CallEvent&) = delete;
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
};

}  // namespace

PromptAnswer::PromptAnswer(platform::askcred::CredentialAnswer& answer)
    : user(answer.user), password(answer.password) {
  platform::askcred::WipeText(&answer.password);
}

PromptAnswer::~PromptAnswer() {
  platform::askcred::WipeText(&password);
}

ProxyCredentialProviderSession::ProxyCredentialProviderSession(
    HANDLE stop_event, const sec::Token& user_token, std::wstring uuid,
    std::int64_t timeout_seconds, std::wstring program_folder, DWORD pause_ms)
    : RpcProxyBase(kInterfaceText, L"ncalrpc", nullptr, uuid.c_str(), nullptr),
      timeout_seconds_(timeout_seconds),
      stop_event_(stop_event),
      uuid_(std::move(uuid)),
      pause_ms_(pause_ms) {
  // The prompt serves from its account's own endpoint folder, which a client
  // reaches only by naming that account.
  const DWORD error = sec::GetTokenUser(sec::Token(user_token.object(), sec::TOKEN_QUERY), &user_);
  if (error != ERROR_SUCCESS) Fail(error, __LINE__, "Unable to get user of token");
  StartPromptProgram(user_token, program_folder);
  Invoke();
}

ProxyCredentialProviderSession::~ProxyCredentialProviderSession() {
  if (process_.valid()) {
    sec::TerminateProcess(process_, kTerminateExitCode);
    sec::WaitForProcessExit(process_, 5000);
    process_.Close();
  }
}

rpc::RPC_STATUS ProxyCredentialProviderSession::Call(const rpc::BindingHandle& binding) {
  rpc::RPC_SECURITY_QOS qos;
  // Version 3: the prompt's account is named, so no other account's endpoint
  // of that name is reached.
  qos.Version = 3;
  qos.IdentityTracking = rpc::RPC_C_QOS_IDENTITY_DYNAMIC;
  qos.ImpersonationType = rpc::RPC_C_IMP_LEVEL_IMPERSONATE;
  qos.Sid = &user_;
  return rpc::RpcBindingSetAuthInfoEx(binding, nullptr, rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      rpc::RPC_C_AUTHN_WINNT, nullptr, rpc::RPC_C_AUTHZ_NONE, &qos);
}

void ProxyCredentialProviderSession::StartPromptProgram(const sec::Token& user_token,
                                                        const std::wstring& program_folder) {
  EnvironmentBlock environment(user_token);
  const std::wstring folder = program_folder.empty() ? winapi::get_module_file_name() : program_folder;
  const std::wstring command_line = L"\"" + folder + L"askcred.exe\" --uuid " + uuid_;
  sec::STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  wchar_t desktop[] = L"winsta0\\default";
  startup.lpDesktop = desktop;
  const DWORD error = sec::CreateProcessAsUser(user_token, L"", command_line, false, kCreationFlags,
                                               environment.get(), L"", &startup, &process_);
  PROXY_LOG(200) << "create ask credential process result: " << (error == ERROR_SUCCESS);
  if (error != ERROR_SUCCESS) Fail(error, __LINE__, "Unable to start process askcred.exe");
  // The host hands out no thread handle: the process handle is all there is.
}

bool ProxyCredentialProviderSession::EndpointServedByPrompt() const {
  const rpc::InterfaceId id = platform::askcred::CredentialPromptInterface();
  rpc::RPC_EP_INQ_HANDLE inquiry;
  if (rpc::RpcMgmtEpEltInqBegin(nullptr, rpc::RPC_C_EP_MATCH_BY_IF, &id,
                                rpc::RPC_C_VERS_COMPATIBLE, nullptr, &inquiry) != rpc::RPC_S_OK) {
    return false;
  }
  bool found = false;
  rpc::BindingHandle binding;
  std::uint32_t server = 0;
  while (!found && rpc::RpcMgmtEpEltInqNext(inquiry, nullptr, &binding, nullptr, nullptr,
                                            &server) == rpc::RPC_S_OK) {
    std::wstring text;
    std::wstring endpoint;
    if (rpc::RpcBindingToStringBinding(binding, &text) == rpc::RPC_S_OK &&
        rpc::RpcStringBindingParse(text, nullptr, nullptr, nullptr, &endpoint, nullptr) ==
            rpc::RPC_S_OK) {
      // The name alone is not enough: whoever registered it first would be
      // handed the proxy host and could answer credentials of its choice.
      found = platform::EqualsNoCase(endpoint, uuid_) && server == process_.pid();
    }
    rpc::RpcBindingFree(&binding);
  }
  rpc::RpcMgmtEpEltInqDone(&inquiry);
  return found;
}

PromptAnswer ProxyCredentialProviderSession::ask(const std::wstring& target) {
  bool found = false;
  for (int attempt = 0; attempt < kEndpointAttempts && !found; ++attempt) {
    found = EndpointServedByPrompt();
    if (!found) platform::threading::Sleep(pause_ms_);
  }
  if (!found) Fail(kUnableToConnect, __LINE__, "Unable connect to rpc server");

  rpc::RPC_ASYNC_STATE state;
  if (rpc::RpcAsyncInitializeHandle(&state) != rpc::RPC_S_OK)
    Fail(platform::GetLastError(), __LINE__, "Unable to initialize rpc async state");
  CallEvent completion;
  state.Event = completion.get();

  const rpc::RPC_STATUS started = rpc::RpcAsyncCallStart(
      &state, binding(), platform::askcred::CredentialPromptInterface(),
      platform::askcred::kAskCredentialsProcedure, nullptr,
      platform::askcred::EncodeCredentialRequest(platform::ToUtf16(target)));
  if (started != rpc::RPC_S_OK) {
    rpc::RpcAsyncCancelCall(&state, true);
    Fail(started, __LINE__, "Unable to make async rpc call");
  }

  const HANDLE events[] = {stop_event_, completion.get()};
  const DWORD wait = platform::threading::WaitForMultipleObjects(
      2, events, false, static_cast<DWORD>(timeout_seconds_ * 1000));
  if (wait == platform::threading::WAIT_FAILED) {
    const DWORD error = platform::GetLastError();
    rpc::RpcAsyncCancelCall(&state, true);
    Fail(error, __LINE__, "Unable to wait complition of async rpc call");
  }
  if (wait != platform::threading::WAIT_OBJECT_0 + 1) {
    rpc::RpcAsyncCancelCall(&state, true);
    rpc::RpcAsyncCompleteCall(&state, nullptr);
    Fail(0, __LINE__, "Stoped to wait complition of async rpc call");
  }

  std::vector<std::uint8_t> out;
  const rpc::RPC_STATUS completed = rpc::RpcAsyncCompleteCall(&state, &out);
  platform::askcred::CredentialAnswer answer;
  const bool decoded =
      completed == rpc::RPC_S_OK && platform::askcred::DecodeCredentialAnswer(out, &answer);
  // The answer's bytes hold the password too.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (!decoded) {
    platform::askcred::WipeText(&answer.password);
    Fail(completed != rpc::RPC_S_OK ? completed : RPC_X_BAD_STUB_DATA, __LINE__,
         "Unable to complete async rpc call");
  }
  return PromptAnswer(answer);
}

}  // namespace VELTA::BL
