#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "velta/detail/tests/store_fixture.h"
#include "velta/detail/update_mode.h"

namespace VELTA::BL {
namespace {

class SvmUpdateMode : public testing::StoreTest {
 protected:
  static void SetValue(const std::wstring& text) {
    winapi::scoped_reg_key key(winapi::reg_create_key(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
        platform::registry::KEY_ALL_ACCESS));
    ASSERT_TRUE(winapi::reg_write_string(key, L"SvmUpdateMode", text));
  }
};

TEST_F(SvmUpdateMode, OnlyTheNumberOneTurnsItOn) {
  EXPECT_FALSE(ReadSvmUpdateMode());  // no key
  struct Case {
    const wchar_t* text;
    bool on;
  };
  for (const Case& c :
       {Case{L"1", true}, Case{L"01", true}, Case{L"0", false}, Case{L"2", false}, Case{L"", false},
        Case{L"1x", false}, Case{L"yes", false}, Case{L"-1", false}}) {
    SetValue(c.text);
    EXPECT_EQ(ReadSvmUpdateMode(), c.on) << platform::WideToUtf8(c.text);
  }
}

}  // namespace
}  // namespace VELTA::BL
