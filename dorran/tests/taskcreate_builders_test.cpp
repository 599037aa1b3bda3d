// The builder family of the central server's tasks: what each row puts into
// the create and update records (settings holder and type, schedule,
// run-as, startNow, name) and the line each writes to the log.
#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <functional>
#include <memory>

#include "dorran/dorran_log.h"
#include "dorran/taskcreate.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/time.h"
#include "settings/tasks/task_settings_holder.h"

namespace taskcreate_builders_test {
namespace {

using namespace VELTA::Settings;
using taskcreate::CreateTask;
using taskcreate::UpdateTask;

web::json::value Json(const std::string& text) {
  return web::json::value::parse(text);
}

using CreateBuilder = std::function<CreateTask(std::wstring, const web::json::value&)>;
using UpdateBuilder = std::function<UpdateTask(std::wstring, const web::json::value&)>;

struct Row {
  const char* word;
  CreateBuilder create;
  UpdateBuilder update;
  std::uint32_t task_type;
  bool schedule;  // parses "schedule" into a schedule record
  bool run_as;    // takes "runAs"
  bool start_now_required;
  const char* members;  // what its settings parser needs
};

const Row kRows[] = {
    // The update builders go by their gate names too.
    {"get-file", taskcreate::BuildGetFileTask, tasksettings::BuildGetFileUpdate, 0x100C, false,
     true, false, R"("filePath":"C:\\f")"},
    {"get-quarantine-file", taskcreate::BuildGetQuarantineFileTask,
     taskcreate::BuildGetQuarantineFileUpdate, 0x100D, false, false, false,
     R"("quarantineFileId":"q")"},
    {"terminate-process", taskcreate::BuildTerminateProcessTask,
     taskcreate::BuildTerminateProcessUpdate, 0x1005, true, true, false, R"("uniqueProcessId":9)"},
    {"quarantine-file", taskcreate::BuildQuarantineFileTask, taskcreate::BuildQuarantineFileUpdate,
     0x1002, true, true, false, R"("filePath":"C:\\f")"},
    {"delete-file", taskcreate::BuildDeleteFileTask, taskcreate::BuildDeleteFileUpdate, 0x1001,
     true, true, false, R"("filePath":"C:\\f")"},
    {"restore-quarantine-file", taskcreate::BuildRestoreQuarantineFileTask,
     taskcreate::BuildRestoreQuarantineFileUpdate, 0x1003, true, true, false,
     R"("quarantineFileId":"q")"},
    {"delete-quarantine-file", taskcreate::BuildDeleteQuarantineFileTask,
     taskcreate::BuildDeleteQuarantineFileUpdate, 0x100B, true, false, false,
     R"("quarantineFileId":"q")"},
    {"run-process", taskcreate::BuildRunProcessTask, taskcreate::BuildRunProcessUpdate, 0x1004,
     true, true, false, R"("execCommand":"cmd.exe")"},
    {"get-forensic", taskcreate::BuildGetForensicTask, taskcreate::BuildGetForensicUpdate, 0x100E,
     false, false, false, R"("autoruns":{"collect":true})"},
    {"service-control", taskcreate::BuildServiceControlTask, taskcreate::BuildServiceControlUpdate,
     0x1010, false, false, true, R"("serviceName":"s","operationType":"Stop")"},
};

constexpr const char* kFullSchedule = R"({"startTime":"10:00:00Z","daysOfWeek":[1]})";
constexpr const char* kRunAs = R"({"userName":"DOMAIN\\admin","password":"pw"})";

web::json::value Settings(const Row& row, const std::string& rest) {
  return Json(std::string("{") + row.members + (rest.empty() ? "" : ",") + rest + "}");
}

class TaskBuilders : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClock(clock_); }
  void TearDown() override { platform::SetClock(nullptr); }
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000));
};

