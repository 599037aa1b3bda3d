// Patches of the product: the patch program's command line, the records it
// leaves behind and the aggregated product status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/msi/patches.h"
#include "platform/threading/sync.h"
#include "settings/status/installed_patches.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/registry_const_provider.h"
#include "velta/tests/agent_clock_test.h"

namespace VELTA::BL {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kRecallCode[] = L"{11111111-2222-3333-4444-555555555555}";

std::shared_ptr<Settings::Nelmor> Entry(std::int32_t type, std::wstring code, std::wstring name) {
  auto entry = std::make_shared<Settings::Nelmor>(std::move(code));
  entry->State = type;
  entry->Name = std::move(name);
  return entry;
}

class FakeStore : public AppliedPatchStore {
 public:
  struct Data {
    std::mutex mutex;
    std::vector<AppliedPatchRecord> records;
    Settings::RecordList<Settings::Nelmor> available;
  };
  explicit FakeStore(Data& data) : data_(data) {}
  std::vector<AppliedPatchRecord> ReadAppliedPatches() override {
    std::lock_guard lock(data_.mutex);
    return data_.records;
  }
  void RemoveAppliedPatch(const std::wstring& rtid) override {
    std::lock_guard lock(data_.mutex);
    std::erase_if(data_.records, [&](const auto& r) { return r.rtid == rtid; });
  }
  void UpdateAppliedPatch(const AppliedPatchRecord& record) override {
    std::lock_guard lock(data_.mutex);
    for (auto& r : data_.records) {
      if (r.rtid == record.rtid) r = record;
    }
  }
  Settings::RecordList<Settings::Nelmor> ReadAvailablePatches() override {
    std::lock_guard lock(data_.mutex);
    return data_.available;
  }

 private:
  Data& data_;
};

class FakeOpener : public AppliedPatchStoreOpener {
 public:
  explicit FakeOpener(FakeStore::Data& data) : data_(data) {}
  std::unique_ptr<AppliedPatchStore> Open(const std::wstring& path) override {
    EXPECT_EQ(path, GetNelmorStoragePath());
    return std::make_unique<FakeStore>(data_);
  }

 private:
  FakeStore::Data& data_;
};

// Publishes a record's events in two steps: the first call only updates it.
class FakeBroker : public Feature, public PatchEventPublisherView {
 public:
  bool PublishAllPatchEvents(AppliedPatchRecord& record, bool* updated) override {
    if (record.rtid == L"broken") throw std::runtime_error("damaged record");
    if (record.stage == 0) {
      record.stage = 1;
      *updated = true;
      return false;
    }
    return true;
  }
};

class AgentPatchesTest : public testing::AgentClockTest {
 protected:
  void SetUp() override {
    AgentClockTest::SetUp();
    // The patch program: records its arguments, one a line, then renames the
    // file into place so a reader never sees half of it.
    folder_ = drive_c() / "Program Files" / "Velta";
    std::filesystem::create_directories(folder_);
    const auto script = folder_ / "patch.exe";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                             "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.txt\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::unique_ptr<SystemMonitorAgent> MakeAgent(FeatureFactoryTable table = {}) {
    auto agent = std::make_unique<SystemMonitorAgent>(std::move(table));
    agent->SetPatchProgramFolder(L"C:\\Program Files\\Velta\\");
    return agent;
  }
  // The patch program's arguments, once it has written them.
  std::vector<std::string> Arguments() {
    const auto file = folder_ / "args.txt";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static void Install(std::wstring code, std::wstring install_date = L"") {
    platform::msi::testing::PatchEntry patch;
    patch.code = std::move(code);
    if (!install_date.empty()) patch.properties.push_back({L"InstallDate", install_date});
    patch.properties.push_back({L"DisplayName", L"Fix one"});
    platform::msi::testing::SetPatches(Settings::kProductCode, {patch});
  }

  std::filesystem::path folder_;
};

TEST_F(AgentPatchesTest, ThePatchProgramGetsBothListsTheRunIdAndTheBasesFolder) {
  Install(L"{ABCDEF00-2222-3333-4444-555555555555}");
  auto agent = MakeAgent();
  // The installer's code differs only in letter case: still removed.
  Settings::RecordList<Settings::Nelmor> entries{
      Entry(2, L"{A0000000-0000-0000-0000-000000000001}", L"a.msp"),
      Entry(3, L"{abcdef00-2222-3333-4444-555555555555}", L""),
      Entry(2, L"{A0000000-0000-0000-0000-000000000002}", L"b.msp"),
      Entry(1, L"{A0000000-0000-0000-0000-000000000003}", L"pack.msp")};
  ASSERT_TRUE(agent->ApplyPatches(L"rt-42", entries, L"C:\\Bases\\Current"));
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"/u", "a.msp;b.msp", "/x",
                                                   "{abcdef00-2222-3333-4444-555555555555}", "/t",
                                                   "rt-42", "/f", "C:\\Bases\\Current"}));
  EXPECT_EQ(sink_->Count("ApplyPatches: unexpected module type=MaintenancePack"), 1u);
  EXPECT_EQ(sink_->Count("ApplyPatches: patch.exe started"), 1u);
  EXPECT_TRUE(agent->AppliedPatchesPending());
}

