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

namespace {

class OsVersionTextTest : public platform::testing::HostRootTest {};

TEST_F(OsVersionTextTest, NameAndVersionTextOfEachRelease) {
  struct Case {
    DWORD major, minor, build;
    BYTE product;
    const wchar_t* csd;
    const wchar_t* name;
    const wchar_t* version;
  } cases[] = {
      {10, 0, 19045, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 10",
       L"10.0.19045 N/A Build 19045"},
      {10, 0, 22631, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 11",
       L"10.0.22631 N/A Build 22631"},
      {10, 0, 14393, platform::VER_NT_SERVER, L"", L"Microsoft Windows Server 2016",
       L"10.0.14393 N/A Build 14393"},
      {10, 0, 17763, platform::VER_NT_SERVER, L"", L"Microsoft Windows Server 2019",
       L"10.0.17763 N/A Build 17763"},
      {10, 0, 20348, platform::VER_NT_SERVER, L"", L"Microsoft Windows Server 2022",
       L"10.0.20348 N/A Build 20348"},
      {6, 1, 7601, platform::VER_NT_WORKSTATION, L"Service Pack 1", L"Microsoft Windows 7",
       L"6.1.7601 Service Pack 1 Build 7601"},
      {6, 1, 7601, platform::VER_NT_SERVER, L"Service Pack 1", L"Microsoft Windows Server 2008 R2",
       L"6.1.7601 Service Pack 1 Build 7601"},
      {6, 3, 9600, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 8.1",
       L"6.3.9600 N/A Build 9600"},
      {6, 0, 6002, platform::VER_NT_WORKSTATION, L"Service Pack 2", L"Microsoft Windows Vista",
       L"6.0.6002 Service Pack 2 Build 6002"},
      // The build number's high bits are not part of the text.
      {10, 0, 0x10000 + 19041, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 10",
       L"10.0.19041 N/A Build 19041"},
      {5, 0, 2195, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows",
       L"5.0.2195 N/A Build 2195"},
  };
  for (const auto& c : cases) {
    platform::OsIdentity id = platform::GetOsIdentity();
    id.major_version = c.major;
    id.minor_version = c.minor;
    id.build_number = c.build;
    id.product_type = c.product;
    id.csd_version = c.csd;
    platform::SetOsIdentity(id);
    SystemVersionInfo info;
    ASSERT_TRUE(info.Valid);
    EXPECT_EQ(winapi::os_version::to_string(info), c.name) << c.build;
    EXPECT_EQ(winapi::os_version_string(info), c.version) << c.build;
  }
}

TEST_F(OsVersionTextTest, FullTextIsTheNameTheServicePackAndTheBuild) {
  struct Case {
    DWORD build;
    const wchar_t* csd;
    const wchar_t* full;
  };
  const Case cases[] = {
      {7601, L"Service Pack 1", L"Microsoft Windows 7 Service Pack 1 (Build 7601)"},
      // Without a service pack the space before the build stays.
      {7600, L"", L"Microsoft Windows 7  (Build 7600)"},
      {0x10000 + 7601, L"", L"Microsoft Windows 7  (Build 7601)"},
  };
  for (const auto& c : cases) {
    platform::OsIdentity id = platform::GetOsIdentity();
    id.major_version = 6;
    id.minor_version = 1;
    id.build_number = c.build;
    id.product_type = platform::VER_NT_WORKSTATION;
    id.csd_version = c.csd;
    platform::SetOsIdentity(id);
    SystemVersionInfo info;
    ASSERT_TRUE(info.Valid);
    EXPECT_EQ(winapi::os_version::to_full_string(info), c.full) << c.build;
    info.VersionInfo.dwPlatformId = 1;
    EXPECT_EQ(winapi::os_version::to_full_string(info), L"Microsoft Windows 9x");
  }
}

}  // namespace
