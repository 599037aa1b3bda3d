/*
 * Runs bases-update tasks from signed index to installed files and checks the result, the posted
 * signal, the recorded events and what is left on disk. The task fixture writes a source folder,
 * builds a task around FakeServices and a recording sink, then starts it and reads its result; the
 * source is reached directly, over loopback HTTP, through a proxy or through a fake bridge.
 * FakeServices hands the task the real update engine wrapped in an observer, and tasks get just a
 * plain pointer to these services, so they have to be in place before a task is made. A second
 * fixture drives the engine without a task, through a service locator. The remaining tests call
 * the patch selection, the version and name parsing, and the validators of installed components
 * directly.
 */
#include "velta/updates/update_bases_task.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "component/ozu_utils/services.h"
#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_core.h"
#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/tests/fake_bridge.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/fs/path.h"
#include "platform/net/winhttp.h"
#include "platform/security/thread_token.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "settings/tasks/update_task_settings.h"
#include "tool/http/testing/tinyproxy.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "updater_helper/tests/vxs_test_pki.h"
#include "updater_helper/vxs_dependencies.h"
#include "velta/detail/storage_api.h"
#include "velta/event_processor.h"
#include "velta/eventnotifier/event_notifier.h"
#include "velta/tasks/task_services.h"
#include "velta/tasks/tests/recording_signal_sink.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/bases_manager.h"
#include "velta/updates/tests/bases_test_support.h"
#include "velta/updates/tests/index_signing.h"
#include "velta/updates/update_events.h"
#include "velta/updates/updater_services.h"

namespace VELTA::BL {
namespace {

using testing::Exists;
using testing::IndexSigning;
using testing::ReadText;
using testing::Sha256Text;
using testing::WriteText;

// The real notifier with the update events also kept as lines "<id> <text>".
class RecordingNotifier : public EventNotifier {
 public:
  // The overridden events go into the recorded lines and nowhere else: the base class's writing is
  // not called for them. Each keeps one telling detail of its record as the text.
  void WritePatchMustBeRecalled(const PatchRecord& r) override { Add(68, r.name); }
  void WriteNewPatchAvailable(const PatchRecord& r) override { Add(71, r.name); }
  void WriteCriticalPatchAvailable(const PatchRecord& r) override { Add(72, r.name); }
  // The text is fixed, so tests can count how often a source was selected but not tell from this
  // line which one it was.
  void WriteSourceSelected(const UpdateRecord& r) override {
    Add(73, L"source");
    (void)r;
  }
  // Keeps the reason as a decimal number rather than the address, because a source that was not
  // reached is told apart by its error.
  void WriteNotConnectedToSource(const UpdateRecord& r) override {
    Add(74, std::to_wstring(r.error_reason));
  }
  void WriteNothingToUpdate(const NothingToUpdateRecord& r) override {
    Add(75, r.bases_changed ? L"changed" : L"unchanged");
  }
  void WriteModuleDownloaded(const UpdateRecord& r) override { Add(76, r.source); }
  void WriteModuleNotDownloaded(const UpdateRecord& r) override { Add(77, r.source); }
  void WriteUpdateError(const UpdateRecord& r) override {
    Add(82, std::to_wstring(r.error_reason));
  }
  // Returns a copy made under the lock, so the caller can walk the lines while another thread is
  // still adding events.
  std::vector<std::wstring> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts the lines that begin with the number and a space. The space is part of the match, so
  // asking for 7 does not count "73 source".
  int Count(int id) {
    int n = 0;
    for (const auto& line : Lines())
      if (line.rfind(std::to_wstring(id) + L" ", 0) == 0) ++n;
    return n;
  }

 private:
  // Callers may be on the task's or the engine's threads, so the append is made under the lock;
  // lines stay in the order in which the events arrived.
  void Add(int id, const std::wstring& text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_wstring(id) + L" " + text);
  }
  std::mutex mutex_;
  std::vector<std::wstring> lines_;
};

// The engine of the run, with what the thread of each stage acted as.
class ObservedEngine final : public updater::IUpdateEngine {
 public:
  explicit ObservedEngine(std::shared_ptr<updater::IUpdateEngine> inner)
      : inner_(std::move(inner)) {}
  // Subscribers are handed to the wrapped engine itself, so component checks and other events
  // reach them directly and this class does not stand between.
  updater::result_t Subscribe(updater::IUpdateEvents* events) override {
    return inner_->Subscribe(events);
  }
  updater::result_t Unsubscribe(updater::IUpdateEvents* events) override {
    return inner_->Unsubscribe(events);
  }
  std::unique_ptr<updater::IEngineTask> CreateTask(updater::EngineTaskKind kind,
                                                   const updater::UpdaterSettings& settings,
                                                   const updater::EngineTaskParameters& parameters,
                                                   ozu::IServiceLocator* services,
                                                   updater::result_t* result) override {
    // The result code is filled in by the wrapped engine and passes through untouched. When no
    // task was made, the null goes back unwrapped, so the caller sees exactly what the engine
    // reported.
    auto task = inner_->CreateTask(kind, settings, parameters, services, result);
    if (!task) return task;
    return std::make_unique<Task>(*this, kind, std::move(task));
  }
  // Both flags start at -1 for a stage that has not run; a run sets 0 for the thread's own token
  // or 1 for an impersonated one. Atomics are needed because the stage may run on another thread
  // than the test that reads them.
  std::atomic<int> self_update_impersonating{-1};
  std::atomic<int> bases_impersonating{-1};

 private:
  class Task final : public updater::IEngineTask {
   public:
    // Takes over the engine's task but keeps just a reference to the observing engine, which
    // therefore has to outlive this task.
    Task(ObservedEngine& engine, updater::EngineTaskKind kind,
         std::unique_ptr<updater::IEngineTask> inner)
        : engine_(engine), kind_(kind), inner_(std::move(inner)) {}
    // Looks at the token of the calling thread before forwarding, so the flag tells how the stage
    // was entered, not what the engine did later. Kinds other than kBasesUpdate are recorded as
    // the self-update stage.
    updater::result_t Run(updater::IUpdateObserver& observer) override {
      (kind_ == updater::EngineTaskKind::kBasesUpdate ? engine_.bases_impersonating
                                                      : engine_.self_update_impersonating) =
          platform::security::IsImpersonating() ? 1 : 0;
      return inner_->Run(observer);
    }

   private:
    ObservedEngine& engine_;
    updater::EngineTaskKind kind_;
    std::unique_ptr<updater::IEngineTask> inner_;
  };
  std::shared_ptr<updater::IUpdateEngine> inner_;
};

// One object plays both service interfaces: the task receives it as the general services and gets
// the same object back from GetUpdateTaskServices. Tests set connection and mdr before a run and
// read notifier, engine and posted after it.
class FakeServices final : public ResponseTaskServices, public UpdateTaskServices {
 public:
  // Throws instead of returning an empty store, so a task that reaches for the quarantine or the
  // backup shows up as a failure here.
  QBStorage& GetQuarantineStorage() override { throw ProductError(17, __FILE__, __LINE__, "none"); }
  QBStorage& GetBackupStorage() override { throw ProductError(17, __FILE__, __LINE__, "none"); }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override { return nullptr; }
  // Audit, quarantine and product events share one notifier, so a test sees the events of a run in
  // a single list, in order.
  TaskAuditEventWriter& GetTaskAuditEvents() override { return notifier; }
  QuarantineEventWriter& GetQuarantineEvents() override { return notifier; }
  UpdateTaskServices* GetUpdateTaskServices() override { return this; }

