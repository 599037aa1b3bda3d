// The verdicts of CheckInstallDir over the host's drive C:.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "installer/ca/pindra/tests/pindra_fixture.h"

namespace installer::testing {
namespace {

class CheckInstallDirTest : public PindraTest {
 protected:
  void SetUp() override {
    PindraTest::SetUp();
    host_->SetProperty(L"ProgramFiles64Folder", L"C:\\Program Files\\");
    host_->SetProperty(L"ProgramFilesFolder", L"C:\\Program Files (x86)\\");
    host_->SetProperty(L"CommonFiles64Folder", L"C:\\Program Files\\Common Files\\");
    host_->SetProperty(L"CommonFilesFolder", L"C:\\Program Files (x86)\\Common Files\\");
    std::filesystem::create_directories(drive_c() / "Setup");
    std::ofstream(drive_c() / "Setup" / "file.txt") << "x";
    const auto bin = drive_c() / "$Recycle.Bin" / "S-1-5-21-1";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "desktop.ini")
        << "[.ShellClassInfo]\r\nCLSID={645FF040-5081-101B-9F08-00AA002F954E}\r\n";
    std::filesystem::create_directories(drive_c() / "Target");
    std::filesystem::create_directory_symlink(drive_c() / "Target", drive_c() / "Link");
  }

  std::wstring Verdict(const std::wstring& folder) {
    host_->SetProperty(L"InstallDirError", L"earlier");
    host_->SetProperty(L"INSTALLDIR", folder);
    EXPECT_EQ(host_->Call("CheckInstallDir"), 0u);
    return host_->Property(L"InstallDirError");
  }
};

TEST_F(CheckInstallDirTest, PublishesOneVerdictPerKindOfFolder) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* verdict;
  } cases[] = {
      {L"", L"1"},
      {L"C:\\", L"2"},
      {L"C:", L"2"},
      {L"Q:\\Velta", L"3"},
      {L"C:\\Link\\Velta", L"4"},
      {L"C:\\Link", L"4"},
      {L"C:\\Setup\\file.txt", L"5"},
      {L"C:\\ProgramData\\Velta", L"5"},
      {L"C:\\Windows\\Velta", L"5"},
      // The host's installer runs under the service account, whose profile
      // lies below the Windows folder.
      {L"C:\\Windows\\system32\\config\\Velta", L"5"},
      {L"C:\\Program Files\\Common Files\\Velta", L"5"},
      {L"C:\\Program Files (x86)\\Common Files\\Velta", L"5"},
      {L"C:\\Program Files", L"5"},
      {L"c:\\program files\\", L"5"},
      {L"C:\\$Recycle.Bin\\S-1-5-21-1\\Velta", L"5"},
      {L"C:\\$Recycle.BinOther\\Velta", L"5"},
      {L"C:\\Program Files\\Velta", L""},
      {L"C:\\Velta\\Agent", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.folder), c.verdict) << c.folder;
  EXPECT_TRUE(Logged(L"Bad installdir: under recycle bin \"C:\\$RECYCLE.BIN\"!"));
}

}  // namespace
}  // namespace installer::testing
