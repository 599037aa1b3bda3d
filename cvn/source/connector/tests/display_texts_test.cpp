#include "connector/display_texts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cvn/source/connector/tests/connector_testing.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace VELTA::CVN {
namespace {

using testing::WriteInstallLcid;

class DisplayTextsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::RegisterMessageTable(L"veltares.dll", {{104, L"Sandbox threat detected\r\n"},
                                                     {105, L"Task %1, hash %2\r\nverdict %4\r\n"},
                                                     {144, L"Product started"}});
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
  // A message that names more inserts than are given has no text: nothing is
  // read past the inserts.
  EXPECT_EQ(LoadDisplayText(105, {L"t-1", L"abc"}), L"");
  EXPECT_EQ(LoadDisplayText(105, {L"t-1", L"abc", L"obj"}), L"");
  EXPECT_EQ(LoadDisplayText(105, {L"t-1", L"abc", L"obj", L"Trojan", L"extra"}),
            L"Task t-1, hash abc\r\nverdict Trojan");
}

TEST_F(DisplayTextsTest, WithoutTheInstallKeyEveryTextIsEmpty) {
  EXPECT_EQ(LoadDisplayText(104), L"");
}

// The library is looked for beside the module that holds the connector's
// code (here the test program, into which the connector is linked) and
// nowhere else: neither beside another module that has the connector's
// file name, wherever and however long its path, nor beside a program that
// merely loaded it.
TEST_F(DisplayTextsTest, TheLibraryLiesOnlyBesideTheModuleHoldingTheConnector) {
  const std::wstring program = platform::GetModuleFileName();
  const std::wstring program_folder = program.substr(0, program.find_last_of(L"\\/") + 1);
  EXPECT_EQ(DisplayTextLibraryPath(0x409), program_folder + L"en-US\\veltares.dll");
  // Without a language folder the path holds two backslashes in a row.
  EXPECT_EQ(DisplayTextLibraryPath(0), program_folder + L"\\veltares.dll");

  const auto folder = drive_c() / "Program Files" / "Lumetrica" / "VELTA";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(SAMPLE_MODULE_FILE, folder / "orsalink.dll");
  platform::HMODULE named = platform::LoadLibrary(L"C:\\Program Files\\Lumetrica\\VELTA\\orsalink.dll");
  ASSERT_NE(named, nullptr);
  const auto deep = drive_c() / std::string(150, 'a') / std::string(150, 'b');
  std::filesystem::create_directories(deep);
  std::filesystem::copy_file(SAMPLE_MODULE_FILE, deep / "orsalink.dll");
  platform::HMODULE long_named = platform::LoadLibrary(
      L"C:\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b') + L"\\orsalink.dll");
  ASSERT_NE(long_named, nullptr);
  EXPECT_EQ(DisplayTextLibraryPath(0x409), program_folder + L"en-US\\veltares.dll");
  WriteInstallLcid(0x409);
  EXPECT_EQ(LoadDisplayText(104), L"Sandbox threat detected");
  ASSERT_TRUE(platform::FreeLibrary(long_named));
  ASSERT_TRUE(platform::FreeLibrary(named));
  EXPECT_EQ(DisplayTextLibraryPath(0x409), program_folder + L"en-US\\veltares.dll");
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