TEST_F(AgentPatchesTest, PatchesAloneGiveNoRemoveList) {
  auto agent = MakeAgent();
  Settings::RecordList<Settings::Nelmor> entries{Entry(2, L"", L"a.msp"), Entry(2, L"", L"b.msp")};
  ASSERT_TRUE(agent->ApplyPatches(L"7", entries, L"C:\\B"));
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"/u", "a.msp;b.msp", "/t", "7", "/f", "C:\\B"}));
}

TEST_F(AgentPatchesTest, ARecallOfAPatchThatIsNotInstalledStartsNothing) {
  auto agent = MakeAgent();
  Settings::RecordList<Settings::Nelmor> entries{Entry(3, kRecallCode, L"")};
  EXPECT_FALSE(agent->ApplyPatches(L"1", entries, L"C:\\B"));
  EXPECT_EQ(sink_->Count("' not installed"), 1u);
  EXPECT_EQ(sink_->Count("no new patches installed or need to be recalled"), 1u);
  EXPECT_FALSE(agent->ApplyPatches(L"1", {}, L"C:\\B"));
  EXPECT_EQ(sink_->Count("no new patches downloaded or need to be recalled"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "args.txt"));
}

// Names from an update go between quotes into one list: anything that could
// end the quotes, split the list or name another folder is skipped.
TEST_F(AgentPatchesTest, UnsafeNamesAndMalformedCodesAreSkipped) {
  Install(L"{11111111-2222-3333-4444-555555555555}");
  auto agent = MakeAgent();
  Settings::RecordList<Settings::Nelmor> entries{
      Entry(2, L"", L"a\" /x \"b.msp"),
      Entry(2, L"", L"..\\..\\evil.msp"),
      Entry(2, L"", L"c;d.msp"),
      Entry(2, L"", L"C:x.msp"),
      Entry(2, L"", L"e\nf.msp"),
      Entry(3, L"11111111-2222-3333-4444-555555555555", L""),
      Entry(3, L"{11111111-2222-3333-4444-555555555555}\" x", L""),
      Entry(2, L"", L"ok.msp")};
  ASSERT_TRUE(agent->ApplyPatches(L"9", entries, L"C:\\B"));
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"/u", "ok.msp", "/t", "9", "/f", "C:\\B"}));
  EXPECT_EQ(sink_->Count("ApplyPatches: skipped patch with unsafe file name"), 5u);
  EXPECT_EQ(sink_->Count("ApplyPatches: skipped antipatch with malformed code"), 2u);
}

// The whole list reaches the patch program, however long; a line longer than
// any process can take is refused instead of cut.
TEST_F(AgentPatchesTest, LongListsAreWholeAndTooLongOnesAreRefused) {
  auto agent = MakeAgent();
  Settings::RecordList<Settings::Nelmor> entries;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::wstring name = L"patch-number-" + std::to_wstring(i) + L".msp";
    entries.push_back(Entry(2, L"", name));
    expected += (i ? ";" : "") + std::string(name.begin(), name.end());
  }
  ASSERT_TRUE(agent->ApplyPatches(L"3", entries, L"C:\\B"));
  const auto arguments = Arguments();
  ASSERT_GE(arguments.size(), 2u);
  EXPECT_GT(expected.size(), 259u);
  EXPECT_EQ(arguments[1], expected);

  std::filesystem::remove(folder_ / "args.txt");
  Settings::RecordList<Settings::Nelmor> huge;
  for (int i = 0; i < 3000; ++i)
    huge.push_back(Entry(2, L"", L"p" + std::to_wstring(i) + L"-long-name.msp"));
  EXPECT_FALSE(agent->ApplyPatches(L"4", huge, L"C:\\B"));
  EXPECT_EQ(sink_->Count("command line too long"), 1u);
  EXPECT_EQ(sink_->Count("ApplyPatches: patch.exe started"), 1u);
}

TEST_F(AgentPatchesTest, AMissingPatchProgramIsLogged) {
  std::filesystem::remove(folder_ / "patch.exe");
  auto agent = MakeAgent();
  EXPECT_FALSE(agent->ApplyPatches(L"5", {Entry(2, L"", L"a.msp")}, L"C:\\B"));
  EXPECT_EQ(sink_->Count("ApplyPatches: patch.exe failed to run, win32error=0x2"), 1u);
}