TEST_F(TaskBuilders, CreateRecordsFollowEachRowsScheduleAndRunAsRules) {
  const struct {
    const char* schedule;  // the "schedule" member, or null for none
    bool with_run_as;
  } variants[] = {
      {R"({"startNow":true})", false},
      {R"({"startNow":false})", true},
      {kFullSchedule, true},
      {"{}", false},
      {nullptr, false},
  };
  for (const Row& row : kRows) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(row.word) + " schedule " + (v.schedule ? v.schedule : "none"));
      std::string rest;
      if (v.schedule) rest = std::string(R"("schedule":)") + v.schedule;
      if (v.with_run_as) rest += std::string(rest.empty() ? "" : ",") + R"("runAs":)" + kRunAs;
      const auto settings = Settings(row, rest);
      const std::string given = v.schedule ? v.schedule : "";
      const bool start_now_given = given.find("startNow") != std::string::npos;
      // Without "schedule", without "startNow" where it is required, or
      // without "startTime" where the schedule is parsed: the JSON error.
      const bool fails = !v.schedule || (row.start_now_required && !start_now_given) ||
                         (row.schedule && !start_now_given && given == "{}");
      if (fails) {
        EXPECT_THROW(row.create(L"id-1", settings), web::json::json_exception);
        continue;
      }
      const CreateTask task = row.create(L"id-1", settings);
      EXPECT_EQ(task.ptid, L"id-1");
      EXPECT_EQ(task.name, platform::Utf8ToWide(row.word) + L"@at=1700000000");
      ASSERT_TRUE(task.settings);
      EXPECT_EQ(task.settings->GetTaskType(), row.task_type);
      EXPECT_EQ(task.startNow, given == R"({"startNow":true})");
      // A "startNow", true or false, means no schedule record.
      const bool scheduled = row.schedule && !start_now_given;
      ASSERT_EQ(task.schedule != nullptr, scheduled);
      if (scheduled) {
        EXPECT_TRUE(task.schedule->Enable);
        EXPECT_EQ(task.schedule->StartTime, 36000u);
        EXPECT_EQ(task.schedule->DaysOfWeek, 2u);
      }
      ASSERT_EQ(task.runAs != nullptr, row.run_as && v.with_run_as);
      if (task.runAs) {
        EXPECT_TRUE(task.runAs->Enable);
        EXPECT_EQ(task.runAs->ImpersonationLogin, L"DOMAIN\\admin");
      }
    }
  }
}

TEST_F(TaskBuilders, UpdatesNeverReadStartNowAndOnlyScheduleRowsNeedASchedule) {
  const struct {
    const char* schedule;
  } variants[] = {{R"({"startNow":"not even a flag"})"}, {kFullSchedule}, {nullptr}};
  for (const Row& row : kRows) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(row.word) + " schedule " + (v.schedule ? v.schedule : "none"));
      std::string rest = std::string(R"("runAs":)") + kRunAs;
      if (v.schedule) rest += std::string(R"(,"schedule":)") + v.schedule;
      const auto settings = Settings(row, rest);
      if (!v.schedule && row.schedule) {
        EXPECT_THROW(row.update(L"id-2", settings), web::json::json_exception);
        continue;
      }
      const UpdateTask task = row.update(L"id-2", settings);
      EXPECT_EQ(task.ptid, L"id-2");
      ASSERT_TRUE(task.settings);
      EXPECT_EQ(task.settings->GetTaskType(), row.task_type);
      EXPECT_EQ(task.schedule != nullptr, row.schedule && v.schedule == kFullSchedule);
      EXPECT_EQ(task.runAs != nullptr, row.run_as);
    }
  }
}

TEST_F(TaskBuilders, ParserFailuresPassThroughAndCopiesShareTheirRecords) {
  EXPECT_THROW(taskcreate::BuildServiceControlTask(
                   L"x", Json(R"({"operationType":"stop","schedule":{"startNow":true}})")),
               std::invalid_argument);
  EXPECT_THROW(taskcreate::BuildServiceControlTask(
                   L"x", Json(R"({"serviceName":"s","operationType":"Stop","schedule":{}})")),
               web::json::json_exception);
  EXPECT_THROW(taskcreate::BuildGetFileTask(L"x", Json(R"({"filePath":"f","schedule":5})")),
               web::json::json_exception);
  EXPECT_THROW(
      taskcreate::BuildGetFileTask(L"x", Json(R"({"filePath":"f","schedule":{"startNow":1}})")),
      web::json::json_exception);
  const CreateTask task =
      taskcreate::BuildRunProcessTask(L"x", Json(std::string(R"({"execCommand":"a","schedule":)") +
                                                 kFullSchedule + R"(,"runAs":)" + kRunAs + "}"));
  const CreateTask copy = task;
  EXPECT_EQ(copy.settings, task.settings);
  EXPECT_EQ(copy.schedule, task.schedule);
  EXPECT_EQ(copy.runAs, task.runAs);
}

