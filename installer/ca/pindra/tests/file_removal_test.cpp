// RemoveFolderEx over folders of the host's drive C:.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/fs/attributes.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;

class FolderRemoval : public PindraTest {
 protected:
  UINT Remove(const std::wstring& data) {
    log_.clear();
    return host_->CallDeferred("RemoveFolderEx", data, &log_);
  }
  bool Logged(const std::wstring& text) const {
    for (const auto& line : log_)
      if (line.find(text) != std::wstring::npos) return true;
    return false;
  }
  std::vector<std::wstring> log_;
};

TEST_F(FolderRemoval, RemovesTreesAndKeepsFoldersThatAreNotEmpty) {
  const auto tree = drive_c() / "Velta" / "Data";
  std::filesystem::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "leaf.txt") << "x";
  std::ofstream(tree / "top.txt") << "x";
  platform::fs::SetFileAttributes(L"C:\\Velta\\Data\\top.txt",
                                  platform::fs::FILE_ATTRIBUTE_READONLY);

  EXPECT_EQ(Remove(L"Folder=C:\\Velta\\Data;IfEmpty=1"), 0u);
  EXPECT_TRUE(Logged(L"Folder \"C:\\Velta\\Data\" wasn't removed. Error code=0x91"));
  EXPECT_TRUE(std::filesystem::exists(tree));

  EXPECT_EQ(Remove(L"Folder=\"%SystemDrive%\\Velta\\Data\""), 0u);
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(Logged(L"Folder \"C:\\Velta\\Data\" removed."));

  EXPECT_EQ(Remove(L"Folder=C:\\Velta\\Data"), 0u);
  EXPECT_TRUE(Logged(L"Folder \"C:\\Velta\\Data\" doesn't exist. Nothing to do."));

  EXPECT_EQ(Remove(L"IfEmpty=1"), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Error: The 'Folder' section is empty!"));
  EXPECT_TRUE(Logged(L"SetFailCode: code=901"));
}

}  // namespace
}  // namespace installer::testing
