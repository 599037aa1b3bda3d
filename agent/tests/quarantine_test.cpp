// The quarantine command against the scripted main service: the store calls
// of show, limits and clear, and the tasks of add, restore and delete.
#include <gtest/gtest.h>

#include "agent/tests/task_test_fixture.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/task_settings.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;

// Each test starts with C:\data\evil.exe on disk, since add checks its path before it prepares a
// task; C:\data serves as the folder in the hash cases.
class QuarantineTest : public TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    WriteFile(L"C:\\data\\evil.exe", "MZ");
  }
};

TEST_F(QuarantineTest, ShowListsEveryObjectOfTheStore) {
  // An empty list of ids is a success with its own message, not an error. The upper-case action
  // shows that case is ignored.
  server_->Answer<cr::GetQBIdsByFilter2>(0, cr::IdArrayOut{});
  EXPECT_EQ(Run({"--quarantine", "SHOW"}), 0);
  EXPECT_EQ(Output(), "Quarantine contains no objects\n");

  cr::IdArrayOut ids;
  ids.ids = {41, 42};
  server_->Answer<cr::GetQBIdsByFilter2>(0, ids);
  cr::RowArrayOut rows;
  // One row object is changed and pushed three times, so path, time, size and user carry over to
  // the later rows.
  cr::QbRpcRow row;
  row.id = 41;
  row.name = L"evil.exe";
  row.path = L"C:\\data\\";
  // 1614834367 is 18367 seconds past midnight UTC of 2021-03-04, which is 05:06:07, the time
  // expected below.
  row.time = 1614834367;
  row.size = 2;
  // The status decides two printed lines: 4 gives CUSTOM and BY USER, while 6 and 1 give CLEAN and
  // DETECT with AUTOMATIC.
  row.status = 4;
  row.user = L"HOST\\admin";
  rows.rows.push_back(row);
  row.id = 42;
  row.name = L"\u00e9t\u00e9.dll";
  row.status = 6;
  rows.rows.push_back(row);
  row.status = 1;
  // Ids are signed and print with their sign. The reply now has three rows for two ids, and the
  // listing follows the rows, numbered from 0.
  row.id = -3;
  rows.rows.push_back(row);
  server_->Answer<cr::GetQBRowsByIds>(0, rows);
  EXPECT_EQ(Run({"--quarantine", "show", "--pwd", "secret"}), 0);
  const std::string rule = " =======================================\n";
  EXPECT_EQ(Output(),
            "[0]" + rule +
                "\tOUID: 41\n\tObject: evil.exe\n\tTime: 05:06:07 2021-03-04\n\tPath: C:\\data\\\n"
                "\tSize (B): 2\n\tStatus: CUSTOM\n\tUser: HOST\\admin\n\tMethod: BY USER\n\n"
                "[1]" +
                rule +
                "\tOUID: 42\n\tObject: \xc3\xa9t\xc3\xa9.dll\n\tTime: 05:06:07 2021-03-04\n"
                "\tPath: C:\\data\\\n\tSize (B): 2\n\tStatus: CLEAN\n\tUser: HOST\\admin\n"
                "\tMethod: AUTOMATIC\n\n"
                "[2]" +
                rule +
                "\tOUID: -3\n\tObject: \xc3\xa9t\xc3\xa9.dll\n\tTime: 05:06:07 2021-03-04\n"
                "\tPath: C:\\data\\\n\tSize (B): 2\n\tStatus: DETECT\n\tUser: HOST\\admin\n"
                "\tMethod: AUTOMATIC\n\n");
  // The store is asked with the empty filter; the password registers.
  EXPECT_EQ(Registrations().back(), 3);

  // The ids can still be read and only the rows are refused, so the second step of show fails on
  // its own.
  server_->Answer<cr::GetQBRowsByIds>(5);
  EXPECT_EQ(Run({"--quarantine", "show"}), 2);
  EXPECT_EQ(Output(), "failed: cannot get information from quarantine\n");
}