  ProductEventWriter& GetEventNotifier() override { return notifier; }
  // Always succeeds with a copy of the member, so a test has to fill connection before the task
  // reads it.
  bool ReadConnectionSettings(Settings::ConnectionSettings& out) override {
    out = connection;
    return true;
  }
  // The stored password is the UTF-8 of the plain one here.
  std::wstring DecryptPassword(const std::vector<std::uint8_t>& encrypted) override {
    return platform::Utf8ToWide(std::string(encrypted.begin(), encrypted.end()));
  }
  // Wraps the real engine and keeps a shared pointer to the wrapper, so its flags can still be
  // read after the run. A second call replaces the one kept before.
  std::shared_ptr<updater::IUpdateEngine> CreateUpdateEngine(
      std::map<std::wstring, std::wstring> variables) override {
    engine = std::make_shared<ObservedEngine>(updater::CreateUpdateEngine(std::move(variables)));
    return engine;
  }
  // Has three outcomes: unset when the state is not known, false, and true. Patch offers depend on
  // it.
  std::optional<bool> IsMdrActivated() override { return mdr; }
  // Stores the signal instead of sending it on, so nothing swaps the new bases in unless a test
  // posts the signal to a queue itself.
  void PostBasesUpdated(const ApplicationBasesUpdatedSignal& signal) override {
    std::lock_guard lock(mutex);
    posted.push_back(signal);
    // The task's worker, after the run.
    impersonating_after_run = platform::security::IsImpersonating();
  }

  RecordingNotifier notifier;
  Settings::ConnectionSettings connection;
  std::shared_ptr<ObservedEngine> engine;
  // Starts as true, the value the token test does not accept, so that test passes only if
  // PostBasesUpdated was really called and found no impersonation.
  std::atomic<bool> impersonating_after_run{true};
  std::optional<bool> mdr = true;
  // Guards posted against the task's worker. The tests read posted without it, which works because
  // they do so once Run has returned with the result.
  std::mutex mutex;
  std::vector<ApplicationBasesUpdatedSignal> posted;
};

// Also names the task's folder below GetBasesTempFolder(), which is how the tests find the files
// of a run or check that they were removed.
constexpr const wchar_t* kRtid = L"11111111-2222-3333-4444-555555555555";
// The same folder as drive_c() / "source", which the loopback server is told to serve; files
// written here are thus visible over HTTP too.
constexpr const wchar_t* kSource = L"C:\\source\\";

// Well formed up to and including the closing UpdaterSettingsSection tag, as the check of the
// Updater component demands. The tests use this one text both as the file's content and for its
// digest.
const char kUpdaterConfig[] =
    "<?xml version=\"1.0\"?><UpdaterSettingsSection a=\"1\"><x/>"
    "</UpdaterSettingsSection>\n";

// Holds what a task needs around it. Because Make replaces sink_ and hands out services_ as a
// plain pointer, both members refer to the task made last.
class UpdateBasesTaskTest : public platform::testing::HostRootTest {
 protected:
  // The base class comes first, since the later steps work on folders below the host root. The
  // signing root has to be in the data folder before a run, or the signed index would not verify.
  void SetUp() override {
    HostRootTest::SetUp();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    SetProductDataFolderVariable();
    signing_.InstallRoot(GetDataFolder());
    services_ = std::make_unique<FakeServices>();
  }
  // Lets go of the services, and with them the engine they keep, while the host root still exists.
  void TearDown() override {
    services_.reset();
    HostRootTest::TearDown();
  }

  // Builds a task without starting it. The settings are copied into the holder, so later changes
  // to the caller's object do not reach the task, and the sink is new each time, so LastState does
  // not see the states of an earlier task.
  std::shared_ptr<UpdateBasesTask> Make(const Settings::UpdateBasesSettings& settings,
                                        const wchar_t* rtid = kRtid) {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<Settings::UpdateBasesSettings>>();
    holder->GetSettings() = settings;
    sink_ = std::make_shared<RecordingSink>();
    return std::make_shared<UpdateBasesTask>(
        TaskCreation{2, rtid, rtid, L"update", holder, sink_, services_.get()});
  }
  // The update server on loopback serving C:\source; its address. It signs
  // the index documents it serves as the index signer.
  std::wstring StartServer() {
    // The signer's certificate and key go to disk because the server is a separate process. Each
    // stream is a temporary that closes at the end of its statement, so both files are complete
    // before the server starts.
    const auto pki = host_root() / "pki";
    std::filesystem::create_directories(pki);
    std::ofstream(pki / "signer.pem") << signing_.signer().Pem();
    std::ofstream(pki / "signer.key") << signing_.signer().KeyPem();
    server_ = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", UPDATE_SERVER_PY, (drive_c() / "source").string(), "--sign",
        (pki / "signer.pem").string(), (pki / "signer.key").string()});
    const auto line = server_->ReadLine(std::chrono::seconds(30));
    // An ASSERT cannot be used in a function that returns a value, so a server that did not start
    // is reported here and the address gets port 0, which no download can use.
    EXPECT_TRUE(line && line->rfind("port=", 0) == 0) << line.value_or("<none>");
    return L"http://127.0.0.1:" + platform::Utf8ToWide(line ? line->substr(5) : "0");
  }
  // Settings with one custom source and no fallback to other servers, so the outcome of a run
  // depends on that source alone. Tests that use HTTP replace the Url of this entry.
  static Settings::UpdateBasesSettings FromSource() {
    Settings::UpdateBasesSettings settings;
    settings.CommonSettings.SourceOptions.SourceType = Settings::UpdateSourceType::Custom;
    settings.CommonSettings.SourceOptions.UseQVServersWhenUnavailable = false;
    auto custom = std::make_shared<Settings::UpdateCustomSource>();
    custom->Url = kSource;
    settings.CommonSettings.SourceOptions.CustomSources.push_back(custom);
    return settings;
  }
  // The bases index of the source: one Updater component and the Ferrow
  // status, signed on disk unless the server is to sign it.
  void WriteSource(const std::string& config, const std::string& extra = "",
                   bool signed_on_disk = true) {
    // Both digests are taken from the very texts written here, so index and files agree. A test
    // that wants a mismatch overwrites a file afterwards.
    const std::string ferrow = "100;202001021530\n";
    WriteText(std::wstring(kSource) + L"files\\updcfg2.xml", config);
    WriteText(std::wstring(kSource) + L"files\\ferrow.stt", ferrow);
    const std::string index =
        "<UpdateIndex><Component id=\"Updater\"><File name=\"updcfg2.xml\" "
        "path=\"files/updcfg2.xml\" type=\"2\" sha256=\"" +
        Sha256Text(config) +
        "\"/></Component><Component id=\"FERROW\"><File name=\"ferrow.stt\" "
        "path=\"files/ferrow.stt\" sha256=\"" +
        Sha256Text(ferrow) + "\"/></Component>" + extra + "</UpdateIndex>";
    // The extra elements are placed inside the index before it is signed, so the signature covers
    // them as well.
    WriteText(std::wstring(kSource) + L"index\\u1901g.xml",
              signed_on_disk ? signing_.Sign(index) : index);
  }
  // Starts the task and takes its result. The cast is to a reference, so a holder of another
  // result type throws std::bad_cast instead of giving a null; the result is copied out because
  // the holder goes away with this call.
  Settings::UpdateBasesResult Run(UpdateBasesTask& task) {
    task.Start();
    auto holder = task.GetResult();
    return dynamic_cast<Settings::TaskResultHolder<Settings::UpdateBasesResult>&>(*holder)
        .GetResult();
  }
  // The last state the task reported, or 0 when there was none. In these tests 9 goes with a
  // completed run, also one with nothing to update, and 8 with a failed one, so 0 matches neither.
  int LastState() {
    const auto states = sink_->States();
    return states.empty() ? 0 : states.back().first;
  }

  IndexSigning signing_;
  std::unique_ptr<FakeServices> services_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<platform::testing::ChildProcess> server_;
};

