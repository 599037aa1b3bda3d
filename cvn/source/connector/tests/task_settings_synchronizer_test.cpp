/*
 * Exercises the task settings synchronizer from its SDK interface down to the service. The first
 * fixture runs against the main service: a test puts, gets, lists or deletes a task through sync_
 * and then asks client_ what the product really holds. The second replaces the service by
 * FakeTasks to produce refusals and outages on demand. Errors reach the caller as SDK errors with
 * a code and an argument, while their cause is only in the captured log, so most failure checks
 * look at both. The final test covers how a task's category shapes its info container.
 */
#include "connector/task_settings_synchronizer.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <set>

#include "connector/params_tool.h"
#include "connector/section_bridges.h"
#include "connector/secure_data.h"
#include "connector/task_object_converter.h"
#include "connector/task_record_conversion.h"
#include "cvn/source/connector/tests/main_service_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "cvn/source/connector/tests/task_sync_testing.h"
#include "platform/rpc/uuid.h"
#include "settings/tasks/task_settings.h"

namespace VELTA::CVN {
namespace {

using Facade::ParamsPtr;
using testing::BoolOf;
using testing::ExpectSdkError;
using testing::ChildOf;
using testing::TextOf;

constexpr wchar_t kGetFileTask[] = L"3a7c0d11-2b4e-4f60-8a1b-0c2d3e4f5a61";
constexpr wchar_t kGroupTask[] = L"3a7c0d11-2b4e-4f60-8a1b-0c2d3e4f5a62";
constexpr wchar_t kDescriptionName[] = L"VELTA_Task_Description";

ParamsPtr NewContainer() {
  ParamsPtr params;
  QVPAR_CreateParams(params.out());
  return params;
}

void SetBinary(QVPAR::Params* params, const wchar_t* name, const std::vector<std::uint8_t>& bytes) {
  QVSTD::AutoPtr<QVPAR::BinaryValue> value;
  QVPAR::CreateValue(bytes.data(), bytes.size(), value.out());
  params->SetValue(name, value.get());
}

// Keeps the order in which the container lists its names, and the tests compare whole vectors, so
// both order and completeness are checked. The names are copied before the array is given back
// with its count.
std::vector<std::wstring> NamesOf(const QVPAR::Params* params) {
  wchar_t** names = nullptr;
  std::size_t count = 0;
  params->GetNames(&count, &names);
  std::vector<std::wstring> listed(names, names + count);
  QVSTD_FreeArrayWSTR(names, count);
  return listed;
}

// What GetTask hands out, each with the caller's reference.
struct FetchedTask {
  // Stays empty when GetTask hands out no type name.
  std::wstring type;
  QVSTD::AutoPtr<QVSCH::Task> scheduled;
  ParamsPtr params;
  ParamsPtr info;
};

// What PutTask leaves unsupported.
struct PutResult {
  ParamsPtr params;
  ParamsPtr info;
};

class TaskSettingsSynchronizerTest : public testing::MainServiceConnectorTest {
 protected:
  // The base has to run first, because it provides the connector asked for here. The assertion
  // comes before the cast, so on failure sync_ stays null and TearDown has nothing to release.
  void SetUp() override {
    MainServiceConnectorTest::SetUp();
    QVSTD::QVBaseQI* found = nullptr;
    connector_->GetTaskSettingsSynchronizer(&found);
    ASSERT_NE(found, nullptr);
    sync_ = static_cast<QVCONN::TaskSettingsSynchronizer2*>(found);
  }
  void TearDown() override {
    // Gives back the reference from SetUp before the base takes the connector down.
    if (sync_ != nullptr) sync_->Release();
    MainServiceConnectorTest::TearDown();
  }

  // Copies the ids into owned strings and frees the SDK array, so the tests need not track its
  // ownership.
  std::vector<std::wstring> TasksList() {
    wchar_t** ids = nullptr;
    std::size_t count = 0;
    sync_->GetTasksList(&ids, &count);
    std::vector<std::wstring> listed(ids, ids + count);
    QVSTD_FreeArrayWSTR(ids, count);
    return listed;
  }

