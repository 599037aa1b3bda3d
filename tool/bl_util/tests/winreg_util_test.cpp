#include "tool/bl_util/winreg_util.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"

namespace winreg {
namespace {

namespace reg = platform::registry;

class SetDwordValue : public platform::testing::HostRootTest {};

TEST_F(SetDwordValue, StoresFourLittleEndianBytesAsRegDword) {
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0, reg::KEY_ALL_ACCESS, &key,
                                nullptr),
            ERROR_SUCCESS);
  for (DWORD value : {DWORD{0}, DWORD{1}, DWORD{0x12345678}, DWORD{0xFFFFFFFF}}) {
    ASSERT_TRUE(set_dword_value(key, L"Enable", value));
    DWORD type = 0;
    BYTE data[8] = {};
    DWORD size = sizeof(data);
    ASSERT_EQ(reg::RegQueryValueEx(key, L"Enable", &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, reg::REG_DWORD);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 | DWORD{data[3]} << 24),
              value);
  }
  reg::RegCloseKey(key);
}

TEST_F(SetDwordValue, FailureIsReportedAsFalse) {
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0, reg::KEY_ALL_ACCESS, &key,
                                nullptr),
            ERROR_SUCCESS);
  HKEY read_only = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0, reg::KEY_READ, &read_only),
            ERROR_SUCCESS);
  EXPECT_FALSE(set_dword_value(read_only, L"Enable", 1));
  reg::RegCloseKey(read_only);
  reg::RegCloseKey(key);
  EXPECT_FALSE(set_dword_value(nullptr, L"Enable", 1));
}

}  // namespace
}  // namespace winreg