// The full good case. The task works in a folder of its own, named after its rtid, and leaves the
// bases in use alone; taking the new folder into use is left to whoever receives the signal.
TEST_F(UpdateBasesTaskTest, RunInstallsIntoItsOwnFolderAndPostsTheSignal) {
  // This file is in the current bases but not in the source, so finding it in the task's folder
  // later proves that the run began from a copy.
  WriteText(GetCurrentBasesFolder() + L"old.dat", "kept");
  WriteSource(kUpdaterConfig);
  auto task = Make(FromSource());
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 9);
  EXPECT_EQ(result.SystemErrorCode, 0u);
  EXPECT_EQ(result.ErrorCode, 0u);
  EXPECT_FALSE(result.NothingToUpdate);
  // A fatal check, because the next line takes the first element; with an empty list it would read
  // past the end.
  ASSERT_EQ(services_->posted.size(), 1u);
  const auto& signal = services_->posted[0];
  EXPECT_EQ(signal.bases, GetBasesTempFolder() + kRtid + L"\\");
  EXPECT_EQ(signal.currentBases, GetCurrentBasesFolder());
  EXPECT_FALSE(signal.nothingToUpdate);
  // The copy of the bases in use and the new files, side by side.
  EXPECT_EQ(ReadText(signal.bases + L"old.dat"), "kept");
  EXPECT_EQ(ReadText(signal.bases + L"updcfg2.xml"), kUpdaterConfig);
  EXPECT_EQ(ReadText(signal.bases + L"ferrow.stt"), "100;202001021530\n");
  // The new file must not appear in the current folder yet: the run has just posted the signal,
  // and nobody has acted on it.
  EXPECT_FALSE(Exists(GetCurrentBasesFolder() + L"updcfg2.xml"));
  EXPECT_EQ(services_->notifier.Count(73), 1);
  // The index has two components, Updater and FERROW, with one file each, which gives two download
  // events.
  EXPECT_EQ(services_->notifier.Count(76), 2);
  EXPECT_EQ(services_->notifier.Count(82), 0);
  EXPECT_TRUE(task->BasesChanged());
  // The engine keeps where the update came from.
  EXPECT_NE(ReadText(GetUpdateFolder() + L"pstor.xml").find("C:\\source\\"), std::string::npos);
}

// The current folder already holds the same contents that the index lists, so no file differs.
TEST_F(UpdateBasesTaskTest, UnchangedBasesReportNothingToUpdate) {
  WriteSource(kUpdaterConfig);
  WriteText(GetCurrentBasesFolder() + L"updcfg2.xml", kUpdaterConfig);
  WriteText(GetCurrentBasesFolder() + L"ferrow.stt", "100;202001021530\n");
  auto task = Make(FromSource());
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 9);
  // "Nothing to update" is a success with a code of its own: the state is 9 as for an installed
  // update, and 10 is what tells the two apart.
  EXPECT_EQ(result.ErrorCode, 10u);
  EXPECT_TRUE(result.NothingToUpdate);
  // The signal is posted even though nothing changed; its nothingToUpdate flag is what a receiver
  // has to look at.
  ASSERT_EQ(services_->posted.size(), 1u);
  EXPECT_TRUE(services_->posted[0].nothingToUpdate);
  EXPECT_EQ(services_->notifier.Count(75), 1);
}

// The digest in the index is computed from this broken text, so the file passes the digest check
// and is refused for its content. A failed run posts no signal and takes its folder away with it.
TEST_F(UpdateBasesTaskTest, CorruptedComponentFailsTheRunAndRemovesItsFolder) {
  WriteSource("<UpdaterSettings><UpdaterSettingsSection>");  // no closing tag
  auto task = Make(FromSource());
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 8);
  EXPECT_EQ(result.SystemErrorCode, 1287u);
  EXPECT_EQ(result.Comment, L"update failed");
  EXPECT_TRUE(services_->posted.empty());
  EXPECT_FALSE(Exists(GetBasesTempFolder() + kRtid + L"\\"));
}

TEST_F(UpdateBasesTaskTest, NoReachableSourceFails) {
  auto settings = FromSource();
  // Changes the type alone. The custom folder stays in the list, and since WriteSource is not
  // called here it holds no index either.
  settings.CommonSettings.SourceOptions.SourceType = Settings::UpdateSourceType::UpdateServers;
  auto task = Make(settings);
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 8);
  EXPECT_EQ(result.SystemErrorCode, 1287u);
  EXPECT_TRUE(services_->posted.empty());
  // The maker's servers cannot be reached from here: "not connected".
  EXPECT_GE(services_->notifier.Count(74), 1);
}

// Two patches are offered in one index. The CF patch is downloaded, installed into the folder and
// listed in the signal; the MP patch causes an event and nothing more.
TEST_F(UpdateBasesTaskTest, PatchesFollowTheModulesSettingsAndReachTheSignal) {
  WriteText(std::wstring(kSource) + L"patches\\cf1.msp", "patch");
  // The MP entry has neither a digest nor a file in the source. The run still succeeds, which
  // shows that a declined patch is not fetched at all.
  WriteSource(kUpdaterConfig,
              "<Patch name=\"cf1.msp\" fix=\"CF{AAAAAAAA-0000-0000-0000-000000000001}\" "
              "path=\"patches/cf1.msp\" sha256=\"" +
                  Sha256Text("patch") +
                  "\"><Property name=\"KBURL\" value=\"https://kb/1\"/></Patch>"
                  "<Patch name=\"mp1.msp\" fix=\"MP{AAAAAAAA-0000-0000-0000-000000000002}\" "
                  "path=\"patches/mp1.msp\"/>");
  auto task = Make(FromSource());
  Run(*task);
  ASSERT_EQ(services_->posted.size(), 1u);
  const auto& signal = services_->posted[0];
  EXPECT_EQ(ReadText(signal.bases + L"cf1.msp"), "patch");
  ASSERT_TRUE(signal.patches);
  ASSERT_EQ(signal.patches->size(), 1u);
  // The two-letter prefix of the fix name is cut off: "CF{AAAAAAAA-...}" in the index becomes the
  // bare code with its braces.
  EXPECT_EQ((*signal.patches)[0]->PatchCode, L"{AAAAAAAA-0000-0000-0000-000000000001}");
  EXPECT_EQ((*signal.patches)[0]->State, 2);
  // The maintenance pack is only announced.
  EXPECT_EQ(services_->notifier.Count(71), 1);
  EXPECT_FALSE(Exists(signal.bases + L"mp1.msp"));
}

// This server is started without "--sign", so it hands out the index exactly as WriteSource signed
// it on disk.
TEST_F(UpdateBasesTaskTest, HttpSourceOnLoopbackServesTheSameUpdate) {
  WriteSource(kUpdaterConfig);
  platform::testing::ChildProcess server(
      {"/usr/bin/python3", UPDATE_SERVER_PY, (drive_c() / "source").string()});
  const auto line = server.ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line && line->rfind("port=", 0) == 0) << line.value_or("<none>");
  auto settings = FromSource();
  settings.CommonSettings.SourceOptions.CustomSources[0]->Url =
      L"http://127.0.0.1:" + platform::Utf8ToWide(line->substr(5));
  auto task = Make(settings);
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 9);
  EXPECT_EQ(result.ErrorCode, 0u);
  ASSERT_EQ(services_->posted.size(), 1u);
  EXPECT_EQ(ReadText(services_->posted[0].bases + L"updcfg2.xml"), kUpdaterConfig);
  // The server logs one path to a line. The line break is part of each search, so a longer path
  // with the same beginning does not match.
  const std::string requests = ReadText(L"C:\\requests.log");
  EXPECT_NE(requests.find("/index/u1901g.xml\n"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/files/updcfg2.xml\n"), std::string::npos) << requests;
}

// The whole road: the task posts its signal to the agent's queue, where the
// bases manager swaps the task's folder in and announces the new bases.
class QueueAgent final : public BasesManagerAgent, public telemetry::broker::EventProcessor {
 public:
  // The queue runs from construction on, so signals can be posted as soon as the agent exists.
  QueueAgent() { queue.start(); }
  // Drains in the destructor's body, while the members are still alive: a task left in the queue
  // may still fire on the commutator.
  ~QueueAgent() override { queue.stop(WorkQueue::StopMode::kDrain); }
  bool ReadQelServiceSettings(Settings::QelServiceSettings&) override { return false; }
  SettingsSignalCommutator& GetSignalCommutator() override { return commutator; }
  WorkQueue& GetWorkQueue() override { return queue; }
  std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() override { return nullptr; }
  // The agent is its own message broker. Events sent to it are accepted and dropped, so the
  // manager can report without a receiver.
  telemetry::broker::EventProcessor& GetMessageBrokerProxy() override { return *this; }
  void ApplyPatches(const ApplicationBasesUpdatedSignal&) override {}
  bool Process(const std::shared_ptr<telemetry::broker::Event>&) override { return true; }
  bool IsActive() const override { return true; }
  bool IsSubscribed(std::uint32_t) const override { return true; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }
  SettingsSignalCommutator commutator;
  WorkQueue queue;
};

TEST_F(UpdateBasesTaskTest, NewBasesBecomeCurrentOnTheAgentsQueue) {
  // Declared before the manager, which keeps to it, so that the agent is destroyed after the
  // manager.
  QueueAgent agent;
  BasesManager manager(agent);
  manager.Subscribe();
  std::mutex mutex;
  std::vector<std::wstring> changed;
  // The handler runs on the agent's queue while the test waits on its own thread, hence the mutex
  // around the list.
  auto connection = agent.commutator.Subscribe([&](const ApplicationBasesChangedSignal& signal) {
    std::lock_guard lock(mutex);
    changed.push_back(signal.bases);
  });
  WriteText(GetCurrentBasesFolder() + L"old.dat", "kept");
  WriteSource(kUpdaterConfig);
  auto task = Make(FromSource());
  Run(*task);
  ASSERT_EQ(services_->posted.size(), 1u);
  // FakeServices has merely collected the signal, so the test does the posting that hands it to
  // the manager on the queue.
  agent.queue.Post(signals::MakeFireTask(agent.commutator, services_->posted[0]));
  // Waits for the announcement and not for the files, because it is what a subscriber relies on:
  // the checks below demand that the new files are already in place by then.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !changed.empty();
  }));
  EXPECT_EQ(changed[0], GetCurrentBasesFolder());
  EXPECT_EQ(ReadText(GetCurrentBasesFolder() + L"updcfg2.xml"), kUpdaterConfig);
  EXPECT_EQ(ReadText(GetCurrentBasesFolder() + L"old.dat"), "kept");
  // The task's folder must be gone: its contents are now the current bases, with old.dat brought
  // along by the copy made at the start of the run.
  EXPECT_FALSE(Exists(GetBasesTempFolder() + kRtid + L"\\"));
  // The handler refers to local variables of this test, so it is disconnected before they go out
  // of scope.
  connection.Disconnect();
  manager.Unsubscribe();
}

