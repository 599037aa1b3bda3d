/*
 * Runs the quarantine add, restore, delete and get tasks against a real store and compares the
 * outcome, the rows of the objects table and the recorded event ids. The fixture's helpers fill a
 * settings object and hand it to RunTask; tests that need a token or a stop build the task
 * themselves. In the outcomes, state 9 goes with code 0, 8 with a failure and 5 with a stop. Files
 * are named by Windows path in the task calls and by host path under drive_c() in std::filesystem
 * calls, and both mean the same file. Events pile up within a test, so several tests clear them
 * before a later step.
 */
#include "velta/tasks/quarantine_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/operations.h"
#include "tool/system/winapi.h"
#include "velta/tasks/tests/response_task_fixture.h"

namespace VELTA::BL {
namespace {

using namespace Settings;

class QuarantineTasksTest : public testing::ResponseTaskTest {
 protected:
  // The algorithm is fixed to SHA-256, so a hash passed here has to be 64 hex digits to match a
  // file. Category 2 accepts a folder as the path, while 4 refuses one.
  testing::Outcome<QuarantineAddResult> Add(const std::wstring& path,
                                            const std::wstring& hash = L"", bool remove = false,
                                            bool check_sco = false, std::int32_t category = 2) {
    QuarantineAddSettings s;
    s.Path = path;
    s.Hash = hash;
    s.HashAlgorithm = TaskHashAlgorithm::Sha256;
    s.Remove = remove;
    s.CheckScoObjects = check_sco;
    return RunTask<QuarantineAddTask, QuarantineAddResult>(s, category);
  }
  // Action and location are plain numbers cast to the enums, so a test states the stored values.
  // Action 0 refuses a target that exists, 1 overwrites it and 2 writes beside it under a
  // "_restored" name. Location 0 goes back to where the file came from and 4 takes the given path,
  // except for an object that came from a share.
  testing::Outcome<QuarantineRestoreResult> Restore(std::int64_t id, const std::wstring& path,
                                                    std::int32_t action, std::int32_t location,
                                                    const std::wstring& uuid = L"") {
    QuarantineRestoreSettings s;
    s.OUID = id;
    s.UUID = uuid;
    s.Path = path;
    s.Action = static_cast<QuarantineRestoreAction>(action);
    s.RestoreLocation = static_cast<QuarantineRestoreLocation>(location);
    return RunTask<QuarantineRestoreTask, QuarantineRestoreResult>(s);
  }
  // The tests pass -1 as the id when the uuid is to select the object.
  testing::Outcome<QuarantineDeleteResult> Delete(std::int64_t id, const std::wstring& uuid) {
    QuarantineDeleteSettings s;
    s.OUID = id;
    s.UUID = uuid;
    return RunTask<QuarantineDeleteTask, QuarantineDeleteResult>(s);
  }
  testing::Outcome<QuarantineGetResult> Get(const std::wstring& uuid) {
    QuarantineGetSettings s;
    s.UUID = uuid;
    return RunTask<QuarantineGetTask, QuarantineGetResult>(s);
  }
  // The digest is the first 64 characters that sha256sum prints, before the file name. If the
  // command gives no output the result is an empty string, not an error. The path sits in single
  // quotes for the shell, so it must not contain one itself.
  std::wstring Sha256(const std::wstring& path) {
    const std::string line = "sha256sum '" + platform::fs::ToHostPath(path).string() + "'";
    return platform::Utf8ToWide(
        platform::testing::CommandOutput(line.c_str()).value_or("").substr(0, 64));
  }
  // A quarantined copy of C:\src\a.txt ("alpha").
  qb::object Stored() {
    Write(L"C:\\src\\a.txt", "alpha");
    // This goes straight to the store, without an add task, and leaves C:\src\a.txt on disk. The
    // restore test relies on that file still being there for its 183 result.
    return storage_->Add(L"", L"C:\\src\\a.txt");
  }
  std::vector<std::string> Events() { return agent_.events.Ids(); }
};

// Works for any result type with SystemErrorCode and Comment. The checks are EXPECT, so a mismatch
// in one still reports the others and the test goes on; loops add SCOPED_TRACE because failures
// point at this helper and not at the case.
template <class R>
void ExpectEnd(const testing::Outcome<R>& o, int state, std::uint32_t code,
               const wchar_t* comment) {
  EXPECT_EQ(o.state, state);
  EXPECT_EQ(o.result.SystemErrorCode, code);
  EXPECT_EQ(o.result.Comment, comment);
}

// Two store codes have a task code of their own, and the others tried here, even -1, fall back to
// 1287. A restore of an unknown id shows both sides: its event carries 317 and its task result
// 1168.
TEST(QuarantineTaskCodes, StoreCodesBecomeTaskResultCodes) {
  EXPECT_EQ(QBErrorToWin32(317), 1168u);
  EXPECT_EQ(QBErrorToWin32(320), 183u);
  for (std::int32_t other : {300, 301, 318, 321, 325, -1}) EXPECT_EQ(QBErrorToWin32(other), 1287u);
}

TEST_F(QuarantineTasksTest, AnAddedFileIsInTheStoreWithItsRowAndEvent9) {
  Write(L"C:\\src\\a.txt", "alpha");
  const auto o = Add(L"C:\\src\\a.txt");
  ExpectEnd(o, 9, 0, L"file quarantined");
  EXPECT_EQ(o.result.Name, L"a.txt");
  EXPECT_EQ(o.result.Path, L"C:\\src\\");
  EXPECT_EQ(o.result.Size, 5u);
  EXPECT_FALSE(o.result.DeleteOnReboot);
  EXPECT_EQ(o.result.Uuid.find_first_of(L"{}"), std::wstring::npos);
  // The result gives the uuid without braces but the row holds it with them, so the expected text
  // puts them back. The row id must equal the reported Ouid, and the size is 5 for the five bytes
  // of "alpha".
  EXPECT_EQ(
      Shell("select rowid, uuid, name, size from objects;"),
      std::to_string(o.result.Ouid) + "|{" + platform::WideToUtf8(o.result.Uuid) + "}|a.txt|5\n");
  EXPECT_EQ(Events(), (std::vector<std::string>{"9"}));
  EXPECT_TRUE(Exists(L"C:\\src\\a.txt")) << "Remove was false";
}

TEST_F(QuarantineTasksTest, AddFindsAFileOfAFolderByItsHashInEitherCase) {
  Write(L"C:\\src\\a.txt", "alpha");
  Write(L"C:\\src\\b.txt", "beta");
  std::wstring hash = Sha256(L"C:\\src\\b.txt");
  // sha256sum prints lower-case digits, so raising them to upper case makes the match depend on a
  // comparison that ignores case.
  for (auto& c : hash) c = static_cast<wchar_t>(std::towupper(c));
  const auto o = Add(L"C:\\src", hash);
  ExpectEnd(o, 9, 0, L"file quarantined");
  EXPECT_EQ(o.result.Name, L"b.txt");

  // The code is 1168 both times, and the comment tells the cases apart: a folder search that found
  // nothing, or a single named file whose content differs.
  ExpectEnd(Add(L"C:\\src", std::wstring(64, L'0')), 8, 1168, L"file not found");
  ExpectEnd(Add(L"C:\\src\\a.txt", std::wstring(64, L'0')), 8, 1168, L"file hash does not match");
  // A folder needs a hash to say which of its files is meant, so this ends as an exception whose
  // reason is in the back trace.
  const auto no_hash = Add(L"C:\\src");
  ExpectEnd(no_hash, 8, 1287, L"exception occured");
  EXPECT_NE(no_hash.result.BackTrace.find("file hash is required"), std::string::npos);
  // The hash is the one that matched b.txt above, so category 4 alone causes the refusal.
  const auto central = Add(L"C:\\src", hash, false, false, 4);
  ExpectEnd(central, 8, 1287, L"exception occured");
  EXPECT_NE(central.result.BackTrace.find("task's schema violation: directory path specified"),
            std::string::npos);
  // The one row comes from the first add; the four failed calls stored nothing.
  EXPECT_EQ(Shell("select count(*) from objects;"), "1\n");
}

TEST_F(QuarantineTasksTest, AddOfALongPathWorksThroughTheExtendedForm) {
  std::wstring folder = L"C:\\src";
  std::filesystem::path host = drive_c() / "src";
  // Each round adds a separator and 45 characters, so six rounds bring "C:\src" from 6 to 282, and
  // "\long.txt" makes 291. The components stay short, so the total length is what gets tested.
  for (int i = 0; i < 6; ++i) {
    const std::string name(45, static_cast<char>('a' + i));
    folder += L"\\" + platform::Utf8ToWide(name);
    host /= name;
  }
  std::filesystem::create_directories(host);
  const std::wstring file = folder + L"\\long.txt";
  // Guards the test itself: below 260 characters the path would be an ordinary one and the case
  // would prove nothing.
  ASSERT_GE(file.size(), 260u);
  Write(file, "long");
  const auto o = Add(file);
  ExpectEnd(o, 9, 0, L"file quarantined");
  EXPECT_EQ(o.result.Name, L"long.txt");
}

TEST_F(QuarantineTasksTest, RemovingALockedSourceDeletesItAtRestart) {
  Write(L"C:\\src\\a.txt", "alpha");
  platform::testing::ChildProcess holder({FILE_HOLDER, "C:\\src\\a.txt"});
  // The child must have the file open before the add starts, otherwise the source could be deleted
  // at once and DeleteOnReboot would be false.
  ASSERT_TRUE(holder.WaitForLine("held"));
  const auto o = Add(L"C:\\src\\a.txt", L"", true);
  // The holder is stopped after the add has returned, so the lock covers the whole task, including
  // the removal of the source.
  holder.Stop();
  ExpectEnd(o, 9, 0, L"file quarantined");
  EXPECT_TRUE(o.result.DeleteOnReboot);
  // The postponed delete is one entry in the pending rename list, while the object itself is
  // already in the store.
  ASSERT_EQ(platform::fs::GetPendingFileRenameOperations().size(), 1u);
  EXPECT_EQ(Shell("select count(*) from objects;"), "1\n");

  // The counterpart without a lock: the source is gone as soon as the task ends.
  Write(L"C:\\src\\b.txt", "beta");
  const auto removed = Add(L"C:\\src\\b.txt", L"", true);
  ExpectEnd(removed, 9, 0, L"file quarantined");
  EXPECT_FALSE(Exists(L"C:\\src\\b.txt"));
}

TEST_F(QuarantineTasksTest, ASystemCriticalFileIsRefusedWith8560AndEvent93) {
  Write(L"C:\\src\\a.txt", "alpha");
  services_->sco.Add(L"C:\\src\\a.txt");
  // The last argument turns on the system-critical check, which stops the add before a row is
  // written.
  const auto o = Add(L"C:\\src\\a.txt", L"", false, true);
  ExpectEnd(o, 8, 8560, L"quarantine sco object");
  EXPECT_EQ(o.result.BackTrace, "file is system critical object");
  // ASSERT, because the next line reads the first record and needs it to exist. The list also
  // shows that event 9 was not raised.
  ASSERT_EQ(Events(), (std::vector<std::string>{"93"}));
  const auto r = agent_.events.Records()[0];
  EXPECT_EQ(r.file, L"C:\\src\\a.txt");
  EXPECT_EQ(r.code, 8560u);
  EXPECT_EQ(r.reason, 15u);
  EXPECT_EQ(Shell("select count(*) from objects;"), "0\n");
  // Without the check the same file goes in.
  ExpectEnd(Add(L"C:\\src\\a.txt"), 9, 0, L"file quarantined");
}

// The store copies as the service; a 'Run As' add first shows that the
// account itself can read the file.
TEST_F(QuarantineTasksTest, ARunAsAddNeverCopiesWhatTheAccountCannotRead) {
  Write(L"C:\\src\\secret.txt", "secret");
  Write(L"C:\\src\\open.txt", "open");
  // Owner-only rights shut the account out of this file, whereas open.txt below can be read by
  // everyone. The two adds differ in nothing else that matters to the result.
  std::filesystem::permissions(
      drive_c() / "src" / "secret.txt",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(drive_c() / "src" / "open.txt",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read);
  // The account reaches the folders; only the file's own rights differ.
  for (const auto& folder : {host_root(), drive_c(), drive_c() / "src"})
    std::filesystem::permissions(folder, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  // The task is built by hand because the token has to be set after Make and before Start.
  auto run_as_nobody = [&](const wchar_t* path) {
    QuarantineAddSettings s;
    s.Path = path;
    auto holder = std::make_shared<TaskSettingsHolder<QuarantineAddSettings>>();
    holder->GetSettings() = s;
    auto task = Make<QuarantineAddTask>(holder);
    task->SetRunAsToken(std::make_shared<platform::security::Token>(
        platform::security::TokenFromIdentity(platform::security::Identity{65534, 65534, {}, 0})));
    task->Start();
    return Finish<QuarantineAddResult>(*task);
  };
  // Code 5 is the account's own access failure, and the empty table shows that the service did not
  // copy the file in its place.
  ExpectEnd(run_as_nobody(L"C:\\src\\secret.txt"), 8, 5, L"failed to quarantine file");
  EXPECT_EQ(Shell("select count(*) from objects;"), "0\n");
  const auto open = run_as_nobody(L"C:\\src\\open.txt");
  ExpectEnd(open, 9, 0, L"file quarantined");
  EXPECT_EQ(Shell("select name from objects;"), "open.txt\n");
}

// A file on a share goes in through a local ".quarantine" copy that is gone
// afterwards, with no system-critical check; it restores back to the share.
TEST_F(QuarantineTasksTest, NetworkFilesGoThroughALocalCopyBothWays) {
  // Paths under \\server\share live in this host folder, so it has to exist before the file is
  // written.
  std::filesystem::create_directories(host_root() / "unc" / "server" / "share");
  Write(L"\\\\server\\share\\n.txt", "network");
  // The share file is listed as system critical and the add asks for the check, yet it ends with
  // 9, which shows that the check is skipped for a share.
  services_->sco.Add(L"\\\\server\\share\\n.txt");
  const auto o = Add(L"\\\\server\\share\\n.txt", L"", false, true);
  ExpectEnd(o, 9, 0, L"file quarantined");
  // The result names the share and the real file name, not the temporary copy the store was given.
  EXPECT_EQ(o.result.Path, L"\\\\server\\share\\");
  EXPECT_EQ(o.result.Name, L"n.txt");
  std::vector<std::wstring> left;
  for (winapi::find_file_iterator it(winapi::get_temp_path(), L"*.quarantine"); !it.end();
       it.next())
    left.push_back(it.full_path());
  EXPECT_TRUE(left.empty()) << "the local copy is deleted";

  // Back to the share: refused while the file is there (80), written when it is not.
  ExpectEnd(Restore(o.result.Ouid, L"", 0, 0), 8, 80, L"failed to restore object from quarantine");
  // The restore with action 0 can succeed only once the original is gone from the share.
  ASSERT_EQ(platform::fs::DeleteFile(L"\\\\server\\share\\n.txt"), ERROR_SUCCESS);
  // Location 4 and a local path are passed on purpose: an object from a share goes back to the
  // share, and the given path is not used.
  const auto back = Restore(o.result.Ouid, L"C:\\ignored\\x", 0, 4);
  ExpectEnd(back, 9, 0, L"object restored");
  EXPECT_EQ(back.result.Restored, L"\\\\server\\share\\n.txt");
  EXPECT_EQ(Contents(L"\\\\server\\share\\n.txt"), "network");
  EXPECT_FALSE(Exists(L"C:\\ignored\\x"));

  // A store that refuses the insert: the local copy goes all the same.
  ASSERT_EQ(
      Shell("create trigger refuse before insert on objects begin select raise(abort, 'no'); end;"),
      "");
  // The trigger above makes each insert fail after the local copy was made. Clearing the list
  // removes events of the earlier add and restores, so 29 must stand alone.
  agent_.events.Clear();
  ExpectEnd(Add(L"\\\\server\\share\\n.txt"), 8, 1287, L"quarantine internal error");
  EXPECT_EQ(Events(), (std::vector<std::string>{"29"}));
  for (winapi::find_file_iterator it(winapi::get_temp_path(), L"*.quarantine"); !it.end();
       it.next())
    ADD_FAILURE() << platform::WideToUtf8(it.full_path());
}

TEST_F(QuarantineTasksTest, AddRefusesPathsOutsideTheLocalAndShareForms) {
  // The file exists, so the relative, parent, stream and device spellings below fail for their
  // form and not because nothing is there.
  Write(L"C:\\src\\a.txt", "alpha");
  for (const wchar_t* path :
       {L"src\\a.txt", L"C:\\src\\..\\src\\a.txt", L"C:\\src\\a.txt:s", L"\\\\.\\C:\\src\\a.txt",
        L"\\??\\C:\\src\\a.txt", L"\\\\?\\GLOBALROOT\\Device\\a.txt"}) {
    SCOPED_TRACE(platform::WideToUtf8(path));
    ExpectEnd(Add(path), 8, 87, L"failed to quarantine file");
  }
  // A well-formed path to a missing file gets past the form check and ends with 2 instead of 87.
  // None of these failures raises an event.
  ExpectEnd(Add(L"C:\\src\\missing.txt"), 8, 2, L"failed to quarantine file");
  EXPECT_TRUE(Events().empty());
}

TEST_F(QuarantineTasksTest, DeleteByIdOrByUuidWithOrWithoutBraces) {
  for (const char* form : {"id", "uuid", "{uuid}"}) {
    SCOPED_TRACE(form);
    const qb::object o = Stored();
    // Storing the object is only preparation, so its events are dropped and the list below shows
    // what the delete raised.
    agent_.events.Clear();
    const std::wstring uuid = o.uuid;
    // Each pass deletes a newly stored object by one key: its id, the uuid as the store returns
    // it, or the same uuid in braces.
    const auto d = std::string(form) == "id"     ? Delete(o.id, L"")
                   : std::string(form) == "uuid" ? Delete(-1, uuid)
                                                 : Delete(-1, L"{" + uuid + L"}");
    ExpectEnd(d, 9, 0, L"object deleted");
    EXPECT_EQ(Events(), (std::vector<std::string>{"32"}));
    EXPECT_EQ(Shell("select count(*) from objects;"), "0\n");
  }
  // Not found, and not a uuid at all.
  ExpectEnd(Delete(999, L""), 8, 1168, L"quarantine internal error");
  // The event keeps the store's own code 317, while the task result above shows it translated to
  // 1168.
  EXPECT_EQ(agent_.events.Records().back().code, 317u);
  agent_.events.Clear();
  // A malformed uuid also gives 1168, but the comment is the task's own and no event follows.
  ExpectEnd(Delete(-1, L"not-a-uuid"), 8, 1168, L"failed to delete object from quarantine");
  EXPECT_TRUE(Events().empty()) << "the store was not asked";
}

TEST_F(QuarantineTasksTest, GetWritesANewFileUnderTheTasksFolderEachTime) {
  const qb::object o = Stored();
  const auto first = Get(o.uuid);
  const auto second = Get(L"{" + o.uuid + L"}");
  ExpectEnd(first, 9, 0, L"file retrieved");
  ExpectEnd(second, 9, 0, L"file retrieved");
  // Both calls ask for the same object, once without and once with braces, so the differing paths
  // show that an earlier copy is not reused or overwritten.
  EXPECT_NE(first.result.Path, second.result.Path);
  EXPECT_TRUE(first.result.Path.starts_with(GetTasksFolder()));
  EXPECT_EQ(Contents(first.result.Path), "alpha");
  EXPECT_EQ(first.result.UUID, o.uuid);
  EXPECT_EQ(first.result.Name, L"a.txt");
  ExpectEnd(Get(L"00000000-0000-0000-0000-000000000000"), 8, 1168, L"quarantine internal error");
  ExpectEnd(Get(L""), 8, 1168, L"failed to retrieve a file from quarantine");
}

TEST_F(QuarantineTasksTest, RestoreKeepsOverwritesOrRenamesAsAsked) {
  const qb::object o = Stored();
  ExpectEnd(Restore(o.id, L"", 0, 0), 8, 183, L"quarantine internal error");
  // The steps build on each other. The source was still on disk for the refusal above, and its new
  // content now proves that action 1 really puts "alpha" back.
  Write(L"C:\\src\\a.txt", "changed");
  const auto replaced = Restore(o.id, L"", 1, 0);
  ExpectEnd(replaced, 9, 0, L"object restored");
  EXPECT_EQ(replaced.result.Restored, L"C:\\src\\a.txt");
  EXPECT_EQ(Contents(L"C:\\src\\a.txt"), "alpha");
  // C:\src\a.txt exists again after the overwrite, so action 2 has to choose another name and
  // inserts "_restored" before the extension.
  EXPECT_EQ(Restore(-1, L"", 2, 0, o.uuid).result.Restored, L"C:\\src\\a_restored.txt");

  // A restore of an id that does not exist: 35 with an empty name, 317, reason 8.
  agent_.events.Clear();
  ExpectEnd(Restore(999, L"", 0, 0), 8, 1168, L"quarantine internal error");
  ASSERT_EQ(Events(), (std::vector<std::string>{"35"}));
  const auto r = agent_.events.Records()[0];
  EXPECT_EQ(r.file, L"");
  EXPECT_EQ(r.object_id, 999u);
  EXPECT_EQ(r.code, 317u);
  EXPECT_EQ(r.reason, 8u);
}

TEST_F(QuarantineTasksTest, RestoreTargetsAreCheckedBeforeAnythingIsWritten) {
  const qb::object o = Stored();
  std::filesystem::create_directories(drive_c() / "real");
  // C:\link leads to C:\real, so a restore that followed it would leave a.txt in C:\real, which is
  // checked after the loop.
  std::filesystem::create_directory_symlink(drive_c() / "real", drive_c() / "link");
  Write(L"C:\\src\\critical.txt", "system");
  services_->sco.Add(L"C:\\src\\critical.txt");
  // The critical file is tried with action 1, so its existence cannot be the reason for the
  // refusal; 8560 comes although Restore sets no check option. The link is tried both as a folder
  // on the way to the file and as the target folder itself.
  struct Case {
    const wchar_t* path;
    std::int32_t action;
    std::int32_t location;
    std::uint32_t code;
  } cases[] = {
      {L"relative\\a.txt", 0, 4, 87},
      {L"C:\\src\\..\\a.txt", 0, 4, 87},
      {L"C:\\src\\a.txt:stream", 0, 4, 87},
      {L"\\\\.\\C:\\a.txt", 0, 4, 87},
      {L"\\\\?\\GLOBALROOT\\Device\\x", 0, 2, 87},
      {L"C:\\src\\critical.txt", 1, 4, 8560},
      {L"C:\\link\\a.txt", 0, 4, 87},
      {L"C:\\link", 0, 2, 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    ExpectEnd(Restore(o.id, c.path, c.action, c.location), 8, c.code,
              L"failed to restore object from quarantine");
  }
  // "C:\" and 32764 letters make 32767 characters, and a path of that length is refused with 87
  // like a malformed one.
  ExpectEnd(Restore(o.id, L"C:\\" + std::wstring(32764, L'a'), 0, 4), 8, 87,
            L"failed to restore object from quarantine");
  EXPECT_EQ(Contents(L"C:\\src\\critical.txt"), "system");
  EXPECT_FALSE(Exists(L"C:\\real\\a.txt"));

  // Location 4 onto a fresh path writes the object exactly there.
  std::filesystem::create_directories(drive_c() / "out");
  // The same object restores after all the refusals, so those came from the targets and left the
  // stored copy usable.
  const auto fresh = Restore(o.id, L"C:\\out\\fresh.txt", 0, 4);
  ExpectEnd(fresh, 9, 0, L"object restored");
  EXPECT_EQ(fresh.result.Restored, L"C:\\out\\fresh.txt");
  EXPECT_EQ(Contents(L"C:\\out\\fresh.txt"), "alpha");
}

TEST_F(QuarantineTasksTest, AStopDuringTheFolderSearchEndsWith1223) {
  std::filesystem::create_directories(drive_c() / "src" / "many");
  // The many files keep the search busy long enough for the stop to arrive while it runs.
  for (int i = 0; i < 3000; ++i)
    std::ofstream(drive_c() / "src" / "many" / ("f" + std::to_string(i))) << i;
  QuarantineAddSettings s;
  s.Path = L"C:\\src\\many";
  // No file has this hash, so the search cannot end early with a match.
  s.Hash = std::wstring(64, L'0');
  auto holder = std::make_shared<TaskSettingsHolder<QuarantineAddSettings>>();
  holder->GetSettings() = s;
  auto task = Make<QuarantineAddTask>(holder);
  task->Start();
  // Stop follows Start directly, and Finish then collects the outcome. The canceled end has its
  // own state 5, apart from the failures with 8.
  ASSERT_TRUE(task->Stop());
  const auto o = Finish<QuarantineAddResult>(*task);
  EXPECT_EQ(o.state, 5);
  EXPECT_EQ(o.result.SystemErrorCode, 1223u);
  EXPECT_EQ(o.result.Comment, L"task execution canceled");
}

}  // namespace
}  // namespace VELTA::BL