TEST_F(AgentPatchesTest, StoredRecordsArePublishedAndRemovedThenTheDoneEventIsSet) {
  FakeStore::Data data;
  data.records = {{L"r1", {}, 0}, {L"broken", {}, 0}, {L"r2", {}, 1}};
  FeatureFactoryTable table;
  table[static_cast<std::size_t>(FeatureSlot::kMessageBroker)] = [](SystemMonitorAgent&) {
    return std::make_unique<FakeBroker>();
  };
  auto agent = MakeAgent(std::move(table));
  agent->StartCriticalPart();
  agent->SetAppliedPatchStore(std::make_unique<FakeOpener>(data));
  HANDLE done =
      platform::threading::CreateEvent(true, false, L"Global\\ProcessAppliedPatchesInfoDone");
  ASSERT_NE(done, nullptr);
  const std::int64_t start = platform::FileTimeToUnixSeconds(clock_->NowFileTime());
  // The first pass waits until 9 s after the start a minute after construction.
  agent->ProcessAppliedPatchesInfo(start + 69);
  EXPECT_EQ(sink_->Count("ProcessAppliedPatchesInfo: enter."), 0u);
  agent->ProcessAppliedPatchesInfo(start + 70);
  // r2 was done, the damaged one goes, r1 was only updated.
  EXPECT_EQ(sink_->Count("record removed for rtid=r2"), 1u);
  EXPECT_EQ(sink_->Count("rtid=broken error occurred: damaged record"), 1u);
  EXPECT_EQ(sink_->Count("updating record for rtid=r1"), 1u);
  EXPECT_EQ(sink_->Count("patching is not complete (1)"), 1u);
  EXPECT_EQ(platform::threading::WaitForSingleObject(done, 0), WAIT_TIMEOUT);
  agent->ProcessAppliedPatchesInfo(start + 130);
  EXPECT_EQ(sink_->Count("record removed for rtid=r1"), 1u);
  EXPECT_EQ(platform::threading::WaitForSingleObject(done, 0), platform::threading::WAIT_OBJECT_0);
  EXPECT_TRUE(agent->AppliedPatchesPending());
  // The next pass finds the store empty and stops looking.
  agent->ProcessAppliedPatchesInfo(start + 190);
  EXPECT_EQ(sink_->Count("database is empty."), 1u);
  EXPECT_FALSE(agent->AppliedPatchesPending());
  platform::CloseHandle(done);
  agent->Shutdown();
}

TEST_F(AgentPatchesTest, WithoutASandboxTheStatusStillCarriesTheInstallation) {
  Install(L"{B0000000-0000-0000-0000-000000000001}", L"20240115");
  FakeStore::Data data;
  data.available = {Entry(1, L"{C1}", L"m"),
                    Entry(2, L"{B0000000-0000-0000-0000-000000000001}", L"x"),
                    Entry(2, L"{C2}", L"y"),
                    Entry(3, L"{b0000000-0000-0000-0000-000000000001}", L""),
                    Entry(3, L"{B0000000-0000-0000-0000-000000000001}", L""),
                    Entry(0, L"{C3}", L"")};
  auto agent = MakeAgent();
  agent->SetAppliedPatchStore(std::make_unique<FakeOpener>(data));
  Settings::ProductAggregatedStatus status;
  agent->GetProductAggregatedStatus(status);
  const auto& info = status.ProductInfo;
  EXPECT_EQ(info.Version, GetProductVersionW());
  EXPECT_FALSE(info.InstallId.empty());
  EXPECT_FALSE(info.SensorId.empty());
  ASSERT_EQ(info.InstalledPatches.size(), 1u);
  EXPECT_EQ(info.InstalledPatches[0]->State, 2);
  EXPECT_EQ(info.InstalledPatches[0]->InstallDate, 20240115);
  EXPECT_EQ(info.InstalledPatches[0]->DisplayName, L"Fix one");
  EXPECT_GE(info.ModulesUpdateTime, 20240115);
  // Maintenance packs always; patches not installed; recalls of installed
  // patches, compared exactly.
  std::vector<std::wstring> codes;
  for (const auto& p : info.AvailablePatches) codes.push_back(p->PatchCode);
  EXPECT_EQ(codes, (std::vector<std::wstring>{L"{C1}", L"{C2}",
                                              L"{B0000000-0000-0000-0000-000000000001}"}));
  EXPECT_FALSE(status.SandboxStatus.Connected);
}

TEST(PatchNames, TypeNames) {
  EXPECT_STREQ(GetPatchTypeName(0), "Unknown");
  EXPECT_STREQ(GetPatchTypeName(1), "MaintenancePack");
  EXPECT_STREQ(GetPatchTypeName(2), "Patch");
  EXPECT_STREQ(GetPatchTypeName(3), "PatchRecall");
  EXPECT_STREQ(GetPatchTypeName(4), "Invalid Patch Type");
}

}  // namespace
}  // namespace VELTA::BL
