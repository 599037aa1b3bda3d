#include "tool/system/system_version.h"

#include <gtest/gtest.h>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"

namespace {

class SystemVersionTest : public platform::testing::HostRootTest {
 protected:
  void Become(DWORD major, DWORD minor, BYTE product, WORD sp = 0) {
    platform::OsIdentity id = platform::GetOsIdentity();
    id.major_version = major;
    id.minor_version = minor;
    id.product_type = product;
    id.service_pack_major = sp;
    platform::SetOsIdentity(id);
  }
};

// Which predicates hold on each release: XP, 2003, Vista, 7, 8, 2012, 8.1, 2012 R2, 10, 2016.
TEST_F(SystemVersionTest, EachReleaseAnswersItsOwnPredicate) {
  constexpr BYTE kWs = platform::VER_NT_WORKSTATION;
  constexpr BYTE kSrv = platform::VER_NT_SERVER;
  struct Case {
    DWORD major, minor;
    BYTE product;
    int expected;  // index into the predicate list, -1 for none
    bool seven_or_greater;
  } cases[] = {
      {5, 0, kWs, -1, false}, {5, 1, kWs, 0, false}, {5, 2, kSrv, 1, false}, {6, 0, kWs, 2, false},
      {6, 1, kWs, 3, true},   {6, 2, kWs, 4, true},  {6, 2, kSrv, 5, true},  {6, 3, kWs, 6, true},
      {6, 3, kSrv, 7, true},  {10, 0, kWs, 8, true}, {10, 0, kSrv, 9, true},
  };
  for (const auto& c : cases) {
    Become(c.major, c.minor, c.product);
    SystemVersionInfo info;
    ASSERT_TRUE(info.Valid);
    const bool answers[] = {info.IsWindowsXp(),    info.IsWindowsServer2003(),
                            info.IsWindowsVista(), info.IsWindows7(),
                            info.IsWindows8(),     info.IsWindowsServer2012(),
                            info.IsWindows81(),    info.IsWindowsServer2012R2(),
                            info.IsWindows10(),    info.IsWindowsServer2016()};
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(answers[i], i == c.expected)
          << c.major << "." << c.minor << " product " << int(c.product) << " #" << i;
    }
    EXPECT_EQ(info.IsWindows7OrGreater(), c.seven_or_greater) << c.major << "." << c.minor;
  }
}

TEST_F(SystemVersionTest, VersionComparisonIncludesTheServicePack) {
  Become(6, 1, platform::VER_NT_WORKSTATION, 1);
  EXPECT_TRUE(winapi::is_windows_version_or_greater(6, 1, 1));
  EXPECT_FALSE(winapi::is_windows_version_or_greater(6, 1, 2));
  EXPECT_TRUE(winapi::is_windows_version_or_greater(6, 0, 5));
  EXPECT_FALSE(winapi::is_windows_version_or_greater(6, 2, 0));
  SystemVersionInfo info;
  EXPECT_EQ(info.SystemInfo.wProcessorArchitecture, platform::PROCESSOR_ARCHITECTURE_AMD64);
}

TEST_F(SystemVersionTest, ComputerNames) {
  platform::OsIdentity id = platform::GetOsIdentity();
  id.computer_name = L"WORKSTATION-0015";  // 16 characters: NetBIOS keeps 15
  id.dns_domain = L"corp.example";
  platform::SetOsIdentity(id);
  EXPECT_EQ(winapi::get_netbios_computer_name(), L"WORKSTATION-001");
  EXPECT_EQ(winapi::get_computer_name(platform::ComputerNameDnsFullyQualified),
            L"workstation-0015.corp.example");
  EXPECT_EQ(winapi::get_computer_name(platform::ComputerNameDnsDomain), L"corp.example");
  try {
    winapi::get_computer_name(platform::ComputerNameMax);
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(e.line(), 487);
  }
}

TEST_F(SystemVersionTest, MissingExportThrows) {
  platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32.dll");
  EXPECT_NE(winapi::get_proc_address(kernel32, "GetNativeSystemInfo"), nullptr);
  try {
    winapi::get_proc_address(kernel32, "NoSuchExport");
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(e.line(), 1084);
  }
  Become(5, 1, platform::VER_NT_WORKSTATION);
  EXPECT_THROW(winapi::get_proc_address(kernel32, "DeleteFileTransactedW"), error::win32exception)
      << "exports follow the configured release";
}

}  // namespace
