#include "velta/updates/bases_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "extlib/cctool/include/cctool/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/qel_settings.h"
#include "tool/system/work_queue.h"
#include "velta/detail/storage_api.h"
#include "velta/event_processor.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/bases_info.h"
#include "velta/updates/tests/bases_test_support.h"

namespace VELTA::BL {
namespace {

using testing::Entries;
using testing::Exists;
using testing::ReadText;
using testing::WriteText;

class RecordingBroker : public telemetry::broker::EventProcessor {
 public:
  bool Process(const std::shared_ptr<telemetry::broker::Event>&) override {
    ++events;
    return true;
  }
  bool IsActive() const override { return true; }
  bool IsSubscribed(std::uint32_t) const override { return true; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }
  std::atomic<int> events{0};
};

class FakeAgent : public BasesManagerAgent {
 public:
  FakeAgent() { queue.start(); }
  ~FakeAgent() override { queue.stop(WorkQueue::StopMode::kDrain); }
  bool ReadQelServiceSettings(Settings::QelServiceSettings& out) override {
    if (!qel_readable) return false;
    out.Enable.Local = qel_enabled;
    return true;
  }
  SettingsSignalCommutator& GetSignalCommutator() override { return commutator; }
  WorkQueue& GetWorkQueue() override { return queue; }
  std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() override { return nullptr; }
  telemetry::broker::EventProcessor& GetMessageBrokerProxy() override { return broker; }
  void ApplyPatches(const ApplicationBasesUpdatedSignal& signal) override {
    std::lock_guard lock(mutex);
    applied.push_back(signal.rtid);
  }

  bool qel_readable = true;
  bool qel_enabled = true;
  SettingsSignalCommutator commutator;
  WorkQueue queue;
  RecordingBroker broker;
  std::mutex mutex;
  std::vector<std::wstring> applied;
};

class BasesManagerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    agent_ = std::make_unique<FakeAgent>();
    manager_ = std::make_unique<BasesManager>(*agent_);
    manager_->SetSwapRetryPause(0);
    manager_->SetQelSegmentCheck([this](const std::wstring& bases, const std::wstring& temp,
                                        const std::wstring& key, const std::wstring&,
                                        const std::wstring& title) {
      segment_checks_.push_back(bases + L"|" + temp + L"|" + key + L"|" + title);
    });
    changed_ = agent_->commutator.Subscribe([this](const ApplicationBasesChangedSignal& signal) {
      std::lock_guard lock(agent_->mutex);
      changed_bases_.push_back(signal.bases);
    });
    current_ = GetCurrentBasesFolder();
    new_ = GetBasesTempFolder() + L"{rtid}\\";
  }
  void TearDown() override {
    changed_.Disconnect();
    manager_.reset();
    agent_.reset();
    HostRootTest::TearDown();
  }
  std::size_t ChangedCount() {
    std::lock_guard lock(agent_->mutex);
    return changed_bases_.size();
  }
  // The folders of Bases\ other than Current and Temp: backups left behind.
  std::vector<std::wstring> Backups() {
    std::vector<std::wstring> left;
    for (const auto& name : Entries(GetBasesFolder()))
      if (name != L"Current" && name != L"Temp") left.push_back(name);
    return left;
  }

  std::unique_ptr<FakeAgent> agent_;
  std::unique_ptr<BasesManager> manager_;
  SignalConnection changed_;
  std::vector<std::wstring> changed_bases_;
  std::vector<std::wstring> segment_checks_;
  std::wstring current_;
  std::wstring new_;
};

TEST_F(BasesManagerTest, NothingToUpdateRemovesTheNewFolderAndKeepsEverythingElse) {
  WriteText(current_ + L"base.dat", "old");
  WriteText(new_ + L"base.dat", "new");
  const auto time_before = manager_->GetBasesUpdateTime();
  manager_->AcceptNewBases(new_, current_, true);
  EXPECT_FALSE(Exists(new_));
  EXPECT_EQ(ReadText(current_ + L"base.dat"), "old");
  EXPECT_EQ(manager_->GetBasesUpdateTime(), time_before);
  agent_->queue.stop(WorkQueue::StopMode::kDrain);
  EXPECT_EQ(ChangedCount(), 0u);
  EXPECT_TRUE(segment_checks_.empty());
}

