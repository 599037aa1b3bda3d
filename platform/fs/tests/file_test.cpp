/*
 * Exercises opening, reading, writing and truncating files by Windows path and compares the
 * outcome with the host folder behind drive C. Entries are prepared on the host or through the
 * library, opened with File::Open, and judged by the error code, the validity of the File and what
 * is then found on the host. Some results depend on a File that is still open, because its share
 * mode limits later opens, so the scopes around File variables are part of the tests. One test
 * also changes the process umask and puts it back.
 */
#include "platform/fs/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"

namespace platform::fs {
namespace {

class FileTest : public platform::testing::HostRootTest {};

// Reads of existing files below a folder named in another case than its own:
// the name is found whatever its case, each change made outside this library
// is seen by the next open, and what is not there gives the error of a
// missing file.
TEST_F(FileTest, OpensBelowAFolderInAnotherCaseFollowEveryChangeToTheName) {
  const auto apps = drive_c() / "Apps";
  std::filesystem::create_directories(apps);
  const auto read = [](const wchar_t* path, DWORD* error) {
    return File::Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, error);
  };
  // The steps share one folder and run in order, each starting from what the earlier ones left:
  // the rename needs the file that "made" wrote, and the dangling link takes the name that
  // "removed" freed. Reordering or dropping a step changes what the later ones should expect.
  const struct {
    const char* what;
    std::function<void()> change;
    const wchar_t* path;
    DWORD expected;
  } steps[] = {
      {"missing", [] {}, L"c:\\apps\\tool.exe", ERROR_FILE_NOT_FOUND},
      {"made", [&] { std::ofstream(apps / "tool.exe") << "MZ"; }, L"c:\\apps\\tool.exe",
       ERROR_SUCCESS},
      {"renamed to another case",
       [&] { std::filesystem::rename(apps / "tool.exe", apps / "Tool.EXE"); },
       L"c:\\apps\\tool.exe", ERROR_SUCCESS},
      {"asked in another case", [] {}, L"C:\\APPS\\TOOL.EXE", ERROR_SUCCESS},
      {"removed", [&] { std::filesystem::remove(apps / "Tool.EXE"); }, L"c:\\apps\\tool.exe",
       ERROR_FILE_NOT_FOUND},
      {"dangling link",
       [&] { std::filesystem::create_symlink(apps / "gone.exe", apps / "tool.exe"); },
       L"c:\\apps\\tool.exe", ERROR_FILE_NOT_FOUND},
      {"folder", [&] { std::filesystem::create_directories(apps / "Sub"); }, L"c:\\apps\\sub",
       ERROR_ACCESS_DENIED},
      {"folder gone", [&] { std::filesystem::remove_all(apps); }, L"c:\\apps\\tool.exe",
       ERROR_PATH_NOT_FOUND},
  };
  for (const auto& step : steps) {
    step.change();
    // Starts at a value no step expects, so an open that leaves the error unwritten fails the
    // check, even where success is expected.
    DWORD error = 0xFFFFFFFFu;
    const File file = read(step.path, &error);
    EXPECT_EQ(error, step.expected) << step.what;
    EXPECT_EQ(file.valid(), step.expected == ERROR_SUCCESS) << step.what;
  }
  // In a folder that is not there nothing opens or is made, whatever the
  // disposition.
  for (const DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_NEW, CREATE_ALWAYS}) {
    DWORD error = 0xFFFFFFFFu;
    const File file = File::Open(L"c:\\nowhere\\deeper\\new.txt", GENERIC_READ | GENERIC_WRITE, 0,
                                 disposition, 0, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << disposition;
    EXPECT_FALSE(file.valid());
  }
  // CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS may make a file, but not the folders leading to it.
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "nowhere"));
}

