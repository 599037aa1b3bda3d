#include "velta/tasks/execute_command_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/token.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/tests/response_task_fixture.h"

namespace VELTA::BL {
namespace {

namespace scm = platform::scm;
using Settings::ExecuteCommandResult;
using Settings::ExecuteCommandSettings;

constexpr wchar_t kChild[] = L"C:\\Program Files\\Tool\\child.exe";

TEST(ExecuteCommandLine, TheExecutableIsQuotedWhenItHoldsABlank) {
  struct Case {
    const wchar_t* executable;
    const wchar_t* arguments;
    const wchar_t* line;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\x.exe", L"-a \"b c\"", L"\"C:\\Program Files\\x.exe\" -a \"b c\""},
      {L"C:\\tools\\x.exe", L"", L"C:\\tools\\x.exe"},
      {L"x.exe", L"  two  blanks ", L"x.exe   two  blanks "},
      // Already enclosed: not quoted a second time.
      {L"\"C:\\Program Files\\x.exe\"", L"-a", L"\"C:\\Program Files\\x.exe\" -a"},
      {L"\"C:\\tools\\x.exe\"", L"", L"\"C:\\tools\\x.exe\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildCommandLine(c.executable, c.arguments), c.line) << c.executable;
}

class ExecuteCommandTaskTest : public testing::ResponseTaskTest {
 protected:
  void SetUp() override {
    ResponseTaskTest::SetUp();
    ASSERT_EQ(scm::testing::InstallInProcessFake(L"velta", {}), ERROR_SUCCESS);
    const auto child = platform::fs::ToHostPath(kChild);
    std::filesystem::create_directories(child.parent_path());
    std::filesystem::copy_file(COMMAND_CHILD, child);
    ::chmod(child.c_str(), 0755);
  }
  void TearDown() override {
    scm::testing::StopAllServices();
    platform::SetOsIdentity(platform::OsIdentity{});
    ResponseTaskTest::TearDown();
  }

  static ExecuteCommandSettings Command(const std::wstring& executable,
                                        const std::wstring& arguments,
                                        const std::wstring& folder = L"") {
    ExecuteCommandSettings settings;
    settings.Executable = executable;
    settings.Arguments = arguments;
    settings.WorkingDirectory = folder;
    return settings;
  }
  testing::Outcome<ExecuteCommandResult> Execute(const ExecuteCommandSettings& settings,
                                                 std::int32_t category = 2) {
    return RunTask<ExecuteCommandTask, ExecuteCommandResult>(settings, category);
  }
  // The names of the files left in the tasks folder.
  std::set<std::wstring> TaskFiles() {
    std::set<std::wstring> names;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(platform::fs::ToHostPath(GetTasksFolder()), ec))
      names.insert(platform::Utf8ToWide(entry.path().filename().string()));
    return names;
  }
  std::string TaskFile(const std::wstring& uuid) { return Contents(GetTasksFolder() + uuid); }
  static void SetProtection(DWORD level) {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::ScService service;
    ASSERT_EQ(scm::OpenService(manager, L"velta", scm::SERVICE_ALL_ACCESS, &service),
              ERROR_SUCCESS);
    scm::ServiceConfig2 config;
    config.launch_protected = level;
    ASSERT_EQ(scm::ChangeServiceConfig2(service, scm::SERVICE_CONFIG_LAUNCH_PROTECTED, config),
              ERROR_SUCCESS);
  }
  static bool IsUuid(const std::wstring& text) {
    if (!IsUuidText(text) || text.front() == L'{') return false;
    for (wchar_t c : text)
      if (c >= L'A' && c <= L'Z') return false;
    return true;
  }
};

TEST_F(ExecuteCommandTaskTest, TheProgramsBytesStayUnderTheirUuidsAndTheExitCodeIsReported) {
  const std::wstring arguments = L"--out \"standard output\" --err oops --exit 3";
  const auto o = Execute(Command(kChild, arguments));
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.result.SystemErrorCode, 0u);
  EXPECT_EQ(o.result.Comment, L"command executed");
  EXPECT_EQ(o.result.ExitCode, 3u);
  ASSERT_TRUE(IsUuid(o.result.StandardOutputUUID)) << o.result.StandardOutputUUID;
  ASSERT_TRUE(IsUuid(o.result.StandardErrorUUID)) << o.result.StandardErrorUUID;
  EXPECT_NE(o.result.StandardOutputUUID, o.result.StandardErrorUUID);
  EXPECT_EQ(TaskFile(o.result.StandardOutputUUID), "standard output");
  EXPECT_EQ(TaskFile(o.result.StandardErrorUUID), "oops");
  EXPECT_EQ(TaskFiles(),
            (std::set<std::wstring>{o.result.StandardOutputUUID, o.result.StandardErrorUUID}));
  const auto lines = services_->audit.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 3), L"51 ");
  EXPECT_NE(lines[0].substr(3, 2), L"0 ");  // the program's pid
  EXPECT_NE(lines[0].find(std::wstring(L" ") + kChild + L"|" + arguments + L"| 3"),
            std::wstring::npos)
      << lines[0];
}

