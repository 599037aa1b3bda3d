/*
 * Runs the file removal task on lists of sources and checks what it reports, what it leaves on
 * disk and what it writes to the audit. Remove builds the settings and flattens the outcome into a
 * Removal, whose text lines can be compared with literals. An audit line holds the event number,
 * the file and the error code: 46 for a deleted file, 47 for a skipped one, 48 for one deleted at
 * restart and 90 for a system-critical one.
 */
#include "velta/tasks/remove_file_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "velta/tasks/tests/response_task_fixture.h"

namespace VELTA::BL {
namespace {

using Settings::RemoveFileResult;
using Settings::RemoveFileSettings;
using Settings::RemoveFileSource;

class RemoveFileTaskTest : public testing::ResponseTaskTest {
 protected:
  // A flat copy of the outcome. The results arrive as pointers to objects, and turning each into
  // one string lets a single comparison check the files, their codes and their order.
  struct Removal {
    int state = 0;
    std::uint32_t code = 0;
    std::wstring comment;
    std::string back_trace;
    std::vector<std::wstring> lines;  // "<code> <file> <on reboot>"
    static Removal From(const testing::Outcome<RemoveFileResult>& o) {
      Removal out{o.state, o.result.SystemErrorCode, o.result.Comment, o.result.BackTrace, {}};
      for (const auto& r : o.result.Results)
        out.lines.push_back(std::to_wstring(r->ErrorCode) + L" " + r->FileName + L" " +
                            (r->DeleteOnReboot ? L"1" : L"0"));
      return out;
    }
  };
  // In a source, the number after the path selects the comparison: 0 takes the file without a
  // hash, 1 compares MD5 and 3 SHA-256. The last field makes a folder search go into sub-folders.
  // Category 4 raises no audit events and takes no folders.
  Removal Remove(const std::vector<RemoveFileSource>& sources, std::int32_t category = 2,
                 bool check_sco = false) {
    RemoveFileSettings settings;
    for (const auto& s : sources)
      settings.SourceInfo.push_back(std::make_shared<RemoveFileSource>(s));
    settings.CheckScoObjects = check_sco;
    return Removal::From(RunTask<RemoveFileTask, RemoveFileResult>(settings, category));
  }
  // The SHA-256 of a file, as sha256sum reads it.
  std::wstring Sha256(const std::wstring& path) {
    const std::string line = "sha256sum '" + platform::fs::ToHostPath(path).string() + "'";
    const std::string out = platform::testing::CommandOutput(line.c_str()).value_or("");
    return platform::Utf8ToWide(out.substr(0, 64));
  }
  using Lines = std::vector<std::wstring>;
};

TEST_F(RemoveFileTaskTest, OneFileIsBackedUpDeletedAndReported) {
  Write(L"C:\\src\\a.txt", "alpha");
  const auto o = Remove({{L"C:\\src\\a.txt", 0, L"", false}});
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.code, 0u);
  EXPECT_EQ(o.comment, L"file deleted");
  EXPECT_EQ(o.lines, (Lines{L"0 C:\\src\\a.txt 0"}));
  EXPECT_FALSE(Exists(L"C:\\src\\a.txt"));
  // The row keeps folder and name apart, so C:\src\a.txt is stored as "C:\src\" and "a.txt".
  EXPECT_EQ(Shell("select path, name from objects;"), "C:\\src\\|a.txt\n") << "the backup";
  EXPECT_EQ(services_->audit.Lines(), (Lines{L"46 C:\\src\\a.txt 0"}));
}

TEST_F(RemoveFileTaskTest, AFolderByHashDeletesOnlyMatchingFilesDirectlyInIt) {
  Write(L"C:\\src\\m1", "match");
  Write(L"C:\\src\\other", "other");
  std::filesystem::create_directories(drive_c() / "src" / "sub");
  Write(L"C:\\src\\sub\\m2", "match");
  const std::wstring hash = Sha256(L"C:\\src\\m1");
  auto o = Remove({{L"C:\\src", 3, hash, false}});
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.comment, L"file(s) deleted");
  // A file that does not match still gets a line, with 1168, but one deletion is enough for the
  // run to end with 9. The match in the sub-folder is not listed at all.
  EXPECT_EQ(o.lines, (Lines{L"0 C:\\src\\m1 0", L"1168 C:\\src\\other 0"}));
  EXPECT_TRUE(Exists(L"C:\\src\\sub\\m2"));

  // m1 is gone by now and no other direct file matches. With nothing deleted, the same request
  // ends with 8.
  o = Remove({{L"C:\\src", 3, hash, false}});
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.code, 1168u);
  EXPECT_EQ(o.comment, L"file(s) not found");

  // Recursive: the sub-folder's match goes too.
  o = Remove({{L"C:\\src", 3, hash, true}});
  EXPECT_EQ(o.comment, L"file(s) deleted");
  EXPECT_FALSE(Exists(L"C:\\src\\sub\\m2"));
}

