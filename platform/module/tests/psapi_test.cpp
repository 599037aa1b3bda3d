#include "platform/module/psapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "platform/net/dnsapi.h"
#include "platform/net/iphlpapi.h"
#include "platform/net/ipv4_mask.h"

namespace platform {
namespace {

namespace sec = security;

// A program of the host copied onto a host-root drive and started from there.
class ProcessImageTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    if (child_) {
      sec::TerminateProcess(child_, 0);
      sec::WaitForProcessExit(child_, 10000);
    }
    platform::fs::ResetVolumesForTesting();
    HostRootTest::TearDown();
  }

  // Starts `windows_path` (a copy of sleep) and returns its handle.
  const sec::ProcessHandle& Start(const std::wstring& windows_path) {
    const auto host = platform::fs::ToHostPath(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), host);
    EXPECT_EQ(sec::CreateProcess(windows_path, L"60", 0, &child_), ERROR_SUCCESS);
    return child_;
  }
  sec::ProcessHandle Open(DWORD access) {
    sec::ProcessHandle handle;
    EXPECT_EQ(sec::OpenProcess(access, child_.pid(), &handle), ERROR_SUCCESS);
    return handle;
  }

  sec::ProcessHandle child_;
};

TEST_F(ProcessImageTest, ImageOnADriveHasItsWindowsAndNativePaths) {
  platform::fs::MapVolume(L"\\Device\\HarddiskVolume2", L'E');
  Start(L"E:\\Tools\\sleeper");
  const auto query = Open(sec::PROCESS_QUERY_LIMITED_INFORMATION);
  wchar_t name[260];
  DWORD size = 260;
  ASSERT_TRUE(kernel32::QueryFullProcessImageNameW(query, 0, name, &size));
  EXPECT_EQ(std::wstring(name), L"E:\\Tools\\sleeper");
  EXPECT_EQ(size, 16u);
  size = 260;
  ASSERT_TRUE(kernel32::QueryFullProcessImageNameW(query, PROCESS_NAME_NATIVE, name, &size));
  EXPECT_EQ(std::wstring(name), L"\\Device\\HarddiskVolume2\\Tools\\sleeper");
  EXPECT_EQ(psapi::GetProcessImageFileNameW(query, name, 260), 37u);
  EXPECT_EQ(std::wstring(name), L"\\Device\\HarddiskVolume2\\Tools\\sleeper");

  const auto full = Open(sec::PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  EXPECT_EQ(psapi::GetModuleFileNameExW(full, nullptr, name, 260), 16u) << GetLastError();
  EXPECT_EQ(std::wstring(name), L"E:\\Tools\\sleeper");
}

// Nothing is written into a buffer too short; the size needed comes back
// where the call has a place for it.
TEST_F(ProcessImageTest, ShortBuffersAndMissingRights) {
  Start(L"C:\\Tools\\sleeper");
  const auto query = Open(sec::PROCESS_QUERY_LIMITED_INFORMATION);
  wchar_t name[64];
  std::fill(std::begin(name), std::end(name), L'#');
  DWORD size = 16;  // the path's 16 characters leave no room for the NUL
  SetLastError(0);
  EXPECT_FALSE(kernel32::QueryFullProcessImageNameW(query, 0, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 17u);
  EXPECT_EQ(name[0], L'#');
  EXPECT_EQ(psapi::GetProcessImageFileNameW(query, name, 37), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name[0], L'#');
  EXPECT_FALSE(kernel32::QueryFullProcessImageNameW(query, 2, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // GetModuleFileNameExW cuts the path to the buffer.
  const auto full = Open(sec::PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  EXPECT_EQ(psapi::GetModuleFileNameExW(full, nullptr, name, 6), 5u) << GetLastError();
  EXPECT_EQ(std::wstring(name), L"C:\\To");
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(psapi::GetModuleFileNameExW(full, reinterpret_cast<HMODULE>(&size), name, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Each call needs its access rights.
  const auto synchronize = Open(sec::SYNCHRONIZE);
  size = 64;
  EXPECT_FALSE(kernel32::QueryFullProcessImageNameW(synchronize, 0, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(psapi::GetProcessImageFileNameW(synchronize, name, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(psapi::GetModuleFileNameExW(query, nullptr, name, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  sec::ProcessHandle closed;
  EXPECT_FALSE(kernel32::QueryFullProcessImageNameW(closed, 0, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessImageTest, ImageOffTheDrivesKeepsItsHostPath) {
  sec::ProcessHandle self;
  ASSERT_EQ(
      sec::OpenProcess(sec::PROCESS_QUERY_LIMITED_INFORMATION, sec::GetCurrentProcessId(), &self),
      ERROR_SUCCESS);
  const std::wstring host = std::filesystem::read_symlink("/proc/self/exe").wstring();
  for (DWORD flags : {PROCESS_NAME_WIN32, PROCESS_NAME_NATIVE}) {
    wchar_t name[4096];
    DWORD size = 4096;
    ASSERT_TRUE(kernel32::QueryFullProcessImageNameW(self, flags, name, &size));
    EXPECT_EQ(std::wstring(name), host);
  }
}

TEST(NetworkModules, ExportsAreFoundByNameFromTheirRelease) {
  struct Export {
    const wchar_t* module;
    const char* name;
    FARPROC function;
  };
  const Export exports[] = {
      {L"psapi.dll", "GetProcessImageFileNameW",
       reinterpret_cast<FARPROC>(&psapi::GetProcessImageFileNameW)},
      {L"psapi.dll", "GetModuleFileNameExW",
       reinterpret_cast<FARPROC>(&psapi::GetModuleFileNameExW)},
      {L"kernel32.dll", "QueryFullProcessImageNameW",
       reinterpret_cast<FARPROC>(&kernel32::QueryFullProcessImageNameW)},
      {L"dnsapi.dll", "DnsGetCacheDataTable",
       reinterpret_cast<FARPROC>(&net::DnsGetCacheDataTable)},
      {L"dnsapi.dll", "DnsQuery_W", reinterpret_cast<FARPROC>(&net::DnsQuery_W)},
      {L"dnsapi.dll", "DnsFree", reinterpret_cast<FARPROC>(&net::DnsFree)},
      {L"iphlpapi.dll", "GetAdaptersAddresses",
       reinterpret_cast<FARPROC>(&net::GetAdaptersAddresses)},
      {L"iphlpapi.dll", "GetIpNetTable", reinterpret_cast<FARPROC>(&net::GetIpNetTable)},
      {L"iphlpapi.dll", "GetExtendedTcpTable",
       reinterpret_cast<FARPROC>(&net::GetExtendedTcpTable)},
      {L"iphlpapi.dll", "GetExtendedUdpTable",
       reinterpret_cast<FARPROC>(&net::GetExtendedUdpTable)},
      {L"Iphlpapi.dll", "ConvertLengthToIpv4Mask",
       reinterpret_cast<FARPROC>(&net::ConvertLengthToIpv4Mask)},
  };
  for (const auto& e : exports) {
    SCOPED_TRACE(e.name);
    HMODULE module = LoadLibrary(std::wstring(L"C:\\Windows\\System32\\") + e.module);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, e.name), e.function);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
  }
  // Windows 2000 has neither the image-file name nor the owner tables.
  const auto saved = GetOsIdentity();
  auto w2k = saved;
  w2k.major_version = 5;
  w2k.minor_version = 0;
  SetOsIdentity(w2k);
  EXPECT_EQ(GetProcAddress(GetModuleHandle(L"psapi"), "GetProcessImageFileNameW"), nullptr);
  EXPECT_EQ(GetProcAddress(GetModuleHandle(L"iphlpapi"), "GetExtendedTcpTable"), nullptr);
  EXPECT_NE(GetProcAddress(GetModuleHandle(L"psapi"), "GetModuleFileNameExW"), nullptr);
  SetOsIdentity(saved);
}

}  // namespace
}  // namespace platform