TEST_F(ExecuteCommandTaskTest, AnEmptyStreamLeavesNeitherFileNorUuid) {
  const auto o = Execute(Command(kChild, L"--out only"));
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.result.ExitCode, 0u);
  EXPECT_TRUE(o.result.StandardErrorUUID.empty());
  EXPECT_EQ(TaskFile(o.result.StandardOutputUUID), "only");
  EXPECT_EQ(TaskFiles(), std::set<std::wstring>{o.result.StandardOutputUUID});
}

TEST_F(ExecuteCommandTaskTest, AProgramInTheWorkingFolderIsFoundByItsName) {
  const auto o = Execute(Command(L"child", L"--out here", L"C:\\Program Files\\Tool"));
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(TaskFile(o.result.StandardOutputUUID), "here");
}

// A task that cannot start its program ends Failed before any output is kept.
TEST_F(ExecuteCommandTaskTest, AProgramThatCannotStartFailsWithTheCodeOfTheCause) {
  struct Case {
    std::wstring executable;
    std::wstring folder;
    std::uint32_t code;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\Tool\\missing.exe", L"", ERROR_FILE_NOT_FOUND},
      {L"", L"", ERROR_INVALID_PARAMETER},
      {L"C:\\Program Files\\Tool\\child.exe\" --exit 4 \"x", L"", ERROR_INVALID_PARAMETER},
      {L"\"C:\\Program Files\\Tool\\child.exe", L"", ERROR_INVALID_PARAMETER},
      {std::wstring(L"child\0.exe", 10), L"", ERROR_INVALID_PARAMETER},
      {kChild, L"Program Files", ERROR_DIRECTORY},
      {kChild, L"\\\\.\\C:", ERROR_DIRECTORY},
      {kChild, L"C:\\Program Files\\Tool\\child.exe", ERROR_DIRECTORY},
      {kChild, L"C:\\missing", ERROR_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.executable) + " in " + platform::WideToUtf8(c.folder));
    const std::size_t events = services_->audit.Lines().size();
    const auto o = Execute(Command(c.executable, L"--out x", c.folder));
    EXPECT_EQ(o.state, 8);
    EXPECT_EQ(o.result.SystemErrorCode, c.code);
    EXPECT_EQ(o.result.Comment, L"cannot execute a command");
    EXPECT_TRUE(o.result.StandardOutputUUID.empty());
    EXPECT_TRUE(TaskFiles().empty());
    const auto lines = services_->audit.Lines();
    ASSERT_EQ(lines.size(), events + 1);
    EXPECT_EQ(lines.back().substr(0, 5), L"52 0 ");
    EXPECT_EQ(lines.back().substr(lines.back().rfind(L' ') + 1), std::to_wstring(c.code));
  }
}