  FetchedTask Get(const std::wstring& id) {
    FetchedTask task;
    wchar_t* type = nullptr;
    sync_->GetTask(id.c_str(), &type, task.scheduled.out(), task.params.out(), task.info.out());
    // A std::wstring must not be assigned from a null pointer, so a missing type is skipped. The
    // AutoPtr members take over the references that come with the other outputs.
    if (type != nullptr) task.type = type;
    QVSTD_FreeWSTR(type);
    return task;
  }

  PutResult Put(const std::wstring& id, const wchar_t* type, QVPAR::Params* params,
                QVPAR::Params* info) {
    PutResult result;
    // The scheduled task argument is null throughout, because the schedule travels as the
    // "Schedule" child of params.
    sync_->PutTask(id.c_str(), type, nullptr, params, info, result.params.out(), result.info.out());
    return result;
  }

  // The agent's task parameters of a get-file task with every child the
  // converters take and two entries they do not.
  ParamsPtr GetFileTaskParams(const std::wstring& path, std::uint32_t duration_limit,
                              const std::wstring& user, const std::string& password) {
    auto params = NewContainer();
    Settings::GetFileSettings settings;
    settings.Path = path;
    settings.MaxFileSize = 8192;
    ParamsPtr child;
    Facade::WriteToParams(settings, child.out());
    SetChildParams(child.get(), params.get(), L"Settings");
    Settings::TaskSchedule schedule;
    schedule.Enable = true;
    schedule.DurationLimit = duration_limit;
    ParamsPtr schedule_child;
    Facade::WriteToParams(schedule, schedule_child.out());
    SetChildParams(schedule_child.get(), params.get(), L"Schedule");
    testing::SetText(params.get(), L"qvprts-TaskAccountUser", user.c_str());
    // Protected through the connector's own connection, so that the synchronizer can open it
    // again. The plain text is overwritten in place before it goes into the container.
    std::vector<std::uint8_t> secret(password.begin(), password.end());
    EXPECT_TRUE(
        SecureData(TracerProvider(), connector_->core().connection()).ProtectLocally(secret));
    SetBinary(params.get(), L"qvprts-TaskAccountPassword", secret);
    // These two entries end up differently: "System task flag" is filtered out of the unsupported
    // parameters, while "ConsoleOnly" is handed back.
    testing::SetInt(params.get(), L"System task flag", 1);
    testing::SetInt(params.get(), L"ConsoleOnly", 7);
    return params;
  }

  static ParamsPtr TaskInfo(const wchar_t* name, bool group) {
    auto info = NewContainer();
    testing::SetText(info.get(), L"DisplayName", name);
    testing::SetText(info.get(), kDescriptionName, L"collects a file");
    QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.out());
    QVSTD::AutoPtr<QVPAR::DateTimeValue> date;
    factory->MakeDateTimeValue(date.out());
    date->SetValue(1700000000);
    info->SetValue(L"PRTS_TASK_CREATION_DATE", date.get());
    testing::SetInt(info.get(), L"ConsoleNote", 3);
    // Zero is enough, since the entry's presence makes this a group task.
    if (group) testing::SetInt(info.get(), L"PRTS_TASK_GROUPID", 0);
    return info;
  }