TEST_F(RemoveFileTaskTest, Frequency1ComparesTheMd5) {
  Write(L"C:\\src\\a.txt", "alpha");
  const std::string line = "md5sum '" + platform::fs::ToHostPath(L"C:\\src\\a.txt").string() + "'";
  const std::wstring md5 = platform::Utf8ToWide(
      platform::testing::CommandOutput(line.c_str()).value_or("").substr(0, 32));
  // With 3 the MD5 text is compared with a SHA-256 and cannot match, so the file survives for the
  // second call, which differs only in the 1.
  EXPECT_EQ(Remove({{L"C:\\src\\a.txt", 3, md5, false}}).code, 1168u) << "not a SHA-256";
  const auto o = Remove({{L"C:\\src\\a.txt", 1, md5, false}});
  EXPECT_EQ(o.comment, L"file deleted");
}

TEST_F(RemoveFileTaskTest, TwoSourcesWithOneSkipCompleteWithEveryLineAndItsEvent) {
  Write(L"C:\\src\\a.txt", "alpha");
  Write(L"C:\\src\\b.txt", "beta");
  // The first source needs no hash and the second has one that does not match. The run still ends
  // with 9, and the comment and the 1168 line tell of the skip.
  const auto o = Remove(
      {{L"C:\\src\\a.txt", 0, L"", false}, {L"C:\\src\\b.txt", 3, std::wstring(64, L'0'), false}});
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.comment, L"one or more files have skipped");
  EXPECT_EQ(o.lines, (Lines{L"0 C:\\src\\a.txt 0", L"1168 C:\\src\\b.txt 0"}));
  EXPECT_TRUE(Exists(L"C:\\src\\b.txt"));
  EXPECT_EQ(services_->audit.Lines(), (Lines{L"46 C:\\src\\a.txt 0", L"47 C:\\src\\b.txt 1168"}));
}

TEST_F(RemoveFileTaskTest, LockedAndDeniedFilesAreDeletedAtRestartWithEvent48) {
  Write(L"C:\\src\\locked.txt", "locked");
  Write(L"C:\\src\\denied.txt", "denied");
  // The read-only attribute makes the direct delete fail, a second way besides the lock to reach
  // the delete at restart.
  ASSERT_EQ(platform::fs::SetFileAttributes(L"C:\\src\\denied.txt",
                                            platform::fs::FILE_ATTRIBUTE_READONLY),
            ERROR_SUCCESS);
  platform::testing::ChildProcess holder({FILE_HOLDER, "C:\\src\\locked.txt"});
  // The lock must be in place before the task runs, and it is released only after the task has
  // ended.
  ASSERT_TRUE(holder.WaitForLine("held"));
  const auto o =
      Remove({{L"C:\\src\\locked.txt", 0, L"", false}, {L"C:\\src\\denied.txt", 0, L"", false}});
  holder.Stop();
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.comment, L"files deleted");
  // The code is 0 and the last field 1: a delete left for the restart counts as a success, so the
  // run ends with 9.
  EXPECT_EQ(o.lines, (Lines{L"0 C:\\src\\locked.txt 1", L"0 C:\\src\\denied.txt 1"}));
  EXPECT_EQ(services_->audit.Lines(),
            (Lines{L"48 C:\\src\\locked.txt 0", L"48 C:\\src\\denied.txt 0"}));
  const auto pending = platform::fs::GetPendingFileRenameOperations();
  // ASSERT protects the access to pending[0]. An empty target in a pending rename means that the
  // file is deleted and not moved.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending[0].target.empty());
}

TEST_F(RemoveFileTaskTest, TheCentralServersTasksRaiseNoEventsAndTakeNoFolders) {
  Write(L"C:\\src\\a.txt", "alpha");
  // Category 4 deletes the file like any other run; the empty audit is the difference.
  auto o = Remove({{L"C:\\src\\a.txt", 0, L"", false}}, 4);
  EXPECT_EQ(o.comment, L"file deleted");
  EXPECT_TRUE(services_->audit.Lines().empty());
  // A hash is given so that the folder itself, and not a missing hash, is what the task rejects.
  o = Remove({{L"C:\\src", 3, L"00", false}}, 4);
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.code, 160u);
  EXPECT_EQ(
      o.back_trace.find("task's schema violation: directory path specified") != std::string::npos,
      true)
      << o.back_trace;
}

