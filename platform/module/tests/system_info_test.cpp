#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstring>
#include <ctime>

#include "platform/base/error.h"
#include "platform/module/kernel32.h"
#include "platform/module/module.h"

namespace platform {
namespace {

TEST(GlobalMemoryStatusEx, AnswersThisMachinesMemory) {
  EXPECT_NE(GetProcAddress(GetModuleHandle(L"kernel32.dll"), "GlobalMemoryStatusEx"), nullptr);
  kernel32::MEMORYSTATUSEX status{};
  EXPECT_FALSE(kernel32::GlobalMemoryStatusEx(&status));  // dwLength not set
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  status.dwLength = sizeof(status);
  ASSERT_TRUE(kernel32::GlobalMemoryStatusEx(&status));
  struct sysinfo peer {};
  ASSERT_EQ(::sysinfo(&peer), 0);
  const ULONGLONG total = static_cast<ULONGLONG>(peer.totalram) * peer.mem_unit;
  // /proc/meminfo counts in KiB; the kernel's own figure may differ by its rounding.
  EXPECT_NEAR(static_cast<double>(status.ullTotalPhys), static_cast<double>(total), 4096.0);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  EXPECT_EQ(status.ullTotalPageFile,
            status.ullTotalPhys + static_cast<ULONGLONG>(peer.totalswap) * peer.mem_unit);
  EXPECT_EQ(status.ullTotalVirtual, 0x7FFFFFFE0000ull);
  EXPECT_LT(status.ullAvailVirtual, status.ullTotalVirtual);
}

TEST(SystemTimeOfDay, BootTimeCurrentTimeAndBiasOfThisMachine) {
  using ntdll::SYSTEM_TIMEOFDAY_INFORMATION;
  SYSTEM_TIMEOFDAY_INFORMATION info{};
  ULONG returned = 0;
  ASSERT_EQ(ntdll::NtQuerySystemInformation(ntdll::SystemTimeOfDayInformation, &info, sizeof(info),
                                            &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, 48u);
  struct sysinfo peer {};
  ASSERT_EQ(::sysinfo(&peer), 0);
  const LONGLONG now_seconds = (info.CurrentTime - 116444736000000000ll) / 10000000;
  EXPECT_NEAR(static_cast<double>(now_seconds), static_cast<double>(std::time(nullptr)), 5.0);
  const LONGLONG boot_seconds = (info.BootTime - 116444736000000000ll) / 10000000;
  EXPECT_NEAR(static_cast<double>(boot_seconds),
              static_cast<double>(std::time(nullptr) - peer.uptime), 5.0);
  std::tm local{};
  const std::time_t t = std::time(nullptr);
  ::localtime_r(&t, &local);
  EXPECT_EQ(info.TimeZoneBias, -static_cast<LONGLONG>(local.tm_gmtoff) * 10000000);

  // 32 bytes take the three times and the zone id; fewer are refused.
  unsigned char small[40];
  std::memset(small, 0xAB, sizeof(small));
  ASSERT_EQ(
      ntdll::NtQuerySystemInformation(ntdll::SystemTimeOfDayInformation, small, 32, &returned),
      STATUS_SUCCESS);
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(small[32], 0xAB);  // nothing written past the buffer given
  EXPECT_EQ(
      ntdll::NtQuerySystemInformation(ntdll::SystemTimeOfDayInformation, small, 31, &returned),
      STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(returned, 48u);
  EXPECT_EQ(ntdll::NtQuerySystemInformation(5, small, 32, &returned), STATUS_INVALID_INFO_CLASS);
}

}  // namespace
}  // namespace platform
