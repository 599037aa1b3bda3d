#include "installer/ca/common/registry_helper.h"

#include <gtest/gtest.h>

#include <string>

#include "installer/ca/common/setup.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system/codepage.h"

namespace utility::registry_helper {
namespace {

namespace reg = platform::registry;

class RegistryHelper : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    reg::ClearFaultsForTesting();
    HostRootTest::TearDown();
  }
};

TEST_F(RegistryHelper, OpeningPoliciesTellMissingKeysFromFailures) {
  EXPECT_EQ(MakeKeyAccess(0)->Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", 0), nullptr);
  HKEY created = MakeKeyAccess(1)->Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B", 0);
  ASSERT_NE(created, nullptr);
  reg::RegCloseKey(created);
  HKEY opened = MakeKeyAccess(0)->Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B", 0);
  ASSERT_NE(opened, nullptr);
  reg::RegCloseKey(opened);

  reg::InjectFaultForTesting(reg::FaultPoint::kOpen, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B",
                             ERROR_ACCESS_DENIED);
  try {
    MakeKeyAccess(0)->Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B", 0);
    FAIL();
  } catch (const setup::Exception& error) {
    EXPECT_EQ(error.code(), static_cast<HRESULT>(0x80070005u));
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("Failed to open key [SOFTWARE\\A\\B]. ", 0), 0u) << text;
    EXPECT_NE(text.find(conv_to_char(setup::GetSystemErrorText(ERROR_ACCESS_DENIED))),
              std::string::npos);
  }
  try {
    MakeKeyAccess(2);
    FAIL();
  } catch (const setup::Exception& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Unknown key access mode2 code=", 0), 0u);
  }
}

TEST_F(RegistryHelper, KeyInfoAndStringReads) {
  EXPECT_EQ(KeyInfo(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", true).result, 2);
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V\\LongSubKeyName", 0,
                                reg::KEY_WRITE | reg::KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  reg::RegCloseKey(key);
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", 0,
                                reg::KEY_WRITE | reg::KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  reg::SetMultiStringValue(key, L"Multi", {L"one", L"two"});
  reg::SetStringValue(key, L"Single", L"text");
  reg::SetDwordValue(key, L"Number", 0x00420041);
  reg::RegCloseKey(key);

  const KeyInfoResult info = KeyInfo(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", true);
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.subkeys, 1u);
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.max_name_length_plus_one, 15u);

  EXPECT_EQ(ReadStrings(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", L"Multi", true),
            (std::vector<std::wstring>{L"one", L"two"}));
  EXPECT_EQ(ReadStrings(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", L"Single", true),
            std::vector<std::wstring>{L"text"});
  EXPECT_EQ(ReadStrings(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", L"Number", true),
            std::vector<std::wstring>{L"AB"});
  EXPECT_TRUE(ReadStrings(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", L"Missing", true).empty());
  EXPECT_TRUE(ReadStrings(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", L"Multi", true).empty());
  // The 32-bit view is another key.
  EXPECT_TRUE(ReadStrings(HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", L"Multi", false).empty());
}

}  // namespace
}  // namespace utility::registry_helper