TEST_F(QuarantineTest, LimitsPrintTheEffectiveValues) {
  vs::QuarantineSettings settings;
  settings.CheckSizeLimit = vs::LockableValue<bool>(true);
  // The local value is 100 and the enforced one 300; as the lock is set, 300 is printed.
  settings.SizeLimit = vs::LockableValue<std::uint32_t>(100);
  settings.SizeLimit.Enforced = 300;
  settings.SizeLimit.Locked = true;
  settings.CheckFreeSpaceThreshold = vs::LockableValue<bool>(false);
  settings.FreeSpaceThreshold = vs::LockableValue<std::uint32_t>(50);
  // An enforced value without the lock has no effect, so the local 50 is printed and not 70.
  settings.FreeSpaceThreshold.Enforced = 70;
  Serve(settings);
  EXPECT_EQ(Run({"--quarantine", "limits"}), 0);
  EXPECT_EQ(Output(),
            "Check size limit: yes\nSize limit (MB): 300\nCheck free space threshold: no\n"
            "Free space threshold (MB): 50\n\n");
  Refuse<vs::QuarantineSettings>(5);
  EXPECT_EQ(Run({"--quarantine", "limits"}), 2);
  EXPECT_EQ(Output(), "failed: cannot get information about quarantine\n");
}

TEST_F(QuarantineTest, ClearAndUnknownActions) {
  EXPECT_EQ(Run({"--quarantine", "clear"}), 0);
  EXPECT_EQ(Output(), "Quarantine cleared\n");
  server_->Answer<cr::ClearQB>(5);
  EXPECT_EQ(Run({"--quarantine", "Clear"}), 2);
  EXPECT_EQ(Output(), "failed: cannot clear quarantine\n");
  EXPECT_EQ(Run({"--quarantine", "list"}), 4);
  EXPECT_EQ(Output(), "unknown (or invalid) action: list\n");
  // Registration comes before the action, so a refusal there ends the run with -2 and a request
  // for the password.
  server_->Answer<cr::RegisterClient>(15);
  EXPECT_EQ(Run({"--quarantine", "show"}), -2);
  EXPECT_EQ(Output(), "Need password\n");
}

