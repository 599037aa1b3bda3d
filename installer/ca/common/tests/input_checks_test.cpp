// The checks of folders, files, keys, service names and programs that the
// custom actions take from their data, on a real host root with real links.
#include "installer/ca/common/input_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "tool/system/codepage.h"

namespace utility {
namespace {

class InputChecks : public platform::testing::HostRootTest {
 protected:
  // The refusal's text, or "accepted".
  template <class Check>
  static std::string Outcome(Check check) {
    try {
      check();
      return "accepted";
    } catch (const InputRefused& error) {
      EXPECT_EQ(error.code(), setup::kInvalidDataCode);
      return error.what();
    }
  }
  static std::string Local(const std::wstring& path) {
    return Outcome([&] { CheckLocalPath(path, L"folder"); });
  }
};

TEST_F(InputChecks, LocalPathsAreAbsoluteDrivePathsOutsideTheSystemsFolders) {
  std::filesystem::create_directories(drive_c() / "App" / "Data");
  const struct {
    std::wstring path;
    const char* outcome;  // a part of the refusal, or "accepted"
  } kCases[] = {
      {L"C:\\App\\Data", "accepted"},
      {L"C:\\App\\Data\\", "accepted"},
      {L"c:/App/New/Folder", "accepted"},
      {L"D:\\Elsewhere", "accepted"},
      {L"", "it is empty"},
      {L"App\\Data", "not an absolute path"},
      {L"C:App", "not an absolute path"},
      {L"\\App", "not a local path"},
      {L"\\\\server\\share\\x", "not a local path"},
      {L"\\\\?\\C:\\App", "not a local path"},
      {L"\\\\.\\PhysicalDrive0", "not a local path"},
      {L"\\??\\C:\\App", "not a local path"},
      {L"\\Device\\HarddiskVolume1\\App", "not a local path"},
      {L"C:\\App\\..\\Windows", "'..' component"},
      {L"C:\\App\\Data\\..", "'..' component"},
      {L"C:\\.\\Windows", "empty or '.' component"},
      {L"C:\\\\Windows", "empty or '.' component"},
      {L"C:\\App\\\\Data", "empty or '.' component"},
      {L"C:\\App\\Data\\\\", "empty or '.' component"},
      {L"C:\\Windows.", "ends with a dot or a blank"},
      {L"C:\\Windows \\x", "ends with a dot or a blank"},
      {L"C:\\PROGRA~1\\x", "short-name form"},
      {L"C:\\App\\a~b", "accepted"},
      {L"C:\\App\\a|b", "not a valid path"},
      {L"C:\\App\\file:stream", "not a valid path"},
      {std::wstring(L"C:\\App\\a\x01", 9), "control character"},
      {L"C:\\", "root of a drive"},
      {L"D:", "not an absolute path"},
      {L"C:\\Windows", "protected system folder"},
      {L"c:\\WINDOWS\\", "protected system folder"},
      {L"C:\\Windows\\System32", "protected system folder"},
      {L"C:\\Program Files", "protected system folder"},
      {L"C:\\Program Files (x86)\\", "protected system folder"},
      {L"C:\\Users", "protected system folder"},
      {L"C:\\Users\\Someone", "profile folder"},
      {L"C:\\Program Files\\Velta", "accepted"},
      {L"C:\\Users\\Someone\\AppData", "accepted"},
  };
  for (const auto& c : kCases) {
    const std::string outcome = Local(c.path);
    EXPECT_NE(outcome.find(c.outcome), std::string::npos)
        << conv_to_char(c.path) << " gave " << outcome;
  }
  // The refusal names what it refused and the input.
  EXPECT_EQ(Local(L"C:\\Windows").rfind("Refused folder 'C:\\Windows': ", 0), 0u);
}

TEST_F(InputChecks, ALinkAnywhereOnTheWayIsRefused) {
  std::filesystem::create_directories(drive_c() / "Target" / "Inner");
  std::filesystem::create_directories(drive_c() / "App");
  std::filesystem::create_directory_symlink(drive_c() / "Target", drive_c() / "App" / "Link");
  std::filesystem::create_symlink(drive_c() / "Target" / "Inner", drive_c() / "Top");
  std::ofstream(drive_c() / "Target" / "file.txt") << "x";
  std::filesystem::create_symlink(drive_c() / "Target" / "file.txt", drive_c() / "App" / "f.txt");
  // A dangling link is a link too.
  std::filesystem::create_symlink(drive_c() / "Nowhere", drive_c() / "App" / "Dangling");

  for (const std::wstring& path :
       {std::wstring(L"C:\\App\\Link"), std::wstring(L"C:\\App\\Link\\"),
        std::wstring(L"C:\\App\\Link\\Inner"), std::wstring(L"C:\\App\\Link\\Missing\\Deeper"),
        std::wstring(L"C:\\Top"), std::wstring(L"C:\\top\\x"), std::wstring(L"C:\\App\\f.txt"),
        std::wstring(L"C:\\App\\Dangling")}) {
    const std::string outcome = Local(path);
    EXPECT_NE(outcome.find("a link or reparse point is on its way"), std::string::npos)
        << conv_to_char(path) << " gave " << outcome;
  }
  EXPECT_EQ(Local(L"C:\\Target\\Inner"), "accepted");
  EXPECT_EQ(Local(L"C:\\App\\Missing\\Deeper"), "accepted");
}

TEST_F(InputChecks, FoldersToRemoveStayOutOfTheWindowsFolder) {
  auto remove = [](const std::wstring& path) {
    return Outcome([&] { CheckFolderToRemove(path, L"folder to remove"); });
  };
  EXPECT_EQ(remove(L"C:\\Program Files\\Velta"), "accepted");
  EXPECT_NE(remove(L"C:\\Windows\\Temp\\Velta").find("inside the Windows folder"),
            std::string::npos);
  EXPECT_NE(remove(L"C:\\").find("root of a drive"), std::string::npos);
  EXPECT_NE(remove(L"C:\\Program Files").find("protected system folder"), std::string::npos);
}

TEST_F(InputChecks, ServiceNamesAreTheProducts) {
  for (const wchar_t* name : {L"velta", L"VELTA", L"tiburn", L"dorran", L"tavsen", L"qvncap"})
    EXPECT_EQ(Outcome([&] { CheckServiceName(name); }), "accepted") << conv_to_char(name);
  for (const wchar_t* name : {L"", L"WinDefend", L"velta2", L"velta "}) {
    const std::string outcome = Outcome([&] { CheckServiceName(name); });
    EXPECT_NE(outcome.find("not a service of the product"), std::string::npos) << outcome;
  }
}

TEST_F(InputChecks, RegistryPathsAreTwoToFiveHundredTwelveKeysBelowAHive) {
  using registry_helper::RegistryKeyLocation;
  auto check = [](const std::wstring& root, const std::wstring& key) {
    return Outcome([&] { CheckRegistryPath(RegistryKeyLocation(root, key, true)); });
  };
  std::wstring deep = L"SOFTWARE";
  for (int i = 1; i < 512; ++i) deep += L"\\k";
  EXPECT_EQ(check(L"HKLM", L"SOFTWARE\\Velta"), "accepted");
  EXPECT_EQ(check(L"HKCU", L"Software\\Velta\\"), "accepted");
  EXPECT_EQ(check(L"3", L".DEFAULT\\Software"), "accepted");
  EXPECT_EQ(check(L"HKCR", deep), "accepted");
  EXPECT_NE(check(L"HKLM", deep + L"\\k").find("more than 512"), std::string::npos);
  EXPECT_NE(check(L"HKLM", L"SOFTWARE").find("less than two"), std::string::npos);
  EXPECT_NE(check(L"HKLM", L"").find("hive itself"), std::string::npos);
  EXPECT_NE(check(L"HKLM", L"\\SOFTWARE\\Velta").find("empty component"), std::string::npos);
  EXPECT_NE(check(L"HKLM", L"SOFTWARE\\\\Velta").find("empty component"), std::string::npos);
  EXPECT_NE(check(L"HKLM", L"SOFTWARE\\" + std::wstring(256, L'a')).find("too long"),
            std::string::npos);
  EXPECT_NE(check(L"HKLM", std::wstring(L"SOFTWARE\\a\x07", 11)).find("control character"),
            std::string::npos);
  // Other roots are refused when the location is made.
  EXPECT_THROW(RegistryKeyLocation(L"HKEY_CURRENT_CONFIG", L"A\\B", true), setup::Exception);
}

TEST_F(InputChecks, ProgramsLieInsideTheInstallationFolder) {
  const std::wstring folder = L"C:\\Program Files\\Velta\\";
  auto check = [&](const std::wstring& program) {
    return Outcome([&] { CheckProgramPath(program, folder, L"program"); });
  };
  EXPECT_EQ(check(L"C:\\Program Files\\Velta\\agent.exe"), "accepted");
  EXPECT_EQ(check(L"c:\\program files\\velta\\bin\\agent.exe"), "accepted");
  EXPECT_NE(check(L"C:\\Program Files\\VeltaX\\agent.exe").find("not inside"), std::string::npos);
  EXPECT_NE(check(L"C:\\Program Files\\Velta").find("not inside"), std::string::npos);
  EXPECT_NE(check(L"C:\\Temp\\agent.exe").find("not inside"), std::string::npos);
  EXPECT_NE(check(L"C:\\Program Files\\Velta\\..\\Other\\agent.exe").find("'..'"),
            std::string::npos);
  EXPECT_NE(
      Outcome([&] { CheckProgramPath(L"C:\\x\\agent.exe", L"", L"program"); }).find("not inside"),
      std::string::npos);
}

TEST_F(InputChecks, NamePartsArePlain) {
  for (const wchar_t* text : {L"{0A1B-2C}", L"Store_1.2", L"abc"})
    EXPECT_EQ(Outcome([&] { CheckNamePart(text, L"id"); }), "accepted");
  for (const std::wstring& text :
       {std::wstring(), std::wstring(L".."), std::wstring(L"a\\b"), std::wstring(L"a/b"),
        std::wstring(L"a b"), std::wstring(65, L'a'), std::wstring(L"C:x")})
    EXPECT_NE(Outcome([&] { CheckNamePart(text, L"id"); }).find("not a plain name"),
              std::string::npos);
}

}  // namespace
}  // namespace utility
