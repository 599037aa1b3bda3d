// The prompt program as the service uses it: started by CreateProcessAsUserW
// as the user of the console session, found in the endpoint map, asked over
// the RPC runtime's client, answered from test control, stopped by SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/askcred/answer_file.h"
#include "platform/askcred/credential_prompt.h"
#include "platform/askcred/prompt_server.h"
#include "platform/askcred/test_control.h"
#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/rpc/endpoint_map.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/runtime.h"
#include "platform/security/process_as_user.h"
#include "platform/security/wts.h"
#include "platform/threading/sync.h"

namespace platform::askcred {
namespace {

namespace sec = platform::security;

using platform::testing::WaitUntil;

// A file that cannot be opened reads as an empty string, so a caller that polls simply finds no
// match yet.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One prompt program, started as the service starts it.
class Prompt {
 public:
  Prompt(std::wstring uuid, std::filesystem::path log)
      : uuid_(std::move(uuid)), log_(std::move(log)) {}
  ~Prompt() {
    // Ends a program that the test left running, or that outlived a failed assertion. A wait of 0
    // only asks whether it has exited already. The second wait lets it be gone before the
    // fixture's TearDown, which runs after the test's locals are destroyed.
    if (process_.valid() && sec::WaitForProcessExit(process_, 0) != ERROR_SUCCESS) {
      sec::TerminateProcess(process_, 45050);
      sec::WaitForProcessExit(process_, 20000);
    }
  }

