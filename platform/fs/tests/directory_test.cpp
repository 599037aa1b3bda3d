/*
 * Checks directory listing and file deletion by Windows path against entries made straight on the
 * host with std::filesystem, so the results are compared with a tree the code under test did not
 * build.
 */
#include "platform/fs/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/base/testing/host_root_test.h"

namespace platform::fs {
namespace {

class DirectoryTest : public platform::testing::HostRootTest {};

TEST_F(DirectoryTest, ListsFilesAndFoldersWithTimes) {
  std::filesystem::create_directories(drive_c() / "logs" / "sub");
  std::ofstream(drive_c() / "logs" / "a.log") << "abc";
  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(ListDirectory(L"C:\\Logs", &entries), ERROR_SUCCESS);
  // Sorting by name frees the indexed checks below from the listing's own order: "a.log" comes
  // first and "sub" second.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, L"a.log");
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_GT(entries[0].last_write_time, 116444736000000000ull);
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_EQ(ListDirectory(L"C:\\missing", &entries), ERROR_PATH_NOT_FOUND);
}

TEST_F(DirectoryTest, DeletesFilesOnly) {
  std::filesystem::create_directories(drive_c() / "logs" / "sub");
  std::ofstream(drive_c() / "logs" / "a.log") << "abc";
  // The host file is a.log, so A.LOG has to be matched without case; the repeat then finds nothing
  // left to delete.
  EXPECT_EQ(DeleteFile(L"C:\\logs\\A.LOG"), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "logs" / "a.log"));
  EXPECT_EQ(DeleteFile(L"C:\\logs\\a.log"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteFile(L"C:\\logs\\sub"), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace platform::fs