  QVCONN::TaskSettingsSynchronizer2* sync_ = nullptr;
};

// Both interface names lead to the same object, and references are counted on the connector.
// Starting from 2, the two queries bring the count to 4, and the three releases, together with the
// third query, bring it back to 2.
TEST_F(TaskSettingsSynchronizerTest, AnswersBothInterfaceNamesAsOneMemberOfTheConnector) {
  auto* first = Query<QVCONN::TaskSettingsSynchronizer2>("QVCONN::TaskSettingsSynchronizer");
  auto* second = Query<QVCONN::TaskSettingsSynchronizer2>("QVCONN::TaskSettingsSynchronizer2");
  EXPECT_EQ(first, sync_);
  EXPECT_EQ(second, sync_);
  EXPECT_EQ(connector_->reference_count(), 4);
  first->Release();
  second->Release();
  EXPECT_EQ(sync_->GetFlags(), 3);
  // A query on the synchroniser answers the connector's names.
  auto* tasks = static_cast<QVSTD::QVBaseQI*>(nullptr);
  EXPECT_TRUE(sync_->QueryInterface("QVCONN::TasksSynchronizer", reinterpret_cast<void**>(&tasks)));
  ASSERT_NE(tasks, nullptr);
  tasks->Release();
  EXPECT_EQ(connector_->reference_count(), 2);
  // The line comes from the request in SetUp; none of the three queries above adds another.
  EXPECT_EQ(capture_.sink().count("500 Task settings synchronizer requested"), 1u);
}

// Follows one task all the way round: the put must create it, the service must hold each part, and
// the get must return the same values. The service is asked through client_ in between, so a
// mistake made the same way in both directions would still show.
TEST_F(TaskSettingsSynchronizerTest, PutCreatesTheTaskInTheServiceAndGetReadsItBack) {
  auto params = GetFileTaskParams(L"C:\\evidence\\a.bin", 17, L"HOST\\operator", "s3cret");
  auto info = TaskInfo(L"collect a.bin", false);
  const PutResult left = Put(kGetFileTask, L"get-file", params.get(), info.get());

  Settings::TaskInfo stored;
  ASSERT_TRUE(ProductTask(kGetFileTask, stored));
  // 0x100C is the type behind the name "get-file"; category 2 follows from an info container
  // without a group mark.
  EXPECT_EQ(stored.PersistentInfo.Type, 0x100C);
  EXPECT_EQ(stored.PersistentInfo.Category, 2);
  EXPECT_EQ(stored.PersistentInfo.Name, L"collect a.bin");
  Bytes bytes;
  // Zero is the service's success status. bytes is reused for the three reads, so each one is
  // asserted before its blob is parsed.
  ASSERT_EQ(client_.GetPersistentTaskSettings(kGetFileTask, bytes), 0);
  EXPECT_EQ(FromBlob<Settings::GetFileSettings>(bytes).Path, L"C:\\evidence\\a.bin");
  ASSERT_EQ(client_.GetPersistentTaskSchedule(kGetFileTask, bytes), 0);
  EXPECT_EQ(FromBlob<Settings::TaskSchedule>(bytes).DurationLimit, 17u);
  ASSERT_EQ(client_.GetPersistentTaskRunAsInfo(kGetFileTask, bytes), 0);
  const auto run_as = FromBlob<Settings::TaskRunAsInfo>(bytes);
  EXPECT_TRUE(run_as.Enable);
  EXPECT_EQ(run_as.ImpersonationLogin, L"HOST\\operator");
  // The password reaches the service under its own key only.
  const auto open = agent_.crypto->Decrypt(run_as.ImpersonationPassword);
  EXPECT_EQ(std::string(open.data(), open.data() + open.size()), "s3cret");

  // What the product took is gone from the unsupported outputs; the rest stays.
  ASSERT_TRUE(left.params);
  ASSERT_TRUE(left.info);
  // Settings, schedule and account were all taken, and so were the name, description and creation
  // date of the info. Only the two entries that nobody knows remain for the caller.
  EXPECT_EQ(NamesOf(left.params.get()), std::vector<std::wstring>{L"ConsoleOnly"});
  EXPECT_EQ(NamesOf(left.info.get()), std::vector<std::wstring>{L"ConsoleNote"});
  EXPECT_EQ(capture_.sink().count(
                "500 Try to create new task: id: " + platform::WideToUtf8(kGetFileTask) +
                "name: collect a.bin type: 4108 category: 2"),
            1u);

  const FetchedTask task = Get(kGetFileTask);
  EXPECT_EQ(task.type, L"get-file");
  ASSERT_TRUE(task.params);
  // User and password were stored but are not returned: the account is written to the product and
  // never reported back.
  EXPECT_EQ(NamesOf(task.params.get()), (std::vector<std::wstring>{L"Settings", L"Schedule"}));
  const auto settings = Facade::ReadFromParams<Settings::GetFileSettings>(
      ChildOf(task.params.get(), L"Settings").get());
  EXPECT_EQ(settings.Path, L"C:\\evidence\\a.bin");
  EXPECT_EQ(settings.MaxFileSize, 8192u);
  const auto schedule =
      Facade::ReadFromParams<Settings::TaskSchedule>(ChildOf(task.params.get(), L"Schedule").get());
  EXPECT_TRUE(schedule.Enable);
  EXPECT_EQ(schedule.DurationLimit, 17u);
  ASSERT_TRUE(task.info);
  EXPECT_EQ(NamesOf(task.info.get()), (std::vector<std::wstring>{L"DisplayName", kDescriptionName,
                                                                 L"PRTS_TASK_CREATION_DATE"}));
  EXPECT_EQ(TextOf(task.info.get(), L"DisplayName"), L"collect a.bin");
  auto created = testing::ValueOf(task.info.get(), L"PRTS_TASK_CREATION_DATE", QVPAR::DATE_TIME_T);
  ASSERT_TRUE(created);
  // The creation date read back is the one the service recorded, narrowed to 32 bits, and not the
  // date that was passed in.
  EXPECT_EQ(static_cast<QVPAR::DateTimeValue*>(created.get())->GetValue(),
            static_cast<std::int32_t>(stored.PersistentInfo.CreationTime));
  // The agent's schedule object stays empty: the schedule is in "Schedule".
  ASSERT_TRUE(task.scheduled);
  QVSTD::AutoPtr<QVSCH::Schedule> held;
  task.scheduled->GetSchedule(held.out());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->GetType(), QVSCH::SCH_TYPE_NONE);
  EXPECT_EQ(capture_.sink().count("500 OUT taskParams - get-file - "), 1u);
  // The account password never reaches the log, in any form but its size.
  EXPECT_EQ(capture_.sink().count("s3cret"), 0u);
}

