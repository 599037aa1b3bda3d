/*
 * Runs the YARA scanner task in its memory mode against a live child process and checks what it
 * reports, stores and deletes. The fixture copies the shell under a name that also serves as the
 * rule's search string, so a real dump of that process matches. The task asks DumpServices for
 * processes and dumps; that object forwards each dump to the monitor service, whose loader writes
 * the minidump. DumpServices also records each request and keeps a copy of the file, since the
 * task removes its own. The records and the log capture add up over the runs within one test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/dbghelp/minidump.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/storage_api.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/tasks/process_dump_services.h"
#include "velta/tasks/tests/yara_task_fixture.h"
#include "velta/tasks/yara_scanner_task.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::BL {
namespace {

namespace fs = std::filesystem;
using Settings::YaraScannerResult;
using Settings::YaraScannerSettings;

// Used twice: as the file name of the child program and as the string the rule looks for. Both
// must stay the same, or the dump holds no match.
constexpr const char* kMarker = "yaradump_marker_q7";

// The monitor's loader as the 64-bit companion would act: the platform's
// dump of the process written where the service asks.
class ReportLoader final : public UmLoader {
 public:
  DWORD Inject(const platform::security::ProcessHandle&) override { return 0; }
  // Reports failure as a code, with 0 for success. A win32exception from the dump becomes its own
  // code here; other exception types pass through to the caller.
  DWORD DumpProcess(DWORD pid, DWORD type, const std::wstring& path) override {
    try {
      tool::dbghelp::write_process_minidump(path, pid, type);
      return 0;
    } catch (const error::win32exception& e) {
      return e.code();
    }
  }
};

class MonitorHost final : public UserModeApiMonitorServiceHost {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  Settings::UserModeApiMonitorServiceSettings CodeInjectionSettings() override { return {}; }
  // Ignores the endpoint name and hands out a new loader on each call; the loader has no state, so
  // the instances are interchangeable.
  std::unique_ptr<UmLoader> CreateLoader(const std::wstring&) override {
    return std::make_unique<ReportLoader>();
  }
  telemetry::broker::RecordingEventProcessor broker;
};

// The tests vary just pid, upid and image. The image is the path the task should report and need
// not be the file the child really runs from.
std::shared_ptr<system_audit::runtime_process_info> Process(std::uint32_t pid, std::uint64_t upid,
                                                            const std::wstring& image) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, upid, image, L"S-1-5-18", std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}, L"",
      1, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{},
      0, 0, L"", L"", std::vector<std::uint8_t>{}, L"");
}

// The agent's services with the monitor's service behind the dumps; each dump
// is copied aside so the test can compare it with what was stored.
class DumpServices final : public ResponseTaskServices, public ProcessDumpServices {
 public:
  DumpServices(ResponseTaskServices& base, UserModeApiMonitorService& monitor, fs::path copies)
      : base_(base), monitor_(monitor), copies_(std::move(copies)) {}
  QBStorage& GetQuarantineStorage() override { return base_.GetQuarantineStorage(); }
  QBStorage& GetBackupStorage() override {
    // Thrown while the storage is being requested, so the fixture's real storage stays untouched
    // and usable when the flag is off.
    if (no_backup) throw ProductError(17, __FILE__, __LINE__, "Backup Storage not initialized");
    return base_.GetBackupStorage();
  }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override { return base_.GetScoVerifier(); }
  TaskAuditEventWriter& GetTaskAuditEvents() override { return base_.GetTaskAuditEvents(); }
  QuarantineEventWriter& GetQuarantineEvents() override { return base_.GetQuarantineEvents(); }
  // One object serves both interfaces, so the pointer is valid exactly as long as this object
  // lives.
  ProcessDumpServices* GetProcessDumpServices() override { return this; }

  std::vector<std::shared_ptr<system_audit::runtime_process_info>> EnumerateProcesses() override {
    return processes;
  }
  // The type is recorded before the monitor is called and the path after it. If the monitor
  // throws, dump_types has grown but dump_paths has not, which lets a test tell a requested dump
  // from a written one. The copy has to be made here, before control returns to the task, because
  // the task deletes the dump once it is done with it.
  void DumpProcessMemory(DWORD pid, DWORD type, const std::wstring& path) override {
    dump_types.push_back(type);
    monitor_.DumpProcessMemory(pid, type, path);
    dump_paths.push_back(path);
    fs::copy_file(platform::fs::ToHostPath(path),
                  copies_ / fs::path(platform::fs::ToHostPath(path)).filename(),
                  fs::copy_options::overwrite_existing);
  }

  // Set by a test before a run; the list is returned as it stands, so pids in it that are to be
  // dumped must belong to live processes.
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes;
  std::vector<DWORD> dump_types;
  std::vector<std::wstring> dump_paths;
  std::atomic<bool> no_backup{false};

 private:
  // Held by reference: the fixture's services and the monitor must both outlive this object.
  ResponseTaskServices& base_;
  UserModeApiMonitorService& monitor_;
  fs::path copies_;
};

class YaraMemoryScanTest : public testing::YaraTaskFixture {
 protected:
  // The base set-up comes first because services_ and host_root() are used below. The monitor is
  // built before dumps_, which keeps a reference to it.
  void SetUp() override {
    YaraTaskFixture::SetUp();
    monitor_ = std::make_unique<UserModeApiMonitorService>(host_);
    const std::wstring endpoint = L"yara-dumps";
    // A non-null endpoint gives the monitor a loader. Passing null takes it away again, which the
    // last test uses to make dumps fail.
    monitor_->ResetLoader(&endpoint);
    fs::create_directories(host_root() / "copies");
    dumps_ = std::make_unique<DumpServices>(*services_, *monitor_, host_root() / "copies");
    // A running process whose memory map names the marker.
    const fs::path program = host_root() / kMarker;
    // Running the copy by its full path puts the marker into the child's command line and so into
    // its memory.
    fs::copy_file("/bin/sh", program);
    // The owner needs the execute right for the copy to start.
    fs::permissions(program, fs::perms::owner_all);
    // "read line" blocks the shell after it has printed, so the process stays alive while the task
    // dumps it.
    child_ = std::make_unique<platform::testing::ChildProcess>(
        std::vector<std::string>{program.string(), "-c", "echo ready; read line"});
    // Seeing "ready" proves that the shell itself is running. A dump taken earlier could catch the
    // child before it had loaded the program.
    ASSERT_TRUE(child_->WaitForLine("ready"));
    rules_ = Zip(
        {{"m.yar", std::string("rule dumped_marker { meta: kind = \"memory\" strings: $m = \"") +
                       kMarker + "\" condition: $m }"}});
  }
  // Tears down in reverse order of set-up: dumps_ goes before the monitor it refers to, and the
  // base fixture last.
  void TearDown() override {
    child_.reset();
    dumps_.reset();
    monitor_.reset();
    YaraTaskFixture::TearDown();
  }

  // May be called several times in one test. Settings holder and sink are new for each run, so
  // results don't mix, while the lists in dumps_ keep growing. The task gets a raw pointer to
  // dumps_, which must stay alive until Finish returns.
  testing::Outcome<YaraScannerResult> Run(const YaraScannerSettings& settings) {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<YaraScannerSettings>>();
    holder->GetSettings() = settings;
    sink_ = std::make_shared<RecordingSink>();
    auto task = std::make_shared<YaraScannerTask>(TaskCreation{
        2, L"11111111-2222-3333-4444-555555555555", L"11111111-2222-3333-4444-555555555555",
        L"memory task", holder, sink_, dumps_.get()});
    task->Start();
    return Finish<YaraScannerResult>(*task);
  }
  YaraScannerSettings MemorySettings() {
    YaraScannerSettings settings;
    settings.YaraRules = rules_;
    settings.ScanMemory = true;
    return settings;
  }
  std::uint32_t ChildPid() const { return static_cast<std::uint32_t>(child_->pid()); }
  // The dump files and archives left in the product's temporary folder.
  std::vector<fs::path> TempFiles() {
    std::vector<fs::path> files;
    const fs::path temp = platform::fs::ToHostPath(GetProductDataFolder() + L"Temp\\");
    // The folder may not have been created yet; that counts as no files left.
    if (!fs::exists(temp)) return files;
    for (const auto& entry : fs::directory_iterator(temp)) files.push_back(entry.path());
    return files;
  }

  MonitorHost host_;
  std::unique_ptr<UserModeApiMonitorService> monitor_;
  std::unique_ptr<DumpServices> dumps_;
  std::unique_ptr<platform::testing::ChildProcess> child_;
  std::vector<std::uint8_t> rules_;
};

TEST_F(YaraMemoryScanTest, AMatchingDumpIsKeptAsAZipInTheBackupStorageAndNothingStays) {
  // The pid is real because the dump needs a live process, while upid 305 and the image path are
  // free choices that reappear in the file name and the results.
  dumps_->processes = {Process(ChildPid(), 305, L"C:\\Tools\\notepad.exe")};
  const auto outcome = Run(MemorySettings());
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_EQ(dumps_->dump_types, std::vector<DWORD>{0x1826});
  // The name is built from the image's file name, the pid and the upid: pid 1234 would give
  // "notepad.exe.1234.305.dmp".
  const std::string dump_name = "notepad.exe." + std::to_string(ChildPid()) + ".305.dmp";
  ASSERT_EQ(dumps_->dump_paths.size(), 1u);
  EXPECT_EQ(dumps_->dump_paths[0],
            GetProductDataFolder() + L"Temp\\" + platform::Utf8ToWide(dump_name));

  ASSERT_EQ(outcome.result.MemoryScanResult.size(), 1u);
  const auto& scan = *outcome.result.MemoryScanResult[0];
  // Results name the process image, not the temporary dump file that was scanned.
  EXPECT_EQ(scan.ObjectName, L"C:\\Tools\\notepad.exe");
  ASSERT_EQ(scan.Rules.size(), 1u);
  EXPECT_EQ(scan.Rules[0]->Name, L"dumped_marker");
  ASSERT_EQ(outcome.result.MemoryScanAux.size(), 1u);
  const auto& aux = *outcome.result.MemoryScanAux[0];
  EXPECT_EQ(aux.ObjectName, L"C:\\Tools\\notepad.exe");
  // An all-zero UUID is what a failed backup reports, so a different value shows that the archive
  // was stored.
  EXPECT_NE(aux.UUID, L"00000000-0000-0000-0000-000000000000");

  // The stored archive: unzip tests it, its one entry is the dump.
  const qb::object stored = storage_->GetRowByUuid(aux.UUID);
  EXPECT_EQ(aux.Size, stored.size);
  // The path returned by Restore is used for the checks, not the one that was asked for.
  const std::wstring restored = storage_->Restore(stored.id, L"C:\\restored.zip", 1, 4, false);
  const fs::path archive = platform::fs::ToHostPath(restored);
  EXPECT_TRUE(platform::testing::CommandOutput(("unzip -tq '" + archive.string() + "'").c_str()));
  const auto listing =
      platform::testing::CommandOutput(("unzip -Z1 '" + archive.string() + "'").c_str());
  // unzip prints one name per line, so this equality also proves that the archive has no second
  // entry.
  EXPECT_EQ(listing.value_or(""), dump_name + "\n");
  const auto entry = platform::testing::CommandOutput(
      ("unzip -p '" + archive.string() + "' '" + dump_name + "'").c_str());
  std::ifstream copy(host_root() / "copies" / dump_name, std::ios::binary);
  const std::string dumped((std::istreambuf_iterator<char>(copy)), {});
  // Guards the comparison below: two empty strings would otherwise count as equal.
  EXPECT_FALSE(dumped.empty());
  // The fallback text differs from any dump, so a failed unzip can't pass as a match.
  EXPECT_EQ(entry.value_or("<none>"), dumped);

  // Covers both the dump and the zip made from it.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(YaraMemoryScanTest, SelectionsDumpNamesSizeLimitAndAFailingBackup) {
  logging::testing::ScopedCapture capture("task");
  const std::uint32_t pid = ChildPid();
  // The first process has an id below 10, the second an image name without extension; each later
  // run uses the same pair.
  dumps_->processes = {Process(4, 4, L"C:\\Windows\\System32\\ntoskrnl.exe"),
                       Process(pid, 77, L"C:\\Tools\\noext")};

  // "process(es)" without folders scans nothing.
  auto settings = MemorySettings();
  settings.ScanMemory = false;
  settings.ScanProcesses = true;
  auto outcome = Run(settings);
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_TRUE(outcome.result.MemoryScanResult.empty());
  // One line for each of the two processes, the child included.
  EXPECT_EQ(capture->Count("Skipped: PID = "), 2u);
  EXPECT_TRUE(dumps_->dump_paths.empty());

  // "system memory" without folders never takes ids below 10; a name without
  // extension gives two points before the id.
  outcome = Run(MemorySettings());
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_EQ(
      capture->Count("Skipped: PID = 4, UPID = 4, image = C:\\Windows\\System32\\ntoskrnl.exe"),
      2u);  // once in each run
  // The list covers both runs so far. The first run added nothing, so the single entry is the
  // child's dump from this one.
  ASSERT_EQ(dumps_->dump_paths.size(), 1u);
  // The point before the extension is written even when the extension is empty: pid 1234 gives
  // "noext..1234.77.dmp".
  EXPECT_EQ(dumps_->dump_paths[0],
            GetProductDataFolder() + L"Temp\\noext.." + std::to_wstring(pid) + L".77.dmp");
  EXPECT_EQ(outcome.result.MemoryScanResult.size(), 1u);

  // A dump over the size limit is skipped and deleted.
  settings = MemorySettings();
  // The limit is in bytes and far below the size of a real minidump, so the dump is written first
  // and then rejected by its size.
  settings.MaxFileSize = 16;
  outcome = Run(settings);
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_TRUE(outcome.result.MemoryScanResult.empty());
  EXPECT_EQ(capture->Count("YARA: file skipped (size limit exceeded), path = "), 1u);
  EXPECT_TRUE(TempFiles().empty());

  // A failing backup still reports the matched rules, with size 0 and zeros.
  dumps_->no_backup = true;
  outcome = Run(MemorySettings());
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  ASSERT_EQ(outcome.result.MemoryScanResult.size(), 1u);
  EXPECT_EQ(outcome.result.MemoryScanResult[0]->Rules.size(), 1u);
  ASSERT_EQ(outcome.result.MemoryScanAux.size(), 1u);
  EXPECT_EQ(outcome.result.MemoryScanAux[0]->Size, 0u);
  EXPECT_EQ(outcome.result.MemoryScanAux[0]->UUID, L"00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(capture->Count("Failed to backup memory dump: PID = " + std::to_string(pid)), 1u);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(YaraMemoryScanTest, WithoutTheMonitorEverySelectedProcessFails) {
  logging::testing::ScopedCapture capture("task");
  // Without a loader the monitor can't write the dump. The task logs the failure for that process
  // and still ends in state 9, with an empty result.
  monitor_->ResetLoader(nullptr);
  dumps_->processes = {Process(ChildPid(), 9, L"C:\\Tools\\a.exe")};
  const auto outcome = Run(MemorySettings());
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_TRUE(outcome.result.MemoryScanResult.empty());
  EXPECT_EQ(
      capture->Count("Failed to dump/scan process memory: PID = " + std::to_string(ChildPid())),
      1u);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace VELTA::BL
