// The quarantine folders kept aside during an upgrade.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/fs/path.h"

namespace installer::testing {
namespace {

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

  // The folder is back already: the backup stays.
  EXPECT_EQ(Run("RestoreQuarantine", L"X1"), 0u);
  EXPECT_TRUE(std::filesystem::exists(backup / "a.bin"));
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

}  // namespace
}  // namespace installer::testing