// The run has two stages under different tokens. The self-update stage has to keep the service's
// own token and the bases stage has to impersonate, and the impersonation must end before the
// signal is posted.
TEST_F(UpdateBasesTaskTest, TheBasesStageRunsUnderTheUsersTokenAndTheWorkerGetsItsOwnBack) {
  WriteSource(kUpdaterConfig);
  auto task = Make(FromSource());
  Run(*task);
  ASSERT_EQ(services_->posted.size(), 1u);
  ASSERT_TRUE(services_->engine);
  // Demands 0 exactly, so a self-update stage that did not run, which leaves -1, fails the test as
  // well.
  EXPECT_EQ(services_->engine->self_update_impersonating.load(), 0);
  EXPECT_EQ(services_->engine->bases_impersonating.load(), 1);
  // What runs on the task's worker after the update acts as the service again.
  EXPECT_FALSE(services_->impersonating_after_run.load());
}

// The engine's key/value storage holds nothing it cannot find again: a file
// the storage cannot read is made anew instead of stopping every update.
TEST_F(UpdateBasesTaskTest, AnUnreadableKeyValueStorageIsMadeAnew) {
  WriteText(GetUpdateFolder() + L"update_kvsrg", "not a storage");
  WriteSource(kUpdaterConfig);
  auto task = Make(FromSource());
  Run(*task);
  EXPECT_EQ(LastState(), 9);
  // The planted text begins with "not ", so these four characters show that the file was written
  // again and not merely ignored.
  EXPECT_EQ(ReadText(GetUpdateFolder() + L"update_kvsrg").substr(0, 4), "KVS1");
}

// Three runs against one server. The first downloads everything, the second finds the files in use
// unchanged and asks for none, and the third fetches just the file that was altered.
TEST_F(UpdateBasesTaskTest, FilesInstalledBeforeAreNotDownloadedAgain) {
  const std::string ferrow = "100;202001021530\n";
  WriteText(std::wstring(kSource) + L"files\\updcfg2.xml", kUpdaterConfig);
  WriteText(std::wstring(kSource) + L"files\\ferrow.stt", ferrow);
  // The server signs the index it serves.
  WriteText(std::wstring(kSource) + L"index\\u1901g.xml",
            "<UpdateIndex><Component id=\"Updater\"><File name=\"updcfg2.xml\" "
            "path=\"files/updcfg2.xml\" type=\"2\" sha256=\"" +
                Sha256Text(kUpdaterConfig) +
                "\"/></Component><Component id=\"FERROW\"><File name=\"ferrow.stt\" "
                "path=\"files/ferrow.stt\" sha256=\"" +
                Sha256Text(ferrow) + "\"/></Component></UpdateIndex>");
  // The source is reached over HTTP because the server's request log is what shows which files
  // were fetched.
  auto settings = FromSource();
  settings.CommonSettings.SourceOptions.CustomSources[0]->Url = StartServer();
  auto first = Make(settings);
  EXPECT_EQ(Run(*first).ErrorCode, 0u);
  ASSERT_EQ(services_->posted.size(), 1u);
  // The new bases become the ones in use.
  WriteText(GetCurrentBasesFolder() + L"updcfg2.xml", kUpdaterConfig);
  WriteText(GetCurrentBasesFolder() + L"ferrow.stt", ferrow);
  // Empties the log, so that what is in it afterwards belongs to the second run alone.
  WriteText(L"C:\\requests.log", "");

  // Another rtid gives the second task a folder of its own, apart from that of the first.
  auto second = Make(settings, L"22222222-2222-3333-4444-555555555555");
  const auto result = Run(*second);
  EXPECT_EQ(LastState(), 9);
  EXPECT_EQ(result.ErrorCode, 10u);
  EXPECT_EQ(result.DownloadedBytes, 0u);
  // Comparing the whole log proves that nothing else was asked for: both index documents are read
  // again each time, but no path below /files appears.
  EXPECT_EQ(ReadText(L"C:\\requests.log"), "/updaters/updater.xml\n/index/u1901g.xml\n");

  // A copy in use that is no longer what was installed comes again.
  WriteText(GetCurrentBasesFolder() + L"ferrow.stt", "changed locally\n");
  WriteText(L"C:\\requests.log", "");
  auto third = Make(settings, L"33333333-2222-3333-4444-555555555555");
  EXPECT_EQ(Run(*third).ErrorCode, 0u);
  // The altered ferrow.stt comes again while updcfg2.xml does not, so the decision is made file by
  // file and not for the update as a whole.
  EXPECT_NE(ReadText(L"C:\\requests.log").find("/files/ferrow.stt\n"), std::string::npos);
  EXPECT_EQ(ReadText(L"C:\\requests.log").find("/files/updcfg2.xml\n"), std::string::npos);
}