TEST_F(ExecuteCommandTaskTest, AProtectedServiceRunsTheProgramWithoutItsOutputs) {
  platform::OsIdentity identity;
  identity.major_version = 6;
  identity.minor_version = 3;
  identity.build_number = 9600;
  platform::SetOsIdentity(identity);
  SetProtection(scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  const auto o = Execute(Command(kChild, L"--out lost --err lost --exit 5"));
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.result.ExitCode, 5u);
  EXPECT_TRUE(o.result.StandardOutputUUID.empty());
  EXPECT_TRUE(o.result.StandardErrorUUID.empty());
  EXPECT_TRUE(TaskFiles().empty());
}

TEST_F(ExecuteCommandTaskTest, AServiceProtectionThatCannotBeReadFailsTheTask) {
  scm::testing::StopAllServices();
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::ScService service;
  ASSERT_EQ(scm::OpenService(manager, L"velta", scm::SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  ASSERT_EQ(scm::DeleteService(service), ERROR_SUCCESS);
  const auto o = Execute(Command(kChild, L"--out x"));
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.result.SystemErrorCode, 1060u);  // ERROR_SERVICE_DOES_NOT_EXIST
  EXPECT_EQ(o.result.Comment, L"cannot execute a command");
  EXPECT_NE(o.result.BackTrace.find("cannot open the service"), std::string::npos);
  EXPECT_TRUE(TaskFiles().empty());
}

TEST_F(ExecuteCommandTaskTest, AStopEndsTheWaitWith1223AndKeepsNoOutput) {
  auto holder = std::make_shared<Settings::TaskSettingsHolder<ExecuteCommandSettings>>();
  const std::filesystem::path pid_file = host_root() / "command.pid";
  holder->GetSettings() =
      Command(kChild, L"--out early --pid-file " + platform::Utf8ToWide(pid_file.string()) +
                          L" --sleep 100000");
  auto task = Make<ExecuteCommandTask>(holder);
  task->Start();
  ASSERT_TRUE(sink_->WaitForState(3));
  std::string pid_text;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(std::getline(in, pid_text)) && !pid_text.empty();
  }));
  const pid_t pid = std::stoi(pid_text);
  EXPECT_TRUE(task->Stop());
  const auto o = Finish<ExecuteCommandResult>(*task);
  // The command ended with the task (a zombie until reaped counts as ended).
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }));
  EXPECT_EQ(o.result.SystemErrorCode, 1223u);
  EXPECT_EQ(o.result.Comment, L"task execution canceled");
  EXPECT_TRUE(o.result.StandardOutputUUID.empty());
  EXPECT_TRUE(TaskFiles().empty());
  EXPECT_TRUE(services_->audit.Lines().empty());
}

TEST_F(ExecuteCommandTaskTest, TheCentralServersTasksRaiseNoEvents) {
  EXPECT_EQ(Execute(Command(kChild, L"--exit 1"), 4).state, 9);
  EXPECT_EQ(Execute(Command(L"C:\\missing.exe", L""), 4).state, 8);
  EXPECT_TRUE(services_->audit.Lines().empty());
}

TEST_F(ExecuteCommandTaskTest, ARunAsChildRunsUnderThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts a program as another account";
  // The other account reaches its program through the host root.
  ::chmod(host_root().c_str(), 0755);
  constexpr std::uint32_t kOther = 65534;
  auto holder = std::make_shared<Settings::TaskSettingsHolder<ExecuteCommandSettings>>();
  holder->GetSettings() = Command(kChild, L"--uid");
  auto task = Make<ExecuteCommandTask>(holder);
  platform::security::Identity identity;
  identity.uid = kOther;
  identity.gid = kOther;
  task->SetRunAsToken(std::make_shared<platform::security::Token>(
      platform::security::TokenFromIdentity(identity)));
  task->Start();
  const auto o = Finish<ExecuteCommandResult>(*task);
  EXPECT_EQ(o.state, 9) << o.result.BackTrace;
  EXPECT_EQ(TaskFile(o.result.StandardOutputUUID), std::to_string(kOther));
}

}  // namespace
}  // namespace VELTA::BL
