#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/autoruns/entry.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/tasks/autostart_scan_services.h"
#include "velta/tasks/autostart_scan_task.h"
#include "velta/tasks/run_as_credential.h"
#include "velta/tasks/tests/hold_at_line.h"
#include "velta/tasks/tests/response_task_fixture.h"
#include "velta/tasks/tests/task_log_capture.h"

namespace VELTA::BL {
namespace {

namespace fs = std::filesystem;
using Settings::AutoStartScanResult;
using Settings::AutoStartScanSettings;

// The agent's services with a recording broker proxy and no image cache.
class ScanServices final : public ResponseTaskServices, public AutoStartScanServices {
 public:
  explicit ScanServices(ResponseTaskServices& base) : base_(base) {}
  QBStorage& GetQuarantineStorage() override { return base_.GetQuarantineStorage(); }
  QBStorage& GetBackupStorage() override { return base_.GetBackupStorage(); }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override { return base_.GetScoVerifier(); }
  TaskAuditEventWriter& GetTaskAuditEvents() override { return base_.GetTaskAuditEvents(); }
  QuarantineEventWriter& GetQuarantineEvents() override { return base_.GetQuarantineEvents(); }
  AutoStartScanServices* GetAutoStartScanServices() override { return this; }
  telemetry::broker::EventProcessor& GetMessageBrokerProxy() override {
    if (no_broker)
      throw ProductError(17, __FILE__, __LINE__, "Message Broker Proxy not initialized");
    return broker;
  }
  std::shared_ptr<system_audit::caches::image_info_cache> GetImageTrackChangesDatabase() override {
    return nullptr;
  }

  telemetry::broker::RecordingEventProcessor broker;
  std::atomic<bool> no_broker{false};

 private:
  ResponseTaskServices& base_;
};

// The task with its progress and cancellation open to the test.
class ObservedAutoStartTask : public AutoStartScanTask {
 public:
  using AutoStartScanTask::AutoStartScanTask;
  bool Canceled() const { return IsCancellationRequested(); }
};

class AutoStartScanTaskTest : public testing::ResponseTaskTest {
 protected:
  void SetUp() override {
    ResponseTaskTest::SetUp();
    TakeTaskChannel();
    scan_services_ = std::make_unique<ScanServices>(*services_);
    platform::SetEnvironmentVariable(L"SystemRoot", std::wstring(L"C:\\Windows"));
    platform::SetEnvironmentVariable(L"Path", std::wstring(L"C:\\Windows\\System32"));
  }
  void TearDown() override {
    scan_services_.reset();
    ResponseTaskTest::TearDown();
  }
  void SetRun(HKEY root, const std::wstring& name, const std::wstring& command) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::registry::RegCreateKeyEx(
                  root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                  platform::registry::KEY_ALL_ACCESS, &key, nullptr),
              0);
    const std::u16string units(command.begin(), command.end());
    platform::registry::RegSetValueEx(key, name, platform::registry::REG_SZ,
                                      reinterpret_cast<const BYTE*>(units.c_str()),
                                      static_cast<DWORD>((units.size() + 1) * 2));
    platform::registry::RegCloseKey(key);
  }
  void Make(const std::wstring& path) {
    const auto host = platform::fs::ToHostPath(path);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << "MZ";
  }
  template <class TaskClass = ObservedAutoStartTask>
  std::shared_ptr<TaskClass> MakeTask() {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<AutoStartScanSettings>>();
    sink_ = std::make_shared<RecordingSink>();
    return std::make_shared<TaskClass>(TaskCreation{
        2, L"11111111-2222-3333-4444-555555555555", L"11111111-2222-3333-4444-555555555555",
        L"autostart task", holder, sink_, scan_services_.get()});
  }
  std::vector<std::shared_ptr<Messages::AutoStartEntry>> Events() {
    std::vector<std::shared_ptr<Messages::AutoStartEntry>> events;
    for (const auto& event : scan_services_->broker.Events())
      if (auto entry = std::dynamic_pointer_cast<Messages::AutoStartEntry>(event))
        events.push_back(entry);
    return events;
  }

  std::unique_ptr<ScanServices> scan_services_;
};

system_audit::autoruns::entry Entry(std::uint32_t area, const std::wstring& path,
                                    const std::wstring& command, bool on_disk) {
  system_audit::autoruns::entry entry;
  entry.area = static_cast<system_audit::autoruns::areas::type>(area);
  entry.on_disk = on_disk;
  entry.files.push_back({path, command});
  return entry;
}

