// The result file of a remote installation and the connector's registration
// with the network agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace reg = platform::registry;

// Checks what the installer leaves for a remote installation: a result file in the folder named by
// a property, and registry values by which the network agent learns of the connector. The result
// tests set properties and run modes on host_, call the reporting action and read the file back
// through drive_c(), the directory that stands for C:\. The connector tests pass the connector's
// key as deferred data and read the DWORDs afterwards. RunningAgent extends this fixture with a
// fake agent service for the cases in which the action waits for an answer.
class RemoteInstall : public PindraTest {
 protected:
  // The file is read afresh on each call, so it shows the latest report. A missing file gives an
  // empty text.
  std::string ResultFile() {
    std::ifstream in(drive_c() / "RZ" / "setup_rz.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  DWORD ReadDword(const std::wstring& key, const std::wstring& name) {
    HKEY handle = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, reg::KEY_READ, &handle) != ERROR_SUCCESS)
      return 0xFFFFFFFF;
    DWORD value = 0xFFFFFFFF;
    reg::QueryDwordValue(handle, name, &value);
    reg::RegCloseKey(handle);
    return value;
  }
};

TEST_F(RemoteInstall, ResultCodesAreWrittenOnlyForRemoteInstallations) {
  std::filesystem::create_directories(drive_c() / "RZ");
  host_->SetProperty(L"RZ_REMOTE_INSTALL_DIR", L"C:\\RZ");
  // The property is compared exactly: "1 " with a trailing space is not "1". The action then
  // succeeds without writing, and its message shows the value it found.
  host_->SetProperty(L"RZ_REMOTE_INSTALL", L"1 ");
  EXPECT_EQ(host_->Call("ReportErrorToCorvak"), 0u);
  EXPECT_TRUE(Logged(L"This is not RZ Remote Installation: 1 ."));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "RZ" / "setup_rz.log"));

  // The expected texts show how a code is chosen. With nothing recorded the error report writes
  // 900, a recorded 1603 is passed on as it is, and the warning report turns 3010, success with a
  // reboot required, into 0.
  struct Case {
    const char* action;
    const wchar_t* recorded;
    const char* written;
  } cases[] = {
      {"ReportErrorToCorvak", L"", "ResultCode=900"},
      {"ReportErrorToCorvak", L"1603", "ResultCode=1603"},
      {"ReportWarningToCorvak", L"3010", "ResultCode=0"},
  };
  host_->SetProperty(L"RZ_REMOTE_INSTALL", L"1");
  for (const Case& c : cases) {
    host_->SetProperty(L"SetupResultCode", c.recorded);
    EXPECT_EQ(host_->Call(c.action), 0u);
    EXPECT_NE(ResultFile().find(c.written), std::string::npos) << c.action << ResultFile();
  }
  // 0xbc2 is 3010. The recorded code alone does not count as a pending reboot: that is taken from
  // the installer's run mode, which is not set yet.
  EXPECT_TRUE(Logged(L"ReportWarningToCorvak: Reboot = false; code=0xbc2"));
  EXPECT_EQ(ResultFile().find("RZ6NeedReboot"), std::string::npos);

  // With this mode set, the report also names a marker file in the result folder and creates it.
  msi::host::SetMode(host_->session(), msi::MSIRUNMODE_REBOOTATEND, true);
  EXPECT_EQ(host_->Call("ReportErrorToCorvak"), 0u);
  EXPECT_NE(ResultFile().find("RebootZombieFile=C:\\RZ\\RebootZombieFile.tmp"), std::string::npos)
      << ResultFile();
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "RZ" / "RebootZombieFile.tmp"));
}