// The group mark changes both directions. On a put the task gets category 3 and its creation date
// is returned as unsupported; on a get the info holds nothing but the group id.
TEST_F(TaskSettingsSynchronizerTest, AGroupTaskKeepsItsCreationDateUnsupportedAndReadsAsGroupOnly) {
  auto params = GetFileTaskParams(L"C:\\g.bin", 5, L"", "");
  auto info = TaskInfo(L"group task", true);
  const PutResult left = Put(kGroupTask, L"get-file", params.get(), info.get());
  Settings::TaskInfo stored;
  ASSERT_TRUE(ProductTask(kGroupTask, stored));
  EXPECT_EQ(stored.PersistentInfo.Category, 3);
  ASSERT_TRUE(left.info);
  // Name and description are missing from this list because the product took them even for a group
  // task.
  EXPECT_EQ(NamesOf(left.info.get()),
            (std::vector<std::wstring>{L"PRTS_TASK_CREATION_DATE", L"ConsoleNote",
                                       L"PRTS_TASK_GROUPID"}));
  // An empty user switches the account off.
  Bytes bytes;
  ASSERT_EQ(client_.GetPersistentTaskRunAsInfo(kGroupTask, bytes), 0);
  EXPECT_FALSE(FromBlob<Settings::TaskRunAsInfo>(bytes).Enable);

  const FetchedTask task = Get(kGroupTask);
  ASSERT_TRUE(task.info);
  EXPECT_EQ(NamesOf(task.info.get()), std::vector<std::wstring>{L"PRTS_TASK_GROUPID"});
  EXPECT_EQ(testing::IntOf(task.info.get(), L"PRTS_TASK_GROUPID"), 0);
}

TEST_F(TaskSettingsSynchronizerTest, PutOfAKnownTaskUpdatesItAndAnotherTypeIsRefused) {
  ASSERT_EQ(client_.CreatePersistentTaskEx(kGetFileTask, 0x100C, 2, L"before"), 0);
  // Remembers the service's creation time so that the test can tell an update from a delete
  // followed by a new creation. EXPECT is needed inside the lambda because it returns a value.
  const auto created_before = [&] {
    Settings::TaskInfo info;
    EXPECT_TRUE(ProductTask(kGetFileTask, info));
    return info.PersistentInfo.CreationTime;
  }();
  auto params = GetFileTaskParams(L"C:\\b.bin", 9, L"", "");
  auto info = TaskInfo(L"after", false);
  // The unsupported outputs are of no interest here; the temporary result releases them.
  Put(kGetFileTask, L"get-file", params.get(), info.get());
  Settings::TaskInfo stored;
  ASSERT_TRUE(ProductTask(kGetFileTask, stored));
  EXPECT_EQ(stored.PersistentInfo.Name, L"after");
  EXPECT_EQ(stored.PersistentInfo.CreationTime, created_before);
  EXPECT_EQ(capture_.sink().count("Try to create new task"), 0u);

  // Another type name would store settings the product reads as the stored
  // type's: refused, nothing written, the task as it was.
  auto renamed = TaskInfo(L"renamed", false);
  // "execute-command" is 0x1004, or 4100, while the task is stored as 0x100C, or 4108. The types
  // must be compared before the first write, otherwise the name would already read "renamed" when
  // the error is raised.
  ExpectSdkError([&] { Put(kGetFileTask, L"execute-command", params.get(), renamed.get()); }, 1186,
                 "");
  ASSERT_TRUE(ProductTask(kGetFileTask, stored));
  EXPECT_EQ(stored.PersistentInfo.Type, 0x100C);
  EXPECT_EQ(stored.PersistentInfo.Name, L"after");
  EXPECT_EQ(capture_.sink().count("Try to set BLOB of task: 4100"), 0u);
  EXPECT_EQ(capture_.sink().count("200 Task " + platform::WideToUtf8(kGetFileTask) +
                                  " has type 4108, not 4100"),
            1u);
  EXPECT_EQ(capture_.sink().count("Try to create new task"), 0u);
}

