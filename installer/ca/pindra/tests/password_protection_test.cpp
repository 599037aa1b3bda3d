// The main service's password and launch protection got past through a
// stand-in for the command-line utility, with the service run by the host's
// service manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace scm = platform::scm;

class PasswordProtection : public PindraTest {
 protected:
  void TearDown() override {
    SetTestPoint(nullptr);
    platform::SetClock(nullptr);
    scm::testing::StopAllServices();
    PindraTest::TearDown();
  }

  // C:\Program Files\Velta Test\agent.exe (beside the main service's program):
  // writes its arguments to agent.args there and
  // exits with the code given.
  void InstallAgent(int exit_code) {
    const auto folder = drive_c() / "Program Files" / "Velta Test";
    std::filesystem::create_directories(folder);
    const auto program = folder / "agent.exe";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '"
                           << (folder / "agent.args").string() << "'\nexit " << exit_code << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  std::string AgentArguments() {
    std::ifstream in(drive_c() / "Program Files" / "Velta Test" / "agent.args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void RunVelta(bool accepts_stop) {
    scm::testing::FakeServiceScript script;
    if (!accepts_stop) {
      script.controls_accepted = scm::SERVICE_ACCEPT_SHUTDOWN;
      script.refuse_stop = true;
    }
    ASSERT_EQ(scm::testing::InstallProgramFake(L"velta", script, FAKESVC_PATH), ERROR_SUCCESS);
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::ScService service;
    ASSERT_EQ(scm::OpenService(manager, L"velta", scm::SERVICE_START, &service), ERROR_SUCCESS);
    ASSERT_EQ(scm::StartService(service, {}), ERROR_SUCCESS);
    ASSERT_TRUE(scm::testing::WaitForServiceState(L"velta", scm::SERVICE_RUNNING));
  }
  bool InLog(const std::vector<std::wstring>& log, const std::wstring& text) {
    for (const auto& line : log)
      if (line.find(text) != std::wstring::npos) return true;
    return false;
  }
};

TEST_F(PasswordProtection, HexPasswordsDecodeGroupByGroup) {
  struct Case {
    const wchar_t* hex;
    const wchar_t* text;
  } cases[] = {
      {L"41004200", L"AB"}, {L"4100420043", L"AB"},  {L"4100a200", L"A"},
      {L"a1004200", L""},   {L"410000004200", L"A"}, {L"E9003100", L"\u00e91"},
  };
  for (const Case& c : cases) {
    host_->SetProperty(L"UNLOCK_PASSWORD", L"old");
    host_->SetProperty(L"UNLOCK_PASSWORD_HEX", c.hex);
    EXPECT_EQ(host_->Call("UnHexPassword"), 0u);
    EXPECT_EQ(host_->Property(L"UNLOCK_PASSWORD"), c.text) << c.hex;
  }
}

TEST_F(PasswordProtection, NothingToDoWhileTheServiceIsStopped) {
  EXPECT_EQ(host_->Call("CheckIfPasswordRequired"), 0u);
  EXPECT_EQ(host_->Property(L"IS_PASSWORD_REQUIRED"), L"");
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("StopVelta", L"", &log), 0u);
  EXPECT_TRUE(InLog(log, L"The 'velta' service is not running! Nothing to do!"));
}

TEST_F(PasswordProtection, AServiceThatRefusesTheStopIsStoppedThroughTheAgent) {
  RunVelta(false);
  EXPECT_EQ(host_->Call("CheckIfPasswordRequired"), 0u);
  EXPECT_EQ(host_->Property(L"IS_PASSWORD_REQUIRED"), L"1");

  InstallAgent(0);
  std::vector<std::wstring> log;
  EXPECT_EQ(
      host_->CallDeferred(
          "StopVelta",
          L"Agent=\"C:\\Program Files\\Velta Test\\agent.exe\";Password=se\"cr\\\\et\\", &log),
      0u);
  // The password reaches the utility as typed, quotes and backslashes included.
  EXPECT_EQ(AgentArguments(), "--product=stop\n--pwd=se\"cr\\\\et\\\n");
  EXPECT_TRUE(InLog(log,
                    L"The command '\"C:\\Program Files\\Velta Test\\agent.exe\" --product=stop "
                    L"--pwd=\"*********\"' was executed."));
  EXPECT_FALSE(InLog(log, L"cr\\\\et"));

  InstallAgent(8);
  EXPECT_EQ(host_->CallDeferred("UnprotectVelta", L"Agent=C:\\Program Files\\Velta Test\\agent.exe",
                                &log),
            msi::ERROR_INSTALL_FAILURE);
  EXPECT_EQ(AgentArguments(), "--ppl=disable\n");
  EXPECT_TRUE(InLog(log, L"Failed to unprotect service! code=0x8"));

  EXPECT_EQ(host_->CallDeferred("StopVelta", L"Password=x", &log), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(InLog(log, L"Error: The path to 'Agent' is empty!"));
}

// The utility gets the product password and runs as LocalSystem: a program
// from anywhere but the installation folder is never started.
TEST_F(PasswordProtection, AnAgentOutsideTheInstallationFolderIsNeverRun) {
  RunVelta(false);
  InstallAgent(0);
  std::filesystem::create_directories(drive_c() / "Temp");
  std::filesystem::copy_file(drive_c() / "Program Files" / "Velta Test" / "agent.exe",
                             drive_c() / "Temp" / "agent.exe");
  std::filesystem::create_directory_symlink(drive_c() / "Temp",
                                            drive_c() / "Program Files" / "Velta Test" / "Link");
  for (const wchar_t* agent :
       {L"C:\\Temp\\agent.exe", L"C:\\Program Files\\Velta Test\\..\\..\\Temp\\agent.exe",
        L"C:\\Program Files\\Velta Test\\Link\\agent.exe", L"\\\\server\\share\\agent.exe"}) {
    for (const char* action : {"StopVelta", "UnprotectVelta"}) {
      std::vector<std::wstring> log;
      EXPECT_EQ(
          host_->CallDeferred(action, std::wstring(L"Agent=") + agent + L";Password=pw", &log),
          msi::ERROR_INSTALL_FAILURE);
      EXPECT_TRUE(InLog(log, std::wstring(L"Error: Refused program 'Agent' '") + agent + L"'"))
          << action;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Program Files" / "Velta Test" / "agent.args"));
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"velta", scm::SERVICE_RUNNING));
}

// The utility is given a minute; one that takes longer is ended before the
// action goes on (and a stop's rollback re-protects the service). The minute
// passes on the library's clock, a hundred times faster than the wall clock
// until the wait has run out; the wait for the ended process is a real one.
TEST_F(PasswordProtection, AnAgentThatTakesTooLongIsEnded) {
  RunVelta(false);
  auto clock = std::make_shared<FastClock>();
  SetTestPoint([&](std::wstring_view point) {
    if (point == L"password_protection::Process::WaitTimedOut") clock->SetSpeed(1);
  });
  platform::SetClock(clock);
  const auto folder = drive_c() / "Program Files" / "Velta Test";
  std::filesystem::create_directories(folder);
  const auto program = folder / "agent.exe";
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << (folder / "agent.pid").string()
                         << "'\nexec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("UnprotectVelta", L"Agent=C:\\Program Files\\Velta Test\\agent.exe",
                                &log),
            msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(InLog(log, L"Failed to wait for process!"));
  EXPECT_TRUE(InLog(log, L"The process was ended."));
  int pid = 0;
  std::ifstream(folder / "agent.pid") >> pid;
  ASSERT_GT(pid, 0);
  // Gone, or a zombie waiting for its parent to collect it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  EXPECT_TRUE(!stat || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) << text;
}

TEST_F(PasswordProtection, AStoppableServiceStopsThroughTheServiceManager) {
  RunVelta(true);
  InstallAgent(5);
  std::vector<std::wstring> log;
  EXPECT_EQ(
      host_->CallDeferred("StopVelta", L"Agent=C:\\Program Files\\Velta Test\\agent.exe", &log),
      0u);
  EXPECT_TRUE(InLog(log, L"Service 'velta' stopped successfully."));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Program Files" / "Velta Test" / "agent.args"));
}

}  // namespace
}  // namespace installer::testing
