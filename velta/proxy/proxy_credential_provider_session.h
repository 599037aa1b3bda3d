// One credential prompt: the prompt program askcred.exe started as the
// console user with " --uuid " and the session's UUID, found in the endpoint
// map once it serves the credential-prompt interface on the "ncalrpc"
// endpoint of that name, asked over RPC for a user name and password, and
// ended with exit code 45050 when the session goes.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/rpcproxybase.h"
#include "platform/askcred/credential_prompt.h"
#include "platform/base/handle.h"
#include "platform/security/process.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"

namespace VELTA::BL {

// What the prompt answered; the password is wiped when it goes, and the
// answer is never copied.
struct PromptAnswer {
  // Takes a copy of the user name and password and wipes the answer's.
  explicit PromptAnswer(platform::askcred::CredentialAnswer& answer);
  ~PromptAnswer();
  PromptAnswer(const PromptAnswer&) = delete;
  PromptAnswer& operator=(const PromptAnswer&) = delete;

  std::u16string user;
  std::u16string password;
};

class ProxyCredentialProviderSession : public RpcProxyBase {
 public:
  // The exit code the prompt program is ended with.
  static constexpr DWORD kTerminateExitCode = 45050;

  // Binds to the endpoint named by `uuid`, starts the prompt program from
  // `program_folder` (ending with a separator; empty: the main program's
  // folder) and sets the binding's authentication. The stop event is
  // borrowed. Throws VELTA::RpcError for the binding and
  // error::win32exception when the program cannot start.
  ProxyCredentialProviderSession(HANDLE stop_event, const platform::security::Token& user_token,
                                 std::wstring uuid, std::int64_t timeout_seconds,
                                 std::wstring program_folder = {}, DWORD pause_ms = 1000);
  ~ProxyCredentialProviderSession() override;

  // The user name and password the prompt program answers for the host.
  // Throws error::win32exception.
  PromptAnswer ask(const std::wstring& target);

  DWORD process_id() const { return process_.pid(); }

 protected:
  // The binding's authentication: packet privacy, WinNT, dynamic identity
  // tracking and impersonation, naming the prompt's account as the server's.
  platform::rpc::RPC_STATUS Call(const platform::rpc::BindingHandle& binding) override;

 private:
  void StartPromptProgram(const platform::security::Token& user_token,
                          const std::wstring& program_folder);
  // Whether the endpoint map lists the session's endpoint served by the
  // program this session started.
  bool EndpointServedByPrompt() const;

  std::int64_t timeout_seconds_;
  HANDLE stop_event_;
  std::wstring uuid_;
  platform::security::ProcessHandle process_;
  platform::security::Sid user_;
  DWORD pause_ms_;
};

}  // namespace VELTA::BL