TEST_F(TaskSettingsSynchronizerTest, ListsTheServicesTasksWithoutThoseOfTheCentralServer) {
  // One task each of category 2, 4 and 3. Only the one with 4 may be missing from the list, so
  // group tasks are listed.
  const std::vector<std::pair<std::wstring, int>> created = {
      {L"11111111-0000-4000-8000-000000000001", 2},
      {L"11111111-0000-4000-8000-000000000002", 4},
      {L"11111111-0000-4000-8000-000000000003", 3},
  };
  for (const auto& [id, category] : created) {
    ASSERT_EQ(client_.CreatePersistentTaskEx(id, 0x1001, category, L"t"), 0);
  }
  const auto listed = TasksList();
  // Turning the list into a set drops repeated ids, so equal sizes prove that no id is listed
  // twice. The tests then look for single ids, which works whatever other tasks the service holds.
  const std::set<std::wstring> ids(listed.begin(), listed.end());
  EXPECT_EQ(ids.size(), listed.size());
  EXPECT_TRUE(ids.count(created[0].first));
  EXPECT_FALSE(ids.count(created[1].first));
  EXPECT_TRUE(ids.count(created[2].first));
  EXPECT_EQ(
      capture_.sink().count("500 Task settings synchronizer provide task list, task count = " +
                            std::to_string(listed.size())),
      1u);
}

TEST_F(TaskSettingsSynchronizerTest, TheProductsOwnTaskCannotBeDeletedAndReadsAsUpdate) {
  const std::wstring id = L"22222222-0000-4000-8000-000000000001";
  // Category 1 marks a task of the product itself, which is what adds the "cannot be deleted"
  // entry below. Type 0x1009 is read as "update".
  ASSERT_EQ(client_.CreatePersistentTaskEx(id, 0x1009, 1, L"Update Bases and Modules"), 0);
  const FetchedTask task = Get(id);
  EXPECT_EQ(task.type, L"update");
  ASSERT_TRUE(task.info);
  EXPECT_EQ(NamesOf(task.info.get()),
            (std::vector<std::wstring>{L"DisplayName", kDescriptionName, L"PRTS_TASK_CREATION_DATE",
                                       L"qvprts-TaskCannotBeDeleted"}));
  EXPECT_TRUE(BoolOf(task.info.get(), L"qvprts-TaskCannotBeDeleted"));
  ASSERT_TRUE(task.params);
  EXPECT_TRUE(ChildOf(task.params.get(), L"Settings"));

  // The refusal is a false result and a log line, not an error, and the task must still be in the
  // service afterwards.
  EXPECT_FALSE(sync_->DeleteTask(id.c_str()));
  Settings::TaskInfo stored;
  EXPECT_TRUE(ProductTask(id, stored));
  EXPECT_EQ(capture_.sink().count("200 Task " + platform::WideToUtf8(id) + " cannot be deleted"),
            1u);
}