// The result folder is the network agent's: only an existing plain local
// folder is written to, and never through a link.
TEST_F(RemoteInstall, TheResultGoesOnlyIntoAnExistingFolderAndNeverThroughALink) {
  const auto target = drive_c() / "Target";
  std::filesystem::create_directories(target);
  // The victim has known contents, so a write that followed one of the links would show up as a
  // changed text.
  std::ofstream(target / "victim.ini") << "[Kept]\nValue=1\n";
  std::filesystem::create_directory_symlink(target, drive_c() / "Link");
  std::filesystem::create_directories(drive_c() / "RZ");
  // The folder RZ is real but its result file is a link, so a check of the folder alone would let
  // the write through to the victim.
  std::filesystem::create_symlink(target / "victim.ini", drive_c() / "RZ" / "setup_rz.log");
  host_->SetProperty(L"RZ_REMOTE_INSTALL", L"1");
  host_->SetProperty(L"SetupResultCode", L"1603");
  // Each case is stopped by a different check: a link on the way to the folder, a folder that does
  // not exist, a network path, and a link in place of the file itself.
  const struct {
    const wchar_t* folder;
    const wchar_t* logged;
  } kCases[] = {
      {L"C:\\Link", L"Refused result folder 'C:\\Link\\': a link or reparse point is on its way"},
      {L"C:\\Missing", L"Refused result folder 'C:\\Missing\\': it is not an existing folder."},
      {L"\\\\server\\share", L"not a local path"},
      {L"C:\\RZ", L"Refused result file 'C:\\RZ\\setup_rz.log': it is a link or a folder."},
  };
  for (const auto& c : kCases) {
    host_->SetProperty(L"RZ_REMOTE_INSTALL_DIR", c.folder);
    // A refused destination is reported as a failure, unlike an installation that is not remote,
    // for which the action returns 0.
    EXPECT_EQ(host_->Call("ReportErrorToCorvak"), msi::ERROR_INSTALL_FAILURE)
        << platform::WideToUtf8(c.folder);
    EXPECT_TRUE(Logged(c.logged)) << platform::WideToUtf8(c.folder);
  }
  std::ifstream in(target / "victim.ini");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[Kept]\nValue=1\n");
  // Neither side effect may remain: no file reached through the linked folder, and no missing
  // folder created for the occasion.
  EXPECT_FALSE(std::filesystem::exists(target / "setup_rz.log"));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Missing"));

  // A link in place of the reboot marker is not followed either.
  std::filesystem::remove(drive_c() / "RZ" / "setup_rz.log");
  std::filesystem::create_symlink(target / "victim.ini", drive_c() / "RZ" / "RebootZombieFile.tmp");
  // The marker is written only when a reboot is pending, so the mode is needed to reach the second
  // check.
  msi::host::SetMode(host_->session(), msi::MSIRUNMODE_REBOOTATEND, true);
  host_->SetProperty(L"RZ_REMOTE_INSTALL_DIR", L"C:\\RZ");
  EXPECT_EQ(host_->Call("ReportErrorToCorvak"), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Refused result file 'C:\\RZ\\RebootZombieFile.tmp'"));
  std::ifstream again(target / "victim.ini");
  std::stringstream kept;
  kept << again.rdbuf();
  EXPECT_EQ(kept.str(), "[Kept]\nValue=1\n");
}

// The connector's own key, handed to the actions as their data. They record the state here as
// Enabled: 1 after loading, 0 after unloading.
constexpr const wchar_t* kConnectorKey = L"SOFTWARE\\LumetricaLab\\Connectors\\Velta";
// The agent's key. Its existence tells the action that there is an agent to notify, and
// ConnInstalled is written to it as the signal.
constexpr const wchar_t* kAgentKey = L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0";

TEST_F(RemoteInstall, ConnectorIsEnabledWithoutAnAgent) {
  std::vector<std::wstring> log;
  // No agent key has been created, so the connector is enabled and the notification ends early,
  // still with result 0.
  EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", kConnectorKey, &log), 0u);
  EXPECT_EQ(ReadDword(kConnectorKey, L"Enabled"), 1u);
  // The whole line is compared, including the prefix with the action's name.
  EXPECT_NE(
      std::find(
          log.begin(), log.end(),
          L"LoadConnectorAndWait: rz::NodrelNotification::NotifyNodrel: There is no registry key "
          L"[SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0]. Nothing to do."),
      log.end());
}

TEST_F(RemoteInstall, AStoppedAgentIsNotifiedWithoutWaiting) {
  HKEY key = nullptr;
  // The key makes the agent look installed, but no service is set up, so the signal is written and
  // the wait is left out.
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kAgentKey, 0, reg::KEY_WRITE, &key);
  reg::RegCloseKey(key);
  std::vector<std::wstring> log;
  // The second round finds the values already in place and must end in the same way.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(host_->CallDeferred("UnloadConnectorAndWait", kConnectorKey, &log), 0u);
    EXPECT_EQ(ReadDword(kConnectorKey, L"Enabled"), 0u);
    // The signal is 1 for unloading too: it says that something changed, while Enabled in the
    // connector's key says what.
    EXPECT_EQ(ReadDword(kAgentKey, L"ConnInstalled"), 1u);
  }
  bool no_wait = false;
  for (const auto& line : log)
    no_wait |= line.find(L"Nodrel service is not installed or not running. No need to wait.") !=
               std::wstring::npos;
  EXPECT_TRUE(no_wait);
}

