#include "tool/system/winreg.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"

namespace winapi {
namespace {

namespace reg = platform::registry;

class WinregTest : public platform::testing::HostRootTest {};

TEST_F(WinregTest, OpenFailureThrowsTheRegistryCode) {
  try {
    reg_open_key_checked(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", reg::KEY_READ);
    FAIL();
  } catch (const last_error& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.line(), 752);
    EXPECT_STREQ(e.file(), "tool/system/winreg");
    EXPECT_STREQ(e.what(), "winapi error occured at source tool/system/winreg(752): error code 2");
  }
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made", reg::KEY_ALL_ACCESS));
  EXPECT_TRUE(reg_key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made"));
  EXPECT_FALSE(reg_key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing"));
}

TEST_F(WinregTest, QueryValueReadsBytesAsTextWhateverTheType) {
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Q", reg::KEY_ALL_ACCESS));
  ASSERT_TRUE(reg_write_string(key, L"Configuration", L"a\\b"));
  reg::SetDwordValue(key, L"ten", 10);
  bool found = false;
  EXPECT_EQ(reg_query_value(key, L"Configuration", found), L"a\\b");
  EXPECT_TRUE(found);
  EXPECT_EQ(reg_query_value(key, L"ten", found), std::wstring(L"\n")) << "0A 00 00 00 read as text";
  EXPECT_EQ(reg_query_value(key, L"absent", found), L"");
  EXPECT_FALSE(found);
  EXPECT_EQ(reg_read_string_value(key, L"absent"), L"");
}

TEST_F(WinregTest, TypedReadsRefuseOtherTypes) {
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", reg::KEY_ALL_ACCESS));
  reg::SetDwordValue(key, L"n", 7);
  reg_write_string(key, L"s", L"7");
  bool found = false;
  EXPECT_EQ(reg_query_string(key, L"s", found), L"7");
  EXPECT_THROW(reg_query_string(key, L"n", found), last_error);
  EXPECT_EQ(reg_query_string(key, L"none", found), L"");
  EXPECT_FALSE(found);
  DWORD value = 0;
  EXPECT_TRUE(reg_query_dword(key, L"n", value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(reg_query_dword(key, L"s", value));
}

}  // namespace
}  // namespace winapi
