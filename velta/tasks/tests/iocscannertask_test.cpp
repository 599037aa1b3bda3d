// The IOC scanner task end to end on a host root: IocData archives made by
// Python's zipfile, documents compiled with the schemas beside the program,
// processes from the sensor's list, the file walk, product event 31 and the
// remediation signal recorded, and the working folder gone at every end.
#include "velta/tasks/iocscannertask.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/child_process.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/test_control.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/ioc_detected_signal.h"
#include "velta/eventnotifier/event_notifier.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/tasks/ioc_scanner_services.h"
#include "velta/tasks/task_services.h"
#include "velta/tasks/tests/ioc_test_documents.h"
#include "velta/tasks/tests/recording_signal_sink.h"
#include "velta/tasks/tests/task_log_capture.h"

namespace VELTA::BL {
namespace {

namespace stdfs = std::filesystem;
using Settings::IocScannerResult;
using Settings::IocScannerSettings;

// SetUp writes that one letter to C:\Temp\x.exe, so an Md5sum item with this digest holds for that
// file.
constexpr const char* kMd5OfA = "0cc175b9c0f1b6a831c399e269772661";

using testing::IocItem;

// A document whose items all have to hold.
std::string Document(const std::string& id, const std::string& items) {
  // No operator is given, so IocDocument's default, AND, applies.
  return testing::IocDocument(id, items);
}

// Stands in for the agent around the task. The run reports detections straight into events, while
// signals take the way over the work queue and arrive on its thread, which is why both lists are
// guarded by the mutex.
class Services final : public ResponseTaskServices, public IocScannerServices {
 public:
  // The storages and event writers are returned by reference, so there is no null to give back;
  // asking for one throws instead.
  QBStorage& GetQuarantineStorage() override { throw ProductError(17, __FILE__, __LINE__, "none"); }
  QBStorage& GetBackupStorage() override { throw ProductError(17, __FILE__, __LINE__, "none"); }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override { return nullptr; }
  TaskAuditEventWriter& GetTaskAuditEvents() override {
    throw ProductError(17, __FILE__, __LINE__, "none");
  }
  QuarantineEventWriter& GetQuarantineEvents() override {
    throw ProductError(17, __FILE__, __LINE__, "none");
  }
  // One object serves both interfaces, so the task reaches the scanner's services through the
  // pointer it is created with.
  IocScannerServices* GetIocScannerServices() override { return this; }

