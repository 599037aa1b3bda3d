#include "platform/fs/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"

namespace platform::fs {
namespace {

TEST(NormalizeWindowsPath, AcceptedForms) {
  struct Case {
    const wchar_t* input;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\Windows\\System32", L"C:\\Windows\\System32"},
      {L"c:/ProgramData//Velta/", L"C:\\ProgramData\\Velta"},
      {L"\\\\?\\C:\\a\\b", L"C:\\a\\b"},
      {L"\\??\\d:\\x", L"D:\\x"},
      {L"\\Device\\HarddiskVolume1\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
      {L"\\device\\harddiskvolume1", L"C:\\"},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\a.txt", L"C:\\a.txt"},
      {L"\\\\?\\globalroot\\device\\harddiskvolume1", L"C:\\"},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
      {L"C:\\..\\..\\a", L"C:\\a"},  // never above the drive
      {L"C:\\dir.\\file. ", L"C:\\dir\\file"},
      {L"relative\\x", L"C:\\relative\\x"},
      {L"C:", L"C:\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeWindowsPath(c.input), c.expected) << c.input;
}

TEST(NormalizeWindowsPath, RejectedForms) {
  struct Case {
    const wchar_t* input;
    DWORD error;
  } cases[] = {
      {L"", ERROR_PATH_NOT_FOUND},
      {L"C:\\a<b", ERROR_INVALID_NAME},
      {L"C:\\a\\b|c", ERROR_INVALID_NAME},
      {L"C:\\a\\b:stream", ERROR_INVALID_NAME},
      {L"\\\\server", ERROR_BAD_NETPATH},
      {L"\\\\server\\", ERROR_BAD_NET_NAME},
      {L"\\\\.\\pipe\\x", ERROR_BAD_NETPATH},
      {L"\\Device\\HarddiskVolume9\\x", ERROR_PATH_NOT_FOUND},
      // Below the object namespace's root only device names lead to files.
      {L"\\\\?\\GLOBALROOT\\relative.txt", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\GLOBALROOT\\", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_FALSE(NormalizeWindowsPath(c.input, &error).has_value()) << c.input;
    EXPECT_EQ(error, c.error) << c.input;
  }
}

class HostPathTest : public platform::testing::HostRootTest {};

TEST_F(HostPathTest, ResolvesExistingEntriesWithoutRegardToCase) {
  std::filesystem::create_directories(drive_c() / "ProgramData" / "Velta");
  EXPECT_EQ(ToHostPath(L"C:\\PROGRAMDATA\\velta\\Settings\\a.xml"),
            drive_c() / "ProgramData" / "Velta" / "Settings" / "a.xml");
  EXPECT_EQ(ToHostPath(L"d:\\x"), host_root() / "d" / "x");
  EXPECT_THROW(ToHostPath(L"C:\\bad|name"), Win32Exception);
}

// The last component of a name that is not there as written is matched
// against the folder's entries: ASCII entries compare as bytes, any other
// entry as decoded text, so a character beyond ASCII whose lower case is an
// ASCII letter still matches as the full comparison says.
TEST_F(HostPathTest, ANewNameMatchesAnEntryThatDiffersOnlyInCase) {
  const auto folder = drive_c() / "Cases";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* entry;    // UTF-8, as stored
    const wchar_t* name;  // as asked
  };
  const Case cases[] = {
      {"ReadMe.TXT", L"readme.txt"},    {"\xc3\x84rger.txt", L"\u00e4RGER.TXT"},
      {"\xe2\x84\xaa-sign", L"k-SIGN"},  // KELVIN SIGN
      {"plain", L"pl\u00c0in"},         {"00aa-Entry.task.report", L"00AA-entry.TASK.report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "other-entry") << "x";
    std::ofstream(folder / c.entry) << "x";
    const bool same = EqualsNoCase(Utf8ToWide(c.entry), c.name);
    const auto resolved = ToHostPath(std::wstring(L"C:\\Cases\\") + c.name);
    EXPECT_EQ(resolved, same ? folder / c.entry : folder / WideToUtf8(c.name));
  }
}

// Answers for paths that existed as written are remembered; a change of
// this library to an entry (a move, a delete, a folder made or removed) and
// another host root make the next look-up find what is there now.
TEST_F(HostPathTest, RememberedAnswersFollowTheLibrarysOwnChanges) {
  const auto data = drive_c() / "Data";
  std::filesystem::create_directories(data);
  const auto make_outside = [](const std::filesystem::path& path) { std::ofstream(path) << "x"; };
  ASSERT_EQ(WriteFileBytes(L"C:\\Data\\File.txt", "1", 1), ERROR_SUCCESS);
  EXPECT_EQ(ToHostPath(L"C:\\Data\\File.txt"), data / "File.txt");
  ASSERT_EQ(MoveFileEx(L"C:\\Data\\File.txt", L"C:\\Data\\Moved.txt", 0), ERROR_SUCCESS);
  make_outside(data / "FILE.TXT");
  EXPECT_EQ(ToHostPath(L"C:\\Data\\File.txt"), data / "FILE.TXT");

  EXPECT_EQ(ToHostPath(L"C:\\Data\\Moved.txt"), data / "Moved.txt");
  ASSERT_EQ(DeleteFile(L"C:\\Data\\Moved.txt"), ERROR_SUCCESS);
  make_outside(data / "MOVED.TXT");
  EXPECT_EQ(ToHostPath(L"C:\\Data\\Moved.txt"), data / "MOVED.TXT");

  EXPECT_EQ(ToHostPath(L"C:\\Data"), data);
  std::filesystem::remove(data / "FILE.TXT");
  std::filesystem::remove(data / "MOVED.TXT");
  ASSERT_EQ(RemoveDirectory(L"C:\\Data"), ERROR_SUCCESS);
  std::filesystem::create_directory(drive_c() / "DATA");
  EXPECT_EQ(ToHostPath(L"C:\\Data"), drive_c() / "DATA");

  {
    platform::testing::ScopedHostRoot other;
    EXPECT_EQ(ToHostPath(L"C:\\Data"), HostDriveRoot(L'C') / "Data");
  }
  EXPECT_EQ(ToHostPath(L"C:\\Data"), drive_c() / "DATA");
}

// A folder's answer is remembered in whatever case it matched; the names in
// it are looked for each time, so files that others make or remove are seen.
TEST_F(HostPathTest, NamesInARememberedFolderAreLookedForEachTime) {
  const auto apps = drive_c() / "Apps";
  std::filesystem::create_directories(apps);
  EXPECT_EQ(ToHostPath(L"c:\\apps\\tool.exe"), apps / "tool.exe");
  std::ofstream(apps / "Tool.EXE") << "MZ";
  EXPECT_EQ(ToHostPath(L"c:\\apps\\tool.exe"), apps / "Tool.EXE");
  EXPECT_TRUE(PathExists(L"c:\\apps\\tool.exe"));
  std::filesystem::remove(apps / "Tool.EXE");
  EXPECT_FALSE(PathExists(L"c:\\apps\\tool.exe"));
  EXPECT_EQ(ToHostPath(L"c:\\apps\\tool.exe"), apps / "tool.exe");

  ASSERT_EQ(MoveFileEx(L"C:\\Apps", L"C:\\Programs", 0), ERROR_SUCCESS);
  EXPECT_EQ(ToHostPath(L"c:\\apps\\tool.exe"), drive_c() / "apps" / "tool.exe");
  EXPECT_EQ(ToHostPath(L"c:\\programs\\tool.exe"), drive_c() / "Programs" / "tool.exe");
}

// A name below a folder that is not there maps as written; folders and files
// made outside this library in another case are found by the next look-up.
TEST_F(HostPathTest, NamesBelowAMissingFolderAreFoundOnceItIsMade) {
  const struct {
    const wchar_t* path;
    std::filesystem::path made;  // below drive C:, made before the look-up
    std::filesystem::path expected;
  } cases[] = {
      {L"c:\\windows\\system32\\tool.exe", {}, "windows/system32/tool.exe"},
      {L"c:\\windows\\tool.exe", {}, "windows/tool.exe"},
      {L"c:\\windows\\system32\\tool.exe", "Windows", "Windows/system32/tool.exe"},
      {L"c:\\windows\\system32\\tool.exe", "Windows/System32/Tool.EXE",
       "Windows/System32/Tool.EXE"},
      {L"c:\\windows\\tool.exe", "Windows/TOOL.exe", "Windows/TOOL.exe"},
  };
  for (const auto& c : cases) {
    if (!c.made.empty()) {
      const auto made = drive_c() / c.made;
      if (made.filename() == "Windows") {
        std::filesystem::create_directories(made);
      } else {
        std::filesystem::create_directories(made.parent_path());
        std::ofstream(made) << "MZ";
      }
    }
    EXPECT_EQ(ToHostPath(c.path), drive_c() / c.expected) << c.expected;
    EXPECT_EQ(PathExists(c.path), std::filesystem::is_regular_file(drive_c() / c.expected))
        << c.expected;
  }
}

// A folder read for a case-insensitive look-up is kept once it has stood
// unchanged for the settle time; adding, renaming or removing an entry
// outside this library is still seen by the next look-up.
TEST_F(HostPathTest, KeptFolderListingsFollowEveryChangeToTheFolder) {
  SetFolderListingSettleTimeForTesting(std::chrono::nanoseconds(0));
  const auto apps = drive_c() / "Apps";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "One.exe") << "MZ";
  // Each change below must fall in a later step of the file-system clock than
  // the reading before it, as it would after the two seconds of the default.
  const auto after_last_change = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(apps.c_str(), &st), 0);
    ASSERT_TRUE(platform::testing::WaitUntil([&] {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > st.st_ctim.tv_sec ||
             (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    }));
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    const wchar_t* name;
    std::filesystem::path expected;
  };
  const Change changes[] = {
      {"kept", [] {}, L"c:\\apps\\one.exe", apps / "One.exe"},
      {"added", [&] { std::ofstream(apps / "Two.EXE") << "MZ"; }, L"c:\\apps\\two.exe",
       apps / "Two.EXE"},
      {"renamed", [&] { std::filesystem::rename(apps / "One.exe", apps / "ONE.EXE"); },
       L"c:\\apps\\one.exe", apps / "ONE.EXE"},
      {"removed", [&] { std::filesystem::remove(apps / "Two.EXE"); }, L"C:\\APPS\\TWO.EXE",
       apps / "TWO.EXE"},
  };
  for (const Change& change : changes) {
    after_last_change();
    change.make();
    EXPECT_EQ(ToHostPath(change.name), change.expected) << change.what;
    EXPECT_EQ(PathExists(change.name), std::filesystem::exists(change.expected)) << change.what;
  }
  SetFolderListingSettleTimeForTesting(std::chrono::seconds(2));
}

// What a fresh reading of the folder answers for a name: the first entry in
// reading order equal to it without regard to case, else the name itself.
std::filesystem::path FirstMatchByReading(const std::filesystem::path& folder,
                                          const std::wstring& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return folder / WideToUtf8(name);
  std::filesystem::path found = folder / WideToUtf8(name);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (EqualsNoCase(Utf8ToWide(entry_name), name)) {
      found = folder / entry_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A folder that keeps changing (here: every folder, all made within the
// settle time) is followed by its watch once it has been read; every change
// made outside this library - by another program or a child of this one -
// is seen by the next look-up, which answers what reading the folder gives.
TEST_F(HostPathTest, AChangingFolderIsFollowedThroughEveryChangeMadeOutside) {
  const auto busy = drive_c() / "Busy";
  const auto make = [](const std::filesystem::path& path) { std::ofstream(path) << "x"; };
  struct Change {
    const char* what;
    std::vector<const char*> before;
    std::function<void()> make;
    std::vector<const wchar_t*> names;
  };
  const Change changes[] = {
      {"made in another case", {"a.txt"}, [&] { make(busy / "Report.TXT"); }, {L"report.txt"}},
      {"renamed to another case",
       {"a.txt"},
       [&] { std::filesystem::rename(busy / "a.txt", busy / "A.Txt"); },
       {L"A.TXT", L"a.txt"}},
      {"removed", {"Gone.txt"}, [&] { std::filesystem::remove(busy / "Gone.txt"); }, {L"gone.txt"}},
      {"removed and made again",
       {"Back.txt"},
       [&] {
         std::filesystem::remove(busy / "Back.txt");
         make(busy / "Back.txt");
       },
       {L"BACK.TXT"}},
      {"two entries swapped names",
       {"X.dat", "Y.dat"},
       [&] {
         ASSERT_EQ(::renameat2(AT_FDCWD, (busy / "X.dat").c_str(), AT_FDCWD,
                               (busy / "Y.dat").c_str(), RENAME_EXCHANGE),
                   0);
       },
       {L"x.dat", L"y.dat"}},
      {"two entries match", {"dup.txt"}, [&] { make(busy / "DUP.TXT"); }, {L"Dup.Txt"}},
      {"the folder replaced by another",
       {"Old.txt"},
       [&] {
         std::filesystem::rename(busy, drive_c() / "Away");
         std::filesystem::create_directories(busy);
         make(busy / "New.TXT");
       },
       {L"old.txt", L"new.txt"}},
      {"made by a forked child",
       {"a.txt"},
       [&] {
         const pid_t child = ::fork();
         if (child == 0) {
           // The child finds its own answers, and leaves the parent's watch alone.
           const bool ok = ToHostPath(L"C:\\Busy\\A.TXT") == busy / "a.txt";
           make(busy / "Child.TXT");
           std::_Exit(ok ? 0 : 1);
         }
         int status = -1;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         EXPECT_EQ(status, 0);
       },
       {L"child.txt", L"A.TXT"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    std::filesystem::remove_all(busy);
    std::filesystem::remove_all(drive_c() / "Away");
    std::filesystem::create_directories(busy);
    for (const char* name : change.before) make(busy / name);
    // New names read the folder until it is watched (a folder read again and
    // again while it changes); then the look-ups answer from its listing.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ToHostPath(L"C:\\Busy\\NEW-NAME"), busy / "NEW-NAME");
    change.make();
    for (const wchar_t* name : change.names) {
      EXPECT_EQ(ToHostPath(std::wstring(L"C:\\Busy\\") + name), FirstMatchByReading(busy, name))
          << WideToUtf8(name);
    }
  }
}

TEST_F(HostPathTest, MapsHostPathsBack) {
  EXPECT_EQ(ToWindowsPath(drive_c() / "Windows" / "x.dll"), L"C:\\Windows\\x.dll");
  EXPECT_EQ(ToWindowsPath(drive_c()), L"C:\\");
  EXPECT_FALSE(ToWindowsPath("/etc/passwd").has_value());
  EXPECT_FALSE(ToWindowsPath(host_root() / "run" / "x").has_value());
}

TEST_F(HostPathTest, VolumeTable) {
  EXPECT_EQ(DeviceNameForDrive(L'c'), L"\\Device\\HarddiskVolume1");
  MapVolume(L"\\Device\\HarddiskVolume4", L'e');
  EXPECT_EQ(DriveForDeviceName(L"\\DEVICE\\HARDDISKVOLUME4"), L'E');
  EXPECT_EQ(NormalizeWindowsPath(L"\\Device\\HarddiskVolume4\\data"), L"E:\\data");
}

}  // namespace
}  // namespace platform::fs
