#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "velta/detail/tests/store_fixture.h"
#include "velta/detail/update_mode.h"

namespace VELTA::BL {
namespace {

class SvmUpdateMode : public testing::StoreTest {
 protected:
  static void SetValue(const std::wstring& text) { SetEnvironmentValue(L"SvmUpdateMode", text); }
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