// The connection settings' proxy carries the downloads of the custom sources
// (a loopback server here, so the proxy is asked for local addresses too).
TEST_F(UpdateBasesTaskTest, DownloadsGoThroughTheProxyOfTheConnectionSettings) {
  WriteSource(kUpdaterConfig);
  const std::wstring source = StartServer();
  http::testing::Tinyproxy proxy(drive_c() / "proxy", "updater", "s3cret");
  ASSERT_NE(proxy.port(), 0);
  // Each row gives the proxy settings, the state the task must end in and whether the proxy's log
  // must show a request for the index. The two results are separate: with wrong credentials the
  // request reaches the proxy and is logged, yet the run fails.
  struct Case {
    const char* what;
    Settings::ProxyUsageType usage;
    std::int32_t authentication;
    const char* password;
    bool bypass_local;
    int state;
    bool through_proxy;
  } cases[] = {
      {"the given proxy with its credentials", Settings::ProxyUsageType::Manual, 2, "s3cret", false,
       9, true},
      {"wrong credentials", Settings::ProxyUsageType::Manual, 2, "wrong", false, 8, true},
      {"local addresses go direct", Settings::ProxyUsageType::Manual, 2, "s3cret", true, 9, false},
      {"the detected proxy", Settings::ProxyUsageType::AutoDetect, 2, "s3cret", false, 9, true},
      {"no proxy", Settings::ProxyUsageType::Direct, 0, "", false, 9, false},
  };
  int rtid = 0;
  for (const auto& c : cases) {
    // New services for each row, so posted and the connection settings start clean. They are
    // replaced before Make, because the task gets a plain pointer to them.
    services_ = std::make_unique<FakeServices>();
    Settings::ConnectionOptions options;
    options.ProxyUsage = c.usage;
    options.ProxySettings.Server = L"127.0.0.1";
    // Unless the proxy is given by hand, the settings name port 1, where no proxy of this test
    // listens. A download can then go through the proxy just by way of the detected address.
    options.ProxySettings.Port = c.usage == Settings::ProxyUsageType::Manual ? proxy.port() : 1;
    options.ProxySettings.Authentication.Type = c.authentication;
    options.ProxySettings.Authentication.User = L"updater";
    // Stores the bytes of the password without the terminating zero; DecryptPassword turns the
    // same bytes back into text.
    options.ProxySettings.Authentication.Password.assign(c.password,
                                                         c.password + std::strlen(c.password));
    options.BypassLocalAddresses = c.bypass_local;
    services_->connection.Options.Local = options;
    // Automatic detection finds the machine's WinHTTP proxy.
    platform::net::testing::WriteWinHttpSettings(c.usage == Settings::ProxyUsageType::AutoDetect
                                                     ? "127.0.0.1:" + std::to_string(proxy.port())
                                                     : "",
                                                 "");
    auto settings = FromSource();
    settings.CommonSettings.SourceOptions.CustomSources[0]->Url = source;
    // The proxy and its log live through all rows, so each row compares with the count taken just
    // before its own run.
    const std::size_t before = proxy.LogCount("/index/u1901g.xml");
    auto task = Make(settings, (std::wstring(L"4444444") + std::to_wstring(++rtid)).c_str());
    Run(*task);
    EXPECT_EQ(LastState(), c.state) << c.what;
    // An increase means that this run's request for the index went through the proxy; an equal
    // count means that it went direct or was not sent.
    EXPECT_EQ(proxy.LogCount("/index/u1901g.xml") > before, c.through_proxy) << c.what;
    if (c.state == 9) {
      EXPECT_EQ(services_->posted.size(), 1u) << c.what;
    }
  }
}