class RunningAgent : public RemoteInstall {
 protected:
  void TearDown() override {
    // The test point and the clock are global to the process, and the test point's function may
    // refer to local variables of the test that set it. Both are reset here, so that a test ended
    // early by an assertion does not pass them on to the next one.
    SetTestPoint(nullptr);
    platform::SetClock(nullptr);
    platform::scm::testing::StopAllServices();
    RemoteInstall::TearDown();
  }
  // Sets up the agent's key and its service, starts it and returns once it is in the given state.
  // Assertions in here leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartAgent(const platform::scm::testing::FakeServiceScript& script, DWORD state) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kAgentKey, 0, reg::KEY_WRITE, &key),
              ERROR_SUCCESS);
    reg::RegCloseKey(key);
    ASSERT_EQ(platform::scm::testing::InstallProgramFake(L"qvnodrel", script, FAKESVC_PATH),
              ERROR_SUCCESS);
    platform::scm::ScManager manager;
    ASSERT_EQ(platform::scm::OpenSCManager(nullptr, nullptr, platform::scm::SC_MANAGER_ALL_ACCESS,
                                           &manager),
              ERROR_SUCCESS);
    platform::scm::ScService service;
    ASSERT_EQ(
        platform::scm::OpenService(manager, L"qvnodrel", platform::scm::SERVICE_START, &service),
        ERROR_SUCCESS);
    // The result of the start counts only when the service is meant to run. For a service that
    // hangs while starting, the state waited for below is what matters.
    const DWORD started = platform::scm::StartService(service, {});
    if (state == platform::scm::SERVICE_RUNNING) {
      ASSERT_EQ(started, ERROR_SUCCESS);
    }
    // A successful start request does not mean that the service has got there yet, so the state is
    // awaited.
    ASSERT_TRUE(platform::scm::testing::WaitForServiceState(L"qvnodrel", state));
  }
  static bool Has(const std::vector<std::wstring>& log, const std::wstring& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::wstring& line) {
      return line.find(text) != std::wstring::npos;
    });
  }
};