TEST_F(BasesManagerTest, SwapPutsTheNewBasesInPlaceAndRunsTheFollowUpSteps) {
  WriteText(current_ + L"base.dat", "old");
  WriteText(new_ + L"base.dat", "new");
  WriteText(new_ + L"qvsrl.dat", "offline");
  WriteText(new_ + L"process.include.filters.xml", "<filters/>");
  WriteText(new_ + L"mdr.wmi.filters.xml", "<wmi/>");
  WriteText(GetUpdateFolder() + L"qelcliwin32keys.dat", "keys");
  winapi::create_directories(GetQelFolder());
  winapi::create_directories(GetDataFolder());

  manager_->AcceptNewBases(new_, current_, false);

  EXPECT_EQ(ReadText(current_ + L"base.dat"), "new");
  EXPECT_FALSE(Exists(new_));
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(ReadText(GetQelFolder() + L"qvsrl.dat"), "offline");
  EXPECT_EQ(ReadText(GetQelFolder() + L"qelcliwin32keys.dat"), "keys");
  EXPECT_EQ(ReadText(GetDataFolder() + L"process.include.filters.xml"), "<filters/>");
  EXPECT_EQ(ReadText(GetDataFolder() + L"mdr.wmi.filters.xml"), "<wmi/>");
  ASSERT_EQ(segment_checks_.size(), 1u);
  EXPECT_EQ(segment_checks_[0],
            GetUpdateFolder() + L"|" + GetBasesTempFolder() +
                L"|SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment|QEL region changed");
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return ChangedCount() == 1; }));
  std::lock_guard lock(agent_->mutex);
  EXPECT_EQ(changed_bases_[0], current_);
}

TEST_F(BasesManagerTest, MissingCurrentBasesStillTakeTheNewOnes) {
  WriteText(new_ + L"base.dat", "new");
  manager_->AcceptNewBases(new_, current_, false);
  EXPECT_EQ(ReadText(current_ + L"base.dat"), "new");
  EXPECT_TRUE(Backups().empty());
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return ChangedCount() == 1; }));
}

TEST_F(BasesManagerTest, FailedSwapRestoresTheOldBasesAndSignalsNothing) {
  WriteText(current_ + L"base.dat", "old");
  // No new folder: every move fails.
  const auto before = manager_->GetBasesUpdateTime();
  manager_->AcceptNewBases(new_, current_, false);
  EXPECT_EQ(ReadText(current_ + L"base.dat"), "old");
  EXPECT_TRUE(Backups().empty());
  EXPECT_TRUE(segment_checks_.empty());
  // The update time moves even when the swap fails.
  EXPECT_GE(manager_->GetBasesUpdateTime(), before);
  agent_->queue.stop(WorkQueue::StopMode::kDrain);
  EXPECT_EQ(ChangedCount(), 0u);
}

// A crash between the swap's two moves leaves the bases only in backups:
// the next start makes the newest one current again, and removes the task
// folders of runs that never ended.
TEST_F(BasesManagerTest, AStartAfterAnInterruptedSwapRestoresTheNewestBackup) {
  const std::wstring older = GetBasesFolder() + L"0b0b0b0b-0000-4000-8000-000000000001";
  const std::wstring newer = GetBasesFolder() + L"0b0b0b0b-0000-4000-8000-000000000002";
  WriteText(older + L"\\base.dat", "older");
  WriteText(newer + L"\\base.dat", "newer");
  WriteText(GetBasesFolder() + L"not-a-backup\\base.dat", "other");
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(platform::fs::ToHostPath(older), now - std::chrono::hours(2));
  std::filesystem::last_write_time(platform::fs::ToHostPath(newer), now - std::chrono::hours(1));
  WriteText(new_ + L"base.dat", "half written");
  manager_->RecoverInterruptedUpdate();
  EXPECT_EQ(ReadText(current_ + L"base.dat"), "newer");
  EXPECT_FALSE(Exists(new_));
  EXPECT_TRUE(Exists(older));
  EXPECT_EQ(ChangedCount(), 0u);

  // With current bases in place, the backups are left alone.
  manager_->RecoverInterruptedUpdate();
  EXPECT_EQ(ReadText(current_ + L"base.dat"), "newer");
  EXPECT_EQ(ReadText(older + L"\\base.dat"), "older");
}

