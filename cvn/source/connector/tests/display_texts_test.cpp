#include "connector/display_texts.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace VELTA::CVN {
namespace {

class DisplayTextsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::RegisterMessageTable(L"veltares.dll", {{104, L"Sandbox threat detected\r\n"},
                                                     {105, L"Task %1, hash %2\r\nverdict %4\r\n"},
                                                     {144, L"Product started"}});
  }

  void WriteInstallLcid(DWORD lcid) {
    using namespace platform::registry;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install", 0,
                             KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDwordValue(key, L"InstallLCID", lcid), ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(DisplayTextsTest, TextsComeFromTheInstallationLanguagesLibrary) {
  WriteInstallLcid(0x409);
  EXPECT_EQ(LoadDisplayText(104), L"Sandbox threat detected");
  // One trailing CR LF goes; one inside stays.
  EXPECT_EQ(LoadDisplayText(105, {L"t-1", L"abc", L"obj", L"Trojan"}),
            L"Task t-1, hash abc\r\nverdict Trojan");
  EXPECT_EQ(LoadDisplayText(144), L"Product started");
  EXPECT_EQ(LoadDisplayText(999), L"");
}

TEST_F(DisplayTextsTest, WithoutTheInstallKeyEveryTextIsEmpty) {
  EXPECT_EQ(LoadDisplayText(104), L"");
}

TEST(DisplayTextLibraryPath, NamesTheLanguageFolder) {
  const std::wstring path = DisplayTextLibraryPath(0x409);
  EXPECT_EQ(path.substr(path.size() - 19), L"/en-US\\veltares.dll") << path;
  EXPECT_EQ(LanguageFolderName(0), L"");
  EXPECT_EQ(LanguageFolderName(0x7777), L"");
}

TEST(TaskDisplayName, NamesTheTasksOfTheManagementEvents) {
  const struct {
    std::uint16_t task;
    const wchar_t* name;
  } cases[] = {{1, L"Quarantine"},        {3, L"Sandbox"},           {5, L"Settings"},
               {8, L"Prevention"},        {9, L"TaskAudit"},         {12, L"Update"},
               {13, L"Telemetry"},        {2, L"Invalid Task Name"}, {4, L"Invalid Task Name"},
               {6, L"Invalid Task Name"}, {7, L"Invalid Task Name"}, {11, L"Invalid Task Name"}};
  for (const auto& c : cases) EXPECT_EQ(TaskDisplayName(c.task), c.name) << c.task;
}

}  // namespace
}  // namespace VELTA::CVN