// An open of an existing file first tries the name as written below the
// folder's answer; that try, kept for the next open, is no answer for any
// other look-up: making the file again finds the one there in its own case.
TEST_F(FileTest, AnOpensFirstTryIsNoAnswerForOtherLookUps) {
  const auto apps = drive_c() / "Apps";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "Tool.EXE") << "MZ";
  // The second round repeats the open once the first has had its chance to leave something
  // remembered, so both the fresh and the repeated look-up are covered.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(File::Open(L"c:\\apps\\tool.exe", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0))
        << i;
  // The host path carries the spelling found on disk, Tool.EXE, not the one asked for.
  EXPECT_EQ(ToHostPath(L"c:\\apps\\tool.exe"), apps / "Tool.EXE");
  DWORD error = 0;
  // On a host that tells case apart, creating tool.exe as written would succeed and leave two
  // files that are one name to Windows callers. The create has to collide with Tool.EXE instead.
  EXPECT_FALSE(File::Open(L"c:\\apps\\tool.exe", GENERIC_WRITE, 0, CREATE_NEW, 0, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(std::filesystem::exists(apps / "tool.exe"));
}

TEST_F(FileTest, DispositionsBehaveLikeCreateFile) {
  const wchar_t* path = L"C:\\data\\f.bin";
  DWORD error = 0;
  // The parent folder is not made yet, which gives the path error; once C:\data exists, the same
  // missing file gives the file error below.
  EXPECT_FALSE(File::Open(path, GENERIC_WRITE, CREATE_NEW, &error));
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(CreateDirectories(L"C:\\data"), ERROR_SUCCESS);

  EXPECT_FALSE(File::Open(path, GENERIC_READ, OPEN_EXISTING, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  {
    // The block ends this File's life before the next open, so the refusal that follows comes from
    // the name existing and not from a share mode.
    File f = File::Open(path, GENERIC_WRITE, CREATE_NEW, &error);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f.created());
    EXPECT_EQ(f.Write("hello", 5), ERROR_SUCCESS);
  }
  EXPECT_FALSE(File::Open(path, GENERIC_WRITE, CREATE_NEW, &error));
  EXPECT_EQ(error, ERROR_FILE_EXISTS);
  {
    File f = File::Open(L"c:\\DATA\\F.BIN", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, &error);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f.created());
    // An OPEN_ALWAYS that finds the file succeeds and still sets the last error. It is read here,
    // ahead of the size and seek calls, which might change it.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    std::uint64_t size = 0;
    EXPECT_EQ(f.Size(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    // SetEndOfFile cuts at the current position: the file holds the 5 bytes of "hello", the seek
    // goes to 2, and "he" is what remains.
    EXPECT_EQ(f.Seek(2, FILE_BEGIN), ERROR_SUCCESS);
    EXPECT_EQ(f.SetEndOfFile(), ERROR_SUCCESS);
  }
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(ReadFileBytes(path, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'h', 'e'}));
  {
    File f = File::Open(path, GENERIC_WRITE, TRUNCATE_EXISTING, &error);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(ReadFileBytes(path, &bytes), ERROR_SUCCESS);
  EXPECT_TRUE(bytes.empty());
}

// Opens for reading an existing entry answer as every other open does:
// folders need backup semantics, missing names and parents have their codes,
// and share modes of other opens still hold.
TEST_F(FileTest, ReadOpensOfExistingAndMissingEntries) {
  ASSERT_EQ(WriteFileBytes(L"C:\\r.txt", "data", 4), ERROR_SUCCESS);
  ASSERT_EQ(WriteFileBytes(L"C:\\locked.txt", "x", 1), ERROR_SUCCESS);
  std::filesystem::create_directories(drive_c() / "folder");
  std::filesystem::create_symlink(drive_c() / "gone.txt", drive_c() / "dangling");
  // Held open until the test ends, sharing nothing. Were it closed before the loop, the locked.txt
  // case would open instead of giving a sharing violation.
  File holder = File::Open(L"C:\\locked.txt", GENERIC_READ, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(holder);
  const struct {
    const wchar_t* path;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {L"C:\\R.TXT", 0, ERROR_SUCCESS},
      {L"C:\\folder", 0, ERROR_ACCESS_DENIED},
      {L"C:\\folder", FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS},
      {L"C:\\none.txt", 0, ERROR_FILE_NOT_FOUND},
      {L"C:\\none\\r.txt", 0, ERROR_PATH_NOT_FOUND},
      {L"C:\\dangling", 0, ERROR_FILE_NOT_FOUND},
      {L"C:\\locked.txt", 0, ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    DWORD error = 0xFFFFFFFF;
    // This open shares everything, so the violation on locked.txt is caused by the holder's share
    // mode alone.
    File file = File::Open(c.path, GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, c.flags, &error);
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(file.valid(), c.error == ERROR_SUCCESS) << c.path;
    // The folder opened with backup semantics is valid too but has no bytes to read, which leaves
    // R.TXT as the case that gets here. Its 4 bytes are fewer than the 8 asked for, and the read
    // still succeeds with the count 4.
    if (file && !file.is_directory()) {
      char bytes[8];
      std::size_t read = 0;
      ASSERT_EQ(file.Read(bytes, sizeof(bytes), &read), ERROR_SUCCESS);
      EXPECT_EQ(std::string(bytes, read), "data");
      // The reader's own access counts against later opens that share nothing.
      DWORD later = 0;
      // The File from this round is still open for reading here, and a share mode of 0 cannot be
      // granted beside it.
      EXPECT_FALSE(File::Open(c.path, GENERIC_READ, 0, OPEN_EXISTING, 0, &later));
      EXPECT_EQ(later, ERROR_SHARING_VIOLATION);
    }
  }
}

TEST_F(FileTest, AppendOnlyAccessWritesAtTheEnd) {
  ASSERT_EQ(WriteFileBytes(L"C:\\log.txt", "ab", 2), ERROR_SUCCESS);
  {
    // Append access is asked for without GENERIC_WRITE and no seek is made. Writing at position 0
    // would give "cd"; landing at the end gives "abcd".
    File f = File::Open(L"C:\\log.txt", FILE_APPEND_DATA, OPEN_ALWAYS);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.Write("cd", 2), ERROR_SUCCESS);
  }
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(ReadFileBytes(L"C:\\log.txt", &bytes), ERROR_SUCCESS);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
}

TEST_F(FileTest, ErrorsForBadHandlesAndPaths) {
  File f;
  std::size_t n = 0;
  char c;
  EXPECT_EQ(f.Read(&c, 1, &n), ERROR_INVALID_HANDLE);
  DWORD error = 0;
  EXPECT_FALSE(File::Open(L"C:\\", GENERIC_READ, OPEN_EXISTING, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);  // a folder
  EXPECT_FALSE(File::Open(L"C:\\a?b", GENERIC_READ, OPEN_EXISTING, &error));
  EXPECT_EQ(error, ERROR_INVALID_NAME);
  // 99 is no disposition. C:\x does not exist either, so the parameter error has to win over the
  // missing file.
  EXPECT_FALSE(File::Open(L"C:\\x", GENERIC_READ, 99, &error));
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(PathExists(L"C:\\"));
  EXPECT_FALSE(PathExists(L"C:\\missing"));
}

TEST_F(FileTest, AnOpenWithoutLinksRefusesALinkInAnyComponent) {
  std::filesystem::create_directories(drive_c() / "real" / "sub");
  std::filesystem::create_directory_symlink(drive_c() / "real", drive_c() / "link");
  ASSERT_EQ(WriteFileBytes(L"C:\\real\\target.txt", "keep", 4), ERROR_SUCCESS);
  std::filesystem::create_symlink(drive_c() / "real" / "target.txt", drive_c() / "file-link");
  const struct {
    const wchar_t* path;
    DWORD error;
  } cases[] = {
      {L"C:\\link\\new.txt", ERROR_INVALID_NAME}, {L"C:\\link\\sub\\new.txt", ERROR_INVALID_NAME},
      {L"C:\\file-link", ERROR_INVALID_NAME},     {L"C:\\real\\sub\\new.txt", ERROR_SUCCESS},
      {L"C:\\real\\target.txt", ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    DWORD error = 99;
    // CREATE_ALWAYS makes or empties whatever it reaches, so a link that was followed would leave
    // a trace on the host: link\new.txt would appear as real\new.txt.
    File file = File::Open(c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0,
                           &error, kHostNoLinks);
    EXPECT_EQ(error, c.error) << std::filesystem::path(c.path);
    EXPECT_EQ(file.valid(), c.error == ERROR_SUCCESS);
  }
  // Nothing was created or truncated through a link.
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "real" / "new.txt"));
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "real" / "sub" / "new.txt"));
  // is_symlink looks at the entry itself, so this also shows that the refused open did not replace
  // the link with a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(drive_c() / "file-link"));
}

TEST_F(FileTest, AnOwnerOnlyOpenCreatesTheFileForItsOwnerAloneWhateverTheUmask) {
  ASSERT_EQ(CreateDirectories(L"C:\\shared"), ERROR_SUCCESS);
  ASSERT_EQ(WriteFileBytes(L"C:\\shared\\old.txt", "keep", 4), ERROR_SUCCESS);
  std::filesystem::permissions(drive_c() / "shared" / "old.txt", std::filesystem::perms(0644));
  // A narrow umask would take the owner's write away, a wide one would let
  // the group and others read.
  for (const mode_t mask : {mode_t{0}, mode_t{0277}}) {
    // The umask belongs to the whole process, so it is put back at the end of each round. With
    // 0277 a plain create asking for 0600 would end up as 0600 & ~0277 = 0400, and with 0 no bits
    // are taken away, so 0600 under both masks shows that the umask has no say.
    const mode_t old_mask = ::umask(mask);
    const struct {
      const wchar_t* path;
      DWORD disposition;
      int host_flags;
    } cases[] = {
        {L"C:\\shared\\new.txt", CREATE_NEW, kHostOwnerOnly},
        {L"C:\\shared\\always.txt", CREATE_ALWAYS, kHostOwnerOnly},
        {L"C:\\shared\\linkless.txt", OPEN_ALWAYS, kHostOwnerOnly | kHostNoLinks},
    };
    for (const auto& c : cases) {
      DWORD error = 99;
      // Delete-on-close clears the file away when this File goes out of scope, which lets
      // CREATE_NEW succeed again under the second mask. For the same reason the mode is read while
      // the File is still open.
      File file = File::Open(c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, c.disposition,
                             FILE_FLAG_DELETE_ON_CLOSE, &error, c.host_flags);
      EXPECT_TRUE(file) << error;
      if (file) {
        EXPECT_EQ(platform::testing::ModeOf(ToHostPath(c.path)), 0600u)
            << std::filesystem::path(c.path) << " umask " << mask;
      }
    }
    // An existing file is opened as it is.
    File old = File::Open(L"C:\\shared\\old.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                          OPEN_ALWAYS, 0, nullptr, kHostOwnerOnly);
    EXPECT_TRUE(old);
    ::umask(old_mask);
    // 0644 differs from the 0600 given to new files, so an open that tightened an existing file
    // would show here.
    EXPECT_EQ(platform::testing::ModeOf(drive_c() / "shared" / "old.txt"), 0644u);
  }
}

}  // namespace
}  // namespace platform::fs