  // GetActiveUserToken's road: the active session's user token, then the
  // environment block, the command line and the flags the service passes.
  DWORD Start() {
    sec::WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    EXPECT_TRUE(
        sec::WTSEnumerateSessionsW(sec::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    // Keeps this value when no session is active; otherwise the first active session in the list
    // wins.
    DWORD active = 0xFFFFFFFF;
    for (DWORD i = 0; i < count; ++i) {
      if (sessions[i].State == sec::WTSActive) {
        active = sessions[i].SessionId;
        break;
      }
    }
    // The session id has been copied out by now, so the list can go.
    sec::WTSFreeMemory(sessions);
    sec::Token token;
    // Start returns a value, so it can use only the EXPECT forms here: a fatal ASSERT needs a void
    // function.
    EXPECT_TRUE(sec::WTSQueryUserToken(active, &token));
    // The service knows whose prompt it started, and calls only that account.
    EXPECT_EQ(sec::GetTokenUser(sec::Token(token.object(), sec::TOKEN_QUERY), &user_),
              ERROR_SUCCESS);
    wchar_t* environment = nullptr;
    EXPECT_EQ(sec::CreateEnvironmentBlock(&token, true, &environment), ERROR_SUCCESS);
    // The quotes keep a program path with spaces together as one argument. The UUID is also the
    // name of the endpoint that the tests look for.
    const std::wstring command_line = L"\"" + Utf8ToWide(ASKCRED_PATH) + L"\" --uuid " + uuid_;
    sec::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // lpDesktop points to writable text, hence an array rather than a literal; it has to live
    // until the process has been created.
    wchar_t desktop[] = L"winsta0\\default";
    startup.lpDesktop = desktop;
    // The program logs to its standard error, which it takes from us.
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Standard error is swapped for the log only while the program starts, then put back, so that
    // the test's own messages do not land in the log. The log is opened for appending because two
    // prompts may write to the same one.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(log, STDERR_FILENO);
    const DWORD error = sec::CreateProcessAsUser(token, L"", command_line, false, 0x4000430,
                                                 environment, L"", &startup, &process_);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(log);
    // Released only after the process has been created from it, whether or not that succeeded.
    sec::DestroyEnvironmentBlock(environment);
    return error;
  }

  // The endpoint map lists the endpoint for the interface, as `ask` looks for it.
  bool Registered() const {
    // Returns false if the inquiry cannot begin, which lets WaitUntil simply try again.
    const rpc::InterfaceId id = CredentialPromptInterface();
    rpc::RPC_EP_INQ_HANDLE inquiry;
    if (rpc::RpcMgmtEpEltInqBegin(nullptr, rpc::RPC_C_EP_MATCH_BY_IF, &id,
                                  rpc::RPC_C_VERS_COMPATIBLE, nullptr, &inquiry) != rpc::RPC_S_OK)
      return false;
    bool found = false;
    rpc::BindingHandle binding;
    while (rpc::RpcMgmtEpEltInqNext(inquiry, nullptr, &binding, nullptr, nullptr) ==
           rpc::RPC_S_OK) {
      // The loop runs to the end of the list even after a match; found stays true once set. Case
      // is ignored, so the spelling of the UUID in the map does not matter.
      found = found || EqualsNoCase(rpc::BindingEndpoint(binding), uuid_);
    }
    rpc::RpcMgmtEpEltInqDone(&inquiry);
    return found;
  }

  // Starts procedure 0 as the service does: asynchronously, with the object
  // UUID and the authentication the service binds with, naming the prompt's
  // account as the server's.
  void StartCall(std::u16string_view host) {
    // Start must have run before, since it fills user_, to which the security settings below
    // point. One Prompt carries one call at a time: binding_, state_ and event_ are reused, so
    // FinishCall has to come before the next StartCall.
    std::wstring text;
    ASSERT_EQ(rpc::RpcStringBindingCompose(L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA", L"ncalrpc",
                                           nullptr, uuid_.c_str(), nullptr, &text),
              rpc::RPC_S_OK);
    ASSERT_EQ(rpc::RpcBindingFromStringBinding(text, &binding_), rpc::RPC_S_OK);
    rpc::RPC_SECURITY_QOS qos;
    // Version 3 is the form of this structure that has the Sid member set below.
    qos.Version = 3;
    qos.IdentityTracking = rpc::RPC_C_QOS_IDENTITY_DYNAMIC;
    qos.ImpersonationType = rpc::RPC_C_IMP_LEVEL_IMPERSONATE;
    qos.Sid = &user_;
    ASSERT_EQ(
        rpc::RpcBindingSetAuthInfoEx(binding_, nullptr, rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                     rpc::RPC_C_AUTHN_WINNT, nullptr, rpc::RPC_C_AUTHZ_NONE, &qos),
        rpc::RPC_S_OK);
    // Auto-reset and not yet signalled. Each call gets a new event, so the notification of an
    // earlier call cannot pass for this one's.
    event_ = threading::CreateEvent(false, false);
    ASSERT_EQ(rpc::RpcAsyncInitializeHandle(&state_), rpc::RPC_S_OK);
    // The event is set after the handle has been initialised and before the call starts, because
    // the call's end is reported through it.
    state_.Event = event_;
    ASSERT_EQ(
        rpc::RpcAsyncCallStart(&state_, binding_, CredentialPromptInterface(),
                               kAskCredentialsProcedure, nullptr, EncodeCredentialRequest(host)),
        rpc::RPC_S_OK);
  }

  // The call's status and, when it succeeded, its answer.
  // An abortive cancel ends the call at once, without the notification.
  rpc::RPC_STATUS FinishCall(CredentialAnswer* answer, bool cancelled = false) {
    // After an abortive cancel no notification comes, so waiting here would run into the 20 second
    // limit and fail the test.
    if (!cancelled) {
      EXPECT_EQ(threading::WaitForSingleObject(event_, 20'000), threading::WAIT_OBJECT_0);
    }
    std::vector<std::uint8_t> out;
    // Needed after a cancel too: this collects the status and finishes with state_, which the next
    // call uses again.
    const rpc::RPC_STATUS status = rpc::RpcAsyncCompleteCall(&state_, &out);
    CloseHandle(event_);
    event_ = nullptr;
    // The caller's answer is touched only on success. Tests that expect empty texts fill it with
    // "stale" first, to prove that the reply replaced them.
    if (status == rpc::RPC_S_OK) {
      EXPECT_TRUE(DecodeCredentialAnswer(out, answer));
    }
    return status;
  }

  rpc::RPC_STATUS Ask(std::u16string_view host, CredentialAnswer* answer) {
    StartCall(host);
    return FinishCall(answer);
  }

  // With true the client's side ends without waiting for the server, so whether the prompt noticed
  // the cancel has to be checked separately, in its log.
  void Cancel() { EXPECT_EQ(rpc::RpcAsyncCancelCall(&state_, true), rpc::RPC_S_OK); }

  bool Logged(const std::string& text) const {
    // Polls, because another process writes the log. The whole log is searched, including lines of
    // earlier calls, so tests that make several calls give each its own host name.
    return WaitUntil([&] { return ReadAll(log_).find(text) != std::string::npos; });
  }
  std::string Log() const { return ReadAll(log_); }
  const std::wstring& uuid() const { return uuid_; }
  sec::ProcessHandle& process() { return process_; }

 private:
  std::wstring uuid_;
  std::filesystem::path log_;
  // Filled by Start and named as the expected server account in StartCall.
  sec::Sid user_;  // the prompt's account
  sec::ProcessHandle process_;
  rpc::BindingHandle binding_;
  // In use by the runtime from StartCall until FinishCall, so it is a member and not a local.
  rpc::RPC_ASYNC_STATE state_;
  HANDLE event_ = nullptr;
};

class AskcredTest : public platform::testing::HostRootTest {
 protected:
  // A new name for each prompt keeps endpoints of different tests apart.
  static std::wstring NewUuid() { return FormatGuid(NewGuid(), GuidFormat::kPlainLower); }
  std::filesystem::path LogPath() const { return host_root() / "askcred.log"; }
};

// The uid a running process runs as, from the host.
std::uint32_t ProcessUid(DWORD pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line lists the real uid first, then the others, separated by tabs. stoul skips the
    // leading tab and stops at the next one, so "Uid:", tab, "65534", tab and so on gives 65534,
    // the real uid.
    if (line.rfind("Uid:", 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(4)));
  }
  // The process is gone or its status has no such line; the value matches none of the accounts the
  // tests expect.
  return 0xFFFFFFFF;
}

TEST_F(AskcredTest, TheConsoleUsersPromptRegistersAndAnswersWithoutLoggingThePassword) {
  // Written before the program starts, so the call finds its answer at the first poll.
  test::SetAnswer(u"alice", u"Pa55-w0rd!");
  Prompt prompt(NewUuid(), LogPath());
  ASSERT_EQ(prompt.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return prompt.Registered(); })) << prompt.Log();
  const auto sessions = sec::testing::WtsSessions();
  // The prompt is expected to run as the user of the second session, so the list is checked before
  // it is indexed.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(ProcessUid(prompt.process().pid()), sessions[1].uid.value());

  CredentialAnswer answer;
  ASSERT_EQ(prompt.Ask(u"proxy.example:3128", &answer), rpc::RPC_S_OK);
  EXPECT_EQ(answer.user, u"alice");
  EXPECT_EQ(answer.password, u"Pa55-w0rd!");
  EXPECT_EQ(answer.result, 0);
  // The password's 10 characters are logged as a count. This line comes after the one with the
  // host, so the copy of the log taken next holds both.
  ASSERT_TRUE(prompt.Logged("with a password of 10 characters"));
  const std::string log = prompt.Log();
  EXPECT_NE(log.find("for host \"proxy.example:3128\""), std::string::npos) << log;
  EXPECT_NE(log.find("user \"alice\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Pa55-w0rd!"), std::string::npos) << log;

  // SIGTERM ends it cleanly.
  ASSERT_EQ(::kill(static_cast<pid_t>(prompt.process().pid()), SIGTERM), 0);
  ASSERT_EQ(sec::WaitForProcessExit(prompt.process(), 20'000), ERROR_SUCCESS);
  // Starts at 1 so that a code that was not filled in cannot pass for a clean exit.
  DWORD code = 1;
  ASSERT_EQ(sec::GetExitCodeProcess(prompt.process(), &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(prompt.Log().find("stopping on signal 15"), std::string::npos);
  EXPECT_FALSE(prompt.Registered());
}

// Whether an account may run a program: every folder on the program's path,
// and the program itself, must let that account through. A checkout below
// root's own home (0700 on Debian) lets no other account run its programs.
bool AccountCanRun(uid_t uid, gid_t gid, const char* program) {
  // The account is switched in a child because a process that has given up root cannot take it
  // back, and the tests after this one still need it.
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: once the uid is dropped, the process may no longer change its groups. A
    // failed switch exits with 2 and a closed path with 1; the caller treats both as no. _exit
    // keeps the child from running the test program's exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::access(program, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  // The tests run from left to right: a failed fork gives -1 and stops at the first, and the exit
  // code is read only after a normal exit.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(AskcredTest, APromptOfAConsoleUserOtherThanRootServesFromItsOwnFolderToItsCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the prompt as another account";
  // Without this check, a build folder closed to that account would look like a failure of the
  // prompt.
  if (!AccountCanRun(65534, 65534, ASKCRED_PATH))
    GTEST_SKIP() << "uid 65534 cannot reach " << ASKCRED_PATH
                 << ": a folder of the build is closed to other accounts";
  // The host root as hostctl init leaves it: the console user passes through
  // to the endpoint folders.
  for (const auto& folder : {host_root(), host_root() / "run"}) ::chmod(folder.c_str(), 0711);
  ASSERT_TRUE(rpc::PrepareEndpointFolders());
  // A copy of the second session with only its uid changed.
  auto console = sec::testing::WtsSessions().at(1);
  console.uid = 65534;
  sec::testing::AddWtsSession(console);
  // No reader is named, so the file goes to the active session's user. The session therefore has
  // to be changed first, or the file would belong to the wrong account.
  test::SetAnswer(u"bob", u"hunter2");
  Prompt prompt(NewUuid(), LogPath());
  ASSERT_EQ(prompt.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return prompt.Registered(); })) << prompt.Log();
  EXPECT_EQ(ProcessUid(prompt.process().pid()), 65534u);
  const std::filesystem::path folder = host_root() / "run" / "rpc-users" / "65534";
  const std::filesystem::path socket = folder / WideToUtf8(prompt.uuid());
  // Only the account itself may enter the folder or open the socket. lstat looks at the entry
  // itself and not at a link's target, and the 07777 mask drops the file type but keeps the
  // special bits, so an unexpected set-id bit would show.
  for (const auto& [file, mode] : {std::pair{folder, 0700u}, std::pair{socket, 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, 65534u) << file;
    EXPECT_EQ(st.st_mode & 07777, mode) << file;
  }

  CredentialAnswer answer;
  ASSERT_EQ(prompt.Ask(u"proxy.example:3128", &answer), rpc::RPC_S_OK);
  EXPECT_EQ(answer.user, u"bob");
  EXPECT_EQ(answer.password, u"hunter2");
  // A caller that names no account reaches root's endpoints only.
  rpc::BindingHandle binding;
  ASSERT_EQ(rpc::RpcBindingFromStringBinding(L"ncalrpc:[" + prompt.uuid() + L"]", &binding),
            rpc::RPC_S_OK);
  std::vector<std::uint8_t> out;
  // The prompt is still running and has just answered a call that named its account, so only the
  // missing account can explain this status.
  EXPECT_EQ(rpc::RpcCall(binding, CredentialPromptInterface(), kAskCredentialsProcedure, nullptr,
                         EncodeCredentialRequest(u"proxy"), &out),
            RPC_S_SERVER_UNAVAILABLE);

  ASSERT_EQ(::kill(static_cast<pid_t>(prompt.process().pid()), SIGTERM), 0);
  ASSERT_EQ(sec::WaitForProcessExit(prompt.process(), 20'000), ERROR_SUCCESS);
  EXPECT_FALSE(prompt.Registered());
}

TEST_F(AskcredTest, AnEmptyAnswerIsTheUserDismissingThePrompt) {
  // Two empty texts are how test control writes a dismissal.
  test::SetAnswer(u"", u"");
  Prompt prompt(NewUuid(), LogPath());
  ASSERT_EQ(prompt.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return prompt.Registered(); })) << prompt.Log();
  CredentialAnswer answer{u"stale", u"stale", 0};
  // A dismissal is not an RPC failure: the call succeeds, and ERROR_CANCELLED travels in the
  // answer's result.
  ASSERT_EQ(prompt.Ask(u"proxy", &answer), rpc::RPC_S_OK);
  EXPECT_TRUE(answer.user.empty());
  EXPECT_TRUE(answer.password.empty());
  EXPECT_EQ(answer.result, static_cast<std::int32_t>(ERROR_CANCELLED));
  EXPECT_TRUE(prompt.Logged("the user dismissed the prompt"));
}

TEST_F(AskcredTest, WithoutAnAnswerACallWaitsUntilCancelledOrAnswered) {
  // The three calls below go to the same program, which also shows that a cancelled call leaves it
  // able to serve the next.
  test::ClearAnswer();
  Prompt prompt(NewUuid(), LogPath());
  ASSERT_EQ(prompt.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return prompt.Registered(); })) << prompt.Log();

  // The service gives up: it cancels, and the prompt sees it.
  prompt.StartCall(u"first");
  // Waits until the prompt has taken the call; a cancel sent earlier might end it before the
  // server ever logs it.
  ASSERT_TRUE(prompt.Logged("for host \"first\""));
  prompt.Cancel();
  CredentialAnswer answer;
  EXPECT_EQ(prompt.FinishCall(&answer, true), RPC_S_CALL_CANCELLED);
  // The client is already done at this point, while the prompt notices only at its next poll, so
  // the log is polled too.
  EXPECT_TRUE(prompt.Logged("cancelled before an answer"));

  // A user who answers while the call waits.
  prompt.StartCall(u"second");
  ASSERT_TRUE(prompt.Logged("for host \"second\""));
  // The call is known to be waiting, so the answer must be picked up by polling and not by the
  // first read.
  test::SetAnswer(u"bob", u"late");
  ASSERT_EQ(prompt.FinishCall(&answer), rpc::RPC_S_OK);
  EXPECT_EQ(answer.user, u"bob");
  EXPECT_EQ(answer.password, u"late");

  // A call still waiting when the prompt is told to stop gets no credentials.
  test::ClearAnswer();
  // The answer "late" had to be removed first, or this call would be answered at once instead of
  // waiting.
  prompt.StartCall(u"third");
  ASSERT_TRUE(prompt.Logged("for host \"third\""));
  ASSERT_EQ(::kill(static_cast<pid_t>(prompt.process().pid()), SIGTERM), 0);
  answer = {u"stale", u"stale", 0};
  // The stopping prompt still sends its reply: the status is a success, and the cancel is in the
  // result.
  ASSERT_EQ(prompt.FinishCall(&answer), rpc::RPC_S_OK);
  EXPECT_TRUE(answer.user.empty() && answer.password.empty());
  EXPECT_EQ(answer.result, static_cast<std::int32_t>(ERROR_CANCELLED));
  EXPECT_EQ(sec::WaitForProcessExit(prompt.process(), 20'000), ERROR_SUCCESS);
}

TEST_F(AskcredTest, AnAnswerFileOthersCouldReadOrReplaceIsNotTaken) {
  test::SetAnswer(u"mallory", u"planted");
  // Being readable by others is enough for a refusal, even though the owner and the text are
  // unchanged.
  ASSERT_EQ(::chmod(AnswerFilePath().c_str(), 0644), 0);
  Prompt prompt(NewUuid(), LogPath());
  ASSERT_EQ(prompt.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return prompt.Registered(); })) << prompt.Log();
  prompt.StartCall(u"proxy");
  // The call is still open after the refusal, and the new file written below is what ends it.
  ASSERT_TRUE(prompt.Logged("answer not taken: answer file is open to other accounts"));
  // Written again by test control, owner-only: taken.
  test::SetAnswer(u"alice", u"right");
  CredentialAnswer answer;
  ASSERT_EQ(prompt.FinishCall(&answer), rpc::RPC_S_OK);
  EXPECT_EQ(answer.user, u"alice");
  struct stat st {};
  ASSERT_EQ(::stat(AnswerFilePath().c_str(), &st), 0);
  // The new file has its own mode and not the 0644 of the one it replaced, because it was created
  // separately and renamed over it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(AnswerFolder().c_str(), &st), 0);
  // Mode 0711 lets other accounts pass through the folder to a file they own, but not list it.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(AskcredTest, AnotherAccountCannotAskTheUsersPrompt) {
  test::SetAnswer(u"alice", u"secret");
  Prompt prompt(NewUuid(), LogPath());
  ASSERT_EQ(prompt.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return prompt.Registered(); })) << prompt.Log();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  // The other account can reach the endpoint's folder; the endpoint itself
  // admits LocalSystem and the prompt's own account only.
  ::chmod(host_root().c_str(), 0755);
  ::chmod((host_root() / "run").c_str(), 0755);
  // The status comes back through a pipe because an exit code keeps only 8 bits: 1722
  // (RPC_S_SERVER_UNAVAILABLE) would arrive as 186.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const std::wstring binding_text = L"ncalrpc:[" + prompt.uuid() + L"]";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    // Stays in place if the switch of account or the binding fails. The parent accepts neither
    // case, so the test cannot pass without a real call.
    std::uint32_t status = 0xFFFFFFFF;
    // The group goes first, while the child still has the right to change it.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      std::vector<std::uint8_t> out;
      rpc::BindingHandle binding;
      if (rpc::RpcBindingFromStringBinding(binding_text, &binding) == rpc::RPC_S_OK) {
        status = rpc::RpcCall(binding, CredentialPromptInterface(), 0, nullptr,
                              EncodeCredentialRequest(u"proxy"), &out);
      }
    }
    [[maybe_unused]] ssize_t n = ::write(result[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(result[1]);
  std::uint32_t status = 0;
  // The parent has closed its own write end, so if the child dies without writing, the read
  // returns 0 and fails here instead of hanging.
  ASSERT_EQ(::read(result[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
  ::close(result[0]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  // The caller may be turned away at the endpoint, before any call is made, or by the server's own
  // check of the uid.
  EXPECT_TRUE(status == RPC_S_SERVER_UNAVAILABLE || status == ERROR_ACCESS_DENIED) << status;
  EXPECT_EQ(prompt.Log().find("answered user"), std::string::npos);
}

TEST_F(AskcredTest, ABadCommandLineOrAHeldEndpointEndsTheProgramWithItsReason) {
  // Both prompts get the same name, so the second finds its endpoint taken. The first must be
  // registered by then, or it would be open which of them wins.
  const std::wstring uuid = NewUuid();
  Prompt first(uuid, LogPath());
  ASSERT_EQ(first.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return first.Registered(); })) << first.Log();
  Prompt second(uuid, LogPath());
  // Creating the process succeeds; the program itself then finds the endpoint held and exits with
  // 1.
  ASSERT_EQ(second.Start(), ERROR_SUCCESS);
  ASSERT_EQ(sec::WaitForProcessExit(second.process(), 20'000), ERROR_SUCCESS);
  DWORD code = 0;
  ASSERT_EQ(sec::GetExitCodeProcess(second.process(), &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(second.Logged("cannot serve endpoint " + WideToUtf8(uuid) + ": status 1740"));

  Prompt broken(L"not-a-uuid", LogPath());
  ASSERT_EQ(broken.Start(), ERROR_SUCCESS);
  ASSERT_EQ(sec::WaitForProcessExit(broken.process(), 20'000), ERROR_SUCCESS);
  ASSERT_EQ(sec::GetExitCodeProcess(broken.process(), &code), ERROR_SUCCESS);
  // A bad command line has its own code, 2, apart from the 1 of an endpoint that cannot be served.
  // code still held 1 from the second prompt, so the value is new.
  EXPECT_EQ(code, 2u);
  EXPECT_TRUE(broken.Logged("usage: askcred.exe --uuid <uuid>"));
}

// The server in this process: what a caller that breaks the contract gets.
class PromptServerTest : public platform::testing::HostRootTest {
 protected:
  // The order matters: the server stops while the runtime and the host root still exist, then the
  // runtime is reset, and the base class comes last.
  void TearDown() override {
    server_.reset();
    rpc::testing::ResetRuntime();
    HostRootTest::TearDown();
  }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, because the server logs from the threads that run its
    // calls.
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared after mutex_ and lines_ so that it is destroyed before them: its destructor may still
  // log "stopped" through the sink, which uses both.
  std::unique_ptr<PromptServer> server_ =
      std::make_unique<PromptServer>([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      });
};

TEST_F(PromptServerTest, ABrokenRequestOrAnotherProcedureIsRefusedBeforeAnyAnswerIsRead) {
  // An answer is there to be had, so the refusals below are not due to a missing file, and
  // "secret" would show up if it were logged.
  test::SetAnswer(u"alice", u"secret");
  ASSERT_EQ(server_->Start(L"prompt-test"), rpc::RPC_S_OK);
  rpc::BindingHandle binding;
  ASSERT_EQ(rpc::RpcBindingFromStringBinding(L"ncalrpc:[prompt-test]", &binding), rpc::RPC_S_OK);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> truncated = EncodeCredentialRequest(u"proxy");
  // One byte short is enough for the request to be refused as malformed.
  truncated.pop_back();
  EXPECT_EQ(rpc::RpcCall(binding, CredentialPromptInterface(), 0, nullptr, truncated, &out),
            rpc::RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(rpc::RpcCall(binding, CredentialPromptInterface(), 1, nullptr,
                         EncodeCredentialRequest(u"proxy"), &out),
            RPC_S_PROCNUM_OUT_OF_RANGE);
  // A host name that would forge log lines is logged escaped.
  ASSERT_EQ(rpc::RpcCall(binding, CredentialPromptInterface(), 0, nullptr,
                         EncodeCredentialRequest(u"evil\nanswered user \"x\""), &out),
            rpc::RPC_S_OK);
  const std::vector<std::string> lines = Lines();
  // One line for the start, one for each of the two refused calls, and two for the last call: its
  // host and its answer. A line break let through would not add an entry here, so the text itself
  // is checked below.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[1].find("sent a malformed request"), std::string::npos);
  EXPECT_NE(lines[2].find("asked for procedure 1"), std::string::npos);
  EXPECT_NE(lines[3].find("for host \"evil\\u000aanswered user \\u0022x\\u0022\""),
            std::string::npos)
      << lines[3];
  for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace platform::askcred
