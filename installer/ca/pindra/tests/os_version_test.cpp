// GetOsVersionInfo over a version resource of ntdll.dll built for the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"

namespace installer::testing {
namespace {

namespace reg = platform::registry;

bool HaveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class OsVersionInfo : public PindraTest {
 protected:
  void SetUp() override {
    PindraTest::SetUp();
    if (!HaveTool("x86_64-w64-mingw32-windres") || !HaveTool("x86_64-w64-mingw32-ld") ||
        !HaveTool("cpp"))
      GTEST_SKIP() << "binutils-mingw-w64 is not installed";
  }

  // C:\Windows\System32\ntdll.dll with the product version given.
  void BuildNtdll(const std::string& version) {
    const auto dir = host_root() / "build";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(drive_c() / "Windows" / "System32");
    std::ofstream(dir / "ntdll.rc") << "1 VERSIONINFO\nFILEVERSION " << version
                                    << "\nPRODUCTVERSION " << version << "\nBEGIN\nEND\n";
    const std::string command =
        "x86_64-w64-mingw32-windres --preprocessor=cpp " + (dir / "ntdll.rc").string() +
        " -O coff -o " + (dir / "ntdll.o").string() + " && x86_64-w64-mingw32-ld --entry=0 -o " +
        (drive_c() / "Windows" / "System32" / "ntdll.dll").string() + " " +
        (dir / "ntdll.o").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(OsVersionInfo, PublishesTheVersionOfNtdll) {
  EXPECT_EQ(host_->Call("GetOsVersionInfo"), 0u);
  EXPECT_EQ(host_->Property(L"VERSIONNTDLL"), L"");
  EXPECT_TRUE(Logged(L"GetOsVersionInfo: Error: Failed to GetFileVersionInfoSize."));

  BuildNtdll("6,1,7601,17514");
  EXPECT_EQ(host_->Call("GetOsVersionInfo"), 0u);
  EXPECT_EQ(host_->Property(L"VERSIONNTDLL"), L"601");
  EXPECT_EQ(host_->Property(L"WINDOWS_BUILD"), L"7601");
  EXPECT_EQ(host_->Property(L"WINDOWS_UBR"), L"0");

  HKEY key = nullptr;
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      reg::KEY_WRITE | reg::KEY_WOW64_64KEY, &key);
  reg::SetDwordValue(key, L"UBR", 3803);
  reg::RegCloseKey(key);
  BuildNtdll("10,0,19045,3803");
  EXPECT_EQ(host_->Call("GetOsVersionInfo"), 0u);
  EXPECT_EQ(host_->Property(L"VERSIONNTDLL"), L"1000");
  EXPECT_EQ(host_->Property(L"WINDOWS_BUILD"), L"19045");
  EXPECT_EQ(host_->Property(L"WINDOWS_UBR"), L"3803");
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

TEST_F(OsVersionInfo, LaunchProtectionNeedsWindows10Build15063) {
  namespace scm = platform::scm;
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::QueryServiceConfigW config;
  config.lpBinaryPathName = L"C:\\Velta\\velta.exe";
  ASSERT_EQ(scm::CreateService(manager, L"velta", config), ERROR_SUCCESS);
  auto protection = [&] {
    scm::ScService service;
    scm::OpenService(manager, L"velta", scm::SERVICE_QUERY_CONFIG, &service);
    scm::ServiceConfig2 info;
    scm::QueryServiceConfig2(service, scm::SERVICE_CONFIG_LAUNCH_PROTECTED, &info);
    return info.launch_protected;
  };
  std::vector<std::wstring> log;
  BuildNtdll("10,0,14393,0");
  EXPECT_EQ(host_->CallDeferred("ConfigureServicePPLProtection", L"Name=velta", &log), 0u);
  EXPECT_EQ(protection(), 0u);
  BuildNtdll("10,0,19045,0");
  EXPECT_EQ(host_->CallDeferred("ConfigureServicePPLProtection", L"Name=velta", &log), 0u);
  EXPECT_EQ(protection(), scm::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  EXPECT_EQ(host_->CallDeferred("ConfigureServicePPLProtection", L"Name=velta", &log), 0u);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      L"ConfigureServicePPLProtection: The service 'velta' is already marked as "
                      L"protected."),
            log.end());
}

}  // namespace
}  // namespace installer::testing