TEST_F(BasesManagerTest, SegmentCheckFollowsTheCloudSetting) {
  struct Case {
    bool readable;
    bool enabled;
    std::size_t checks;
  } cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}};
  for (const auto& c : cases) {
    segment_checks_.clear();
    agent_->qel_readable = c.readable;
    agent_->qel_enabled = c.enabled;
    manager_->CheckQelSegmentIfEnabled();
    EXPECT_EQ(segment_checks_.size(), c.checks) << c.readable << c.enabled;
  }
}

TEST_F(BasesManagerTest, UpdatedSignalAcceptsAndThenAppliesPatches) {
  manager_->Subscribe();
  WriteText(new_ + L"base.dat", "new");
  ApplicationBasesUpdatedSignal signal;
  signal.rtid = L"{rtid}";
  signal.bases = new_;
  signal.currentBases = current_;
  agent_->queue.Post(signals::MakeFireTask(agent_->commutator, signal));
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard lock(agent_->mutex);
    return !agent_->applied.empty();
  }));
  EXPECT_EQ(ReadText(current_ + L"base.dat"), "new");
  manager_->Unsubscribe();
}

TEST(RuleFilterFilesTest, ThirtyFilesInCopyOrder) {
  const auto& files = RuleFilterFiles();
  ASSERT_EQ(files.size(), 30u);
  EXPECT_EQ(files.front(), L"process.include.filters.xml");
  EXPECT_EQ(files[12], L"wel.filters.xml");
  EXPECT_EQ(files.back(), L"mdr.wmi.filters.xml");
}

class BasesInfoTest : public platform::testing::HostRootTest {};

TEST_F(BasesInfoTest, ReadsRecordsAndDate) {
  struct Case {
    std::string content;
    std::int32_t records;
    std::int64_t date;
  } cases[] = {
      {"1234;202001021530;extra\r\nsecond line", 1234, 1577979000},
      {";202001021530", 0, 1577979000},
      {"7;197001010000\n", 7, 0},
  };
  const std::wstring path = GetDataFolder() + L"ferrow.stt";
  for (const auto& c : cases) {
    WriteText(path, c.content);
    BasesInfo info;
    ASSERT_TRUE(ReadBasesInfo(path, info)) << c.content;
    EXPECT_EQ(info.records, c.records) << c.content;
    EXPECT_EQ(info.date, c.date) << c.content;
  }
}

TEST_F(BasesInfoTest, RefusesBrokenFiles) {
  struct Case {
    std::string content;
    const char* error;
  } cases[] = {
      {"", "Failed to read from "},
      {"1234", "Failed to read records number"},
      {"1234;", "Failed to read bases date"},
      {"12x;202001021530", "ston(): conversion failed"},
      // Ten digits: the minute has nothing to convert.
      {"12;2020010215", "ston(): conversion failed"},
      // A first line above 4 KiB is no status line, whatever follows.
      {"1;202001021530;" + std::string(4096, 'x') + "\n", "Failed to read from "},
      {"1;202001021530;" + std::string(8192, 'x'), "Failed to read from "},
  };
  const std::wstring path = GetDataFolder() + L"ferrow.stt";
  for (const auto& c : cases) {
    WriteText(path, c.content);
    BasesInfo info;
    try {
      ReadBasesInfo(path, info);
      ADD_FAILURE() << "no error for '" << c.content << "'";
    } catch (const cctool::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.content << ": " << e.what();
    }
  }
  BasesInfo info;
  EXPECT_FALSE(ReadBasesInfo(GetDataFolder() + L"missing.stt", info));
}

}  // namespace
}  // namespace VELTA::BL