TEST_F(UpdateBasesTaskTest, TheManagementServerServesTheUpdateThroughTheBridge) {
  // This index lists the Updater component alone, which keeps the conversation with the bridge
  // short: one index and one file.
  const std::string index = signing_.Sign(
      "<UpdateIndex><Component id=\"Updater\"><File name=\"updcfg2.xml\" "
      "path=\"files/updcfg2.xml\" type=\"2\" sha256=\"" +
      Sha256Text(kUpdaterConfig) + "\"/></Component></UpdateIndex>");
  // Builds the bridge's reply to a question about a file. The size has to be the exact length of
  // the content, as it is for both files sent below.
  auto info = [](std::size_t size) {
    return R"({"body": "<qvftbridge-GetFileInfoResponse><info><readPermission>true</readPermission><createTime>0</createTime><fullFileSize>)" +
           std::to_string(size) +
           R"(</fullFileSize></info><res>0</res></qvftbridge-GetFileInfoResponse>"})";
  };
  auto base64 = [](const std::string& text) {
    return updater_helper::testing::Base64(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  const std::string config = kUpdaterConfig;
  // The first 20 characters. The file is sent in two pieces so that the test also covers putting
  // chunks together.
  const std::string half = config.substr(0, 20);
  using QVFT::testing::Async;
  using QVFT::testing::Chunk;
  using QVFT::testing::Receiver;
  // The bridge gives these replies strictly in order, so the list has to follow the engine's
  // requests one for one. The first piece of the file carries 2 and the last piece 0, as does the
  // index, which is sent whole.
  QVFT::testing::FakeBridge bridge(QVFT::testing::Script(
      {// The self-update stage: no updater index on the server.
       Receiver(2), Async(0),
       R"({"body": "<qvftbridge-GetFileInfoResponse><res>4</res></qvftbridge-GetFileInfoResponse>"})",
       // The bases stage: the index, then the file in two chunks.
       Receiver(2), Async(0), info(index.size()), Chunk(0, base64(index).c_str()),
       info(config.size()), Chunk(2, base64(half).c_str()),
       Chunk(0, base64(config.substr(half.size())).c_str())}));
  ASSERT_NE(bridge.port(), 0);
  // The base port is set one above the port the fake listens on. It stays in force until the call
  // after the run sets it back, so no step in between may leave the test early.
  QVFT::SetBridgeBasePortForTesting(static_cast<std::uint16_t>(bridge.port() + 1));
  Settings::UpdateBasesSettings settings;
  settings.CommonSettings.SourceOptions.SourceType = Settings::UpdateSourceType::ManagementServer;
  settings.CommonSettings.SourceOptions.UseQVServersWhenUnavailable = false;
  auto task = Make(settings);
  const auto result = Run(*task);
  QVFT::SetBridgeBasePortForTesting(QVFT::kBridgeBasePort);
  EXPECT_EQ(LastState(), 9);
  EXPECT_EQ(result.ErrorCode, 0u);
  ASSERT_EQ(services_->posted.size(), 1u);
  EXPECT_EQ(ReadText(services_->posted[0].bases + L"updcfg2.xml"), config);
  // What the engine asked the bridge for, in order.
  std::vector<std::string> asked;
  // Collects at most ten requests and stops at the first second without one, so a shorter
  // conversation ends the loop instead of hanging it.
  for (int i = 0; i < 10; ++i) {
    const auto request = bridge.Next(std::chrono::seconds(1));
    if (request.is_null()) break;
    std::string op = request.at("op").as_string();
    // Adds the values that contain a slash to the operation's name, which brings in file paths
    // whatever the field that holds them is called.
    for (const auto& [name, value] : request.at("fields").as_object()) {
      if (value.is_string() && value.as_string().find('/') != std::string::npos)
        op += " " + value.as_string();
    }
    asked.push_back(op);
  }
  ASSERT_GE(asked.size(), 9u);
  // The positions follow the script: 0 and 1 open the self-update stage and 2 asks about its
  // index; 3 and 4 open the bases stage, 5 asks about its index and 6 reads it; 7 asks about the
  // file, and 8 and 9 read its two chunks.
  EXPECT_NE(asked[2].find("updaters/updater.xml"), std::string::npos) << asked[2];
  EXPECT_NE(asked[5].find("index/u1901g.xml"), std::string::npos) << asked[5];
  EXPECT_NE(asked[7].find("files/updcfg2.xml"), std::string::npos) << asked[7];
}

// The engine asks the product's wellness before anything and its download
// filter before each component.
class EngineServicesTest : public platform::testing::HostRootTest {
 protected:
  // An observer that agrees to everything except patches, so what an engine run leaves out is the
  // doing of the index, the wellness answer or the filter.
  class Observer final : public updater::IUpdateObserver {
   public:
    updater::result_t progress(const updater::ProgressRecord&) override { return 0; }
    updater::result_t PublishMessage(std::uint32_t, const std::wstring&,
                                     const std::wstring&) override {
      return 0;
    }
    updater::result_t PublishResult(std::uint32_t, const std::wstring&) override { return 0; }
    updater::result_t StateNotification(int, const std::wstring&) override { return 0; }
    // Flattens the categories into one list of names, in the order in which the engine reports
    // them.
    updater::result_t ObserveReceivedFiles(const std::vector<updater::FileCategory>& c) override {
      for (const auto& category : c)
        for (const auto& file : category.files) received.push_back(file.name);
      return 0;
    }
    updater::result_t ShouldDownloadBase(const updater::ReceivedFile&) override { return 0; }
    // Here 1 declines the offer, while 0 from ShouldDownloadBase accepts a file.
    updater::result_t ShouldDownloadPatch(const updater::PatchDescriptor&,
                                          const updater::PatchProperties&) override {
      return 1;
    }
    updater::result_t PublishTaskLegacyResultCode(std::uint32_t, const std::wstring&) override {
      return 0;
    }
    updater::result_t ObserveQuishellResult(std::int32_t) override { return 0; }
    updater::result_t VisitEolComponentsList(const std::vector<std::string>&) override { return 0; }
    std::vector<std::wstring> received;
  };
  class Wellness final : public ozu::Object<Wellness, updater::IProductWellness> {
   public:
    // The answer is fixed at construction; anything but success is expected to come back as the
    // result of the engine's run.
    explicit Wellness(ozu::result_t answer) : answer_(answer) {}
    ozu::result_t CheckProductWellness() override { return answer_; }

   private:
    ozu::result_t answer_;
  };
  class Filter final
      : public ozu::Object<Filter, updater::download_filter::IComponentDownloadFilter> {
   public:
    // Notes each component it is asked about and refuses just FERROW: 1 keeps a component out and
    // 0 lets it through.
    ozu::result_t ShouldDownloadComponent(const char* component) override {
      asked.push_back(component);
      return std::string(component) == "FERROW" ? 1 : 0;
    }
    std::vector<std::string> asked;
  };

  // Prepares a source with a correctly signed index and a locator with the signature services. The
  // product's root is installed into the folder before that folder is given to
  // RegisterVxsDependencies.
  void SetUp() override {
    HostRootTest::SetUp();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    WriteText(L"C:\\src\\files\\updcfg2.xml", kUpdaterConfig);
    WriteText(L"C:\\src\\files\\ferrow.stt", "1;202001021530\n");
    WriteIndex(signing_.Sign(Index()));
    locator_ = qel_env::CreateServiceLocator();
    // The signature component's services with the product's root.
    signing_.InstallRoot(L"C:\\vxs\\");
    updater_helper::RegisterVxsDependencies(locator_.get(), L"C:\\vxs\\", L"C:\\vxs\\");
  }
  void TearDown() override {
    // Shuts the services down through the locator while it still holds them, and only then lets
    // the locator go. The query may come back empty, in which case there is nothing to shut down.
    if (auto shutdown = locator_.Query<ozu_utils::IShutdown>()) shutdown->Shutdown();
    locator_.reset();
    HostRootTest::TearDown();
  }
  // Runs the bases stage alone, without an UpdateBasesTask. Each call makes a new engine, so
  // nothing held in memory by an earlier run can affect the next; the output folder, however,
  // keeps its files.
  updater::result_t RunEngine() {
    auto engine = updater::CreateUpdateEngine({});
    updater::UpdaterSettings settings = UpdaterSettings();
    settings.sources = {{3, L"C:\\src\\", L"", false}};
    settings.base_folder = L"C:\\out\\";
    // Has to name the file that WriteIndex writes, relative to the source folder.
    settings.index_path = L"index.xml";
    updater::result_t result = 0;
    auto task = engine->CreateTask(updater::EngineTaskKind::kBasesUpdate, settings, {},
                                   locator_.get(), &result);
    return task->Run(observer_);
  }

  // The index of C:\src, the Updater file's digest as given.
  static std::string Index(const std::string& updater_digest = Sha256Text(kUpdaterConfig)) {
    // An empty digest leaves the sha256 attribute out altogether instead of writing an empty one.
    // The digest of ferrow.stt is always right, so a refusal comes from the Updater file.
    return "<UpdateIndex><Component id=\"Updater\"><File name=\"updcfg2.xml\" "
           "path=\"files/updcfg2.xml\"" +
           (updater_digest.empty() ? std::string() : " sha256=\"" + updater_digest + "\"") +
           "/></Component><Component id=\"FERROW\"><File name=\"ferrow.stt\" "
           "path=\"files/ferrow.stt\" sha256=\"" +
           Sha256Text("1;202001021530\n") + "\"/></Component></UpdateIndex>";
  }
  static void WriteIndex(const std::string& bytes) { WriteText(L"C:\\src\\index.xml", bytes); }

  IndexSigning signing_;
  ozu::objptr<ozu::IServiceLocator> locator_;
  Observer observer_;
};

TEST_F(EngineServicesTest, AProductThatIsNotWellGetsNothing) {
  auto wellness = ozu::objptr<Wellness>::Attach(new Wellness(0x8000006Au));
  ASSERT_EQ(ozu_utils::AddServices(
                locator_.get(), kProductWellnessClass, {updater::IProductWellness::kIid},
                static_cast<updater::IProductWellness*>(wellness.get()), 0, false, ""),
            0u);
  // The product's answer comes back unchanged as the engine's result, so a caller can tell why the
  // run stopped.
  EXPECT_EQ(RunEngine(), 0x8000006Au);
  EXPECT_FALSE(Exists(L"C:\\out\\updcfg2.xml"));
}

TEST_F(EngineServicesTest, TheDownloadFilterLeavesTheComponentsItRefuses) {
  auto filter = ozu::objptr<Filter>::Attach(new Filter);
  ASSERT_EQ(ozu_utils::AddServices(
                locator_.get(), kComponentDownloadFilterClass,
                {updater::download_filter::IComponentDownloadFilter::kIid},
                static_cast<updater::download_filter::IComponentDownloadFilter*>(filter.get()), 0,
                false, ""),
            0u);
  EXPECT_EQ(RunEngine(), 0u);
  // Both components are asked about, in the order of the index: refusing one does not end the
  // questions, and accepting one does not skip the next.
  EXPECT_EQ(filter->asked, (std::vector<std::string>{"Updater", "FERROW"}));
  EXPECT_EQ(observer_.received, std::vector<std::wstring>{L"updcfg2.xml"});
  EXPECT_TRUE(Exists(L"C:\\out\\updcfg2.xml"));
  EXPECT_FALSE(Exists(L"C:\\out\\ferrow.stt"));
  // The product's own filter lets everything through.
  auto product =
      ozu::objptr<UpdateComponentDownloadFilter>::Attach(new UpdateComponentDownloadFilter);
  // Asks about FERROW, the very component that the test's own filter refuses.
  EXPECT_EQ(product->ShouldDownloadComponent("FERROW"), 0u);
}

// Only an index that a signer of the product's roots signed for update
// indexes is read, and only files that match its digests are installed.
TEST_F(EngineServicesTest, OnlyASignedIndexAndTheFilesOfItsDigestsAreTaken) {
  using updater_helper::testing::TestCertificate;
  // Each foreign certificate is wrong in a single respect. This one has the purpose for update
  // indexes but hangs from a root that is not installed.
  TestCertificate stranger_root("Stranger Root", 7, nullptr, true);
  TestCertificate stranger("Stranger", 8, &stranger_root, false,
                           updater_helper::testing::kUpdateIndexPurposeOid);
  // The opposite case: issued under the product's root, but for another purpose. Being refused
  // shows that a good chain is not enough.
  TestCertificate other_purpose("Other Purpose", 9, &signing_.root(), false,
                                updater_helper::testing::kOtherPurposeOid);
  struct Case {
    const char* what;
    std::string index;
    bool installed;
  } cases[] = {
      {"signed by the index signer", signing_.Sign(Index()), true},
      {"not signed", Index(), false},
      {"signed under another root", IndexSigning::SignWith(stranger, Index()), false},
      {"signed for another purpose", IndexSigning::SignWith(other_purpose, Index()), false},
      {"a file without a digest", signing_.Sign(Index("")), false},
      {"a file that is not the one of its digest", signing_.Sign(Index(Sha256Text("other"))),
       false},
  };
  for (const auto& c : cases) {
    // Puts a known file in place before each row, so a refused run has to show it untouched and an
    // accepted one has to replace it.
    WriteText(L"C:\\out\\updcfg2.xml", "previous");
    WriteIndex(c.index);
    // All refusals give the same code, whether the signature, the purpose or a digest was at
    // fault, so the text of the row is needed to tell them apart in a failure.
    EXPECT_EQ(RunEngine(), c.installed ? 0u : updater::kUnspecifiedError) << c.what;
    EXPECT_EQ(ReadText(L"C:\\out\\updcfg2.xml"), c.installed ? kUpdaterConfig : "previous")
        << c.what;
  }
  // A signed index whose end was cut off does not verify either.
  const std::string signed_index = signing_.Sign(Index());
  WriteText(L"C:\\out\\updcfg2.xml", "previous");
  // Cuts off one byte from the end, the smallest possible truncation.
  WriteIndex(signed_index.substr(0, signed_index.size() - 1));
  EXPECT_EQ(RunEngine(), updater::kUnspecifiedError);
  EXPECT_EQ(ReadText(L"C:\\out\\updcfg2.xml"), "previous");
}

// The whole road from the update server: a file changed after the index was
// signed is refused and the bases in use stay as they were.
TEST_F(UpdateBasesTaskTest, ATamperedFileFromTheUpdateServerIsRefusedAndTheBasesStayAsTheyWere) {
  WriteText(GetCurrentBasesFolder() + L"updcfg2.xml", "in use");
  // The index is left unsigned on disk because StartServer signs what it serves.
  WriteSource(kUpdaterConfig, "", false);
  // Overwrites the file after its digest went into the index, so the signature still verifies and
  // the digest alone no longer fits.
  WriteText(std::wstring(kSource) + L"files\\updcfg2.xml", "tampered");
  auto settings = FromSource();
  settings.CommonSettings.SourceOptions.CustomSources[0]->Url = StartServer();
  auto task = Make(settings);
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 8);
  EXPECT_EQ(result.SystemErrorCode, 1287u);
  EXPECT_TRUE(services_->posted.empty());
  EXPECT_FALSE(Exists(GetBasesTempFolder() + kRtid + L"\\"));
  EXPECT_EQ(ReadText(GetCurrentBasesFolder() + L"updcfg2.xml"), "in use");
  // The other file was intact, yet it must not reach the bases in use either: an update is taken
  // as a whole or not at all.
  EXPECT_FALSE(Exists(GetCurrentBasesFolder() + L"ferrow.stt"));
  // The index verified: the file was fetched and refused for its digest.
  EXPECT_NE(ReadText(L"C:\\requests.log").find("/files/updcfg2.xml\n"), std::string::npos);
}

