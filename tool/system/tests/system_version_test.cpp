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
      {10, 0, 19045, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 10 Pro",
       L"10.0.19045 N/A Build 19045"},
      {10, 0, 22631, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 11 Pro",
       L"10.0.22631 N/A Build 22631"},
      {10, 0, 14393, platform::VER_NT_SERVER, L"", L"Microsoft Windows Server 2016 Standard",
       L"10.0.14393 N/A Build 14393"},
      {10, 0, 17763, platform::VER_NT_SERVER, L"", L"Microsoft Windows Server 2019 Standard",
       L"10.0.17763 N/A Build 17763"},
      {10, 0, 20348, platform::VER_NT_SERVER, L"", L"Microsoft Windows Server 2022 Standard",
       L"10.0.20348 N/A Build 20348"},
      {6, 1, 7601, platform::VER_NT_WORKSTATION, L"Service Pack 1", L"Microsoft Windows 7",
       L"6.1.7601 Service Pack 1 Build 7601"},
      {6, 1, 7601, platform::VER_NT_SERVER, L"Service Pack 1", L"Microsoft Windows Server 2008 R2 Standard",
       L"6.1.7601 Service Pack 1 Build 7601"},
      {6, 3, 9600, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 8.1 Pro",
       L"6.3.9600 N/A Build 9600"},
      {6, 0, 6002, platform::VER_NT_WORKSTATION, L"Service Pack 2", L"Microsoft Windows Vista",
       L"6.0.6002 Service Pack 2 Build 6002"},
      // The build number's high bits are not part of the text.
      {10, 0, 0x10000 + 19041, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 10 Pro",
       L"10.0.19041 N/A Build 19041"},
      {5, 0, 2195, platform::VER_NT_WORKSTATION, L"", L"Microsoft Windows 2000 Server",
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

// Every naming rule, its editions and server names, in one table: the
// version, product type, suite mask and processor architecture as the
// version record holds them, and the R2 metric of Server 2003.
TEST_F(OsVersionTextTest, NamingRulesTable) {
  constexpr BYTE kWs = platform::VER_NT_WORKSTATION;
  constexpr BYTE kDc = platform::VER_NT_DOMAIN_CONTROLLER;
  constexpr BYTE kSrv = platform::VER_NT_SERVER;
  struct Case {
    DWORD major, minor, build;
    BYTE product;
    WORD suite;
    WORD architecture;
    int r2;
    const wchar_t* name;
  };
  const Case cases[] = {
      // The edge cases: 10 Pro, 11 Enterprise, 2022 Datacenter on a domain
      // controller, 2012 R2 without suite bits, a build above 65535.
      {10, 0, 19045, kWs, 0x100, 9, 0, L"Microsoft Windows 10 Pro"},
      {10, 0, 22621, kWs, 0x2, 9, 0, L"Microsoft Windows 11 Enterprise"},
      {10, 0, 20348, kDc, 0x80, 9, 0, L"Microsoft Windows Server 2022 Datacenter Domain Controller"},
      {6, 3, 9600, kSrv, 0, 9, 0, L"Microsoft Windows Server 2012 R2 Standard"},
      {10, 0, 0x10000 + 22000, kWs, 0, 9, 0, L"Microsoft Windows 11"},
      {10, 0, 0x50000 + 14393, kSrv, 0, 9, 0, L"Microsoft Windows Server 2016 Standard"},
      // Editions of 8 to 11, the first bit that fits.
      {6, 2, 9200, kWs, 0x2 | 0x40 | 0x200 | 0x100, 9, 0, L"Microsoft Windows 8 Enterprise"},
      {6, 2, 9200, kWs, 0x40 | 0x200, 9, 0, L"Microsoft Windows 8 Embedded"},
      {6, 3, 9600, kWs, 0x200 | 0x100, 9, 0, L"Microsoft Windows 8.1 Home"},
      {6, 3, 9600, kWs, 0x100, 0, 0, L"Microsoft Windows 8.1 Pro"},
      {10, 0, 21999, kWs, 0x10, 9, 0, L"Microsoft Windows 10"},
      {10, 0, 22000, kWs, 0x200, 9, 0, L"Microsoft Windows 11 Home"},
      // 2012: R2 on 6.3, x64 on 6.2 with that architecture; each suite row.
      {6, 2, 9200, kSrv, 0x80 | 0x2, 9, 0, L"Microsoft Windows Server 2012 x64 Datacenter"},
      {6, 2, 9200, kSrv, 0x2, 0, 0, L"Microsoft Windows Server 2012 Enterprise"},
      {6, 3, 9600, kSrv, 0x400 | 0x4000, 9, 0, L"Microsoft Windows Web Server 2012 R2"},
      {6, 2, 9200, kSrv, 0x4000 | 0x2000, 9, 0, L"Microsoft Windows HPC Server 2012 x64"},
      {6, 3, 9600, kSrv, 0x2000, 6, 0,
       L"Microsoft Windows Storage Server 2012 R2 for Itanium-Based Systems"},
      {6, 2, 9200, kDc, 0, 6, 0,
       L"Microsoft Windows Server 2012 Standard Domain Controller for Itanium-Based Systems"},
      // 2016, 2019, 2022 by build; no x64 text.
      {10, 0, 17762, kSrv, 0x80, 9, 0, L"Microsoft Windows Server 2016 Datacenter"},
      {10, 0, 17763, kSrv, 0x2, 9, 0, L"Microsoft Windows Server 2019 Enterprise"},
      {10, 0, 20347, kSrv, 0x400, 9, 0, L"Microsoft Windows Web Server 2019"},
      {10, 0, 20348, kSrv, 0x4000, 9, 0, L"Microsoft Windows HPC Server 2022"},
      {10, 0, 14393, kSrv, 0x2000, 6, 0,
       L"Microsoft Windows Storage Server 2016 for Itanium-Based Systems"},
      {10, 0, 17763, kDc, 0x2000, 9, 0, L"Microsoft Windows Storage Server 2019 Domain Controller"},
      {10, 0, 20348, kSrv, 0, 9, 0, L"Microsoft Windows Server 2022 Standard"},
      // 7, 2008 and Vista: no editions on the clients.
      {6, 1, 7601, kWs, 0x100, 9, 0, L"Microsoft Windows 7"},
      {6, 1, 7601, kSrv, 0x80, 9, 0, L"Microsoft Windows Server 2008 R2 Datacenter"},
      {6, 0, 6002, kSrv, 0x2, 9, 0, L"Microsoft Windows Server 2008 x64 Enterprise"},
      {6, 0, 6002, kSrv, 0x400, 0, 0, L"Microsoft Windows Web Server 2008"},
      {6, 1, 7601, kSrv, 0x4000, 9, 0, L"Microsoft Windows HPC Server 2008 R2"},
      {6, 0, 6002, kSrv, 0x2000, 9, 0, L"Microsoft Windows Storage Server x64"},
      {6, 0, 6002, kDc, 0, 6, 0,
       L"Microsoft Windows Server 2008 Standard Domain Controller for Itanium-Based Systems"},
      {6, 7, 1, kSrv, 0, 0, 0, L"Microsoft Windows Server 2008 Standard"},
      {6, 0, 6002, kWs, 0x2, 9, 0, L"Microsoft Windows Vista"},
      // 2003: R2 from the metric, the editions, then the architecture.
      {5, 2, 3790, kSrv, 0x80 | 0x2, 0, 0, L"Microsoft Windows Server 2003 Datacenter Edition"},
      {5, 2, 3790, kSrv, 0x2, 9, 3790, L"Microsoft Windows Server 2003 R2 Enterprise Edition x64"},
      {5, 2, 3790, kSrv, 0x400, 6, 0,
       L"Microsoft Windows Server 2003 Web Edition for Itanium-Based Systems"},
      {5, 2, 3790, kDc, 0x4000, 0, 0,
       L"Microsoft Windows Server 2003 Compute Cluster Edition Domain Controller"},
      {5, 3, 3790, kSrv, 0x2000, 0, 0, L"Microsoft Windows Server 2003 Storage Server Edition"},
      {5, 2, 3790, kDc, 0, 9, 0, L"Microsoft Windows Server 2003 Standard Edition Domain Controller x64"},
      // XP, NT and 2000.
      {5, 1, 2600, kWs, 0x200, 9, 0, L"Microsoft Windows XP Professional x64 Edition"},
      {5, 2, 3790, kWs, 0x200, 0, 0, L"Microsoft Windows XP Home Edition"},
      {5, 1, 2600, kWs, 0, 0, 0, L"Microsoft Windows XP Professional"},
      {5, 1, 2600, kSrv, 0x2, 0, 0, L"Microsoft Windows NT 5.1 Server, Enterprise Edition"},
      {4, 0, 1381, kWs, 0, 0, 0, L"Microsoft Windows NT 4.0 Workstation"},
      {4, 0, 1381, kSrv, 0, 0, 0, L"Microsoft Windows NT 4.0 Server"},
      {10, 1, 30000, kWs, 0x100, 9, 0, L"Microsoft Windows NT 10.1 Workstation"},
      {11, 0, 30000, kSrv, 0x80, 9, 0, L"Microsoft Windows NT 11.0 Server"},
      {5, 0, 2195, kWs, 0x200 | 0x80, 0, 0, L"Microsoft Windows 2000 Professional"},
      {5, 0, 2195, kSrv, 0x80 | 0x2, 0, 0, L"Microsoft Windows 2000 Datacenter Server"},
      {5, 0, 2195, kSrv, 0x2, 0, 0, L"Microsoft Windows 2000 Advanced Server"},
      {5, 0, 2195, kDc, 0, 0, 0, L"Microsoft Windows 2000 Server"},
  };
  for (const auto& c : cases) {
    platform::OsIdentity id = platform::GetOsIdentity();
    id.server_r2_build = c.r2;
    platform::SetOsIdentity(id);
    SystemVersionInfo info;
    ASSERT_TRUE(info.Valid);
    info.VersionInfo.dwMajorVersion = c.major;
    info.VersionInfo.dwMinorVersion = c.minor;
    info.VersionInfo.dwBuildNumber = c.build;
    info.VersionInfo.wProductType = c.product;
    info.VersionInfo.wSuiteMask = c.suite;
    info.SystemInfo.wProcessorArchitecture = c.architecture;
    EXPECT_EQ(winapi::os_version::to_string(info), c.name)
        << c.major << "." << c.minor << "." << c.build << " type " << int(c.product) << " suite "
        << c.suite;
    info.VersionInfo.dwPlatformId = 1;
    EXPECT_EQ(winapi::os_version::to_string(info), L"Microsoft Windows 9x");
  }
}

// The host's identity reaches the record: suite mask, architecture, R2 metric.
TEST_F(OsVersionTextTest, TheIdentitysSuiteAndArchitectureNameTheRelease) {
  platform::OsIdentity id = platform::Windows10Identity(19045);
  id.suite_mask = 0x100;
  platform::SetOsIdentity(id);
  EXPECT_EQ(winapi::os_version::to_full_string(SystemVersionInfo()),
            L"Microsoft Windows 10 Pro  (Build 19045)");
  id.major_version = 5;
  id.minor_version = 2;
  id.build_number = 3790;
  id.product_type = platform::VER_NT_SERVER;
  id.suite_mask = 0;
  id.is_64bit = false;
  id.server_r2_build = 3790;
  id.csd_version = L"Service Pack 2";
  platform::SetOsIdentity(id);
  EXPECT_EQ(platform::GetSystemMetrics(platform::SM_SERVERR2), 3790);
  EXPECT_EQ(platform::GetSystemMetrics(0), 0);
  EXPECT_EQ(winapi::os_version::to_full_string(SystemVersionInfo()),
            L"Microsoft Windows Server 2003 R2 Standard Edition Service Pack 2 (Build 3790)");
}

}  // namespace