// Deleting looks the task up among the visible ones first, so a category 4 task is reported as not
// found although the service has it. Its existence is not revealed by a different message.
TEST_F(TaskSettingsSynchronizerTest, ACentralServerTaskIsUnknownToDelete) {
  const std::wstring id = L"22222222-0000-4000-8000-000000000004";
  // A second client, registered separately, creates the task and removes it at the end. The
  // removal matters because the synchronizer refuses to delete it.
  decltype(client_) product;
  ASSERT_EQ(product.RegisterTrustedClient(), 0);
  ASSERT_EQ(product.CreatePersistentTaskEx(id, 0x100C, 4, L"central"), 0);
  EXPECT_FALSE(sync_->DeleteTask(id.c_str()));
  Settings::TaskInfo stored;
  EXPECT_TRUE(ProductTask(id, stored));
  EXPECT_EQ(capture_.sink().count("200 Cannot find task with id: " + platform::WideToUtf8(id)),
            1u);
  EXPECT_EQ(product.RemovePersistentTask(id), 0);
}

TEST_F(TaskSettingsSynchronizerTest, ReadingRefusesMissingUnknownAndUnconvertibleTasks) {
  ExpectSdkError([&] { Get(L""); }, 1187, "szwTaskId");
  // With every argument null the error still names the id, so the id is checked before the other
  // pointers.
  ExpectSdkError([&] { sync_->GetTask(nullptr, nullptr, nullptr, nullptr, nullptr); }, 1187,
                 "szwTaskId");
  // An id that is not there gives 1186, whereas a task that exists but has no type name for the
  // agent gives 1199 further down.
  ExpectSdkError([&] { Get(L"99999999-0000-4000-8000-000000000009"); }, 1186, "");
  EXPECT_EQ(
      capture_.sink().count("200 Cannot find task with id: 99999999-0000-4000-8000-000000000009"),
      1u);
  // An auto-start scan has no management task type.
  const std::wstring autostart = L"33333333-0000-4000-8000-000000000001";
  ASSERT_EQ(client_.CreatePersistentTaskEx(autostart, 0x100F, 2, L"autostart"), 0);
  FetchedTask out;
  ExpectSdkError([&] { out = Get(autostart); }, 1199, "");
  EXPECT_FALSE(out.params);
  EXPECT_EQ(capture_.sink().count("200 Cant get translator " + platform::WideToUtf8(autostart) +
                                  " type 4111"),
            1u);
  // It is still listed.
  const auto listed = TasksList();
  EXPECT_NE(std::find(listed.begin(), listed.end(), autostart), listed.end());
}