TEST_F(TaskBuilders, EachRowLogsItsFieldsAtDebugLevel) {
  VELTA::dorran::LogEnabled(500);  // the channel is taken before the capture
  logging::testing::ScopedCapture log("dorran");
  const auto now = R"("schedule":{"startNow":true})";
  const struct {
    std::function<void()> build;
    std::string line;
  } cases[] = {
      {[&] {
         taskcreate::BuildGetFileTask(L"p1",
                                      Json(std::string(R"({"filePath":"C:\\a b",)") + now + "}"));
       },
       "500 Task: get-file@at=1700000000, ptid = p1, path = C:\\a b, hash = <none>, start now = "
       "true"},
      {[&] {
         taskcreate::BuildDeleteFileUpdate(
             L"p2", Json(R"({"filePath":"C:\\d","md5":"AB","schedule":{"startNow":false}})"));
       },
       "500 Task: ptid = p2, path = C:\\d, hash = AB"},
      {[&] {
         taskcreate::BuildQuarantineFileTask(
             L"p3", Json(std::string(R"({"filePath":"q","disableDelete":true,)") + now + "}"));
       },
       "500 Task: quarantine-file@at=1700000000, ptid = p3, path = q, hash = <none>, remove = "
       "false, start now = true"},
      {[&] {
         taskcreate::BuildTerminateProcessUpdate(
             L"p4", Json(R"({"path":"p.exe","sha256":"cd","schedule":{"startNow":true}})"));
       },
       "500 Task: ptid = p4, path = p.exe, hash = cd, upid = 0"},
      {[&] {
         taskcreate::BuildRestoreQuarantineFileTask(
             L"p5", Json(std::string(R"({"quarantineFileId":"{u}",)") + now + "}"));
       },
       "500 Task: restore-quarantine-file@at=1700000000, ptid = p5, uuid = {u}, start now = true"},
      {[&] {
         taskcreate::BuildRunProcessTask(
             L"p6", Json(std::string(R"({"execCommand":"cmd.exe","cmdLineParameters":"/c",)") +
                         now + "}"));
       },
       "500 Task: run-process@at=1700000000, ptid = p6, exe = cmd.exe, args = /c, cwd = <none>, "
       "start now = true"},
      {[&] {
         taskcreate::BuildGetForensicUpdate(
             L"p7", Json(R"({"processes":{"collect":true},"files":{"collect":true,"maxDepth":2,
                 "includeFiles":["*.exe","*.dll"],"excludeDirectories":["C:\\W"]}})"));
       },
       "500 Task: ptid = p7, collect autoruns = false, collect processes = true, collect files = "
       "true, case sensitive = false, depth max = 2, files max = 0, alternate data streams = "
       "false, include directories = <none>, include files = *.exe;*.dll;, exclude directories "
       "= C:\\W;, exclude files = <none>"},
      {[&] {
         taskcreate::BuildServiceControlTask(
             L"p8", Json(std::string(R"({"operationType":"ChangeStartupType","startupType":"Auto",
                 "sha256":"00AB",)") +
                         now + "}"));
       },
       "500 Task: service-control@at=1700000000, ptid = p8, service name = , control code = 5, "
       "start type = 2, MD5 = <none>, SHA256 = 00ab, start now = true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto before = log->lines().size();
    c.build();
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
  }
  // Nothing of the run-as account is logged.
  taskcreate::BuildGetFileTask(
      L"p9",
      Json(std::string(R"({"filePath":"f","schedule":{"startNow":true},"runAs":)") + kRunAs + "}"));
  EXPECT_EQ(log->Count("admin"), 0u);
  EXPECT_EQ(log->Count("pw"), 0u);
}

TEST(TaskLogTexts, ListsAndDigestsHaveTheirNoneAndInvalidForms) {
  EXPECT_EQ(taskcreate::TextOrNone(L""), "<none>");
  EXPECT_EQ(taskcreate::TextOrNone(L"a"), "a");
  EXPECT_EQ(taskcreate::DigestOrNone({}), "<none>");
  EXPECT_EQ(taskcreate::DigestOrNone({0x00, 0xAB, 0x0f}), "00ab0f");
  EXPECT_EQ(taskcreate::JoinStrings({}), "<none>");
  EXPECT_EQ(taskcreate::JoinStrings({L"a", L""}), "a;;");
  const struct {
    const char* json;
    std::string ids;
    std::string files;
  } cases[] = {
      {"[]", "<none>", "<none>"},
      {R"(["a","b"])", "a;b;", "<invalid>;<invalid>;"},
      {R"(["a",5,null])", "a;<invalid>;<invalid>;", "<invalid>;<invalid>;<invalid>;"},
      {R"([{"fileType":"ioc","fileId":"f1"},{"fileType":"ioc"},{"fileId":"f3","fileType":7}])",
       "<invalid>;<invalid>;<invalid>;", "<ioc,f1>;<invalid>;<invalid>;"},
      {R"({"fileId":"f"})", "<invalid>", "<invalid>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(taskcreate::JoinJsonStrings(Json(c.json)), c.ids);
    EXPECT_EQ(taskcreate::JoinIocFiles(Json(c.json)), c.files);
  }
}

}  // namespace
}  // namespace taskcreate_builders_test