// The lowest supported version is 2.4.1. Comparing each part on its own would go wrong: 3.0.0 is
// supported although its minor 0 is below 4, and 1.9.9 is not although 9 is above 4.
TEST(ScoVersionTest, TheVersionIsComparedAsOneNumber) {
  struct Case {
    std::uint32_t major, minor, build;
    bool supported;
  } cases[] = {
      {2, 4, 1, true}, {2, 4, 0, false}, {2, 3, 9, false}, {1, 9, 9, false},
      {2, 5, 0, true}, {3, 0, 0, true},  {10, 0, 0, true}, {2, 4, 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsScoVersionSupported(c.major, c.minor, c.build), c.supported)
        << c.major << "." << c.minor << "." << c.build;
  }
}

class PatchSelectionTest : public UpdateBasesTaskTest {
 protected:
  // Asks the task directly about one patch, without starting a run. The answer 0 means download it
  // and 1 means do not.
  updater::result_t Offer(UpdateBasesTask& task, const std::wstring& fix) {
    return task.ShouldDownloadPatch({L"p.msp", fix}, {{L"KBURL", L"https://kb"}});
  }
  // Written in capitals, while one test gives the installed code in small letters.
  static constexpr const wchar_t* kCode = L"{AAAAAAAA-0000-0000-0000-000000000009}";
};

// An unknown state counts the same as an inactive service. Offers of every known type are then
// declined without an event and without being remembered as available.
TEST_F(PatchSelectionTest, NothingWithoutAnActiveManagedDetectionService) {
  for (std::optional<bool> mdr : {std::optional<bool>{}, std::optional<bool>{false}}) {
    services_->mdr = mdr;
    auto task = Make(Settings::UpdateBasesSettings{});
    EXPECT_EQ(Offer(*task, std::wstring(L"CF") + kCode), 1u);
    EXPECT_EQ(Offer(*task, std::wstring(L"MP") + kCode), 1u);
    EXPECT_EQ(Offer(*task, std::wstring(L"CFRECALL") + kCode), 1u);
    EXPECT_TRUE(task->AvailablePatches().empty());
  }
  EXPECT_TRUE(services_->notifier.Lines().empty());
}

// A CF patch is downloaded when it is not installed and both flags are set; with critical off it
// is only announced, and with check_modules off it is passed over in silence. An MP patch is
// announced, and a recall matters only for an installed patch. An unknown prefix is declined
// silently.
TEST_F(PatchSelectionTest, DecisionsByTypeAndFlags) {
  struct Case {
    const wchar_t* prefix;
    bool installed;
    bool check_modules;
    bool critical;
    updater::result_t answer;
    int event;  // 0: none
  } cases[] = {
      {L"CF", false, true, true, 0, 0},      {L"CF", false, true, false, 1, 72},
      {L"CF", false, false, true, 1, 0},     {L"CF", true, true, true, 1, 0},
      {L"MP", false, true, true, 1, 71},     {L"CFRECALL", true, true, false, 1, 68},
      {L"CFRECALL", true, true, true, 1, 0}, {L"CFRECALL", false, true, false, 1, 0},
      {L"XX", false, true, true, 1, 0},
  };
  for (const auto& c : cases) {
    services_ = std::make_unique<FakeServices>();
    auto task = Make(Settings::UpdateBasesSettings{});
    // The rows vary just the second and the last flag; the other two keep the same values
    // throughout.
    task->SetModulesFlags(true, c.critical, false, c.check_modules);
    // The code differs from kCode in case alone, so the rows with an installed patch hold only if
    // codes are compared without regard to case.
    if (c.installed) task->SetInstalledPatches({L"{aaaaaaaa-0000-0000-0000-000000000009}"});
    EXPECT_EQ(Offer(*task, std::wstring(c.prefix) + kCode), c.answer) << c.prefix << c.installed;
    const auto lines = services_->notifier.Lines();
    if (c.event == 0) {
      EXPECT_TRUE(lines.empty()) << c.prefix;
    } else {
      // Exactly one event for each announced offer, and its text is the patch's name, not its fix
      // code.
      ASSERT_EQ(lines.size(), 1u) << c.prefix;
      EXPECT_EQ(lines[0], std::to_wstring(c.event) + L" p.msp");
    }
  }
}

TEST_F(PatchSelectionTest, InstalledRecallIsAppliedWithoutAFile) {
  winapi::create_directories(GetDataFolder());
  auto task = Make(Settings::UpdateBasesSettings{});
  task->SetModulesFlags(true, true, false, true);
  task->SetInstalledPatches({kCode});
  // A recall brings no file, so the answer is 1 as for a declined patch. That the offer was noted
  // all the same is visible only after ApplyPatches.
  EXPECT_EQ(Offer(*task, std::wstring(L"CFRECALL") + kCode), 1u);
  task->ApplyPatches();
  ASSERT_EQ(task->PatchesToApply().size(), 1u);
  EXPECT_EQ(task->PatchesToApply()[0]->State, 3);
  // The store keeps what was offered; a later load drops installed patches but
  // keeps recalls.
  auto again = Make(Settings::UpdateBasesSettings{});
  // The installed codes are set before loading because the load sorts out patches by them. The
  // recalled patch is installed too, so it would be dropped if recalls were not exempt.
  again->SetInstalledPatches({kCode});
  again->LoadAvailablePatches();
  ASSERT_EQ(again->AvailablePatches().size(), 1u);
  EXPECT_EQ(again->AvailablePatches()[0]->State, 3);
}

