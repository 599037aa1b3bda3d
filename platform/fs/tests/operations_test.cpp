#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"

namespace platform::fs {
namespace {

class OperationsTest : public platform::testing::HostRootTest {
 protected:
  std::string Read(std::wstring_view path) {
    std::vector<std::uint8_t> bytes;
    if (ReadFileBytes(path, &bytes) != ERROR_SUCCESS) return "<missing>";
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(OperationsTest, AttributesOfFilesFoldersAndLinks) {
  ASSERT_EQ(WriteFileBytes(L"C:\\f.txt", "x", 1), ERROR_SUCCESS);
  ASSERT_EQ(CreateDirectory(L"C:\\dir"), ERROR_SUCCESS);
  std::filesystem::create_directory_symlink(drive_c() / "dir", drive_c() / "dirlink");
  std::filesystem::create_symlink(drive_c() / "f.txt", drive_c() / "filelink");
  EXPECT_EQ(GetFileAttributes(L"C:\\F.TXT"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributes(L"C:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributes(L"C:\\dirlink"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributes(L"C:\\filelink"),
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_EQ(SetFileAttributes(L"C:\\f.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributes(L"C:\\f.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_EQ(SetFileAttributes(L"C:\\f.txt", FILE_ATTRIBUTE_NORMAL), ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributes(L"C:\\f.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributes(L"C:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributes(L"C:\\none\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The existence check answers as GetFileAttributes does, a dangling link included.
  std::filesystem::create_symlink(drive_c() / "gone.txt", drive_c() / "dangling");
  for (const wchar_t* path : {L"C:\\F.TXT", L"C:\\dir", L"C:\\dirlink", L"C:\\dangling"})
    EXPECT_EQ(CheckFileExists(path), ERROR_SUCCESS) << path;
  EXPECT_EQ(CheckFileExists(L"C:\\none"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CheckFileExists(L"C:\\none\\x"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CheckFileExists(L"C:\\bad|name"), ERROR_INVALID_NAME);
}

// An owner-only folder is its creator's alone whatever the umask, and an
// entry already there (a link to elsewhere included) is refused untouched.
TEST_F(OperationsTest, AnOwnerOnlyFolderIsNewAndItsCreatorsAlone) {
  const mode_t previous = ::umask(0);
  const DWORD made = CreateOwnerOnlyDirectory(L"C:\\work");
  ::umask(previous);
  ASSERT_EQ(made, ERROR_SUCCESS);
  EXPECT_EQ(std::filesystem::status(drive_c() / "work").permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_EQ(CreateOwnerOnlyDirectory(L"C:\\work"), ERROR_ALREADY_EXISTS);
  std::filesystem::create_directories(drive_c() / "elsewhere");
  std::filesystem::permissions(drive_c() / "elsewhere", std::filesystem::perms::all);
  std::filesystem::create_directory_symlink(drive_c() / "elsewhere", drive_c() / "link");
  EXPECT_EQ(CreateOwnerOnlyDirectory(L"C:\\link"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(std::filesystem::status(drive_c() / "elsewhere").permissions(),
            std::filesystem::perms::all);
  EXPECT_EQ(CreateOwnerOnlyDirectory(L"C:\\none\\x"), ERROR_PATH_NOT_FOUND);
}

// What is made in a folder has the access the folder passes on: a folder
// closed to everyone but its owner (as the product's folders are) makes
// owner-only files and folders, however they are made; an open one keeps
// the usual modes.
TEST_F(OperationsTest, NewFilesAndFoldersHaveTheAccessTheirFolderPassesOn) {
  const mode_t previous = ::umask(022);
  struct Case {
    mode_t parent;
    mode_t file;
    mode_t folder;
  };
  const Case cases[] = {
      {0755, 0644, 0755},
      {0700, 0600, 0700},
      {0750, 0640, 0750},
      {0705, 0604, 0705},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    std::filesystem::remove_all(drive_c() / "p");
    std::filesystem::create_directory(drive_c() / "p");
    ::chmod((drive_c() / "p").c_str(), c.parent);
    auto mode = [&](const char* name) {
      struct stat st {};
      EXPECT_EQ(::stat((drive_c() / "p" / name).c_str(), &st), 0) << name;
      return st.st_mode & 07777;
    };
    ASSERT_EQ(WriteFileBytes(L"C:\\p\\written", "x", 1), ERROR_SUCCESS);
    DWORD error = ERROR_SUCCESS;
    ASSERT_TRUE(File::Open(L"C:\\p\\opened", GENERIC_WRITE, 0, CREATE_NEW, 0, &error)) << error;
    ASSERT_EQ(CopyFile(L"C:\\p\\written", L"C:\\p\\copied", true), ERROR_SUCCESS);
    ASSERT_EQ(CreateDirectory(L"C:\\p\\folder"), ERROR_SUCCESS);
    ASSERT_EQ(CreateDirectories(L"C:\\p\\a\\b\\"), ERROR_SUCCESS);
    ASSERT_EQ(WriteFileBytes(L"C:\\p\\a\\b\\deep", "x", 1), ERROR_SUCCESS);
    for (const char* file : {"written", "opened", "copied", "a/b/deep"})
      EXPECT_EQ(mode(file), c.file) << file;
    for (const char* folder : {"folder", "a", "a/b"}) EXPECT_EQ(mode(folder), c.folder) << folder;
  }
  ::umask(previous);
}

TEST_F(OperationsTest, CopyKeepsContentsAndAttributesAndHonoursFailIfExists) {
  ASSERT_EQ(WriteFileBytes(L"C:\\a.txt", "alpha", 5), ERROR_SUCCESS);
  ASSERT_EQ(SetFileAttributes(L"C:\\a.txt", FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  ASSERT_EQ(CopyFile(L"C:\\a.txt", L"C:\\b.txt", true), ERROR_SUCCESS);
  EXPECT_EQ(Read(L"C:\\b.txt"), "alpha");
  EXPECT_EQ(GetFileAttributes(L"C:\\b.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(CopyFile(L"C:\\a.txt", L"C:\\b.txt", true), ERROR_FILE_EXISTS);
  EXPECT_EQ(CopyFile(L"C:\\none.txt", L"C:\\c.txt", false), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(WriteFileBytes(L"C:\\a.txt", "beta", 4), ERROR_SUCCESS);
  EXPECT_EQ(CopyFile(L"C:\\a.txt", L"C:\\b.txt", false), ERROR_SUCCESS);
  EXPECT_EQ(Read(L"C:\\b.txt"), "beta");
}

TEST_F(OperationsTest, MoveRefusesAnExistingTargetUnlessAskedToReplace) {
  ASSERT_EQ(WriteFileBytes(L"C:\\a.txt", "a", 1), ERROR_SUCCESS);
  ASSERT_EQ(WriteFileBytes(L"C:\\b.txt", "b", 1), ERROR_SUCCESS);
  EXPECT_EQ(MoveFileEx(L"C:\\a.txt", L"C:\\b.txt", 0), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(
      MoveFileEx(L"C:\\a.txt", L"C:\\b.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
      ERROR_SUCCESS);
  EXPECT_EQ(Read(L"C:\\b.txt"), "a");
  EXPECT_FALSE(PathExists(L"C:\\a.txt"));
  EXPECT_EQ(MoveFileEx(L"C:\\b.txt", L"C:\\nodir\\b.txt", 0), ERROR_PATH_NOT_FOUND);
}

TEST_F(OperationsTest, ReplaceKeepsBackupAndAttributes) {
  ASSERT_EQ(WriteFileBytes(L"C:\\settings.xml", "old", 3), ERROR_SUCCESS);
  ASSERT_EQ(SetFileAttributes(L"C:\\settings.xml", FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  ASSERT_EQ(WriteFileBytes(L"C:\\settings.tmp", "new", 3), ERROR_SUCCESS);
  ASSERT_EQ(ReplaceFile(L"C:\\settings.xml", L"C:\\settings.tmp", L"C:\\settings.bak"),
            ERROR_SUCCESS);
  EXPECT_EQ(Read(L"C:\\settings.xml"), "new");
  EXPECT_EQ(Read(L"C:\\settings.bak"), "old");
  EXPECT_FALSE(PathExists(L"C:\\settings.tmp"));
  EXPECT_EQ(GetFileAttributes(L"C:\\settings.xml"), FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(OperationsTest, DelayedOperationsRunAtRestart) {
  ASSERT_EQ(WriteFileBytes(L"C:\\locked.dll", "x", 1), ERROR_SUCCESS);
  ASSERT_EQ(WriteFileBytes(L"C:\\new.dll", "n", 1), ERROR_SUCCESS);
  ASSERT_EQ(MoveFileEx(L"C:\\locked.dll", L"", MOVEFILE_DELAY_UNTIL_REBOOT), ERROR_SUCCESS);
  ASSERT_EQ(MoveFileEx(L"c:\\new.dll", L"C:\\placed.dll", MOVEFILE_DELAY_UNTIL_REBOOT),
            ERROR_SUCCESS);
  const auto pending = GetPendingFileRenameOperations();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].source, L"C:\\locked.dll");
  EXPECT_EQ(pending[0].target, L"");
  EXPECT_EQ(pending[1].target, L"C:\\placed.dll");
  EXPECT_TRUE(PathExists(L"C:\\locked.dll")) << "nothing happens before the restart";
  EXPECT_EQ(RunPendingFileRenameOperations(), ERROR_SUCCESS);
  EXPECT_FALSE(PathExists(L"C:\\locked.dll"));
  EXPECT_EQ(Read(L"C:\\placed.dll"), "n");
  EXPECT_TRUE(GetPendingFileRenameOperations().empty());
}

TEST_F(OperationsTest, RemoveDirectoryNeedsAnEmptyFolderAndRemovesLinksAsLinks) {
  ASSERT_EQ(CreateDirectories(L"C:\\target\\sub"), ERROR_SUCCESS);
  std::filesystem::create_directory_symlink(drive_c() / "target", drive_c() / "junction");
  EXPECT_EQ(RemoveDirectory(L"C:\\target"), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(RemoveDirectory(L"C:\\junction"), ERROR_SUCCESS);
  EXPECT_TRUE(PathExists(L"C:\\target\\sub"));
  EXPECT_EQ(RemoveDirectory(L"C:\\missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateDirectory(L"C:\\target"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(CreateDirectory(L"C:\\x\\y"), ERROR_PATH_NOT_FOUND);
}

TEST_F(OperationsTest, TempPathAndKnownFoldersComeFromTheEnvironment) {
  EXPECT_EQ(GetTempPath(), L"C:\\Windows\\TEMP\\");
  EXPECT_TRUE(PathExists(L"C:\\Windows\\Temp"));
  SetEnvironmentVariable(L"TMP", L"D:\\tmp");
  EXPECT_EQ(GetTempPath(), L"D:\\tmp\\");
  std::wstring path;
  EXPECT_EQ(SHGetFolderPath(CSIDL_COMMON_APPDATA, &path), S_OK);
  EXPECT_EQ(path, L"C:\\ProgramData");
  EXPECT_EQ(SHGetFolderPath(CSIDL_SYSTEM, &path), S_OK);
  EXPECT_EQ(path, L"C:\\Windows\\system32");
  EXPECT_EQ(SHGetFolderPath(CSIDL_COMMON_PROGRAMS, &path), S_OK);
  EXPECT_EQ(path, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  EXPECT_EQ(SHGetFolderPath(CSIDL_PROGRAM_FILES | CSIDL_FLAG_CREATE, &path), S_OK);
  EXPECT_TRUE(PathExists(L"C:\\Program Files"));
  EXPECT_EQ(SHGetFolderPath(0x7f, &path), E_INVALIDARG);
}

TEST_F(OperationsTest, UncPathsReachSharesBelowTheHostRoot) {
  std::filesystem::create_directories(host_root() / "unc" / "server" / "Share");
  ASSERT_EQ(WriteFileBytes(L"\\\\SERVER\\share\\f.txt", "u", 1), ERROR_SUCCESS);
  EXPECT_EQ(Read(L"\\\\?\\UNC\\server\\SHARE\\F.TXT"), "u");
  EXPECT_EQ(ToWindowsPath(host_root() / "unc" / "server" / "Share" / "f.txt"),
            L"\\\\server\\Share\\f.txt");
  DWORD error = 0;
  EXPECT_FALSE(TryToHostPath(L"\\\\server\\other\\f.txt", &error));
  EXPECT_EQ(error, ERROR_BAD_NETPATH);
}

}  // namespace
}  // namespace platform::fs
