#include "tool/system/fsid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"

namespace winapi {
namespace {

class FsidTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "tree" / "sub");
    std::ofstream(drive_c() / "tree" / "a.txt") << "a";
    std::ofstream(drive_c() / "tree" / "b.txt") << "b";
  }
};

TEST_F(FsidTest, TwoPathsOfOneFileShareTheirId) {
  std::filesystem::create_directory_symlink(drive_c() / "tree", drive_c() / "link");
  FileSystemId a, a_again, b, folder, folder_by_link;
  std::string error;
  ASSERT_TRUE(get_file_system_id(L"C:\\tree\\a.txt", a, error)) << error;
  ASSERT_TRUE(get_file_system_id(L"C:\\link\\a.txt", a_again, error)) << error;
  ASSERT_TRUE(get_file_system_id(L"C:\\tree\\b.txt", b, error)) << error;
  ASSERT_TRUE(get_file_system_id(L"C:\\tree", folder, error)) << error;
  ASSERT_TRUE(get_file_system_id(L"C:\\link\\", folder_by_link, error)) << error;
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.volume_id, b.volume_id);
  EXPECT_EQ(folder, folder_by_link);
  EXPECT_FALSE(get_file_system_id(L"C:\\tree\\missing", a, error));
}

TEST_F(FsidTest, OtherFileSystemsHaveNoIds) {
  const auto volumes = platform::fs::ListVolumes();
  ASSERT_FALSE(volumes.empty());
  ASSERT_TRUE(platform::fs::SetVolumeFileSystem(volumes.front().device_name,
                                                platform::fs::FileSystemKind::kFat32));
  FileSystemId id;
  std::string error;
  EXPECT_FALSE(get_file_system_id(L"C:\\tree\\a.txt", id, error));
  EXPECT_NE(error.find("d00000bb"), std::string::npos) << error;
}

TEST_F(FsidTest, ReparseTargetOfLinksOnly) {
  std::filesystem::create_directory_symlink(drive_c() / "tree" / "sub",
                                            drive_c() / "tree" / "to_sub");
  std::filesystem::create_directory_symlink("/usr", drive_c() / "tree" / "outside");
  EXPECT_EQ(get_reparse_target(L"C:\\tree\\to_sub"), L"C:\\tree\\sub");
  EXPECT_EQ(get_reparse_target(L"C:\\tree\\outside"), L"");
  EXPECT_EQ(get_reparse_target(L"C:\\tree\\sub"), L"");
  EXPECT_EQ(get_reparse_target(L"C:\\tree\\missing"), L"");
}

}  // namespace
}  // namespace winapi