// The longer prefix has to win: "CFRECALL{3}" is type 3 and not type 2. The code is everything
// from the brace on, so "CF{2}x" gives "{2}x", and a known prefix with nothing after it is
// refused.
TEST(ParseFixNameTest, PrefixDecidesTheType) {
  struct Case {
    const wchar_t* fix;
    bool ok;
    std::int32_t type;
    const wchar_t* uid;
  } cases[] = {{L"MP{1}", true, 1, L"{1}"},       {L"CF{2}x", true, 2, L"{2}x"},
               {L"CFRECALL{3}", true, 3, L"{3}"}, {L"CF", false, 0, L""},
               {L"PATCH{4}", false, 0, L""},      {L"{5}", false, 0, L""}};
  for (const auto& c : cases) {
    std::int32_t type = 0;
    std::wstring uid;
    EXPECT_EQ(ParseFixName(c.fix, &type, &uid), c.ok) << c.fix;
    if (c.ok) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(uid, c.uid);
    }
  }
}

TEST_F(UpdateBasesTaskTest, SelfUpdateStageDoesNotCountItsUpdaterFile) {
  auto task = Make(Settings::UpdateBasesSettings{});
  // The name is in capitals although the server's file is updater.xml, so the exception for this
  // file has to ignore case.
  task->ObserveReceivedFiles({{L"cat", {{L"UPDATER.XML", 1, 0, L""}}}});
  EXPECT_FALSE(task->BasesChanged());
  // An ordinary file whose two numbers are both 0 does not count as a change; the same name with 1
  // and 3 below does.
  task->ObserveReceivedFiles({{L"cat", {{L"base.dat", 0, 0, L""}}}});
  EXPECT_FALSE(task->BasesChanged());
  task->ObserveReceivedFiles({{L"cat", {{L"base.dat", 1, 3, L""}}}});
  EXPECT_TRUE(task->BasesChanged());
}

class ValidationTest : public platform::testing::HostRootTest {};

// The closing tag is searched without regard to case, but XML names are compared with it. That is
// why the first row with mixed case fails, its start and end tags differ, while the next one
// passes in spite of the broken text after the tag.
TEST_F(ValidationTest, XmlIsCheckedUpToItsClosingTag) {
  struct Case {
    std::string content;
    bool valid;
  } cases[] = {
      {kUpdaterConfig, true},
      // Only what comes before the end of the tag is read.
      {"<updatersettingssection></UPDATERSETTINGSSECTION> broken <<<", false},
      {"<updatersettingssection><x/></updatersettingssection> broken <<<", true},
      // The tag ends the input: an element still open is a premature end.
      {"<a><UpdaterSettingsSection></UpdaterSettingsSection>", false},
      {"<UpdaterSettingsSection><b></UpdaterSettingsSection>", false},
      {"<a><UpdaterSettingsSection>", false},
      {"", false},
  };
  const std::wstring path = L"C:\\check\\updcfg2.xml";
  for (const auto& c : cases) {
    WriteText(path, c.content);
    EXPECT_EQ(ValidateXmlUpTo(path, L"</UpdaterSettingsSection>"), c.valid) << c.content;
  }
  // A file that does not exist is reported as not valid, like one with bad content.
  EXPECT_FALSE(ValidateXmlUpTo(L"C:\\check\\missing.xml", L"</UpdaterSettingsSection>"));
}

// A rule-filter document is taken only without a document type: what its
// entities expand to would be read as rules.
TEST_F(ValidationTest, FilterDocumentsDeclareNoDocumentType) {
  WriteText(L"C:\\check\\a.xsd",
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
            "<xs:element name=\"a\" type=\"xs:string\"/></xs:schema>");
  WriteText(L"C:\\check\\plain.xml", "<a>x</a>");
  // With its entity expanded this document would read as the plain one above, which passes, so the
  // document type is the only reason to refuse it.
  WriteText(L"C:\\check\\dtd.xml", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>");
  EXPECT_TRUE(ValidateFerrow(L"C:\\check\\plain.xml", L"C:\\check\\a.xsd"));
  EXPECT_FALSE(ValidateFerrow(L"C:\\check\\dtd.xml", L"C:\\check\\a.xsd"));
}

// The folder C:\nowhere does not exist, so a result of 0 also shows that these files were not
// opened. The last row uses a file name that is examined for Updater, under a component that is
// not known.
TEST_F(ValidationTest, ComponentsWithoutExaminedFilesPass) {
  auto engine = updater::CreateUpdateEngine({});
  UpdateEventsSubscription subscription(engine);
  struct Case {
    const wchar_t* id;
    const wchar_t* file;
    updater::result_t expected;
  } cases[] = {{L"Updater", L"other.xml", 0},
               {L"FERROW", L"mdr.wel.filters.xml", 0},
               {L"SCO", L"other.dll", 0},
               {L"Unknown", L"updcfg2.xml", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(subscription.CheckInstalledComponent({c.id, {{c.file, L"C:\\nowhere\\"}}}),
              c.expected)
        << c.id;
  }
  // A self-update library that is no module image is refused without being
  // loaded; other components and a component without it pass.
  SupdEventsSubscription supd(engine);
  // A shell script under the library's name: readable, but no module image.
  WriteText(L"C:\\supd\\updater.qdl", "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(
      updater::Failed(supd.CheckInstalledComponent({L"SUPD", {{L"updater.qdl", L"C:\\supd\\"}}})));
  EXPECT_EQ(supd.CheckInstalledComponent({L"SUPD", {{L"other", L"C:\\supd\\"}}}), 0u);
  // The same bad file under another component passes, so the check depends on the component's id
  // together with the file name.
  EXPECT_EQ(supd.CheckInstalledComponent({L"QEL", {{L"updater.qdl", L"C:\\supd\\"}}}), 0u);
  // A broken key file and a broken offline database: the second check sets
  // the result last.
  WriteText(L"C:\\qel\\qelcliwin32keys.dat", "not keys");
  WriteText(L"C:\\qel\\qvsrl.dat", "short");
  EXPECT_EQ(subscription.CheckInstalledComponent(
                {L"QEL", {{L"qelcliwin32keys.dat", L"C:\\qel\\"}, {L"qvsrl.dat", L"C:\\qel\\"}}}),
            updater::kUnspecifiedError);
}

// A revocation list the engine installs is usable only when the product's
// root (the data folder's "3520p1.cer") issued and signed it and it is in
// force.
TEST_F(ValidationTest, RevocationListsMustBeIssuedByTheProductsRoot) {
  // This fixture has no set-up of its own, so the OpenSSL configuration is loaded here, before the
  // certificates are made.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  using updater_helper::testing::TestCertificate;
  TestCertificate root("Product Root", 1, nullptr, true);
  // Also a root in its own right, so its list carries a proper signature and fails just because
  // the issuer is not the product's root.
  TestCertificate stranger("Stranger", 2, nullptr, true);
  const auto der = root.Der();
  WriteText(GetDataFolder() + L"3520p1.cer", std::string(der.begin(), der.end()));
  // The expired list is issued by the right root; what rules it out is its time window, which runs
  // from -7200 to -60 and so lies wholly in the past.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> list;
    updater::result_t expected;
  } cases[] = {
      {"issued by the root", root.Crl({5}), 0},
      {"issued by a stranger", stranger.Crl({5}), updater::kUnspecifiedError},
      {"expired", root.Crl({}, -7200, -60), updater::kUnspecifiedError},
      {"not a list", {'x', 'y'}, updater::kUnspecifiedError},
  };
  auto engine = updater::CreateUpdateEngine({});
  UpdateEventsSubscription subscription(engine);
  for (const auto& c : cases) {
    WriteText(L"C:\\crl\\vxscrl.rdb", std::string(c.list.begin(), c.list.end()));
    EXPECT_EQ(subscription.CheckInstalledComponent({L"VXSCRL", {{L"vxscrl.rdb", L"C:\\crl\\"}}}),
              c.expected)
        << c.what;
  }
  // A list that revokes nothing is still a valid list; what counts is who issued it and that it is
  // in force.
  const auto good = root.Crl({});
  WriteText(L"C:\\crl\\vxscrl.rdb", std::string(good.begin(), good.end()));
  EXPECT_TRUE(ValidateVxsCrl(L"vxscrl.rdb", L"C:\\crl\\"));
  EXPECT_FALSE(ValidateVxsCrl(L"vxscrl.rdb", L"C:\\nowhere\\"));
}

}  // namespace
}  // namespace VELTA::BL
