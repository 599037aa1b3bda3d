#include "tool/system/recursive_file_iterator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"

namespace winapi {
namespace {

class RecursiveFileIteratorTest : public platform::testing::HostRootTest {
 protected:
  // C:\w holds a file, a sub-folder two levels deep with a link back to C:\w,
  // and two links to C:\other.
  void SetUp() override {
    HostRootTest::SetUp();
    const auto c = drive_c();
    std::filesystem::create_directories(c / "w" / "sub" / "deep");
    std::filesystem::create_directories(c / "other");
    for (const auto& file : {c / "w" / "a.txt", c / "w" / "sub" / "b.txt",
                             c / "w" / "sub" / "deep" / "c.txt", c / "other" / "o.txt"})
      std::ofstream(file) << "x";
    std::filesystem::create_directory_symlink(c / "other", c / "w" / "link");
    std::filesystem::create_directory_symlink(c / "other", c / "w" / "link2");
    std::filesystem::create_directory_symlink(c / "w", c / "w" / "sub" / "loop");
  }
  static std::vector<std::wstring> Walk(const std::wstring& folder,
                                        recursive_file_iterator::links mode) {
    std::vector<std::wstring> paths;
    for (recursive_file_iterator it(folder, mode); !it.end(); it.next()) {
      paths.push_back(std::to_wstring(it.depth()) + L" " + it.full_path());
      if (paths.size() > 100) break;
    }
    return paths;
  }
};

TEST_F(RecursiveFileIteratorTest,
       FollowingEntersEachLinkTargetOnceAndFoldersComeBeforeTheirContent) {
  EXPECT_EQ(Walk(L"C:\\w", recursive_file_iterator::links::follow),
            (std::vector<std::wstring>{L"0 C:\\w\\a.txt", L"0 C:\\w\\link", L"1 C:\\other\\o.txt",
                                       L"0 C:\\w\\link2", L"0 C:\\w\\sub", L"1 C:\\w\\sub\\b.txt",
                                       L"1 C:\\w\\sub\\deep", L"2 C:\\w\\sub\\deep\\c.txt",
                                       L"1 C:\\w\\sub\\loop"}));
}

TEST_F(RecursiveFileIteratorTest, SkippingGivesLinksAsEntriesAndNeverEntersThem) {
  EXPECT_EQ(
      Walk(L"C:\\w\\", recursive_file_iterator::links::skip),
      (std::vector<std::wstring>{L"0 C:\\w\\a.txt", L"0 C:\\w\\link", L"0 C:\\w\\link2",
                                 L"0 C:\\w\\sub", L"1 C:\\w\\sub\\b.txt", L"1 C:\\w\\sub\\deep",
                                 L"2 C:\\w\\sub\\deep\\c.txt", L"1 C:\\w\\sub\\loop"}));
  recursive_file_iterator it(L"C:\\w", recursive_file_iterator::links::skip);
  it.next();
  EXPECT_TRUE(it.is_link());
}

// Links to folders of the Linux host outside the drives (its root, the host
// root's own parent) are listed but never entered.
TEST_F(RecursiveFileIteratorTest, LinksOutOfTheHostsDrivesAreNeverEntered) {
  const auto c = drive_c();
  std::filesystem::create_directories(c / "scan");
  std::ofstream(c / "scan" / "f.txt") << "x";
  std::filesystem::create_directory_symlink("/", c / "scan" / "slash");
  std::filesystem::create_directory_symlink(host_root(), c / "scan" / "root");
  std::vector<std::wstring> paths;
  for (recursive_find_file_iterator it(L"C:\\scan"); !it.end(); it.next()) {
    paths.push_back(std::to_wstring(it.depth()) + L" " + it.full_path());
    if (paths.size() > 100) break;
  }
  EXPECT_EQ(paths, (std::vector<std::wstring>{L"0 C:\\scan\\f.txt", L"0 C:\\scan\\root",
                                              L"0 C:\\scan\\slash"}));
}

// Links are told apart by the file-system id of their targets: a link back to
// an ancestor below the root is entered once, and a second way to the same
// folder (a link to a link) counts as that folder.
TEST_F(RecursiveFileIteratorTest, LinksToAFolderAlreadyEnteredAreNotEnteredAgain) {
  const auto c = drive_c();
  std::filesystem::create_directories(c / "t" / "a" / "b");
  std::ofstream(c / "t" / "a" / "b" / "f.txt") << "x";
  std::filesystem::create_directory_symlink(c / "t" / "a", c / "t" / "a" / "b" / "up");
  std::filesystem::create_directories(c / "o");
  std::ofstream(c / "o" / "g.txt") << "x";
  std::filesystem::create_directory_symlink(c / "o", c / "t" / "to_o");
  std::filesystem::create_directory_symlink(c / "t" / "to_o", c / "t" / "via_link");
  EXPECT_EQ(Walk(L"C:\\t", recursive_file_iterator::links::follow),
            (std::vector<std::wstring>{L"0 C:\\t\\a", L"1 C:\\t\\a\\b", L"2 C:\\t\\a\\b\\f.txt",
                                       L"2 C:\\t\\a\\b\\up", L"3 C:\\t\\a\\b",
                                       L"4 C:\\t\\a\\b\\f.txt", L"4 C:\\t\\a\\b\\up",
                                       L"0 C:\\t\\to_o", L"1 C:\\o\\g.txt", L"0 C:\\t\\via_link"}));
}

// A link whose target has no file-system id (a volume that is neither NTFS
// nor ReFS) is listed and not entered.
TEST_F(RecursiveFileIteratorTest, TargetsWithoutAnIdAreNotEntered) {
  const auto volumes = platform::fs::ListVolumes();
  ASSERT_FALSE(volumes.empty());
  ASSERT_TRUE(platform::fs::SetVolumeFileSystem(volumes.front().device_name,
                                                platform::fs::FileSystemKind::kFat32));
  EXPECT_EQ(
      Walk(L"C:\\w", recursive_file_iterator::links::follow),
      (std::vector<std::wstring>{L"0 C:\\w\\a.txt", L"0 C:\\w\\link", L"0 C:\\w\\link2",
                                 L"0 C:\\w\\sub", L"1 C:\\w\\sub\\b.txt", L"1 C:\\w\\sub\\deep",
                                 L"2 C:\\w\\sub\\deep\\c.txt", L"1 C:\\w\\sub\\loop"}));
  platform::fs::ResetVolumesForTesting();
}

TEST_F(RecursiveFileIteratorTest, EmptyAndMissingFoldersEndAtOnce) {
  std::filesystem::create_directories(drive_c() / "empty" / "inner");
  EXPECT_EQ(Walk(L"C:\\empty", recursive_file_iterator::links::follow),
            (std::vector<std::wstring>{L"0 C:\\empty\\inner"}));
  EXPECT_TRUE(Walk(L"C:\\missing", recursive_file_iterator::links::follow).empty());
}

}  // namespace
}  // namespace winapi