// A running agent answers as soon as it sees "ConnInstalled", which may be
// before the action has armed its wait: the answer is caught either way.
TEST_F(RunningAgent, TheAgentsAnswerIsCaughtWhetherItComesBeforeOrAfterTheWaitIsArmed) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({}, platform::scm::SERVICE_RUNNING));
  for (int round = 0; round < 3; ++round) {
    HKEY agent = nullptr;
    ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kAgentKey, 0, reg::KEY_ALL_ACCESS, &agent),
              ERROR_SUCCESS);
    // Values left from the round before would let the thread answer before the action has written
    // anything.
    reg::RegDeleteValue(agent, L"ConnInstalled");
    reg::RegDeleteValue(agent, L"Answer");
    // The agent: answers the moment the value appears.
    std::atomic<bool> answered{false};
    std::thread answer([&] {
      // The deadline ends the thread even if the value does not appear, so the join below cannot
      // hang.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      DWORD value = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        if (reg::QueryDwordValue(agent, L"ConnInstalled", &value) == ERROR_SUCCESS && value == 1) {
          reg::SetDwordValue(agent, L"Answer", static_cast<DWORD>(round + 1));
          answered = true;
          return;
        }
        // Yielding instead of sleeping keeps the reaction short, which gives the answer a chance
        // to come before the wait is armed.
        std::this_thread::yield();
      }
    });
    std::vector<std::wstring> log;
    const UINT result = host_->CallDeferred("LoadConnectorAndWait", kConnectorKey, &log);
    // The thread uses the handle and writes to the flag, so it has to end before the handle is
    // closed and the flag is read.
    answer.join();
    reg::RegCloseKey(agent);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(answered);
    const auto has = [&](const std::wstring& text) {
      return std::any_of(log.begin(), log.end(), [&](const std::wstring& line) {
        return line.find(text) != std::wstring::npos;
      });
    };
    // Result 0 does not prove that the answer was heard, since the action also returns 0 when
    // there is no agent to wait for. The log tells how the wait ended.
    EXPECT_TRUE(has(L"Change has occurred.")) << round;
    EXPECT_FALSE(has(L"Timeout.")) << round;
    EXPECT_FALSE(has(L"Warning: failed to notify nodrel!")) << round;
  }
  // The service is still running after three rounds, so the notification does not stop or restart
  // it.
  EXPECT_TRUE(
      platform::scm::testing::WaitForServiceState(L"qvnodrel", platform::scm::SERVICE_RUNNING));
  platform::scm::testing::StopAllServices();
}

// The agent answers in the moment between the action's write of
// "ConnInstalled" and the arming of its wait (the library's test point
// there): the answer is caught at once, not waited for until the time-out.
TEST_F(RunningAgent, AnAnswerBeforeTheWaitIsArmedIsCaught) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({}, platform::scm::SERVICE_RUNNING));
  int answers = 0;
  // Called from within the action at its test points. The others are ignored, so the answer falls
  // exactly into the gap between the write and the arming.
  SetTestPoint([&](std::wstring_view point) {
    if (point != L"rz::NodrelNotification::BeforeArm") return;
    HKEY agent = nullptr;
    ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kAgentKey, 0, reg::KEY_ALL_ACCESS, &agent),
              ERROR_SUCCESS);
    DWORD written = 0;
    // Confirms that the signal was already written at this point; otherwise the change below would
    // not be an answer to it.
    EXPECT_EQ(reg::QueryDwordValue(agent, L"ConnInstalled", &written), ERROR_SUCCESS);
    EXPECT_EQ(written, 1u);
    // Here the answer is a change to the signal itself, from 1 to 0, rather than a new value
    // beside it.
    reg::SetDwordValue(agent, L"ConnInstalled", 0);
    reg::RegCloseKey(agent);
    ++answers;
  });
  // A missed answer would show as the 30-second wait's time-out.
  platform::SetClock(std::make_shared<FastClock>());
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", kConnectorKey, &log), 0u);
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(Has(log, L"Change has occurred."));
  // The absence of this line shows that the change was found by looking, without entering the
  // wait.
  EXPECT_FALSE(Has(log, L"Waiting for a change in the specified key..."));
  EXPECT_FALSE(Has(log, L"Timeout."));
  EXPECT_FALSE(Has(log, L"Warning: failed to notify nodrel!"));
}