TEST_F(TaskSettingsSynchronizerTest, PutRefusesAMissingIdAndATypeWithoutConverter) {
  auto params = NewContainer();
  auto info = TaskInfo(L"x", false);
  ExpectSdkError([&] { Put(L"", L"get-file", params.get(), info.get()); }, 1187, "szwTaskId");
  // Unknown task, unknown type: refused before a creation is tried.
  const std::wstring unknown = L"44444444-0000-4000-8000-000000000001";
  // Type names match with their case, so "Update" is type 0 and has no converter. That is found
  // out before a creation is tried, so no empty task is left in the service.
  ExpectSdkError([&] { Put(unknown, L"Update", params.get(), info.get()); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("Try to create new task"), 0u);
  EXPECT_EQ(capture_.sink().count("200 Cant get translator 0"), 1u);
  Settings::TaskInfo stored;
  EXPECT_FALSE(ProductTask(unknown, stored));
  // Unknown task, settings that do not read: the task made for the put is
  // removed again.
  auto unreadable = GetFileTaskParams(L"C:\\b.bin", 9, L"", "");
  // An integer where text is expected makes the settings fail, but only after the type has been
  // accepted and the task created.
  GetChildParams(unreadable.get(), L"Settings")
      ->SetValue(L"Path", Facade::MakeParamValue(std::int32_t{5}).get());
  ExpectSdkError([&] { Put(unknown, L"get-file", unreadable.get(), info.get()); }, 1186, "");
  EXPECT_EQ(capture_.sink().count("Try to create new task"), 1u);
  // The put has to undo its own creation. Otherwise the failed call would leave a task without
  // usable settings, and the next put would treat it as a known one.
  EXPECT_FALSE(ProductTask(unknown, stored));
  // Known task, unknown type: nothing is created, nothing written.
  ASSERT_EQ(client_.CreatePersistentTaskEx(kGetFileTask, 0x100C, 2, L"known"), 0);
  ExpectSdkError([&] { Put(kGetFileTask, L"Update", params.get(), info.get()); }, 1186, "");
  // The count includes the refusal of the unknown task earlier in this test, hence 2.
  EXPECT_EQ(capture_.sink().count("200 Cant get translator 0"), 2u);
  ASSERT_TRUE(ProductTask(kGetFileTask, stored));
  EXPECT_EQ(stored.PersistentInfo.Name, L"known");
}

TEST_F(TaskSettingsSynchronizerTest, DeleteRemovesTheTaskAndReportsWhatTheServiceRefuses) {
  ExpectSdkError([&] { sync_->DeleteTask(L""); }, 1187, "szwTaskId");
  ExpectSdkError([&] { sync_->DeleteTask(nullptr); }, 1187, "szwTaskId");
  // A missing id is refused before the opening line is logged, so these two calls leave no delete
  // entry.
  EXPECT_EQ(capture_.sink().count("Task settings synchronizer delete task:"), 0u);

  ASSERT_EQ(client_.CreatePersistentTaskEx(kGetFileTask, 0x100C, 2, L"doomed"), 0);
  EXPECT_TRUE(sync_->DeleteTask(kGetFileTask));
  Settings::TaskInfo stored;
  EXPECT_FALSE(ProductTask(kGetFileTask, stored));
  EXPECT_EQ(capture_.sink().count("400 Task: " + platform::WideToUtf8(kGetFileTask) + " removed"),
            1u);
  // Gone already: read first, logged, nothing raised, nothing asked.
  EXPECT_FALSE(sync_->DeleteTask(kGetFileTask));
  EXPECT_EQ(capture_.sink().count("200 Cannot find task with id: " +
                                  platform::WideToUtf8(kGetFileTask)),
            1u);
}

TEST_F(TaskSettingsSynchronizerTest, NewTaskIdsAreDistinctUuidsInBothForms) {
  std::set<std::wstring> ids;
  for (int form = 0; form < 4; ++form) {
    // Alternates between the form without an argument and the one with text. The four ids must all
    // differ, so the same text passed twice does not give the same id.
    wchar_t* id = form % 2 == 0 ? sync_->GenerateTaskId() : sync_->GenerateTaskId(L"ignored");
    ASSERT_NE(id, nullptr);
    const std::wstring text(id);
    QVSTD_FreeWSTR(id);
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The usual text form of a UUID: groups of 8, 4, 4, 4 and 12 digits, which puts hyphens at
      // 8, 13, 18 and 23 and leaves 32 lower-case hex digits in the 36 characters.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(text[i], L'-');
      } else {
        EXPECT_TRUE(std::iswxdigit(text[i]) && !std::iswupper(text[i]))
            << platform::WideToUtf8(text);
      }
    }
    ids.insert(text);
  }
  EXPECT_EQ(ids.size(), 4u);
  // A failed creation or conversion gives no id at all, never the zero
  // UUID or the empty text.
  platform::rpc::testing::FailNextUuidCreate(platform::rpc::RPC_S_UUID_NO_ADDRESS);
  // Each hook makes only the next call fail. The first error comes from the creation, logged with
  // 1739, and the second from turning a good UUID into text; both reach the caller as 1199. The
  // free is there for the case that an id is returned after all.
  ExpectSdkError([&] { QVSTD_FreeWSTR(sync_->GenerateTaskId()); }, 1199, "");
  platform::rpc::testing::FailNextUuidToString(platform::rpc::RPC_S_OUT_OF_MEMORY);
  ExpectSdkError([&] { QVSTD_FreeWSTR(sync_->GenerateTaskId(L"x")); }, 1199, "");
  EXPECT_EQ(capture_.sink().count("200 Cannot create task id: UuidCreate failed: 1739"), 1u);
}

// The product's answers that the real service does not give on demand.
class TaskSettingsSynchronizerFaultTest : public ::testing::Test {
 protected:
  // Just enough of an owner for the synchronizer to forward its reference calls to. Release only
  // counts down and never deletes, because the object is a member of the fixture.
  class Owner : public QVSTD::QVBaseQI {
   public:
    long AddRef() override { return ++count; }
    long Release() override { return --count; }
    bool QueryInterface(const char*, void** object) override {
      *object = nullptr;
      return false;
    }
    long count = 1;
  };

