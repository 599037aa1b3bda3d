/*
 * Checks the free functions that the task synchronizers share, with FakeTasks standing in for the
 * product's task service. Task lists go in as serialized blobs, as the service would send them,
 * and agent containers are built value by value. The tests settle which tasks are visible, how a
 * container's entries decide the category, and which entries are handed back as unsupported.
 */
#include "connector/task_info_helpers.h"

#include <gtest/gtest.h>

#include "connector/section_bridges.h"
#include "connector/task_record_conversion.h"
#include "cvn/source/connector/tests/task_sync_testing.h"

namespace VELTA::CVN {
namespace {

// Serializes the tasks in the order given, so the tests can also check that filtering keeps that
// order.
Facade::Blob InfoListOf(const std::vector<std::pair<std::wstring, int>>& tasks) {
  Settings::TaskInfoList list;
  for (const auto& [id, category] : tasks) {
    auto info = std::make_shared<Settings::TaskInfo>();
    info->PersistentInfo = Settings::TaskPersistentInfo(id, 0x1001, category, L"n");
    list.Items.push_back(info);
  }
  return Facade::WriteToBlob(list);
}

TEST(TaskInfoHelpers, HiddenTasksAreLeftOutAndRefusalsGiveEmptyLists) {
  auto tasks = std::make_shared<testing::FakeTasks>();
  // Category 4 is the hidden one: of the categories 2, 4 and 1 the first and last remain, in their
  // old order.
  tasks->all_infos = InfoListOf({{L"a", 2}, {L"hidden", 4}, {L"b", 1}});
  const auto visible = GetVisibleTasksInfo(tasks);
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].PersistentInfo.PersistentTaskId, L"a");
  EXPECT_EQ(visible[1].PersistentInfo.PersistentTaskId, L"b");
  // The readable list is still in place here, so the empty result comes from the status alone. The
  // status is then cleared so that the next check fails on the bytes alone.
  tasks->list_status = 3;
  EXPECT_TRUE(GetVisibleTasksInfo(tasks).empty());
  tasks->list_status = 0;
  tasks->all_infos = {1, 2, 3};
  EXPECT_TRUE(GetVisibleTasksInfo(tasks).empty());
}

TEST(TaskInfoHelpers, GroupMarkDecidesCategoryAndWhatStaysUnsupported) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group);
    Facade::ParamsPtr info, params;
    QVPAR_CreateParams(info.out());
    QVPAR_CreateParams(params.out());
    info->SetValue(L"DisplayName", Facade::MakeParamValue(std::wstring(L"name")).get());
    info->SetValue(L"PRTS_TASK_CREATION_DATE", Facade::MakeParamValue(5).get());
    // The mark is stored with the value 0 and still makes the task a group task. Its presence
    // decides, so testing the value for non-zero would turn category 3 into 2.
    if (group) info->SetValue(L"PRTS_TASK_GROUPID", Facade::MakeParamValue(0).get());
    params->SetValue(L"System task flag", Facade::MakeParamValue(1).get());
    params->SetValue(L"Other", Facade::MakeParamValue(1).get());
    const int category = GetTaskCategory(info.get());
    EXPECT_EQ(category, group ? 3 : 2);
    Facade::ParamsPtr out_params, out_info;
    CopyUnsupportedFields(params.get(), info.get(), out_params.out(), out_info.out(), category);
    EXPECT_FALSE(out_params->HasValue(L"System task flag"));
    EXPECT_TRUE(out_params->HasValue(L"Other"));
    EXPECT_FALSE(out_info->HasValue(L"DisplayName"));
    // For category 2 the creation date counts as taken and is left out; for category 3 it is
    // handed back. The display name is left out in both cases.
    EXPECT_EQ(out_info->HasValue(L"PRTS_TASK_CREATION_DATE"), group);
    EXPECT_TRUE(info->HasValue(L"DisplayName"));  // the input is untouched
  }
}

// A missing name is not read as "leave as it is": the stored "old" is replaced by an empty name,
// while the description that is present is stored.
TEST(TaskInfoHelpers, MissingDisplayNameStoresAnEmptyName) {
  auto tasks = std::make_shared<testing::FakeTasks>();
  tasks->tasks[L"t"] = testing::StoredTask{0x1001, 2, L"old", L"old", {}, {}, {}};
  Facade::ParamsPtr info;
  QVPAR_CreateParams(info.out());
  info->SetValue(L"VELTA_Task_Description", Facade::MakeParamValue(std::wstring(L"d")).get());
  EXPECT_TRUE(StoreTaskNameAndDescription(tasks, L"t", info.get()));
  EXPECT_EQ(tasks->tasks[L"t"].name, L"");
  EXPECT_EQ(tasks->tasks[L"t"].description, L"d");
}

}  // namespace
}  // namespace VELTA::CVN
