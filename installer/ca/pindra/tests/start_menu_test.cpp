// The older version's Start-menu folder, found through its cached package.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/msi/products.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;

// SetUp registers a cached package for kOld. Nothing is registered for kGone, which stands for a
// product that is no longer installed.
constexpr const wchar_t* kOld = L"{63422A3E-731B-442F-BE44-90F905036A64}";
constexpr const wchar_t* kGone = L"{11111111-2222-3333-4444-555555555555}";

// Sets up an installed older product with a real Start-menu folder, and keeps the log of the
// latest action in log_.
class StartMenuBackup : public PindraTest {
 protected:
  void SetUp() override {
    PindraTest::SetUp();
    std::filesystem::create_directories(drive_c() / "Windows" / "Installer");
    // The rows form a chain, ProductFolder under CompanyFolder under ProgramMenuFolder, from which
    // the action works out the folder's path. In 'LUMETR~1|Lumetrica Lab' the part after the bar
    // is the long name, and that is the one used on disk.
    msi::host::CreateDatabase(
        platform::fs::ToHostPath(L"C:\\Windows\\Installer\\old.msi"),
        {"CREATE TABLE Directory (Directory TEXT PRIMARY KEY, Directory_Parent TEXT, DefaultDir "
         "TEXT)",
         "INSERT INTO Directory VALUES ('CompanyFolder', 'ProgramMenuFolder', "
         "'LUMETR~1|Lumetrica Lab'), ('ProductFolder', 'CompanyFolder', 'Ostrel Agent')"});
    // LocalPackage is the property that leads from the product code to the package created above.
    msi::testing::SetProductInfo(kOld, {{L"LocalPackage", L"C:\\Windows\\Installer\\old.msi"}});
    menu_ = platform::fs::ToHostPath(
        L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Lumetrica Lab\\Ostrel Agent");
    std::filesystem::create_directories(menu_);
    std::ofstream(menu_ / "Agent.lnk") << "lnk";
  }
  // Clearing the log first makes each check that follows speak of this action alone, which matters
  // for the checks that a line is absent.
  UINT Run(const char* action, const std::wstring& data) {
    log_.clear();
    return host_->CallDeferred(action, data, &log_);
  }
  bool Logged(const std::wstring& text) const {
    for (const auto& line : log_)
      if (line.find(text) != std::wstring::npos) return true;
    return false;
  }
  std::filesystem::path menu_;
  std::vector<std::wstring> log_;
};

TEST_F(StartMenuBackup, MovesTheOlderMenuAsideAndBack) {
  // The identifiers are written with other capitals than in the table and are still found: the log
  // shows the long names of both folders.
  const std::wstring data = std::wstring(L"Subpath=CompanyFolder\\productfolder|Product=") + kOld;
  // The backup's name ends in the product code, so each product has a backup of its own.
  const auto backup =
      platform::fs::ToHostPath(std::wstring(L"C:\\Windows\\TEMP\\_QV_VELTA_PMenu_") + kOld);
  EXPECT_EQ(Run("RemoveOldPMenu", data), 0u);
  EXPECT_TRUE(Logged(L"subpath was resolved to 'Lumetrica Lab\\Ostrel Agent\\'."));
  EXPECT_FALSE(std::filesystem::exists(menu_));
  EXPECT_TRUE(std::filesystem::exists(backup / "Agent.lnk"));

  EXPECT_EQ(Run("RestoreOldPMenu", data), 0u);
  EXPECT_TRUE(std::filesystem::exists(menu_ / "Agent.lnk"));
  // The first restore moved the backup back into the menu, so a second one has nothing to restore
  // and fails.
  EXPECT_EQ(Run("RestoreOldPMenu", data), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Failed to restore '"));

  // The restored menu can be moved aside again, and this time the backup is deleted.
  EXPECT_EQ(Run("RemoveOldPMenu", data), 0u);
  EXPECT_EQ(Run("DeleteOldPMenuBackup", data), 0u);
  EXPECT_FALSE(std::filesystem::exists(backup));

  // A subpath that the older package does not have leaves nothing to move, which counts as
  // success.
  EXPECT_EQ(Run("RemoveOldPMenu", L"Subpath=Missing|Product=" + std::wstring(kOld)), 0u);
  EXPECT_TRUE(Logged(L"There is no subpath [Missing] in older version!"));
  // Product takes several codes separated by ';'. One that is not installed makes the action fail,
  // even though kOld is in the list too.
  EXPECT_EQ(
      Run("RemoveOldPMenu", L"Subpath=CompanyFolder|Product=" + std::wstring(kGone) + L";" + kOld),
      msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Error: The product is unadvertised or uninstalled"));
  // Subpath is required even for deleting the backup, whose name is made from the product code.
  EXPECT_EQ(Run("DeleteOldPMenuBackup", L"Product=" + std::wstring(kOld)),
            msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"The 'Subpath' section must be set!"));
}

// A file that cannot be moved aside is a warning and the folder stays: the
// log says the folder was removed only partially.
TEST_F(StartMenuBackup, AFileThatDoesNotMoveLeavesTheMenuPartlyInPlace) {
  const std::wstring data = std::wstring(L"Subpath=CompanyFolder\\ProductFolder|Product=") + kOld;
  const auto backup =
      platform::fs::ToHostPath(std::wstring(L"C:\\Windows\\TEMP\\_QV_VELTA_PMenu_") + kOld);
  // A folder of the same name in the backup takes the file's place.
  std::filesystem::create_directories(backup / "Agent.lnk" / "inside");
  // The file cannot take the place of the folder in the backup, yet the action returns success and
  // reports the rest in the log.
  EXPECT_EQ(Run("RemoveOldPMenu", data), 0u);
  EXPECT_TRUE(std::filesystem::exists(menu_ / "Agent.lnk"));
  EXPECT_TRUE(Logged(L"Warning: failed to delete 'Agent.lnk'!"));
  EXPECT_TRUE(Logged(L"Warning: failed to delete folder '"));
  EXPECT_TRUE(Logged(L"\\Ostrel Agent\\' was removed partially."));
  // The full stop matters: this line would be the one for a complete removal, and it must not
  // appear beside the partial one.
  EXPECT_FALSE(Logged(L"\\Ostrel Agent\\' was removed."));
}

// The backup lies in the shared temporary folder: a link in its place, or
// a product code that is not a plain name, is refused and nothing moves.
TEST_F(StartMenuBackup, ALinkInTheBackupsPlaceOrAnOddProductCodeIsRefused) {
  const std::wstring data = std::wstring(L"Subpath=CompanyFolder\\ProductFolder|Product=") + kOld;
  const auto elsewhere = drive_c() / "Elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The temporary folder has to exist before a link can be created in it.
  std::filesystem::create_directories(platform::fs::ToHostPath(L"C:\\Windows\\TEMP"));
  // The link has exactly the name of the backup folder, so the action meets it where it would
  // create or open its own.
  std::filesystem::create_directory_symlink(
      elsewhere,
      platform::fs::ToHostPath(L"C:\\Windows\\TEMP") / (std::string("_QV_VELTA_PMenu_") +
                                                         platform::WideToUtf8(kOld)));
  EXPECT_EQ(Run("RemoveOldPMenu", data), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Error: Refused temporary backup PMenu folder '"));
  // Checked on both sides: the shortcut is still in the menu, and nothing was written through the
  // link.
  EXPECT_TRUE(std::filesystem::exists(menu_ / "Agent.lnk"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // Restoring and deleting must refuse the link too, since they would otherwise read or remove
  // what lies behind it.
  EXPECT_EQ(Run("RestoreOldPMenu", data), msi::ERROR_INSTALL_FAILURE);
  EXPECT_EQ(Run("DeleteOldPMenuBackup", data), msi::ERROR_INSTALL_FAILURE);

  // The code becomes part of the backup's path, where separators and '..' would change the folder
  // that is meant.
  EXPECT_EQ(Run("RemoveOldPMenu", L"Subpath=CompanyFolder|Product=..\\..\\Users"),
            msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Error: Refused product code '..\\..\\Users': it is not a plain name."));
  EXPECT_TRUE(std::filesystem::exists(menu_ / "Agent.lnk"));
}

}  // namespace
}  // namespace installer::testing
