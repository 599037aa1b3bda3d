#include "platform/fs/file.h"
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
  agent_.sandbox->verdicts["server:remote"] = verdict;
  agent_.sandbox->config = R"({"enabled":true})";
  const Bytes expected = BlobOf([&](auto& c) { SerializeSandboxVerdict(verdict, c); });
  Bytes out;
  EXPECT_EQ(client_.GetSandboxVerdictByCache(Of("cached"), out), 0);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(client_.GetSandboxVerdictByTaskId(L"task-1", out), 0);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(client_.GetSandboxVerdictBySandboxCache(Of("remote"), out), 0);
  EXPECT_EQ(out, expected);
  Bytes none;
  EXPECT_EQ(client_.GetSandboxVerdictByCache(Of("other"), none), 10);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(client_.GetSandboxConfigJson(out), 0);
  EXPECT_EQ(out, Of(agent_.sandbox->config));
  agent_.sandbox->config.clear();
  EXPECT_EQ(client_.GetSandboxConfigJson(out), -1);
  // A switched-off sandbox: its 1400 passes through.
  agent_.sandbox->failure = 1400;
  EXPECT_EQ(client_.GetSandboxVerdictByCache(Of("cached"), out), 1400);
  EXPECT_EQ(client_.PurgeSandboxLocalCache(), 1400);
}

TEST_F(SandboxProceduresTest, ASubmissionHandsOverTheFourValuesWithThePackageTheCallerCanRead) {
  agent_.sandbox = std::make_unique<TestSandbox>();
  std::filesystem::create_directories(drive_c() / "pkg");
  const std::string bytes = "package";
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\pkg\\p.zip", bytes.data(), bytes.size()), ERROR_SUCCESS);
  EXPECT_EQ(client_.SubmitSandboxMultiTask(3, L"name", Of("hash"), L"C:\\pkg\\p.zip"), 0);
  EXPECT_EQ(client_.SubmitSandboxMultiTask(3, L"name", Of("hash"), L"C:\\pkg\\none.zip"), -1);
  EXPECT_EQ(client_.PurgeSandboxLocalCache(), 0);
  EXPECT_EQ(agent_.sandbox->calls,
            (std::vector<std::string>{"submit 3 name 4 C:\\pkg\\p.zip", "purge"}));
}

TEST_F(SandboxProceduresTest, SystemCriticalChecksAskTheComponentAndAnswerOneForCritical) {
  bool critical = true;
  EXPECT_EQ(client_.CheckProcessForSystemCriticaly(4, critical), 10);
  agent_.sco = std::make_unique<TestScoVerifier>();
  EXPECT_EQ(client_.CheckProcessForSystemCriticaly(4, critical), 0);
  EXPECT_FALSE(critical);
  agent_.sco->answer = kScoCritical;
  EXPECT_EQ(client_.CheckProcessForSystemCriticaly(4, critical), 0);
  EXPECT_TRUE(critical);
  std::filesystem::create_directories(drive_c() / "bin");
  const std::string bytes = "MZ";
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\bin\\a.exe", bytes.data(), bytes.size()), ERROR_SUCCESS);
  EXPECT_EQ(client_.CheckImageForSystemCriticaly(L"C:\\bin\\a.exe", critical), 0);
  EXPECT_TRUE(critical);
  EXPECT_EQ(agent_.sco->asked, (std::vector<std::pair<std::uint32_t, std::string>>{
                                   {4u, "pid 4"}, {4u, "pid 4"}, {4u, "C:\\bin\\a.exe"}}));
}

}  // namespace
}  // namespace VELTA::BL
