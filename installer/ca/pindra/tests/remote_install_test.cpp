// The result file of a remote installation and the connector's registration
// with the network agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace reg = platform::registry;

class RemoteInstall : public PindraTest {
 protected:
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
  host_->SetProperty(L"RZ_REMOTE_INSTALL", L"1 ");
  EXPECT_EQ(host_->Call("ReportErrorToCorvak"), 0u);
  EXPECT_TRUE(Logged(L"This is not RZ Remote Installation: 1 ."));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "RZ" / "setup_rz.log"));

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
  EXPECT_TRUE(Logged(L"ReportWarningToCorvak: Reboot = false; code=0xbc2"));
  EXPECT_EQ(ResultFile().find("RZ6NeedReboot"), std::string::npos);

  msi::host::SetMode(host_->session(), msi::MSIRUNMODE_REBOOTATEND, true);
  EXPECT_EQ(host_->Call("ReportErrorToCorvak"), 0u);
  EXPECT_NE(ResultFile().find("RebootZombieFile=C:\\RZ\\RebootZombieFile.tmp"), std::string::npos)
      << ResultFile();
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "RZ" / "RebootZombieFile.tmp"));
}

constexpr const wchar_t* kConnectorKey = L"SOFTWARE\\LumetricaLab\\Connectors\\Velta";
constexpr const wchar_t* kAgentKey = L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0";

TEST_F(RemoteInstall, ConnectorIsEnabledWithoutAnAgent) {
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", kConnectorKey, &log), 0u);
  EXPECT_EQ(ReadDword(kConnectorKey, L"Enabled"), 1u);
  EXPECT_NE(
      std::find(
          log.begin(), log.end(),
          L"LoadConnectorAndWait: rz::NodrelNotification::NotifyNodrel: There is no registry key "
          L"[SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0]. Nothing to do."),
      log.end());
}

TEST_F(RemoteInstall, AStoppedAgentIsNotifiedWithoutWaiting) {
  HKEY key = nullptr;
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kAgentKey, 0, reg::KEY_WRITE, &key);
  reg::RegCloseKey(key);
  std::vector<std::wstring> log;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(host_->CallDeferred("UnloadConnectorAndWait", kConnectorKey, &log), 0u);
    EXPECT_EQ(ReadDword(kConnectorKey, L"Enabled"), 0u);
    EXPECT_EQ(ReadDword(kAgentKey, L"ConnInstalled"), 1u);
  }
  bool no_wait = false;
  for (const auto& line : log)
    no_wait |= line.find(L"Nodrel service is not installed or not running. No need to wait.") !=
               std::wstring::npos;
  EXPECT_TRUE(no_wait);
}

TEST_F(RemoteInstall, AnEmptyConnectorKeyFailsTheAction) {
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("LoadConnectorAndWait", L"", &log), msi::ERROR_INSTALL_FAILURE);
  bool reported = false;
  for (const auto& line : log)
    reported |= line.find(L"Error: Connector registry path is empty! code=0x8007000d") !=
                std::wstring::npos;
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace installer::testing
