#include "tool/bl_util/winapi_util.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <set>

#include "platform/base/text.h"
#include "tool/system/error.h"

namespace winapi {
namespace {

TEST(UuidText, KnownValueInBracesAndLowerCase) {
  const GUID guid = *platform::ParseGuid(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(uuid_to_string(guid), L"{6b29fc40-ca47-1067-b31d-00dd010662da}");
  EXPECT_EQ(uuid_to_string(GUID_NULL), L"{00000000-0000-0000-0000-000000000000}");
}

TEST(UuidText, NewUuidsAreWellFormedAndDistinct) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 32; ++i) {
    const std::wstring text = new_uuid_string();
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text.front(), L'{');
    EXPECT_EQ(text.back(), L'}');
    for (wchar_t c : text) EXPECT_FALSE(std::iswupper(c)) << platform::WideToUtf8(text);
    const auto parsed = platform::ParseGuid(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(uuid_to_string(*parsed), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(GetProcAddress, FoundExport) {
  platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  using IsWow64ProcessFn = int (*)(void*, int*);
  EXPECT_NE(get_proc_address_as<IsWow64ProcessFn>(kernel32, "IsWow64Process"), nullptr);
}

TEST(GetProcAddress, MissingEntryRaisesTheLookupsError) {
  platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  struct Case {
    platform::HMODULE module;
    const char* name;
    DWORD code;
  } cases[] = {{kernel32, "NoSuchExport", ERROR_PROC_NOT_FOUND},
               {nullptr, "IsWow64Process", ERROR_INVALID_HANDLE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      get_proc_address_as<void (*)()>(c.module, c.name);
      ADD_FAILURE() << "no error raised";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.line(), 1084);
    }
  }
}

TEST(GetUserNameEx, SamCompatibleNameOfTheCaller) {
  std::wstring name = L"stale";
  const win32_result result = get_user_name_ex(platform::security::NameSamCompatible, name);
  ASSERT_TRUE(result) << result.error;
  EXPECT_NE(name.find(L'\\'), std::wstring::npos);
  EXPECT_EQ(name.find(L'\0'), std::wstring::npos);
}

TEST(GetUserNameEx, FormTheHostCannotGiveReportsTheError) {
  std::wstring name = L"stale";
  const win32_result result = get_user_name_ex(platform::security::NameUserPrincipal, name);
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error, ERROR_NONE_MAPPED);
  EXPECT_TRUE(name.empty());
}

}  // namespace
}  // namespace winapi
