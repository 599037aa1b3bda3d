#include "velta/nelmor_patch_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "extlib/cctool/include/cctool/opl/schema.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "storages/nelmorstorage.h"
#include "velta/agent.h"
#include "velta/tests/agent_clock_test.h"

namespace VELTA::BL {
namespace {

Storages::_PatchingInfo PatchingRun(const wchar_t* rtid, std::uint32_t stage) {
  Storages::_PatchingInfo row;
  row.rtid = rtid;
  row.stime = 100;
  row.ftime = 200;
  row.stage = stage;
  row.reboot = true;
  row.err_code = 1603;
  row.ierr_code = 7;
  row.patch = L"{P1};{P2}";
  row.antipatch = L"{A1}";
  return row;
}

TEST(NelmorPatchRecords, EveryFieldGoesIntoTheRecordAndBack) {
  const AppliedPatchRecord record = ToAppliedPatchRecord(PatchingRun(L"r", 4));
  EXPECT_EQ(record.rtid, L"r");
  EXPECT_EQ(record.stage, 4);
  EXPECT_TRUE(record.reboot_required);
  EXPECT_EQ(record.error_code, 1603);
  EXPECT_EQ(record.internal_error_code, 7);
  EXPECT_EQ(record.patch, L"{P1};{P2}");
  EXPECT_EQ(record.antipatch, L"{A1}");
  std::vector<std::pair<std::int32_t, std::wstring>> patches;
  for (const auto& p : record.patches) patches.emplace_back(p->State, p->PatchCode);
  EXPECT_EQ(patches, (std::vector<std::pair<std::int32_t, std::wstring>>{
                         {2, L"{P1}"}, {2, L"{P2}"}, {3, L"{A1}"}}));
  const Storages::_PatchingInfo back = ToPatchingInfo(record);
  const Storages::_PatchingInfo expected = PatchingRun(L"r", 4);
  EXPECT_EQ(back.rtid, expected.rtid);
  EXPECT_EQ(back.stime, expected.stime);
  EXPECT_EQ(back.ftime, expected.ftime);
  EXPECT_EQ(back.stage, expected.stage);
  EXPECT_EQ(back.reboot, expected.reboot);
  EXPECT_EQ(back.err_code, expected.err_code);
  EXPECT_EQ(back.ierr_code, expected.ierr_code);
  EXPECT_EQ(back.patch, expected.patch);
  EXPECT_EQ(back.antipatch, expected.antipatch);

  // The texts are what an update writes: recalls the broker published and
  // cleared stay cleared although the list still names them.
  AppliedPatchRecord published = record;
  published.antipatch.clear();
  EXPECT_EQ(ToPatchingInfo(published).patch, L"{P1};{P2}");
  EXPECT_EQ(ToPatchingInfo(published).antipatch, L"") << "the cleared recalls come back";
}

// Publishes a run in two passes: the first only moves its stage on.
class TwoStepBroker : public Feature, public PatchEventPublisherView {
 public:
  bool PublishAllPatchEvents(AppliedPatchRecord& record, bool* updated) override {
    if (record.stage == 0) {
      record.stage = 1;
      *updated = true;
      return false;
    }
    return true;
  }
};

class NelmorPatchStoreTest : public testing::AgentClockTest {
 protected:
  void SetUp() override {
    AgentClockTest::SetUp();
    SystemMonitorAgent::SetDefaultAppliedPatchStoreOpener(
        [] { return std::make_unique<NelmorPatchStoreOpener>(); });
  }
  void TearDown() override {
    SystemMonitorAgent::SetDefaultAppliedPatchStoreOpener(nullptr);
    AgentClockTest::TearDown();
  }
};

TEST_F(NelmorPatchStoreTest, TheAgentProcessesTheRunsOfARealStore) {
  const std::wstring path = GetNelmorStoragePath();
  ASSERT_EQ(platform::fs::CreateDirectories(path.substr(0, path.find_last_of(L'\\'))),
            ERROR_SUCCESS);
  Storages::NelmorStorage storage(path);
  storage.Create(true);
  {
    // The patch program's side: it writes the runs.
    cctool::opl::database db(
        cctool::dblite::connection(path, cctool::dblite::open_readwrite, cctool::dblite::sync_off));
    db.insert(PatchingRun(L"r1", 0));
    db.insert(PatchingRun(L"r2", 1));
  }
  Storages::_Nelmor offered;
  offered.uid = L"{C1}";
  offered.type = 1;
  storage.AddAvailable(offered);
  EXPECT_EQ(NelmorPatchStoreOpener().Open(path)->ReadAvailablePatches()[0]->PatchCode, L"{C1}");

  FeatureFactoryTable table;
  table[static_cast<std::size_t>(FeatureSlot::kMessageBroker)] = [](SystemMonitorAgent&) {
    return std::make_unique<TwoStepBroker>();
  };
  auto agent = std::make_unique<SystemMonitorAgent>(std::move(table));
  agent->StartCriticalPart();
  const std::int64_t start = platform::FileTimeToUnixSeconds(clock_->NowFileTime());
  agent->ProcessAppliedPatchesInfo(start + 70);
  EXPECT_EQ(sink_->Count("record removed for rtid=r2"), 1u);
  EXPECT_EQ(sink_->Count("updating record for rtid=r1"), 1u);
  const auto runs = storage.ReadPatching();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rtid, L"r1");
  EXPECT_EQ(runs[0].stage, 1u) << "the update wrote the new stage";
  EXPECT_TRUE(runs[0].reboot) << "and every other field back";
  EXPECT_EQ(runs[0].err_code, 1603u);
  EXPECT_EQ(runs[0].patch, L"{P1};{P2}");
  EXPECT_EQ(runs[0].antipatch, L"{A1}");
  EXPECT_EQ(runs[0].stime, 100);

  agent->ProcessAppliedPatchesInfo(start + 130);
  EXPECT_TRUE(storage.ReadPatching().empty());
  agent->ProcessAppliedPatchesInfo(start + 190);
  EXPECT_EQ(sink_->Count("database is empty."), 1u);
  agent->Shutdown();
}

TEST_F(NelmorPatchStoreTest, AFileWithoutTheTablesOpensNoStore) {
  const std::wstring path = GetNelmorStoragePath();
  ASSERT_EQ(platform::fs::CreateDirectories(path.substr(0, path.find_last_of(L'\\'))),
            ERROR_SUCCESS);
  EXPECT_EQ(NelmorPatchStoreOpener().Open(path), nullptr);
}

}  // namespace
}  // namespace VELTA::BL