// The task over entries of its own in place of the host's areas.
class FedAutoStartTask : public ObservedAutoStartTask {
 public:
  using ObservedAutoStartTask::ObservedAutoStartTask;
  std::vector<system_audit::autoruns::entry> entries;

 protected:
  bool ScanAreas(ScanContext& context) override {
    for (const auto& entry : entries)
      if (!ProcessItemCallback(&context, entry)) return false;
    return true;
  }
};

TEST_F(AutoStartScanTaskTest, AStopAfterTheScanEndsEnrichmentCanceledWithTheEarlierEventsKept) {
  auto task = MakeTask<FedAutoStartTask>();
  task->entries = {Entry(2, L"C:\\Apps\\a.exe", L"a", false),
                   Entry(2, L"C:\\Apps\\b.exe", L"b", false)};
  logging::testing::ScopedCapture capture("task");
  // Held at the first executable's line until the stop has been asked.
  testing::HoldFirstLineUntil(capture.sink(),
                              " Processed: Name: ", [&] { return task->Canceled(); });
  task->Start();
  ASSERT_TRUE(capture->WaitFor(" Processed: Name: ", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(task->Stop());
  const auto outcome = Finish<AutoStartScanResult>(*task);
  EXPECT_EQ(outcome.result.SystemErrorCode, 1223u);
  EXPECT_EQ(outcome.result.Comment, L"Enrichment canceled");
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(outcome.result.ProcessedItemsCount, 1u);
}

TEST_F(AutoStartScanTaskTest, AFailingRunAsLogonEndsWith1287AndNoScan) {
  auto task = MakeTask<FedAutoStartTask>();
  task->entries = {Entry(2, L"C:\\Apps\\a.exe", L"a", false)};
  task->SetRunAsCredential(std::make_unique<RunAsCredential>(
      L"nobody", std::vector<std::uint8_t>{1, 2, 3}, [](const std::vector<std::uint8_t>&) {
        const std::uint8_t clear[] = {'x', 0};
        return tool::secure_buffer(clear, sizeof clear);
      }));
  task->Start();
  const auto outcome = Finish<AutoStartScanResult>(*task);
  EXPECT_EQ(outcome.state, 8);
  EXPECT_EQ(outcome.result.SystemErrorCode, 1287u);
  EXPECT_EQ(outcome.result.Comment, L"exception occured");
  EXPECT_NE(outcome.result.BackTrace.find("unable to logon user"), std::string::npos)
      << outcome.result.BackTrace;
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(outcome.result.FoundItemsCount, 0u);
}

TEST_F(AutoStartScanTaskTest, FilelessAndMissingFilesArePublishedWithoutDigests) {
  Make(L"C:\\Apps\\here.exe");
  auto holder = std::make_shared<Settings::TaskSettingsHolder<AutoStartScanSettings>>();
  sink_ = std::make_shared<RecordingSink>();
  auto task = std::make_shared<FedAutoStartTask>(TaskCreation{
      2, L"11111111-2222-3333-4444-555555555555", L"11111111-2222-3333-4444-555555555555",
      L"fed task", holder, sink_, scan_services_.get()});
  task->entries = {Entry(2, L"C:\\Apps\\here.exe", L"here.exe", true),
                   Entry(7, L"C:\\Apps\\here.exe", L"here.exe", true),
                   Entry(2, L"C:\\Apps\\missing.exe", L"missing.exe -x", true),
                   Entry(3, L"rundll32 shell32,Control_RunDLL", L"rundll32 shell32", false)};
  logging::testing::ScopedCapture capture("task");
  task->Start();
  const auto outcome = Finish<AutoStartScanResult>(*task);
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_EQ(outcome.result.FoundItemsCount, 3u);
  EXPECT_EQ(outcome.result.ProcessedItemsCount, 3u);
  EXPECT_EQ(outcome.result.FileItemsCount, 1u);
  EXPECT_EQ(outcome.result.FilelessItemsCount, 1u);
  EXPECT_EQ(outcome.result.ErrorItemsCount, 0u);
  EXPECT_EQ(capture->Count("failed to open file: C:\\Apps\\missing.exe, error: 2"), 1u);
  std::map<std::wstring, std::pair<bool, std::size_t>> published;
  for (const auto& event : Events())
    published[event->command_line()] = {event->not_on_disk(),
                                        event->image()->image_hash_md5().size()};
  EXPECT_EQ(published, (std::map<std::wstring, std::pair<bool, std::size_t>>{
                           {L"here.exe", {false, 16}},
                           {L"missing.exe -x", {false, 0}},
                           {L"rundll32 shell32", {true, 0}}}));
}

TEST_F(AutoStartScanTaskTest, EntriesOfTwoAreasStartingOneFileGiveOneExecutableAndProgressBy5) {
  auto task = MakeTask();
  AutoStartScanTask::ScanContext context;
  context.area_callback = [&](std::uint32_t area) { task->OnAreaChanged(area); };
  for (std::uint32_t area = 1; area <= 20; ++area) {
    ASSERT_TRUE(AutoStartScanTask::ProcessItemCallback(
        &context, Entry(area, L"C:\\Apps\\run.exe", L"run.exe /min", true)));
  }
  // The same file with another flag is another executable.
  ASSERT_TRUE(AutoStartScanTask::ProcessItemCallback(
      &context, Entry(20, L"C:\\Apps\\run.exe", L"run.exe /min", false)));
  EXPECT_EQ(context.executables.size(), 2u);
  const auto percents = sink_->Percents();
  ASSERT_EQ(percents.size(), 20u);
  EXPECT_EQ(percents.back(), 100);
}

TEST_F(AutoStartScanTaskTest, EveryExecutableIsDescribedAndPublishedAndCounted) {
  Make(L"C:\\Apps\\run.exe");
  SetRun(HKEY_LOCAL_MACHINE, L"App", L"\"C:\\Apps\\run.exe\" /min");
  SetRun(HKEY_CURRENT_USER, L"Cu", L"\"C:\\Apps\\run.exe\" /min");
  SetRun(HKEY_LOCAL_MACHINE, L"Gone", L"\"C:\\Apps\\gone.exe\" /x");
  auto task = MakeTask();
  task->Start();
  const auto outcome = Finish<AutoStartScanResult>(*task);
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_EQ(outcome.result.Comment, L"scan completed");
  const auto events = Events();
  EXPECT_EQ(outcome.result.ProcessedItemsCount, events.size());
  EXPECT_EQ(outcome.result.FoundItemsCount, events.size());
  std::set<std::wstring> images;
  for (const auto& event : events) images.insert(event->image()->file_path());
  // The machine's and the user's Run values name one file (the scanner gives
  // paths in lower case): one executable, one event.
  EXPECT_EQ(images, std::set<std::wstring>{L"c:\\apps\\run.exe"});
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(outcome.result.ErrorItemsCount, 0u);
  // The file on disk was hashed.
  EXPECT_EQ(outcome.result.FileItemsCount, 1u);
  EXPECT_EQ(outcome.result.FilelessItemsCount, 0u);
  EXPECT_FALSE(sink_->Percents().empty());

  // Without a broker proxy every executable counts as an error.
  scan_services_->no_broker = true;
  auto second = MakeTask();
  second->Start();
  const auto failed = Finish<AutoStartScanResult>(*second);
  EXPECT_EQ(failed.state, 9);
  EXPECT_EQ(failed.result.ErrorItemsCount, failed.result.FoundItemsCount);
}

TEST_F(AutoStartScanTaskTest, AStopDuringTheScanEndsProcessScanCanceledWithoutEvents) {
  Make(L"C:\\Apps\\run.exe");
  Make(L"C:\\Apps\\cu.exe");
  SetRun(HKEY_LOCAL_MACHINE, L"App", L"\"C:\\Apps\\run.exe\" /min");
  SetRun(HKEY_LOCAL_MACHINE, L"Cu", L"C:\\Apps\\cu.exe");
  auto task = MakeTask();
  logging::testing::ScopedCapture capture("task");
  testing::HoldFirstLineUntil(capture.sink(),
                              " ProcessItemCallback: entry: ", [&] { return task->Canceled(); });
  task->Start();
  ASSERT_TRUE(capture->WaitFor(" ProcessItemCallback: entry: ", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(task->Stop());
  const auto outcome = Finish<AutoStartScanResult>(*task);
  EXPECT_EQ(outcome.result.SystemErrorCode, 1223u);
  EXPECT_EQ(outcome.result.Comment, L"Process scan canceled");
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace VELTA::BL