TEST_F(RemoveFileTaskTest, SchemaAndPathFaultsEndFailedBeforeAnyFileIsTouched) {
  Write(L"C:\\src\\a.txt", "alpha");
  // Code 160 marks settings that break the schema, 87 a path of a refused form and 2 a well-formed
  // path with no file behind it.
  struct Case {
    const char* name;
    std::vector<RemoveFileSource> sources;
    std::uint32_t code;
    const char* back_trace;
  } cases[] = {
      {"no source", {}, 160, "task's schema violation: no path specified"},
      {"a folder without hash", {{L"C:\\src", 0, L"", false}}, 160, "file hash is required"},
      {"a relative path", {{L"src\\a.txt", 0, L"", false}}, 87, "invalid path"},
      {"a parent component", {{L"C:\\src\\..\\src\\a.txt", 0, L"", false}}, 87, "invalid path"},
      {"a device path", {{L"\\\\.\\C:\\src\\a.txt", 0, L"", false}}, 87, "invalid path"},
      {"a missing file",
       {{L"C:\\src\\missing.txt", 0, L"", false}},
       2,
       "cannot get file attributes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = Remove(c.sources);
    EXPECT_EQ(o.state, 8);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.comment, L"failed to delete a file");
    // The back trace may hold more than the reason, so the test searches for the text instead of
    // comparing the whole.
    EXPECT_NE(o.back_trace.find(c.back_trace), std::string::npos) << o.back_trace;
  }
  // Several of the refused paths lead to this very file, so its survival shows that the refusal
  // came before any delete.
  EXPECT_TRUE(Exists(L"C:\\src\\a.txt"));
}

TEST_F(RemoveFileTaskTest, ASystemCriticalFileIsSkippedWithEvents90And47) {
  Write(L"C:\\src\\a.txt", "alpha");
  // The list gets the path in upper case and the source uses lower case, so the match has to
  // ignore case.
  services_->sco.Add(L"C:\\SRC\\A.TXT");
  const auto o = Remove({{L"C:\\src\\a.txt", 0, L"", false}}, 2, true);
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.code, 8560u);
  EXPECT_EQ(o.lines, (Lines{L"8560 C:\\src\\a.txt 0"}));
  EXPECT_TRUE(Exists(L"C:\\src\\a.txt"));
  // Two events in this order: 90 for the critical file, then 47 for the skip. As this was the only
  // source, nothing was deleted and the state is 8.
  EXPECT_EQ(services_->audit.Lines(),
            (Lines{L"90 C:\\src\\a.txt 8560", L"47 C:\\src\\a.txt 8560"}));
}

TEST_F(RemoveFileTaskTest, AJunctionInsideTheWalkedFolderLeavesItsTargetsFilesInPlace) {
  std::filesystem::create_directories(drive_c() / "elsewhere");
  Write(L"C:\\src\\m1", "match");
  Write(L"C:\\elsewhere\\m2", "match");
  // The file behind the link has the same content as m1, so a walk that entered the link would
  // delete it.
  std::filesystem::create_directory_symlink(drive_c() / "elsewhere", drive_c() / "src" / "link");
  const auto o = Remove({{L"C:\\src", 3, Sha256(L"C:\\src\\m1"), true}});
  EXPECT_EQ(o.comment, L"file(s) deleted");
  // m2 is not even listed as skipped, which shows that the walk did not look behind the link.
  EXPECT_EQ(o.lines, (Lines{L"0 C:\\src\\m1 0"}));
  EXPECT_TRUE(Exists(L"C:\\elsewhere\\m2"));
  EXPECT_TRUE(Exists(L"C:\\src\\link"));
}

TEST_F(RemoveFileTaskTest, AStopDuringTheWalkEndsWith1223AndKeepsTheLinesSoFar) {
  std::filesystem::create_directories(drive_c() / "src" / "many");
  // All files have the same content, so the hash of f0 matches each one and every file means a
  // deletion, which gives the stop time to arrive.
  for (int i = 0; i < 400; ++i)
    std::ofstream(drive_c() / "src" / "many" / ("f" + std::to_string(i))) << "same";
  RemoveFileSettings settings;
  settings.SourceInfo.push_back(std::make_shared<RemoveFileSource>(
      RemoveFileSource{L"C:\\src\\many", 3, Sha256(L"C:\\src\\many\\f0"), false}));
  auto holder = std::make_shared<Settings::TaskSettingsHolder<RemoveFileSettings>>();
  holder->GetSettings() = settings;
  // Built by hand so that Stop can be called between Start and Finish.
  auto task = Make<RemoveFileTask>(holder);
  task->Start();
  ASSERT_TRUE(task->Stop());
  const auto o = Removal::From(Finish<RemoveFileResult>(*task));
  EXPECT_EQ(o.state, 5);
  EXPECT_EQ(o.code, 1223u);
  EXPECT_EQ(o.comment, L"task execution canceled");
  // Fewer than 400 lines means that the walk was cut short; the files handled before the stop stay
  // in the result.
  EXPECT_LT(o.lines.size(), 400u);
  EXPECT_TRUE(services_->audit.Lines().empty()) << "a stopped run commits no state";
}

}  // namespace
}  // namespace VELTA::BL
