/*
 * Checks the sandbox procedures and the system-critical checks as a client sees them. Each test
 * registers client_ first, then puts a test component into agent_.sandbox or agent_.sco, or leaves
 * it empty to see the answer without one. The components hold prepared verdicts, settings and
 * failures and record what they are asked, so a test can compare both the client's answer and the
 * request that reached the component.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/file.h"
#include "platform/security/token.h"
#include "platform/security/wts.h"
#include "velta/control/tests/control_fixture.h"

namespace VELTA::BL {
namespace {

using namespace control_testing;
namespace cr = ControlRpc;
namespace fs = platform::fs;

Bytes Of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

class SandboxProceduresTest : public ControlInterfaceTest {
 protected:
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    ASSERT_EQ(client_.RegisterClient(), 0);
  }
  SystemMonitorAgentController client_;
};

// agent_.sandbox stays empty here, and the answer is 17 for lookups, settings and purge alike.
TEST_F(SandboxProceduresTest, WithoutTheSandboxServiceEveryProcedureAnswers17) {
  Bytes out;
  EXPECT_EQ(client_.GetSandboxConfigJson(out), 17);
  EXPECT_EQ(client_.GetSandboxVerdictByCache(Of("h"), out), 17);
  EXPECT_EQ(client_.GetSandboxVerdictByTaskId(L"t", out), 17);
  EXPECT_EQ(client_.GetSandboxVerdictBySandboxCache(Of("h"), out), 17);
  EXPECT_EQ(client_.PurgeSandboxLocalCache(), 17);
}

TEST_F(SandboxProceduresTest, VerdictsAreTheSerializedRecordsAndAMissingOneIs10) {
  agent_.sandbox = std::make_unique<TestSandbox>();
  SandboxVerdictRecord verdict;
  verdict.text1 = L"malicious";
  verdict.number1 = 7;
  agent_.sandbox->verdicts["cached"] = verdict;
  agent_.sandbox->verdicts["task-1"] = verdict;
  // The "server:" prefix keeps this lookup apart from the local one:
  // GetSandboxVerdictBySandboxCache is asked for "remote" and finds this entry.
  agent_.sandbox->verdicts["server:remote"] = verdict;
  agent_.sandbox->config = R"({"enabled":true})";
  // Built with the serializer itself, so the test follows the record's format and does not fix its
  // bytes.
  const Bytes expected = BlobOf([&](auto& c) { SerializeSandboxVerdict(verdict, c); });
  Bytes out;
  EXPECT_EQ(client_.GetSandboxVerdictByCache(Of("cached"), out), 0);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(client_.GetSandboxVerdictByTaskId(L"task-1", out), 0);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(client_.GetSandboxVerdictBySandboxCache(Of("remote"), out), 0);
  EXPECT_EQ(out, expected);
  // A fresh buffer, because out still holds the verdict from the calls before.
  Bytes none;
  EXPECT_EQ(client_.GetSandboxVerdictByCache(Of("other"), none), 10);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(client_.GetSandboxConfigJson(out), 0);
  EXPECT_EQ(out, Of(agent_.sandbox->config));
  agent_.sandbox->config.clear();
  // An empty configuration counts as a failure, not as success with no bytes.
  EXPECT_EQ(client_.GetSandboxConfigJson(out), -1);
  // A switched-off sandbox: its 1400 passes through.
  agent_.sandbox->failure = 1400;
  // "cached" is still among the verdicts, so the failure wins over an entry that would be found.
  EXPECT_EQ(client_.GetSandboxVerdictByCache(Of("cached"), out), 1400);
  EXPECT_EQ(client_.PurgeSandboxLocalCache(), 1400);
}

// The service gets the package through the caller's own open, and the
// session and account of the caller's token, whatever the caller names.
TEST_F(SandboxProceduresTest, ASubmissionHandsOverTheCallersOpenOfARegularFileAndItsToken) {
  agent_.sandbox = std::make_unique<TestSandbox>();
  std::filesystem::create_directories(drive_c() / "pkg" / "folder");
  const std::string bytes = "package";
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\pkg\\p.zip", bytes.data(), bytes.size()), ERROR_SUCCESS);
  // The link leads to p.zip, which is accepted under its own name, so the refusal below is due to
  // the link alone.
  std::filesystem::create_symlink(drive_c() / "pkg" / "p.zip", drive_c() / "pkg" / "link.zip");
  // Nothing ever writes to this fifo. A plain blocking open for reading would wait forever, so
  // getting an answer at all is part of the check.
  ASSERT_EQ(::mkfifo((drive_c() / "pkg" / "fifo.zip").c_str(), 0600), 0);
  // The test process is the caller.
  namespace sec = platform::security;
  sec::Token token;
  sec::Sid user;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token), ERROR_SUCCESS);
  ASSERT_EQ(sec::GetTokenUser(token, &user), ERROR_SUCCESS);
  DWORD session = 99;
  ASSERT_TRUE(sec::ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
  // The session and SID of this process in the form the test sandbox records them. They are
  // compared with the submission, which names another account in its arguments.
  const std::string caller =
      std::to_string(session) + " " + platform::WideToUtf8(sec::ConvertSidToStringSid(user));

  EXPECT_EQ(
      client_.SubmitSandboxMultiTask(3, L"S-1-5-21-1-2-3-1001", Of("hash"), L"C:\\pkg\\p.zip"), 0);
  struct Case {
    const char* what;
    const wchar_t* path;
    std::int16_t answer;
  } refused[] = {
      {"missing", L"C:\\pkg\\none.zip", -1},
      {"a link", L"C:\\pkg\\link.zip", -1},
      {"a pipe", L"C:\\pkg\\fifo.zip", 6},
      {"a folder", L"C:\\pkg\\folder", 5},
  };
  for (const auto& c : refused)
    EXPECT_EQ(client_.SubmitSandboxMultiTask(3, L"name", Of("hash"), c.path), c.answer) << c.what;
  // One entry only: none of the four refused paths reached the sandbox. The entry ends in
  // "package", the contents of p.zip.
  EXPECT_EQ(agent_.sandbox->calls,
            (std::vector<std::string>{"submit " + caller + " 4 C:\\pkg\\p.zip delete package"}));
}

TEST_F(SandboxProceduresTest, SystemCriticalChecksAskTheComponentAndAnswerOneForCritical) {
  // Starts as true so that the false further down must have been written by the call. Without the
  // component the answer is 10.
  bool critical = true;
  EXPECT_EQ(client_.CheckProcessForSystemCriticaly(4, critical), 10);
  agent_.sco = std::make_unique<TestScoVerifier>();
  EXPECT_EQ(client_.CheckProcessForSystemCriticaly(4, critical), 0);
  EXPECT_FALSE(critical);
  // A critical process is still a successful call: the answer stays 0 and the flag carries the
  // finding.
  agent_.sco->answer = kScoCritical;
  EXPECT_EQ(client_.CheckProcessForSystemCriticaly(4, critical), 0);
  EXPECT_TRUE(critical);
  std::filesystem::create_directories(drive_c() / "bin");
  const std::string bytes = "MZ";
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\bin\\a.exe", bytes.data(), bytes.size()), ERROR_SUCCESS);
  EXPECT_EQ(client_.CheckImageForSystemCriticaly(L"C:\\bin\\a.exe", critical), 0);
  EXPECT_TRUE(critical);
  // The first call, made before the component existed, is not among the three. The leading 4 also
  // stands with the image, so it is not the process id; that is in the text, "pid 4".
  EXPECT_EQ(agent_.sco->asked, (std::vector<std::pair<std::uint32_t, std::string>>{
                                   {4u, "pid 4"}, {4u, "pid 4"}, {4u, "C:\\bin\\a.exe"}}));
}

}  // namespace
}  // namespace VELTA::BL
