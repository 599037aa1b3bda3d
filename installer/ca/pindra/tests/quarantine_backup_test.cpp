// The quarantine folders kept aside during an upgrade.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/testing/other_account_clients.h"
#include "platform/fs/path.h"

namespace installer::testing {
namespace {

constexpr const wchar_t* kStore = L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\Quarantine";

class QuarantineBackup : public PindraTest {
 protected:
  UINT Run(const char* action, const std::wstring& id) {
    log_.clear();
    return host_->CallDeferred(action, id, &log_);
  }
  bool Logged(const std::wstring& text) const {
    for (const auto& line : log_)
      if (line.find(text) != std::wstring::npos) return true;
    return false;
  }
  std::vector<std::wstring> log_;
};

TEST_F(QuarantineBackup, FilesMoveAsideAndBack) {
  const auto store =
      platform::fs::ToHostPath(L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\Quarantine");
  std::filesystem::create_directories(store / "objects");
  std::ofstream(store / "quarantine.db") << "db";
  std::ofstream(store / "a.bin") << "a";
  const auto backup = platform::fs::ToHostPath(L"C:\\Windows\\TEMP\\_QV_VELTA_StoreX1");

  EXPECT_EQ(Run("RemoveQuarantine", L"X1"), 0u);
  EXPECT_TRUE(std::filesystem::exists(backup / "quarantine.db"));
  EXPECT_TRUE(std::filesystem::exists(backup / "a.bin"));
  EXPECT_FALSE(std::filesystem::exists(store / "a.bin"));
  EXPECT_TRUE(std::filesystem::exists(store / "objects"));
  EXPECT_TRUE(Logged(L"\\Quarantine\\' was removed."));
  EXPECT_TRUE(Logged(L"There is no folder '"));  // the restore folder

  // The folder is back already: the files go back one by one.
  EXPECT_EQ(Run("RestoreQuarantine", L"X1"), 0u);
  EXPECT_TRUE(std::filesystem::exists(store / "a.bin"));
  EXPECT_TRUE(std::filesystem::exists(store / "quarantine.db"));
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_TRUE(Logged(L"\\Quarantine\\' was restored file by file."));
  EXPECT_EQ(Run("RemoveQuarantine", L"X1"), 0u);
  std::filesystem::remove_all(store);
  EXPECT_EQ(Run("RestoreQuarantine", L"X1"), 0u);
  EXPECT_TRUE(std::filesystem::exists(store / "a.bin"));
  EXPECT_FALSE(std::filesystem::exists(backup));

  EXPECT_EQ(Run("RemoveQuarantine", L"X2"), 0u);
  EXPECT_EQ(Run("DeleteQuarantineBackup", L"X2"), 0u);
  EXPECT_FALSE(
      std::filesystem::exists(platform::fs::ToHostPath(L"C:\\Windows\\TEMP\\_QV_VELTA_StoreX2")));
  EXPECT_TRUE(Logged(L"_QV_VELTA_StoreX2\\' was removed."));
}

// The backup folders lie in the shared temporary folder under names anyone
// can guess: one made by another account beforehand is never used.
TEST_F(QuarantineBackup, ABackupFolderMadeByAnotherAccountIsRefusedAndNothingMoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  const auto store = platform::fs::ToHostPath(kStore);
  std::filesystem::create_directories(store);
  std::ofstream(store / "quarantine.db") << "db";
  const auto backup = platform::fs::ToHostPath(L"C:\\Windows\\TEMP\\_QV_VELTA_StoreX1");
  std::filesystem::create_directories(backup);
  std::ofstream(backup / "planted.bin") << "p";
  ASSERT_EQ(
      ::chown(backup.c_str(), platform::testing::kOtherAccount, platform::testing::kOtherAccount),
      0);
  ASSERT_EQ(::chown((backup / "planted.bin").c_str(), platform::testing::kOtherAccount,
                    platform::testing::kOtherAccount),
            0);

  for (const char* action : {"RemoveQuarantine", "RestoreQuarantine", "DeleteQuarantineBackup"}) {
    EXPECT_EQ(Run(action, L"X1"), 1603u) << action;
    EXPECT_TRUE(
        Logged(L"Error: Refused temporary backup folder 'C:\\Windows\\TEMP\\_QV_VELTA_StoreX1\\': "
               L"it was made by S-1-5-21-"))
        << action;
  }
  EXPECT_TRUE(std::filesystem::exists(store / "quarantine.db"));
  EXPECT_FALSE(std::filesystem::exists(store / "planted.bin"));
  EXPECT_TRUE(std::filesystem::exists(backup / "planted.bin"));
  EXPECT_FALSE(std::filesystem::exists(backup / "quarantine.db"));
}

TEST_F(QuarantineBackup, BackupFoldersAreMadeOwnerOnlyAndLinksAndOddIdsAreRefused) {
  const auto store = platform::fs::ToHostPath(kStore);
  std::filesystem::create_directories(store);
  std::ofstream(store / "quarantine.db") << "db";
  EXPECT_EQ(Run("RemoveQuarantine", L"X1"), 0u);
  const auto backup = platform::fs::ToHostPath(L"C:\\Windows\\TEMP\\_QV_VELTA_StoreX1");
  EXPECT_EQ(std::filesystem::status(backup).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A link in the backup's place takes the files elsewhere.
  std::filesystem::create_directories(store);
  std::ofstream(store / "quarantine.db") << "db";
  const auto elsewhere = drive_c() / "Elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(
      elsewhere, platform::fs::ToHostPath(L"C:\\Windows\\TEMP") / "_QV_VELTA_StoreX2");
  EXPECT_EQ(Run("RemoveQuarantine", L"X2"), 1603u);
  EXPECT_TRUE(Logged(L"a link or reparse point is on its way"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(store / "quarantine.db"));

  for (const wchar_t* id : {L"..\\..\\x", L"a/b", L"x y"}) {
    EXPECT_EQ(Run("RemoveQuarantine", id), 1603u);
    EXPECT_TRUE(Logged(L"Error: Refused backup id '"));
  }
}

// A file that cannot go back keeps its backup, marked, and the removal of
// the backups leaves a marked one alone.
TEST_F(QuarantineBackup, AnIncompleteRestoreKeepsTheBackup) {
  const auto store = platform::fs::ToHostPath(kStore);
  std::filesystem::create_directories(store);
  std::ofstream(store / "quarantine.db") << "db";
  std::ofstream(store / "a.bin") << "a";
  EXPECT_EQ(Run("RemoveQuarantine", L"X1"), 0u);
  const auto backup = platform::fs::ToHostPath(L"C:\\Windows\\TEMP\\_QV_VELTA_StoreX1");
  // The new store has a folder where a file must go back.
  std::filesystem::create_directories(store / "a.bin" / "inside");

  EXPECT_EQ(Run("RestoreQuarantine", L"X1"), 0u);
  EXPECT_TRUE(Logged(L"Warning: failed to restore '"));
  EXPECT_TRUE(Logged(L"The backup 'C:\\Windows\\TEMP\\_QV_VELTA_StoreX1\\' is kept."));
  EXPECT_TRUE(std::filesystem::exists(store / "quarantine.db"));
  EXPECT_TRUE(std::filesystem::exists(backup / "a.bin"));
  EXPECT_TRUE(std::filesystem::exists(backup / "_QV_VELTA_RESTORE_INCOMPLETE"));

  EXPECT_EQ(Run("DeleteQuarantineBackup", L"X1"), 0u);
  EXPECT_TRUE(Logged(L"holds files that were not restored; it is kept."));
  EXPECT_TRUE(std::filesystem::exists(backup / "a.bin"));

  // Once the way is clear the next restore completes and drops the mark,
  // also when the whole backup folder can move back.
  std::filesystem::remove_all(store);
  EXPECT_EQ(Run("RestoreQuarantine", L"X1"), 0u);
  EXPECT_TRUE(std::filesystem::exists(store / "a.bin"));
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(store / "_QV_VELTA_RESTORE_INCOMPLETE"));
  EXPECT_FALSE(Logged(L"restored file by file"));
}

}  // namespace
}  // namespace installer::testing
