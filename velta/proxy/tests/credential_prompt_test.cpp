// The credential prompt end to end: the askcred.exe stand-in started as the
// console user, found in the endpoint map, asked and ended.
#include "velta/proxy/proxy_credential_provider_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/askcred/prompt_server.h"
#include "platform/askcred/test_control.h"
#include "platform/base/guid.h"
#include "platform/rpc/runtime.h"
#include "platform/security/process.h"
#include "platform/threading/sync.h"
#include "tool/system/error.h"
#include "velta/proxy/tests/proxy_fixture.h"

namespace VELTA::BL {
namespace {

using testing::ProxyFixture;
using testing::WaitUntil;
using testing::kPauseMs;
constexpr DWORD kShortPauseMs = 20;
namespace sec = platform::security;
namespace threading = platform::threading;

class CredentialPromptTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    stop_ = threading::CreateEvent(false, false);
  }
  void TearDown() override {
    platform::CloseHandle(stop_);
    ProxyFixture::TearDown();
  }
  static std::wstring NewUuid() {
    return platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
  }
  // A folder whose askcred.exe starts and never serves anything.
  std::wstring SilentProgramFolder() {
    const auto folder = host_root() / "silent";
    std::filesystem::create_directories(folder);
    const auto program = folder / "askcred.exe";
    std::ofstream(program) << "#!/bin/sh\nexec /bin/sleep 600\n";
    ::chmod(program.c_str(), 0755);
    return platform::Utf8ToWide(folder.string() + "/");
  }
  // The code the session's program ended with, once the session is gone.
  static DWORD ExitCodeAfter(std::unique_ptr<ProxyCredentialProviderSession> session) {
    sec::ProcessHandle process;
    EXPECT_EQ(sec::OpenProcess(sec::PROCESS_QUERY_INFORMATION | sec::SYNCHRONIZE,
                               session->process_id(), &process),
              ERROR_SUCCESS);
    session.reset();
    EXPECT_EQ(sec::WaitForProcessExit(process, 20'000), ERROR_SUCCESS);
    DWORD code = 0;
    EXPECT_EQ(sec::GetExitCodeProcess(process, &code), ERROR_SUCCESS);
    return code;
  }
  // The error `ask` ends with.
  static error::win32exception AskFails(ProxyCredentialProviderSession& session) {
    try {
      session.ask(L"proxy.example");
    } catch (const error::win32exception& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return error::win32exception(0xFFFFFFFF, "", 0);
  }
  sec::Token ConsoleToken() { return GetActiveUserToken(); }
  // The session's failure with its source and message.
  static bool Says(const error::win32exception& e, const std::string& message) {
    const std::string text = e.what();
    return std::string(e.file()) == "proxycredentialprovidersession" &&
           text.size() >= message.size() &&
           text.compare(text.size() - message.size(), message.size(), message) == 0;
  }

  HANDLE stop_ = nullptr;
};

TEST_F(CredentialPromptTest, AnAnswerIsStoredEncryptedAndHandedBackWithoutLoggingThePassword) {
  platform::askcred::test::SetAnswer(u"alice", u"Pa55-w0rd!");
  ProxyProvider& provider = MakeProvider();
  auto credentials = provider.GetProxyAuth(L"http://proxy.example:3128/");
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->Username, L"alice");
  EXPECT_EQ(Decrypt(credentials->Password), L"Pa55-w0rd!");
  ASSERT_EQ(Emitted().size(), 1u);
  EXPECT_EQ(Emitted()[0].ActiveProxy.Local.Auth.Password, credentials->Password);
  EXPECT_TRUE(log().Count("500 Aks credit process created"));
  EXPECT_TRUE(log().Count("aks credit process finished. user: alice, paswordlength: 10"));
  EXPECT_TRUE(NeverLogged("Pa55-w0rd!"));
  // Stored now: no second prompt.
  EXPECT_TRUE(provider.GetProxyAuth(L"http://proxy.example:3128/"));
  EXPECT_EQ(log().Count("Aks credit process created"), 1u);
}

TEST_F(CredentialPromptTest, AnEmptyPasswordOrADismissedPromptGivesNoCredentials) {
  for (const char16_t* password : {u"", u"secret"}) {
    platform::askcred::test::SetAnswer(password[0] ? u"" : u"bob", password);
    EXPECT_FALSE(MakeProvider().AskCredentials(ProxyProvider::ProxyInfoFromUrl(L"proxy:80")));
  }
  EXPECT_EQ(log().Count("200 Ask credential failed"), 2u);
  EXPECT_TRUE(Emitted().empty());
}

TEST_F(CredentialPromptTest, WithoutAnActiveSessionNoProgramStarts) {
  ASSERT_TRUE(sec::testing::SetWtsSessionState(1, sec::WTSDisconnected));
  EXPECT_FALSE(MakeProvider().GetProxyAuth(L"proxy:80"));
  EXPECT_TRUE(log().Count("200 Cannot get proxy auth:winapi error occured at source proxyprovider("));
  EXPECT_TRUE(log().Count("error code 1168, Unable to get active user session"));
  EXPECT_EQ(log().Count("create ask credential process result"), 0u);
}

TEST_F(CredentialPromptTest, AnAnsweredSessionEndsItsProgramWith45050) {
  platform::askcred::test::SetAnswer(u"alice", u"pw");
  auto session = std::make_unique<ProxyCredentialProviderSession>(stop_, ConsoleToken(), NewUuid(), 60,
                                                                  std::wstring(), kPauseMs);
  const PromptAnswer answer = session->ask(L"proxy.example");
  EXPECT_EQ(answer.user, u"alice");
  EXPECT_EQ(answer.password, u"pw");
  EXPECT_EQ(ExitCodeAfter(std::move(session)), ProxyCredentialProviderSession::kTerminateExitCode);
}

// The endpoint is looked for three times, the pauses between the look-ups
// being the session's argument, and taken only from the program the session
// started.
TEST_F(CredentialPromptTest, AnEndpointNeverRegisteredOrRegisteredByAnotherProcessGivesNothing) {
  platform::askcred::test::SetAnswer(u"mallory", u"planted");
  for (const bool squatted : {false, true}) {
    SCOPED_TRACE(squatted ? "registered by another process" : "never registered");
    const std::wstring uuid = NewUuid();
    std::vector<std::string> served;
    std::mutex served_mutex;
    platform::askcred::PromptServer squatter([&](const std::string& line) {
      std::lock_guard lock(served_mutex);
      served.push_back(line);
    });
    if (squatted) {
      ASSERT_EQ(squatter.Start(uuid), platform::rpc::RPC_S_OK);
    }
    auto session = std::make_unique<ProxyCredentialProviderSession>(
        stop_, ConsoleToken(), uuid, 60, SilentProgramFolder(), kShortPauseMs);

    const error::win32exception failure = AskFails(*session);
    EXPECT_EQ(failure.code(), 10u);
    EXPECT_TRUE(Says(failure, "Unable connect to rpc server"));
    EXPECT_EQ(ExitCodeAfter(std::move(session)), ProxyCredentialProviderSession::kTerminateExitCode);
    std::lock_guard lock(served_mutex);
    for (const auto& line : served) EXPECT_EQ(line.find("for host"), std::string::npos) << line;
  }
  platform::rpc::testing::ResetRuntime();
}

TEST_F(CredentialPromptTest, AnUnansweredCallIsCancelledAtItsTimeOutOrAtOnceOnStop) {
  platform::askcred::test::ClearAnswer();
  {
    auto session =
        std::make_unique<ProxyCredentialProviderSession>(stop_, ConsoleToken(), NewUuid(), 1,
                                                         std::wstring(), kPauseMs);
    const error::win32exception failure = AskFails(*session);
    EXPECT_EQ(failure.code(), 0u);
    EXPECT_TRUE(Says(failure, "Stoped to wait complition of async rpc call"));
    EXPECT_EQ(ExitCodeAfter(std::move(session)), ProxyCredentialProviderSession::kTerminateExitCode);
  }
  {
    // A day's time-out: only the stop ends the wait.
    auto session =
        std::make_unique<ProxyCredentialProviderSession>(stop_, ConsoleToken(), NewUuid(), 86400,
                                                         std::wstring(), kPauseMs);
    std::thread stopper([&] { threading::SetEvent(stop_); });
    const error::win32exception failure = AskFails(*session);
    stopper.join();
    EXPECT_EQ(failure.code(), 0u);
    EXPECT_TRUE(Says(failure, "Stoped to wait complition of async rpc call"));
    EXPECT_EQ(ExitCodeAfter(std::move(session)), ProxyCredentialProviderSession::kTerminateExitCode);
  }
}

}  // namespace
}  // namespace VELTA::BL