// An agent service stuck starting with a wait hint of weeks: the action
// looks at it once a second for two minutes at most (by the library's clock,
// which runs fast here), then takes it for not running and does not wait.
TEST_F(RunningAgent, AServiceStuckStartingIsPolledForTwoMinutesAtMost) {
  platform::scm::testing::FakeServiceScript script;
  script.start_pending_forever = true;
  // The hint is in milliseconds, so this is close to 25 days. An action that trusted it would hang
  // the installation.
  script.start_wait_hint = 0x7FFFFFFF;
  ASSERT_NO_FATAL_FAILURE(StartAgent(script, platform::scm::SERVICE_START_PENDING));
  auto clock = std::make_shared<FastClock>();
  // Installed only after StartAgent, so the fast clock covers the action alone.
  platform::SetClock(clock);
  const std::uint64_t start = clock->TickCountMs();
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", kConnectorKey, &log), 0u);
  // Measured on the clock the action polls by, so the figure is in its time and not in real time.
  const std::uint64_t spent = clock->TickCountMs() - start;
  platform::SetClock(nullptr);
  EXPECT_TRUE(Has(log, L"Nodrel service is not installed or not running. No need to wait."));
  // The lower bound shows that the service got its full two minutes, 120,000 ms, before it was
  // given up. The upper bound of one hour is loose, as the fast clock runs on between polls, but
  // it is still far below the hint.
  EXPECT_GE(spent, 120'000u);
  EXPECT_LT(spent, 3'600'000u);
}

TEST_F(RemoteInstall, AnEmptyConnectorKeyFailsTheAction) {
  std::vector<std::wstring> log;
  // An empty path is refused with 0x8007000d, which is ERROR_INVALID_DATA as an HRESULT.
  EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", L"", &log), msi::ERROR_INSTALL_FAILURE);
  bool reported = false;
  for (const auto& line : log)
    reported |= line.find(L"Error: Connector registry path is empty! code=0x8007000d") !=
                std::wstring::npos;
  EXPECT_TRUE(reported);
  // The key lies at least two keys below HKEY_LOCAL_MACHINE.
  for (const wchar_t* key : {L"SOFTWARE", L"\\SOFTWARE\\x", L"SOFTWARE\\\\x"}) {
    log.clear();
    EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", key, &log), msi::ERROR_INSTALL_FAILURE);
    // Only the start of the message is compared, because the key that follows differs from case to
    // case.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::wstring& line) {
      return line.find(L"Error: Refused registry key 'x86:[HKEY_LOCAL_MACHINE\\") !=
             std::wstring::npos;
    })) << platform::WideToUtf8(key);
  }
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

