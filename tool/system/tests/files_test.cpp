#include "tool/system/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/transaction.h"
#include "platform/module/module.h"
#include "tool/system/error.h"

namespace files {
namespace {

namespace fs = platform::fs;

class RemoveTreeTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    for (const wchar_t* dir : {L"C:\\tree\\a\\b", L"C:\\tree\\c", L"C:\\outside"}) {
      ASSERT_EQ(fs::CreateDirectories(dir), ERROR_SUCCESS);
    }
    for (const wchar_t* file : {L"C:\\tree\\f1", L"C:\\tree\\a\\f2", L"C:\\tree\\a\\b\\f3",
                                L"C:\\tree\\c\\f4", L"C:\\outside\\keep"}) {
      ASSERT_EQ(fs::WriteFileBytes(file, "x", 1), ERROR_SUCCESS);
    }
  }
  std::size_t CountBelow(const std::filesystem::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != decltype(it)(); ++it)
      ++n;
    return n;
  }
};

TEST_F(RemoveTreeTest, RemovesEverythingDeepestFirst) {
  EXPECT_EQ(remove_directory_tree(L"C:\\tree"), ERROR_SUCCESS);
  EXPECT_FALSE(fs::PathExists(L"C:\\tree"));
}

TEST_F(RemoveTreeTest, ArgumentAndMissingFolder) {
  EXPECT_EQ(remove_directory_tree(L""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(remove_directory_tree(L"C:\\none"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RemoveTreeTest, LinkInsideIsRemovedAsALinkOnly) {
  std::filesystem::create_directory_symlink(drive_c() / "outside",
                                            drive_c() / "tree" / "a" / "junction");
  std::filesystem::create_symlink(drive_c() / "outside" / "keep", drive_c() / "tree" / "filelink");
  EXPECT_EQ(remove_directory_tree(L"C:\\tree"), ERROR_SUCCESS);
  EXPECT_FALSE(fs::PathExists(L"C:\\tree"));
  EXPECT_TRUE(fs::PathExists(L"C:\\outside\\keep"));
}

TEST_F(RemoveTreeTest, AFolderGivenAsALinkGoesAsTheLink) {
  std::filesystem::create_directory_symlink(drive_c() / "outside", drive_c() / "link");
  EXPECT_EQ(remove_directory_tree(L"C:\\link"), ERROR_SUCCESS);
  EXPECT_FALSE(fs::PathExists(L"C:\\link"));
  EXPECT_TRUE(fs::PathExists(L"C:\\outside\\keep"));
}

TEST_F(RemoveTreeTest, HeldFileStopsThePlainRemoval) {
  auto held = fs::File::Open(L"C:\\tree\\a\\f2", fs::GENERIC_READ, fs::FILE_SHARE_READ,
                             fs::OPEN_EXISTING, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(remove_directory_tree(L"C:\\tree"), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fs::PathExists(L"C:\\tree\\a\\f2"));
  EXPECT_TRUE(fs::PathExists(L"C:\\tree"));
}

TEST_F(RemoveTreeTest, TransactedRemovalWithAHeldFileLeavesTheTreeUntouched) {
  const std::size_t before = CountBelow(drive_c() / "tree");
  ASSERT_EQ(fs::SetFileAttributes(L"C:\\tree\\c\\f4", fs::FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  auto held = fs::File::Open(L"C:\\tree\\a\\f2", fs::GENERIC_READ, fs::FILE_SHARE_READ,
                             fs::OPEN_EXISTING, 0);
  HANDLE tx = fs::CreateTransaction();
  EXPECT_EQ(remove_directory_tree(L"C:\\tree", tx), ERROR_SHARING_VIOLATION);
  platform::CloseHandle(tx);  // not committed
  EXPECT_EQ(CountBelow(drive_c() / "tree"), before);
  EXPECT_EQ(fs::GetFileAttributes(L"C:\\tree\\c\\f4"), fs::FILE_ATTRIBUTE_READONLY)
      << "the read-only flag cleared inside the transaction is back";
}

TEST_F(RemoveTreeTest, TransactedRemovalTakesEffectAtCommit) {
  std::filesystem::create_directory_symlink(drive_c() / "outside", drive_c() / "tree" / "junction");
  ASSERT_EQ(fs::SetFileAttributes(L"C:\\tree\\f1", fs::FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  HANDLE tx = fs::CreateTransaction();
  ASSERT_EQ(remove_directory_tree(L"C:\\tree", tx), ERROR_SUCCESS);
  EXPECT_TRUE(fs::PathExists(L"C:\\tree\\a\\b\\f3"));
  ASSERT_EQ(fs::CommitTransaction(tx), ERROR_SUCCESS);
  platform::CloseHandle(tx);
  EXPECT_FALSE(fs::PathExists(L"C:\\tree"));
  EXPECT_TRUE(fs::PathExists(L"C:\\outside\\keep"));
}

TEST_F(RemoveTreeTest, BeforeWindows6TheTransactionIsIgnored) {
  auto xp = platform::GetOsIdentity();
  xp.major_version = 5;
  xp.minor_version = 1;
  platform::SetOsIdentity(xp);
  HANDLE tx = fs::CreateTransaction();
  EXPECT_EQ(remove_directory_tree(L"C:\\tree", tx), ERROR_SUCCESS);
  EXPECT_FALSE(fs::PathExists(L"C:\\tree"));
  platform::CloseHandle(tx);
}

TEST_F(RemoveTreeTest, MissingTransactedEntryPointsThrow) {
  HANDLE tx = fs::CreateTransaction();
  platform::module_testing::SetExportHidden(L"kernel32", "DeleteFileTransactedW", true);
  try {
    delete_file(L"C:\\tree\\f1", tx);
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(e.line(), 250);
    EXPECT_STREQ(e.file(), "tool/system/files");
  }
  platform::module_testing::SetExportHidden(L"kernel32", "DeleteFileTransactedW", false);
  platform::module_testing::SetExportHidden(L"kernel32", "RemoveDirectoryTransactedW", true);
  try {
    remove_directory(L"C:\\tree\\c", tx);
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 71);
    EXPECT_NE(std::string(e.what()).find("Unable to find RemoveDirectoryTransactedW entry point"),
              std::string::npos);
  }
  platform::module_testing::SetExportHidden(L"kernel32", "RemoveDirectoryTransactedW", false);
  platform::CloseHandle(tx);
}

// Files of one mask in a folder: C:\db holds images.db, images.jfm, a
// read-only IMAGES.chk, a folder images.dir (listed between them) and
// other.txt.
class DeleteByMaskTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(fs::CreateDirectories(L"C:\\db\\images.dir"), ERROR_SUCCESS);
    for (const wchar_t* file :
         {L"C:\\db\\images.db", L"C:\\db\\images.jfm", L"C:\\db\\IMAGES.chk", L"C:\\db\\other.txt"})
      ASSERT_EQ(fs::WriteFileBytes(file, "x", 1), ERROR_SUCCESS);
    ASSERT_EQ(fs::SetFileAttributes(L"C:\\db\\IMAGES.chk", fs::FILE_ATTRIBUTE_READONLY),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    platform::module_testing::ResetModules();
    HostRootTest::TearDown();
  }
  std::set<std::string> Left() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(drive_c() / "db"))
      names.insert(entry.path().filename().string());
    return names;
  }
};

TEST_F(DeleteByMaskTest, DeletesTheMatchingFilesOnly) {
  const std::set<std::string> all{"IMAGES.chk", "images.db", "images.dir", "images.jfm",
                                  "other.txt"};
  struct Case {
    const char* folder;
    const char* mask;
    DWORD result;
    std::set<std::string> left;
  } cases[] = {
      {"C:\\db", "", ERROR_INVALID_PARAMETER, all},
      {"", "images.*", ERROR_INVALID_PARAMETER, all},
      {"C:\\nowhere", "images.*", ERROR_SUCCESS, all},
      {"C:\\db", "none.*", ERROR_SUCCESS, all},
      {"C:\\db\\", "*.txt", ERROR_SUCCESS, {"IMAGES.chk", "images.db", "images.dir", "images.jfm"}},
      {"C:\\db", "images.*", ERROR_SUCCESS, {"images.dir"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delete_files_by_mask(c.folder, c.mask), c.result) << c.folder << " " << c.mask;
    EXPECT_EQ(Left(), c.left) << c.folder << " " << c.mask;
  }
}

TEST_F(DeleteByMaskTest, AFailureOtherThanNotFoundStopsTheWalk) {
  auto held = fs::File::Open(L"C:\\db\\images.db", fs::GENERIC_READ, fs::FILE_SHARE_READ,
                             fs::OPEN_EXISTING, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(delete_files_by_mask("C:\\db", "images.*"), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Left(), (std::set<std::string>{"images.db", "images.dir", "images.jfm", "other.txt"}));
}

TEST_F(DeleteByMaskTest, TransactedDeletionTakesEffectAtCommit) {
  HANDLE tx = fs::CreateTransaction();
  ASSERT_EQ(delete_files_by_mask("C:\\db", "images.*", tx), ERROR_SUCCESS);
  EXPECT_TRUE(fs::PathExists(L"C:\\db\\images.db"));
  ASSERT_EQ(fs::CommitTransaction(tx), ERROR_SUCCESS);
  platform::CloseHandle(tx);
  EXPECT_EQ(Left(), (std::set<std::string>{"images.dir", "other.txt"}));
}

TEST_F(DeleteByMaskTest, MissingTransactedEntryPointThrows) {
  HANDLE tx = fs::CreateTransaction();
  platform::module_testing::SetExportHidden(L"kernel32", "DeleteFileTransactedA", true);
  try {
    delete_files_by_mask("C:\\db", "*.txt", tx);
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(e.line(), 211);
    EXPECT_STREQ(e.file(), "tool/system/files");
    EXPECT_NE(std::string(e.what()).find("Unable to find DeleteFileTransactedA entry point"),
              std::string::npos);
  }
  platform::CloseHandle(tx);
  EXPECT_TRUE(fs::PathExists(L"C:\\db\\other.txt"));
}

}  // namespace
}  // namespace files