  testing::ScopedCapture capture_;
  Owner owner_;
  std::shared_ptr<testing::FakeTasks> tasks_ = std::make_shared<testing::FakeTasks>();
  std::shared_ptr<testing::ProductKeys> keys_ = std::make_shared<testing::ProductKeys>();
  // Declared last on purpose: members are built in order and destroyed in reverse, so the owner,
  // tasks and keys exist before the synchronizer that uses them and outlive it.
  TaskSettingsSynchronizer sync_{owner_, TracerProvider(), tasks_, keys_};
};

TEST_F(TaskSettingsSynchronizerFaultTest, ARefusedListIsEmptyAndAnUnreachableServiceFails) {
  tasks_->list_status = 7;
  wchar_t** ids = nullptr;
  // Starts at a wrong value, so the 0 checked below must have been written by the call and is not
  // left over from the initialisation.
  std::size_t count = 5;
  sync_.GetTasksList(&ids, &count);
  EXPECT_EQ(count, 0u);
  QVSTD_FreeArrayWSTR(ids, count);

  tasks_->unreachable = true;
  // Pairs each call with the text expected as the error's argument. The same text appears in the
  // log, followed by the cause. A refused list gives an empty result, but an unreachable service
  // raises 1195 so that the caller does not mistake it for having no tasks.
  const std::vector<std::pair<std::function<void()>, const char*>> calls = {
      {[&] {
         wchar_t** more = nullptr;
         std::size_t n = 0;
         sync_.GetTasksList(&more, &n);
       },
       "Cannot get task list"},
      {[&] {
         wchar_t* type = nullptr;
         sync_.GetTask(L"t", &type, nullptr, nullptr, nullptr);
       },
       "Cannot get task info"},
      {[&] {
         auto params = NewContainer();
         QVPAR::Params* left = nullptr;
         QVPAR::Params* left_info = nullptr;
         sync_.PutTask(L"t", L"get-file", nullptr, params.get(), nullptr, &left, &left_info);
       },
       "Cannot put task info"},
  };
  for (const auto& [call, text] : calls) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (QVERR::Error* error) {
      // SDK errors are thrown as pointers, so the handler owns a reference and has to release it
      // after reading code and argument.
      EXPECT_EQ(error->code(), 1195);
      EXPECT_EQ(error->argument(), text);
      error->Release();
    }
    EXPECT_EQ(capture_.sink().count(std::string("200 ") + text + ": main service unreachable"), 1u);
  }
}

// The category alone selects the entries. Category 1 has the basic three and the mark against
// deletion, 2 and 4 have just the basic three, and 3 has only the group id.
TEST(TaskInfoParams, FollowTheCategory) {
  struct Case {
    int category;
    std::vector<std::wstring> names;
  };
  const std::vector<Case> cases = {
      {1,
       {L"DisplayName", kDescriptionName, L"PRTS_TASK_CREATION_DATE",
        L"qvprts-TaskCannotBeDeleted"}},
      {2, {L"DisplayName", kDescriptionName, L"PRTS_TASK_CREATION_DATE"}},
      {3, {L"PRTS_TASK_GROUPID"}},
      {4, {L"DisplayName", kDescriptionName, L"PRTS_TASK_CREATION_DATE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    Settings::TaskPersistentInfo info(L"id", 0x1001, c.category, L"name");
    info.Description = L"what it does";
    // Only the low 32 bits travel.
    info.CreationTime = (std::int64_t{1} << 32) + 1700000000;
    ParamsPtr params;
    MakeTaskInfoParams(params.out(), info);
    ASSERT_TRUE(params);
    EXPECT_EQ(NamesOf(params.get()), c.names);
    // A group task's info has no name, description or date, so the value checks below do not apply
    // to it.
    if (c.category == 3) continue;
    EXPECT_EQ(TextOf(params.get(), L"DisplayName"), L"name");
    EXPECT_EQ(TextOf(params.get(), kDescriptionName), L"what it does");
    auto date = testing::ValueOf(params.get(), L"PRTS_TASK_CREATION_DATE", QVPAR::DATE_TIME_T);
    ASSERT_TRUE(date);
    EXPECT_EQ(static_cast<QVPAR::DateTimeValue*>(date.get())->GetValue(), 1700000000);
  }
  // Without an out pointer nothing is handed out and nothing leaks.
  MakeTaskInfoParams(nullptr, Settings::TaskPersistentInfo(L"id", 0x1001, 1, L"n"));
}

}  // namespace
}  // namespace VELTA::CVN
