#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/base/environment.h"
#include "platform/module/kernel32.h"
#include "platform/module/module.h"
#include "tool/system/codepage.h"
#include "tool/system/error.h"
#include "tool/system/wow64.h"

namespace {

TEST(CodePage, ConvertsThroughAnsiCodePage) {
  EXPECT_EQ(conv_to_char(L"caf\u00e9"), "caf\xE9");
  EXPECT_EQ(conv_to_wchar("caf\xE9"), L"caf\u00e9");
  EXPECT_EQ(conv_to_char(L"\u4e2d"), "?");  // not in windows-1252
}

TEST(CodePage, EmptyTextConvertsToEmptyText) {
  EXPECT_EQ(conv_to_char(L""), "");
  EXPECT_EQ(conv_to_wchar(std::string_view()), L"");
}

TEST(ExpandEnvironmentStrings, ReportsNeededSizeAndFillsLargeEnoughBuffer) {
  platform::SetEnvironmentVariable(L"VELTA_T_EXP", std::wstring(L"abc"));
  wchar_t buffer[32];
  EXPECT_EQ(winapi::expand_environment_strings(L"x%VELTA_T_EXP%y", nullptr, 0), 6u);
  EXPECT_EQ(winapi::expand_environment_strings(L"x%VELTA_T_EXP%y", buffer, 32), 6u);
  EXPECT_STREQ(buffer, L"xabcy");
  platform::SetEnvironmentVariable(L"VELTA_T_EXP", std::nullopt);
}

class Wow64Test : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::wow64_testing::Reset();
    platform::module_testing::ResetModules();
  }
};

TEST_F(Wow64Test, NativeProcessGuardCallsNothing) {
  {
    winapi::wow64_fs_redirection_guard guard;
    EXPECT_FALSE(guard.disabled());
  }
  EXPECT_EQ(platform::wow64_testing::Current().disable_calls, 0);
  EXPECT_EQ(platform::wow64_testing::Current().revert_calls, 0);
  EXPECT_EQ(winapi::system_directory_for(L"drivers\\x.sys"),
            L"%SystemRoot%\\System32\\drivers\\x.sys");
}

TEST_F(Wow64Test, Wow64ProcessGuardDisablesAndReverts) {
  platform::wow64_testing::Current().is_wow64 = true;
  EXPECT_EQ(winapi::system_directory_for(L"drivers\\x.sys"),
            L"%SystemRoot%\\SysWOW64\\drivers\\x.sys");
  {
    winapi::wow64_fs_redirection_guard guard;
    EXPECT_TRUE(guard.disabled());
    EXPECT_TRUE(platform::wow64_testing::RedirectionDisabled());
  }
  EXPECT_FALSE(platform::wow64_testing::RedirectionDisabled());
  EXPECT_EQ(platform::wow64_testing::Current().revert_calls, 1);
}

TEST_F(Wow64Test, FailuresRaiseWin32ExceptionsWithTheirLines) {
  platform::wow64_testing::Current().is_wow64_error = ERROR_ACCESS_DENIED;
  EXPECT_FALSE(winapi::is_wow64_process());
  try {
    winapi::is_wow64();
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(e.line(), 1570);
    EXPECT_STREQ(e.file(), "tool/system/winapi");
  }
  platform::wow64_testing::Current().is_wow64_error = 0;
  platform::wow64_testing::Current().is_wow64 = true;
  platform::wow64_testing::Current().disable_error = ERROR_INVALID_FUNCTION;
  try {
    winapi::wow64_fs_redirection_guard guard;
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 1596);
  }
}

TEST_F(Wow64Test, MissingExportMeansNotWow64) {
  platform::wow64_testing::Current().is_wow64 = true;
  platform::module_testing::RemoveExport(L"kernel32.dll", "IsWow64Process");
  EXPECT_FALSE(winapi::is_wow64_process());
  EXPECT_FALSE(winapi::is_wow64());
}

TEST(GuidText, LowercaseWithoutBraces) {
  const GUID guid =
      *platform::ParseGuid(std::wstring_view(L"{1C27C18E-A03B-4F54-83AC-22E5F932410B}"));
  EXPECT_EQ(winapi::guid_to_wstring(guid), L"1c27c18e-a03b-4f54-83ac-22e5f932410b");
}

TEST(ModuleGuard, FreesHeldModule) {
  winapi::module_guard guard(platform::LoadLibrary(L"ntdll.dll"));
  EXPECT_NE(guard.get(), nullptr);
}

}  // namespace