  std::vector<std::shared_ptr<system_audit::runtime_process_info>> GetProcesses() override {
    return processes;
  }
  std::shared_ptr<system_audit::ioc::process_memory> GetProcessMemory() override { return nullptr; }
  std::shared_ptr<VELTA::kill_chain::EventStorage> GetKillChainStorage() override {
    return nullptr;
  }
  std::wstring GetProgramFolder() override { return L"C:\\Program\\"; }
  void WriteIndicatorsOfCompromiseDetected(const IocDetectedRecord& record) override {
    // The real notifier is called outside the lock, which covers only the list of records.
    if (notifier) notifier->WriteIndicatorsOfCompromiseDetected(record);
    std::lock_guard lock(mutex);
    events.push_back(record);
  }
  // The real notifier, when a test has one.
  EventNotifier* notifier = nullptr;
  // As the agent posts it: a fire job on the application hub's work queue,
  // delivered to the hub's slots on the queue's thread.
  void PostSignal(const IndicatorsOfCompromiseDetectedSignal& signal) override {
    // Nothing is recorded at this point. The signal shows up in signals only after the queue has
    // run the job, so a test has to go through DeliveredSignals() before it looks.
    queue.Post(signals::MakeFireTask(hub, signal));
  }
  // Returns a copy made under the lock, as the queue's thread may still be adding.
  std::vector<IndicatorsOfCompromiseDetectedSignal> Delivered() {
    std::lock_guard lock(mutex);
    return signals;
  }
  // For tests that run several cases on one fixture: without it the counts of one case would
  // include those of the case before.
  void Clear() {
    std::lock_guard lock(mutex);
    signals.clear();
    events.clear();
  }

  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes;
  std::mutex mutex;
  std::vector<IocDetectedRecord> events;
  std::vector<IndicatorsOfCompromiseDetectedSignal> signals;
  // The declaration order matters. The slot's initialiser uses the hub, and its lambda uses the
  // mutex and signals, so all of these have to come first. Destruction runs backwards: the slot
  // goes first, then the queue, then the hub.
  SettingsSignalCommutator hub;
  WorkQueue queue;
  // The remediation action center's place: a slot recording what arrives.
  SignalConnection slot = hub.Subscribe([this](const IndicatorsOfCompromiseDetectedSignal& s) {
    std::lock_guard lock(mutex);
    signals.push_back(s);
  });
};

// What a test looks at after a run: the last state the sink received, 0 if it received none, and a
// copy of the result.
struct Outcome {
  int state = 0;
  IocScannerResult result;
};

class IocScannerTaskTest : public etw::testing::EtwLayerTest {
 public:
  void SetUp() override {
    EtwLayerTest::SetUp();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    TakeTaskChannel();
    stdfs::copy(IOC_SCHEMA_DIR, drive_c() / "Program", stdfs::copy_options::recursive);
    stdfs::create_directories(drive_c() / "Temp");
    // The process below is given the same path as this file, so a document can ask for the process
    // by name and for the file by digest and find both.
    std::ofstream(drive_c() / "Temp" / "x.exe") << "a";
    services_.processes = {Process(4321, L"C:\\Temp\\x.exe")};
    // Signals are posted to this queue, so it has to be running before any task starts. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(services_.queue.start());
  }
  void TearDown() override {
    // The queue is stopped before the base fixture is torn down, so that no posted job runs on
    // into the teardown.
    services_.queue.stop(WorkQueue::StopMode::kDrain);
    platform::eventlog::test::ResetFailures();
    EtwLayerTest::TearDown();
  }
  // What the queue delivered of the run's posts: a marker posted after them
  // runs once they have.
  std::size_t DeliveredSignals() {
    // Shared with the job rather than kept on the stack: should the wait time out, the marker may
    // still run after this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    services_.queue.Post([done] { *done = true; });
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return done->load(); }));
    return services_.Delivered().size();
  }

  static std::shared_ptr<system_audit::runtime_process_info> Process(std::uint32_t pid,
                                                                     const std::wstring& image) {
    return testing::IocProcess(pid, image);
  }

  // A ZIP archive of the documents, written by Python's zipfile.
  std::vector<std::uint8_t> Archive(const std::vector<std::pair<std::string, std::string>>& docs) {
    const stdfs::path folder = host_root() / "archive";
    // A test may build several archives. Clearing the folder keeps the documents and the ZIP of
    // the previous one out of the next.
    stdfs::remove_all(folder);
    stdfs::create_directories(folder / "in");
    std::string names;
    for (const auto& [name, text] : docs) {
      std::ofstream(folder / "in" / name) << text;
      // The names become a Python list: both.ioc and other.ioc give ['both.ioc','other.ioc',],
      // where Python accepts the last comma. A name must not contain a single quote.
      names += "'" + name + "',";
    }
    // The documents are stored below docs/ inside the archive, so the task has to find them in a
    // subfolder of what it unpacks.
    const std::string script =
        "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1]+'/iocs.zip','w',zipfile.ZIP_DEFLATED)\n"
        "for n in [" +
        names + "]: z.write(sys.argv[1]+'/in/'+n, 'docs/'+n)\nz.close()\n";
    std::ofstream(folder / "make.py") << script;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(
        std::system(
            ("python3 '" + (folder / "make.py").string() + "' '" + folder.string() + "'").c_str()),
        0);
    std::ifstream in(folder / "iocs.zip", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Each call replaces sink_, so the states and percentages seen later belong to the task made
  // last. The task gets a plain pointer to services_, a fixture member that outlives the task of a
  // test body.
  std::shared_ptr<IocScannerTask> Make(const IocScannerSettings& settings) {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<IocScannerSettings>>();
    holder->GetSettings() = settings;
    sink_ = std::make_shared<RecordingSink>();
    // The identifier given here is also the name of the working folder, which
    // ExpectNoWorkingFolder() and the permission check look for. Change all three together.
    return std::make_shared<IocScannerTask>(TaskCreation{2, L"ptid-1",
                                                         L"0f8fad5b-d9cb-469f-a165-70867728950e",
                                                         L"ioc scan", holder, sink_, &services_});
  }
  Outcome Finish(IocScannerTask& task) {
    Outcome outcome;
    // The result is fetched before the states are read, so that the last state seen is the one
    // that goes with it.
    auto holder = task.GetResult();
    // A cast to a reference throws std::bad_cast if the holder carries another result type, so a
    // wrong type cannot pass as an empty result.
    outcome.result =
        dynamic_cast<Settings::TaskResultHolder<IocScannerResult>&>(*holder).GetResult();
    const auto states = sink_->States();
    if (!states.empty()) outcome.state = states.back().first;
    return outcome;
  }
  Outcome Run(const IocScannerSettings& settings) {
    auto task = Make(settings);
    task->Start();
    return Finish(*task);
  }
  // No working folder is left below the temporary folder.
  void ExpectNoWorkingFolder() {
    // GetTempPath gives the path as the program sees it; ToHostPath turns it into the place on the
    // real file system that std::filesystem can test.
    const auto temp = platform::fs::ToHostPath(platform::fs::GetTempPath());
    EXPECT_FALSE(stdfs::exists(temp / "0f8fad5b-d9cb-469f-a165-70867728950e"));
  }
  // The starting point of the tests: only the file phase, and only C:\Temp. With the critical
  // areas off, no other folder can add matches. Documents and actions are left for the test to
  // fill in.
  IocScannerSettings FileSettings() {
    IocScannerSettings settings;
    settings.UseFileItem = true;
    settings.FileItem.ScanCrititcalAreas = false;
    settings.FileItem.ScanCustomAreas = true;
    settings.FileItem.CustomAreas = {L"C:\\Temp"};
    return settings;
  }

  Services services_;
  std::shared_ptr<RecordingSink> sink_;
};

// A document that needs a process and a file matches across the two phases:
// state 9, one entry with both records and documents 4 and 6, product event
// 31 with the result, the signal with the actions, no working folder.
TEST_F(IocScannerTaskTest, ADocumentNeedingAProcessAndAFileIsDetectedAcrossPhases) {
  auto settings = FileSettings();
  settings.UseProcessItem = true;
  settings.Remediation.UseActions = true;
  settings.Remediation.Actions = {1, 3};
  settings.BasicThreatInfo.Name = L"dropper";
  settings.CheckScoObjects = true;
  settings.BaseSettings.Timestamp = 1700000000;
  // doc-both needs the process and the file together, so neither phase alone can complete it.
  // doc-other asks for a digest x.exe does not have: it is loaded, which makes two hunts, but
  // never matches.
  settings.IocData = Archive(
      {{"both.ioc",
        Document("doc-both",
                 IocItem("p", "ProcessItem", "ProcessItem/name", "is", "string", "x.exe") +
                     IocItem("f", "FileItem", "FileItem/Md5sum", "is", "md5", kMd5OfA))},
       {"other.ioc", Document("doc-other", IocItem("o", "FileItem", "FileItem/Md5sum", "is", "md5",
                                                   "00000000000000000000000000000000"))}});
  logging::testing::ScopedCapture capture("task");
  // While the archive is unpacked, the folder and the archive are the
  // service's alone.
  std::vector<stdfs::perms> modes;
  // The hook runs while the line is being written, which is the moment the folder exists and
  // already holds the archive. After the run the folder is gone and could not be inspected.
  capture->SetOnWrite([&](const std::string& line) {
    if (line.find("IoC: decompressing ZIP to: ") == std::string::npos) return;
    const auto folder = platform::fs::ToHostPath(platform::fs::GetTempPath()) /
                        "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The folder's mode is stored first and then one for each entry in it. The two expected values
    // therefore also mean that the archive is the only entry at that moment.
    modes.push_back(stdfs::status(folder).permissions());
    for (const auto& entry : stdfs::directory_iterator(folder))
      modes.push_back(entry.status().permissions());
  });
  const Outcome outcome = Run(settings);
  // The hook refers to the local vector, so it is taken off as soon as the run is over.
  capture->SetOnWrite(nullptr);
  EXPECT_EQ(modes,
            (std::vector<stdfs::perms>{stdfs::perms::owner_all,
                                       stdfs::perms::owner_read | stdfs::perms::owner_write}));
  EXPECT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_EQ(outcome.result.Comment, L"indicator(s) of compromise detected");
  // A completed run lists only what matched; doc-other gets no entry.
  ASSERT_EQ(outcome.result.Results.size(), 1u);
  const auto& entry = *outcome.result.Results[0];
  EXPECT_EQ(entry.Uuid, L"doc-both");
  EXPECT_TRUE(entry.Matched);
  EXPECT_EQ(entry.Documents, (std::vector<std::int32_t>{4, 6}));
  ASSERT_EQ(entry.ProcessItems.size(), 1u);
  EXPECT_EQ(entry.ProcessItems[0]->Pid, 4321u);
  ASSERT_EQ(entry.FileItems.size(), 1u);
  EXPECT_EQ(entry.FileItems[0]->Path, L"C:\\Temp\\x.exe");
  EXPECT_EQ(entry.FileItems[0]->Md5, L"0cc175b9c0f1b6a831c399e269772661");

  ASSERT_EQ(services_.events.size(), 1u);
  const auto& event = services_.events[0];
  EXPECT_EQ(event.ioc_type, L"openioc");
  EXPECT_EQ(event.ptid, L"ptid-1");
  EXPECT_EQ(event.task_type, 0x1006u);
  // The version reported with the event is the timestamp of the task's base settings.
  EXPECT_EQ(event.settings_version, 1700000000u);
  ASSERT_TRUE(event.result);
  EXPECT_EQ(event.result->Results.size(), 1u);
  // This call waits for the queue and so has to come before signals is read. Being an ASSERT, it
  // also protects the access to element 0 below.
  ASSERT_EQ(DeliveredSignals(), 1u);
  // The one matched document contributes two items, its process and its file.
  EXPECT_EQ(services_.signals[0].items.size(), 2u);
  EXPECT_EQ(services_.signals[0].actions, (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(services_.signals[0].threatInfo.Name, L"dropper");
  EXPECT_TRUE(services_.signals[0].checkScoObjects);
  EXPECT_EQ(capture->Count("500 IoC: 2 hunt(s) loaded."), 1u);
  EXPECT_EQ(capture->Count("400 IoC: matches found: 1"), 1u);
  const std::vector<int> percents = sink_->Percents();
  // The whole sequence is compared, so a progress step added to the task, dropped or moved has to
  // be changed here as well.
  EXPECT_EQ(percents,
            (std::vector<int>{3, 5, 10, 15, 20, 25, 30, 35, 40, 50, 60, 70, 80, 95, 100}));
  ExpectNoWorkingFolder();
}

// Product event 31 of a scan with matches reaches a consumer of the product
// session in another process, carrying the detection method.
TEST_F(IocScannerTaskTest, ProductEvent31ReachesAConsumerInAnotherProcess) {
  ASSERT_EQ(platform::etw::InstallManifest(VELTA_MANIFEST), 0u);
  ASSERT_EQ(platform::eventlog::InitHost(), 0u);
  // Done before the notifier is constructed, so that a mode left by an earlier use does not carry
  // over into it.
  EventNotifier::ResetClassicModeForTesting();
  EventNotifier notifier;
  ASSERT_TRUE(notifier.SessionRunning());
  platform::etw::testing::ChildProcess reader({EVENT_NOTIFIER_HELPER, "consume", "1"});
  // The scan starts only once the consumer has said it is ready; an event written earlier could be
  // missed.
  ASSERT_EQ(reader.ReadUntil("ready"), "ready");
  services_.notifier = &notifier;
  auto settings = FileSettings();
  settings.IocData = Archive(
      {{"f.ioc",
        Document("doc-file", IocItem("f", "FileItem", "FileItem/Md5sum", "is", "md5", kMd5OfA))}});
  EXPECT_EQ(Run(settings).state, 9);
  // The notifier is local to this test while services_ lives until the fixture is destroyed, so
  // the pointer must not stay behind.
  services_.notifier = nullptr;
  // Pending events are flushed through before the reader's output is searched for event 31.
  ASSERT_TRUE(platform::etw::test::Drain());
  const auto line = reader.ReadUntil("event 31 ");
  ASSERT_TRUE(line.has_value());
  // "openioc" in UTF-16LE opens the payload.
  EXPECT_NE(line->find(" 6f00700065006e0069006f0063000000"), std::string::npos) << *line;
  EXPECT_EQ(reader.Wait(), 0);
}

struct EdgeCase {
  const char* name;
  // The fixture is passed along because a case may need Archive(), which works in the host root of
  // the running test.
  std::function<void(IocScannerSettings&, IocScannerTaskTest&)> setup;
  int state;
  std::uint32_t error;
  const wchar_t* comment;
  std::size_t events;
  std::size_t signals;
};

// Archives that are no archives, a historical scan with files on, and the
// actions switch without actions.
TEST_F(IocScannerTaskTest, EdgeCasesEndAsTheirSettingsSay) {
  const std::string matching =
      Document("doc-file", IocItem("f", "FileItem", "FileItem/Md5sum", "is", "md5", kMd5OfA));
  const EdgeCase cases[] = {
      {"not a zip",
       [](IocScannerSettings& s, IocScannerTaskTest&) {
         // These bytes do not form a ZIP, so opening fails and the run ends in state 8, just as it
         // does with no bytes at all.
         s.IocData = {1, 2, 3, 4};
       },
       8, 1287, L"exception occured", 0, 0},
      {"empty", [](IocScannerSettings& s, IocScannerTaskTest&) { s.IocData.clear(); }, 8, 1287,
       L"exception occured", 0, 0},
      {"historical with files",
       [&](IocScannerSettings& s, IocScannerTaskTest& t) {
         s.IocData = t.Archive({{"f.ioc", matching}});
         // The document would match x.exe if files were scanned. That nothing is found, and that
         // no file line is logged, shows that the historical scan switches the file phase off
         // although UseFileItem is set.
         s.HistoricalScan.Enable = true;
       },
       9, 0, L"no indicators of compromise found", 0, 0},
      {"no actions",
       [&](IocScannerSettings& s, IocScannerTaskTest& t) {
         s.IocData = t.Archive({{"f.ioc", matching}});
         // The switch is on but the list of actions stays empty: the match is reported with its
         // event, and no signal is posted.
         s.Remediation.UseActions = true;
       },
       9, 0, L"indicator(s) of compromise detected", 1, 0},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    services_.Clear();
    auto settings = FileSettings();
    c.setup(settings, *this);
    logging::testing::ScopedCapture capture("task");
    const Outcome outcome = Run(settings);
    EXPECT_EQ(outcome.state, c.state) << outcome.result.BackTrace;
    EXPECT_EQ(outcome.result.SystemErrorCode, c.error);
    EXPECT_EQ(outcome.result.Comment, c.comment);
    EXPECT_EQ(services_.events.size(), c.events);
    EXPECT_EQ(DeliveredSignals(), c.signals);
    // Both cases in state 8 have to fail at opening the archive, so that another error with the
    // same state does not pass for it.
    if (c.state == 8) {
      EXPECT_NE(outcome.result.BackTrace.find("unable to open zip archive"), std::string::npos)
          << outcome.result.BackTrace;
    }
    // The case is picked by its name, so renaming it in the table would silently drop this check.
    if (std::string(c.name) == "historical with files") {
      EXPECT_EQ(capture->Count("IoC: scanning file: "), 0u);
    }
    // Checked after the failing cases too: the folder has to go even when the archive could not be
    // opened.
    ExpectNoWorkingFolder();
  }
}

// A stop asked while a given line is logged: the stopping thread is started
// from the logging thread, which goes on once the stop is requested.
class StopAt {
 public:
  StopAt(logging::testing::ScopedCapture& capture, std::shared_ptr<IocScannerTask> task,
         std::string line)
      : capture_(capture) {
    capture_->SetOnWrite([this, task, line](const std::string& text) {
      // The text is tested first, so only a matching line sets the flag. A line such as the one
      // for each scanned file can occur many times, but only its first occurrence starts the
      // thread.
      if (text.find(line) == std::string::npos || started_.exchange(true)) return;
      stopper_ = std::thread([task] { task->Stop(); });
      // The logging thread is held inside the hook until the task reports itself finished, so the
      // stop takes effect at exactly this line and not some steps later. After 20 seconds it goes
      // on regardless, and the test fails instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!task->IsFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    });
  }
  ~StopAt() {
    // The hook captures this object, so it is removed first. After that no new thread can be
    // started, and the running one is joined.
    capture_->SetOnWrite(nullptr);
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  logging::testing::ScopedCapture& capture_;
  std::atomic<bool> started_{false};
  std::thread stopper_;
};

// A stop during the file walk cancels the run: 1223 by the result alone and
// every loaded document listed unmatched; a stop after the last check lets
// the run end: 8 and 1168 without matches, 9 with them, the signal posted but
// no product event while stopping.
TEST_F(IocScannerTaskTest, StopsDuringTheFilesAndAfterTheLastCheck) {
  const std::string matching =
      Document("doc-file", IocItem("f", "FileItem", "FileItem/Md5sum", "is", "md5", kMd5OfA));
  const std::string missing = Document(
      "doc-none",
      IocItem("n", "FileItem", "FileItem/Md5sum", "is", "md5", "00000000000000000000000000000000"));
  // A row gives the document to load, the log line at which the stop is asked and what the run has
  // to report. The first line is logged while files are being scanned, the other after the matches
  // have been counted.
  struct Case {
    const char* name;
    std::string document;
    const char* stop_line;
    std::uint32_t error;
    const wchar_t* comment;
    std::size_t entries;  // the document's entry, unmatched or matched
    bool matched;
    std::size_t events, signals;
  } const cases[] = {
      {"during files", missing, "IoC: scanning file: ", 1223, L"task execution canceled", 1, false,
       0, 0},
      {"after the last check, nothing", missing, "IoC: matches found:", 1168,
       L"no indicators of compromise found", 0, false, 0, 0},
      {"after the last check, matches", matching, "IoC: matches found:", 0,
       L"indicator(s) of compromise detected", 1, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.Clear();
    auto settings = FileSettings();
    // Actions are set in every case, so a missing signal comes from the missing match and not from
    // the settings.
    settings.Remediation.UseActions = true;
    settings.Remediation.Actions = {2};
    settings.IocData = Archive({{"d.ioc", c.document}});
    auto task = Make(settings);
    logging::testing::ScopedCapture capture("task");
    {
      // The hook has to be in place before Start(), or the line could be logged unseen. The result
      // is fetched inside the block so that the hook stays until the run has one.
      StopAt stop(capture, task, c.stop_line);
      task->Start();
      task->GetResult();
    }
    const Outcome outcome = Finish(*task);
    EXPECT_EQ(outcome.result.SystemErrorCode, c.error);
    EXPECT_EQ(outcome.result.Comment, c.comment);
    ASSERT_EQ(outcome.result.Results.size(), c.entries);
    // The second case leaves no entry at all, so there is no first element to look at.
    if (c.entries != 0) {
      EXPECT_EQ(outcome.result.Results[0]->Matched, c.matched);
    }
    EXPECT_EQ(services_.events.size(), c.events);
    EXPECT_EQ(DeliveredSignals(), c.signals);
    ExpectNoWorkingFolder();
  }
}

}  // namespace
}  // namespace VELTA::BL