TEST_F(RemoteInstall, InstallationArtefactsKeepTheExistingOnes) {
  // The time arrives with the '#' that the installer puts before DWORDs read from the registry. A
  // valid pair is kept, without the '#' and with the identifier in lower case. "#12abc" is not a
  // number and the identifier in braces is not an accepted form, so both are replaced, as are a
  // time of zero and an empty identifier.
  struct Case {
    const wchar_t* time;
    const wchar_t* id;
    const wchar_t* time_after;  // null: the current time
    const wchar_t* id_after;    // null: a new identifier
  } cases[] = {
      {L"#1700000000", L"0F8FAD5B-D9CB-469F-A165-70867728950E", L"1700000000",
       L"0f8fad5b-d9cb-469f-a165-70867728950e"},
      {L"#12abc", L"{0f8fad5b-d9cb-469f-a165-70867728950e}", nullptr, nullptr},
      {L"#0", L"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    host_->SetProperty(L"CURRENT_INSTALL_TIME", c.time);
    host_->SetProperty(L"CURRENT_INSTALL_ID", c.id);
    EXPECT_EQ(host_->Call("SetInstallationArtefacts"), 0u);
    const std::wstring time = host_->Property(L"InstallTime");
    const std::wstring id = host_->Property(L"InstallID");
    if (c.time_after) {
      EXPECT_EQ(time, c.time_after);
    } else {
      // Seconds since 1970; the bound lies in September 2020. A time made from the leading digits
      // of "#12abc", or the zero, would fall far below it.
      EXPECT_GT(std::stoll(time), 1600000000) << time;
    }
    if (c.id_after) {
      EXPECT_EQ(id, c.id_after);
    } else {
      // 36 characters are 32 hexadecimal digits and four hyphens, so a new identifier has no
      // braces either.
      EXPECT_EQ(id.size(), 36u);
      EXPECT_NE(id, L"0f8fad5b-d9cb-469f-a165-70867728950e");
    }
  }
  EXPECT_TRUE(
      Logged(L"InstallDate: Failed to get product install time: ston(): conversion failed"));
  EXPECT_TRUE(Logged(L"Failed to get product install id: string guid is invalid"));
}

TEST_F(RemoteInstall, EndOfInstallationReportsNeverFail) {
  // Without a pending reboot the property stays empty, and it becomes "1" once the installer is in
  // the reboot mode.
  EXPECT_EQ(host_->Call("CheckRebootState"), 0u);
  EXPECT_EQ(host_->Property(L"NeedRebootAtEnd"), L"");
  msi::host::SetMode(host_->session(), msi::MSIRUNMODE_REBOOTNOW, true);
  EXPECT_EQ(host_->Call("CheckRebootState"), 0u);
  EXPECT_EQ(host_->Property(L"NeedRebootAtEnd"), L"1");

  // Marks the run as a patch, for which the error exit also makes a patch log.
  host_->SetProperty(L"PATCHING", L"1");
  EXPECT_EQ(host_->Call("ReportErrorExit"), 0u);
  const auto log = host_->Log();
  const auto patch =
      std::find(log.begin(), log.end(), L"ReportErrorExit: call MakePatchLogOnFailure");
  const auto corvak =
      std::find(log.begin(), log.end(), L"ReportErrorExit: call ReportErrorToCorvak");
  // Both lines must be present before their order means anything: a missing second line would give
  // the end of the log, which every found line precedes.
  EXPECT_TRUE(patch != log.end() && corvak != log.end() && patch < corvak);

  // A warning is set, but this is not a remote installation. The report says so and returns 0, so
  // a successful installation is not turned into a failure at its end.
  host_->SetProperty(L"CVE_2020_0601Warning", L"The CVE-2020-0601 update is missing.");
  EXPECT_EQ(host_->Call("ReportWarningsOnSuccess"), 0u);
  EXPECT_FALSE(Logged(L"Warning: action failed!"));
  EXPECT_TRUE(Logged(L"ReportWarningToCorvak: This is not RZ Remote Installation."));
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

// The network agent: running, it answers "ConnInstalled" by changing a value
// of its own key, again and again until the installer has heard it.
TEST_F(RemoteInstall, ARunningAgentAnswersTheNotification) {
  namespace scm = platform::scm;
  // Started by hand, as StartAgent belongs to the derived fixture.
  ASSERT_EQ(scm::testing::InstallProgramFake(L"qvnodrel", {}, FAKESVC_PATH), ERROR_SUCCESS);
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::ScService service;
  ASSERT_EQ(scm::OpenService(manager, L"qvnodrel", scm::SERVICE_START, &service), ERROR_SUCCESS);
  ASSERT_EQ(scm::StartService(service, {}), ERROR_SUCCESS);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"qvnodrel", scm::SERVICE_RUNNING));
  HKEY key = nullptr;
  // The agent's key must exist before the action runs, or it would find no agent to notify.
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kAgentKey, 0, reg::KEY_WRITE, &key);
  reg::RegCloseKey(key);

  std::atomic<bool> done{false};
  std::thread agent([&] {
    // If the signal does not come in time the thread just returns, so the join below still ends.
    if (!platform::testing::WaitUntil([&] { return ReadDword(kAgentKey, L"ConnInstalled") == 1; }))
      return;
    HKEY own = nullptr;
    reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kAgentKey, 0, reg::KEY_WRITE, &own);
    for (DWORD answer = 0; !done; ++answer) {
      // The number grows with each write, so every answer changes the data, and one of them falls
      // after the wait is armed if the earlier ones were too soon.
      reg::SetDwordValue(own, L"Loaded", answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reg::RegCloseKey(own);
  });
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", kConnectorKey, &log), 0u);
  // Set before the join, because the agent's loop ends only on this flag.
  done = true;
  agent.join();
  scm::testing::StopAllServices();
  auto has = [&](const std::wstring& text) {
    return std::find(log.begin(), log.end(), text) != log.end();
  };
  // The answer may come before the wait is armed (then no "Waiting" line)
  // or after it; either way it is seen.
  EXPECT_TRUE(
      has(L"LoadConnectorAndWait: rz::NodrelNotification::WaitForUnload: Change has "
          L"occurred."));
  EXPECT_EQ(ReadDword(kConnectorKey, L"Enabled"), 1u);
}

}  // namespace
}  // namespace installer::testing