// A missing option gives 1 and an option with a wrong value gives 4. The rows also fix which
// complaint wins when several could apply.
TEST_F(QuarantineTest, AddChecksItsOptionsBeforeAnyTask) {
  struct Case {
    std::vector<const char*> arguments;
    int code;
    std::string output;
  };
  // What --file must name depends on the hash: without one it is a file, with one it is the folder
  // to search. So C:\data alone is refused, and so is evil.exe together with md5. The words of
  // --hashalg and --path-type are matched by case: MD5 and Original are refused, while md5 gets
  // past this check.
  const Case cases[] = {
      {{"--quarantine", "add"}, 1, "failed: file is required\n"},
      {{"--quarantine", "add", "--file", "C:\\data\\none.exe"},
       4,
       "failed: file argument is not valid\n"},
      {{"--quarantine", "add", "--file", "C:\\data", "--hashalg", "MD5", "--hash", "00"},
       4,
       "failed: unknown hash algorithm\n"},
      {{"--quarantine", "add", "--file", "C:\\data"},
       4,
       "failed: file should be the full path to file\n"},
      {{"--quarantine", "add", "--file", "C:\\data\\evil.exe", "--hashalg", "md5", "--hash", "00"},
       4,
       "failed: file should be the path to folder\n"},
      {{"--quarantine", "add", "--file", "C:\\data", "--hashalg", "md5"},
       1,
       "failed: hash is required\n"},
      {{"--quarantine", "add", "--file", "C:\\data", "--hash", "00"},
       1,
       "failed: hashalg is required\n"},
      {{"--quarantine", "restore"}, 1, "skipped: OUID is required\n"},
      {{"--quarantine", "delete"}, 1, "skipped: OUID is required\n"},
      {{"--quarantine", "restore", "--ouid", "7", "--path-type", "custom"},
       1,
       "failed: path is required\n"},
      {{"--quarantine", "restore", "--ouid", "7", "--path-type", "Original"},
       4,
       "failed: unknow path-type specificator\n"},
      {{"--quarantine", "restore", "--ouid", "7", "--action", "keep"},
       4,
       "failed: unknow action specificator\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> wide;
    for (const char* argument : c.arguments) wide.push_back(platform::Utf8ToWide(argument));
    // RunCommandLine is called directly, so the console is emptied by hand; otherwise the text of
    // earlier rows would stay in Output().
    console_.str("");
    EXPECT_EQ(RunCommandLine(wide), c.code) << c.output;
    EXPECT_EQ(Output(), c.output);
  }
  // Counted over all rows: none of them got as far as preparing a task.
  EXPECT_EQ(Count(cr::PrepareTemporaryTaskImpersonateStart), 0u);
  EXPECT_TRUE(Logged("200 Unable to get file 'C:\\data\\none.exe': error=0x2"));
}

// Only the whole text of a decimal number names an object: "12abc" is no 12.
TEST_F(QuarantineTest, AnObjectIdThatIsNotWhollyADecimalNumberIsRefusedBeforeTheService) {
  for (const char* action : {"restore", "delete"}) {
    // A leading space or plus sign is refused although common number parsers skip them, and "-"
    // has no digits. 9223372036854775808 is one above the largest signed 64-bit value, so it must
    // be refused and not wrapped or clamped.
    for (const char* ouid : {"12abc", "abc", "", " 12", "+12", "-", "1.5", "0x10",
                             "9223372036854775808", "99999999999999999999"}) {
      EXPECT_EQ(Run({"--quarantine", action, "--ouid", ouid}), 4) << action << " " << ouid;
      EXPECT_EQ(Output(), "Invalid argument\n") << ouid;
    }
  }
  // The number is checked before registration, so no call of any kind was made.
  EXPECT_TRUE(server_->procedures().empty());
}

TEST_F(QuarantineTest, AddRunsAsTheCallerAndPrintsTheNewObject) {
  vs::QuarantineAddResult result;
  result.Comment = L"added";
  result.Ouid = 12;
  result.Uuid = L"{u}";
  result.Path = L"C:\\data\\";
  result.Name = L"evil.exe";
  result.Size = 2;
  // The scripted result is what the command prints; the file on disk is only needed for the path
  // check.
  ScriptTask(result);
  ASSERT_EQ(Run({"--quarantine", "add", "--file", "C:\\data\\evil.exe"}), 0) << Output();
  EXPECT_EQ(Output(), "Comment: added\n" + std::string(52, '=') +
                          "\nOUID: 12\nUUID: {u}\npath: C:\\data\\\nname: evil.exe\nsize: 2\n"
                          "delete on reboot: no\n");
  // The procedure with impersonation is used, so the task works with the caller's rights on the
  // file.
  EXPECT_EQ(Prepared()->procedure, cr::PrepareTemporaryTaskImpersonateStart);
  EXPECT_EQ(PreparedNumber(0), 0x1002);
  // The number after agent= goes up with each run: 1 here and 2 for the second add below.
  EXPECT_EQ(PreparedText(2), L"quarantine-file@agent=1");
  EXPECT_EQ(PreparedText(3), L"quarantine-file:agent?path=C:\\data\\evil.exe");
  auto settings = PreparedSettings<vs::QuarantineAddSettings>();
  EXPECT_EQ(settings.Path, L"C:\\data\\evil.exe");
  // Removal of the original is requested although no option asks for it, so add moves the file
  // instead of copying it.
  EXPECT_TRUE(settings.Remove);
  EXPECT_EQ(settings.HashAlgorithm, vs::TaskHashAlgorithm::None);
  // Once a successful result is printed, the command has the service drop its stored copy.
  EXPECT_EQ(Count(cr::RemoveResultByPersistentId), 1u);

  ASSERT_EQ(
      Run({"--quarantine", "add", "--file", "C:\\data", "--hashalg", "sha256", "--hash", "AB12"}),
      0);
  EXPECT_EQ(PreparedText(2), L"quarantine-file@agent=2");
  // For a search by hash the title names the folder and the hash, with the hash spelled as the
  // user typed it.
  EXPECT_EQ(PreparedText(3), L"quarantine-file:agent?path=C:\\data?hash=AB12");
  settings = PreparedSettings<vs::QuarantineAddSettings>();
  EXPECT_EQ(settings.HashAlgorithm, vs::TaskHashAlgorithm::Sha256);
  EXPECT_EQ(settings.Hash, L"AB12");
}

TEST_F(QuarantineTest, RestoreAndDeleteNameTheObject) {
  vs::QuarantineRestoreResult restored;
  restored.Restored = L"C:\\restore\\evil.exe";
  ScriptTask(restored);
  ASSERT_EQ(Run({"--quarantine", "restore", "--ouid", "7"}), 0);
  EXPECT_EQ(Output(), "Comment: \n" + std::string(52, '=') + "\nrestored: C:\\restore\\evil.exe\n");
  auto settings = PreparedSettings<vs::QuarantineRestoreSettings>();
  EXPECT_EQ(settings.OUID, 7);
  // With only --ouid given, these are the defaults: a rename action, the section path as the place
  // and an empty path.
  EXPECT_EQ(settings.Action, vs::QuarantineRestoreAction::Rename);
  EXPECT_EQ(settings.RestoreLocation, vs::QuarantineRestoreLocation::SectionPath);
  EXPECT_EQ(settings.Path, L"");
  EXPECT_EQ(PreparedText(2), L"restore-quarantine-file@agent=1");
  EXPECT_EQ(PreparedText(3), L"restore-quarantine-file:agent?ouid=7");

  ASSERT_EQ(
      Run({"--quarantine", "restore", "--ouid", "12", "--path", "D:\\back", "--action", "replace"}),
      0);
  settings = PreparedSettings<vs::QuarantineRestoreSettings>();
  EXPECT_EQ(settings.OUID, 12);
  EXPECT_EQ(settings.Action, vs::QuarantineRestoreAction::Replace);
  // --path alone is enough to select the custom location; --path-type was not given.
  EXPECT_EQ(settings.RestoreLocation, vs::QuarantineRestoreLocation::CustomPath);
  EXPECT_EQ(settings.Path, L"D:\\back");

  ScriptTask(vs::QuarantineDeleteResult{});
  // The minus sign belongs to the id and is not taken for an option, so -4 reaches both the
  // settings and the title.
  ASSERT_EQ(Run({"--quarantine", "delete", "--ouid", "-4"}), 0);
  EXPECT_EQ(PreparedSettings<vs::QuarantineDeleteSettings>().OUID, -4);
  EXPECT_EQ(PreparedNumber(0), 0x100B);
  EXPECT_EQ(PreparedText(3), L"delete-quarantine-file:agent?ouid=-4");
}

TEST_F(QuarantineTest, AFailedTaskKeepsItsResultInTheService) {
  vs::QuarantineDeleteResult failed;
  // An error code in the result makes the run fail with 2 even though the result itself was
  // fetched. The log shows the code in both bases: 1168 is 0x490.
  failed.SystemErrorCode = 1168;
  failed.Comment = L"not found";
  failed.BackTrace = "delete";
  ScriptTask(failed);
  EXPECT_EQ(Run({"--quarantine", "delete", "--ouid", "9"}), 2);
  // The comment and the rule are still printed; error and trace go only to the log.
  EXPECT_EQ(Output(), "Comment: not found\n" + std::string(52, '=') + "\n");
  // The result of a failed task is not removed, unlike after the successful add, so it can still
  // be read from the service.
  EXPECT_EQ(Count(cr::RemoveResultByPersistentId), 0u);
  EXPECT_TRUE(Logged("200 Quarantine result: \nTrace: delete\nError: 0x490 (1168)"));

  // Here fetching the result fails with error 4, so there is no comment to print and the console
  // gets the error number.
  ScriptTask(vs::QuarantineDeleteResult{}, 4);
  EXPECT_EQ(Run({"--quarantine", "delete", "--ouid", "9"}), 2);
  EXPECT_EQ(Output(), "unable to get task result error=4\n");
}

}  // namespace
}  // namespace agent::testing
