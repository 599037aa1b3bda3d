#include "velta/updates/update_bases_task.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <mutex>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "settings/tasks/update_task_settings.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/detail/storage_api.h"
#include "velta/event_processor.h"
#include "velta/eventnotifier/event_notifier.h"
#include "velta/tasks/task_services.h"
#include "velta/tasks/tests/recording_signal_sink.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/bases_manager.h"
#include "velta/updates/tests/bases_test_support.h"
#include "velta/updates/update_events.h"
#include "updater_helper/tests/vxs_test_pki.h"

namespace VELTA::BL {
namespace {

using testing::Exists;
using testing::ReadText;
using testing::WriteText;

// The real notifier with the update events also kept as lines "<id> <text>".
class RecordingNotifier : public EventNotifier {
 public:
  void WritePatchMustBeRecalled(const PatchRecord& r) override { Add(68, r.name); }
  void WriteNewPatchAvailable(const PatchRecord& r) override { Add(71, r.name); }
  void WriteCriticalPatchAvailable(const PatchRecord& r) override { Add(72, r.name); }
  void WriteSourceSelected(const UpdateRecord& r) override {
    Add(73, L"source");
    (void)r;
  }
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
  std::vector<std::wstring> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int Count(int id) {
    int n = 0;
    for (const auto& line : Lines())
      if (line.rfind(std::to_wstring(id) + L" ", 0) == 0) ++n;
    return n;
  }

 private:
  void Add(int id, const std::wstring& text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_wstring(id) + L" " + text);
  }
  std::mutex mutex_;
  std::vector<std::wstring> lines_;
};

class FakeServices final : public ResponseTaskServices, public UpdateTaskServices {
 public:
  QBStorage& GetQuarantineStorage() override { throw ProductError(17, __FILE__, __LINE__, "none"); }
  QBStorage& GetBackupStorage() override { throw ProductError(17, __FILE__, __LINE__, "none"); }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override { return nullptr; }
  TaskAuditEventWriter& GetTaskAuditEvents() override { return notifier; }
  QuarantineEventWriter& GetQuarantineEvents() override { return notifier; }
  UpdateTaskServices* GetUpdateTaskServices() override { return this; }

  ProductEventWriter& GetEventNotifier() override { return notifier; }
  bool ReadConnectionSettings(Settings::ConnectionSettings& out) override {
    out = Settings::ConnectionSettings{};
    return true;
  }
  std::wstring DecryptPassword(const std::vector<std::uint8_t>&) override { return L""; }
  std::optional<bool> IsMdrActivated() override { return mdr; }
  void PostBasesUpdated(const ApplicationBasesUpdatedSignal& signal) override {
    std::lock_guard lock(mutex);
    posted.push_back(signal);
  }

  RecordingNotifier notifier;
  std::optional<bool> mdr = true;
  std::mutex mutex;
  std::vector<ApplicationBasesUpdatedSignal> posted;
};

constexpr const wchar_t* kRtid = L"11111111-2222-3333-4444-555555555555";
constexpr const wchar_t* kSource = L"C:\\source\\";

const char kUpdaterConfig[] =
    "<?xml version=\"1.0\"?><UpdaterSettingsSection a=\"1\"><x/>"
    "</UpdaterSettingsSection>\n";

class UpdateBasesTaskTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    SetProductDataFolderVariable();
    services_ = std::make_unique<FakeServices>();
  }
  void TearDown() override {
    services_.reset();
    HostRootTest::TearDown();
  }

  std::shared_ptr<UpdateBasesTask> Make(const Settings::UpdateBasesSettings& settings) {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<Settings::UpdateBasesSettings>>();
    holder->GetSettings() = settings;
    sink_ = std::make_shared<RecordingSink>();
    return std::make_shared<UpdateBasesTask>(
        TaskCreation{2, kRtid, kRtid, L"update", holder, sink_, services_.get()});
  }
  static Settings::UpdateBasesSettings FromSource() {
    Settings::UpdateBasesSettings settings;
    settings.CommonSettings.SourceOptions.SourceType = Settings::UpdateSourceType::Custom;
    settings.CommonSettings.SourceOptions.UseQVServersWhenUnavailable = false;
    auto custom = std::make_shared<Settings::UpdateCustomSource>();
    custom->Url = kSource;
    settings.CommonSettings.SourceOptions.CustomSources.push_back(custom);
    return settings;
  }
  // The bases index of the source: one Updater component and the Ferrow status.
  void WriteSource(const std::string& config, const std::string& extra = "") {
    WriteText(std::wstring(kSource) + L"files\\updcfg2.xml", config);
    WriteText(std::wstring(kSource) + L"files\\ferrow.stt", "100;202001021530\n");
    WriteText(std::wstring(kSource) + L"index\\u1901g.xml",
              "<UpdateIndex><Component id=\"Updater\"><File name=\"updcfg2.xml\" "
              "path=\"files/updcfg2.xml\" type=\"2\"/></Component>"
              "<Component id=\"FERROW\"><File name=\"ferrow.stt\" path=\"files/ferrow.stt\"/>"
              "</Component>" +
                  extra + "</UpdateIndex>");
  }
  Settings::UpdateBasesResult Run(UpdateBasesTask& task) {
    task.Start();
    auto holder = task.GetResult();
    return dynamic_cast<Settings::TaskResultHolder<Settings::UpdateBasesResult>&>(*holder)
        .GetResult();
  }
  int LastState() {
    const auto states = sink_->States();
    return states.empty() ? 0 : states.back().first;
  }

  std::unique_ptr<FakeServices> services_;
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(UpdateBasesTaskTest, RunInstallsIntoItsOwnFolderAndPostsTheSignal) {
  WriteText(GetCurrentBasesFolder() + L"old.dat", "kept");
  WriteSource(kUpdaterConfig);
  auto task = Make(FromSource());
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 9);
  EXPECT_EQ(result.SystemErrorCode, 0u);
  EXPECT_EQ(result.ErrorCode, 0u);
  EXPECT_FALSE(result.NothingToUpdate);
  ASSERT_EQ(services_->posted.size(), 1u);
  const auto& signal = services_->posted[0];
  EXPECT_EQ(signal.bases, GetBasesTempFolder() + kRtid + L"\\");
  EXPECT_EQ(signal.currentBases, GetCurrentBasesFolder());
  EXPECT_FALSE(signal.nothingToUpdate);
  // The copy of the bases in use and the new files, side by side.
  EXPECT_EQ(ReadText(signal.bases + L"old.dat"), "kept");
  EXPECT_EQ(ReadText(signal.bases + L"updcfg2.xml"), kUpdaterConfig);
  EXPECT_EQ(ReadText(signal.bases + L"ferrow.stt"), "100;202001021530\n");
  EXPECT_FALSE(Exists(GetCurrentBasesFolder() + L"updcfg2.xml"));
  EXPECT_EQ(services_->notifier.Count(73), 1);
  EXPECT_EQ(services_->notifier.Count(76), 2);
  EXPECT_EQ(services_->notifier.Count(82), 0);
  EXPECT_TRUE(task->BasesChanged());
  // The engine keeps where the update came from.
  EXPECT_NE(ReadText(GetUpdateFolder() + L"pstor.xml").find("C:\\source\\"), std::string::npos);
}

TEST_F(UpdateBasesTaskTest, UnchangedBasesReportNothingToUpdate) {
  WriteSource(kUpdaterConfig);
  WriteText(GetCurrentBasesFolder() + L"updcfg2.xml", kUpdaterConfig);
  WriteText(GetCurrentBasesFolder() + L"ferrow.stt", "100;202001021530\n");
  auto task = Make(FromSource());
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 9);
  EXPECT_EQ(result.ErrorCode, 10u);
  EXPECT_TRUE(result.NothingToUpdate);
  ASSERT_EQ(services_->posted.size(), 1u);
  EXPECT_TRUE(services_->posted[0].nothingToUpdate);
  EXPECT_EQ(services_->notifier.Count(75), 1);
}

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
  settings.CommonSettings.SourceOptions.SourceType = Settings::UpdateSourceType::UpdateServers;
  auto task = Make(settings);
  const auto result = Run(*task);
  EXPECT_EQ(LastState(), 8);
  EXPECT_EQ(result.SystemErrorCode, 1287u);
  EXPECT_TRUE(services_->posted.empty());
  // The maker's servers cannot be reached from here: "not connected".
  EXPECT_GE(services_->notifier.Count(74), 1);
}

TEST_F(UpdateBasesTaskTest, PatchesFollowTheModulesSettingsAndReachTheSignal) {
  WriteText(std::wstring(kSource) + L"patches\\cf1.msp", "patch");
  WriteSource(kUpdaterConfig,
              "<Patch name=\"cf1.msp\" fix=\"CF{AAAAAAAA-0000-0000-0000-000000000001}\" "
              "path=\"patches/cf1.msp\"><Property name=\"KBURL\" value=\"https://kb/1\"/></Patch>"
              "<Patch name=\"mp1.msp\" fix=\"MP{AAAAAAAA-0000-0000-0000-000000000002}\" "
              "path=\"patches/mp1.msp\"/>");
  auto task = Make(FromSource());
  Run(*task);
  ASSERT_EQ(services_->posted.size(), 1u);
  const auto& signal = services_->posted[0];
  EXPECT_EQ(ReadText(signal.bases + L"cf1.msp"), "patch");
  ASSERT_TRUE(signal.patches);
  ASSERT_EQ(signal.patches->size(), 1u);
  EXPECT_EQ((*signal.patches)[0]->PatchCode, L"{AAAAAAAA-0000-0000-0000-000000000001}");
  EXPECT_EQ((*signal.patches)[0]->State, 2);
  // The maintenance pack is only announced.
  EXPECT_EQ(services_->notifier.Count(71), 1);
  EXPECT_FALSE(Exists(signal.bases + L"mp1.msp"));
}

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
  const std::string requests = ReadText(L"C:\\requests.log");
  EXPECT_NE(requests.find("/index/u1901g.xml\n"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/files/updcfg2.xml\n"), std::string::npos) << requests;
}

// The whole road: the task posts its signal to the agent's queue, where the
// bases manager swaps the task's folder in and announces the new bases.
class QueueAgent final : public BasesManagerAgent, public telemetry::broker::EventProcessor {
 public:
  QueueAgent() { queue.start(); }
  ~QueueAgent() override { queue.stop(WorkQueue::StopMode::kDrain); }
  bool ReadQelServiceSettings(Settings::QelServiceSettings&) override { return false; }
  SettingsSignalCommutator& GetSignalCommutator() override { return commutator; }
  WorkQueue& GetWorkQueue() override { return queue; }
  std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() override { return nullptr; }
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
  QueueAgent agent;
  BasesManager manager(agent);
  manager.Subscribe();
  std::mutex mutex;
  std::vector<std::wstring> changed;
  auto connection = agent.commutator.Subscribe([&](const ApplicationBasesChangedSignal& signal) {
    std::lock_guard lock(mutex);
    changed.push_back(signal.bases);
  });
  WriteText(GetCurrentBasesFolder() + L"old.dat", "kept");
  WriteSource(kUpdaterConfig);
  auto task = Make(FromSource());
  Run(*task);
  ASSERT_EQ(services_->posted.size(), 1u);
  agent.queue.Post(signals::MakeFireTask(agent.commutator, services_->posted[0]));
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !changed.empty();
  }));
  EXPECT_EQ(changed[0], GetCurrentBasesFolder());
  EXPECT_EQ(ReadText(GetCurrentBasesFolder() + L"updcfg2.xml"), kUpdaterConfig);
  EXPECT_EQ(ReadText(GetCurrentBasesFolder() + L"old.dat"), "kept");
  EXPECT_FALSE(Exists(GetBasesTempFolder() + kRtid + L"\\"));
  connection.Disconnect();
  manager.Unsubscribe();
}

class PatchSelectionTest : public UpdateBasesTaskTest {
 protected:
  updater::result_t Offer(UpdateBasesTask& task, const std::wstring& fix) {
    return task.ShouldDownloadPatch({L"p.msp", fix}, {{L"KBURL", L"https://kb"}});
  }
  static constexpr const wchar_t* kCode = L"{AAAAAAAA-0000-0000-0000-000000000009}";
};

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
    task->SetModulesFlags(true, c.critical, false, c.check_modules);
    if (c.installed) task->SetInstalledPatches({L"{aaaaaaaa-0000-0000-0000-000000000009}"});
    EXPECT_EQ(Offer(*task, std::wstring(c.prefix) + kCode), c.answer) << c.prefix << c.installed;
    const auto lines = services_->notifier.Lines();
    if (c.event == 0) {
      EXPECT_TRUE(lines.empty()) << c.prefix;
    } else {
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
  EXPECT_EQ(Offer(*task, std::wstring(L"CFRECALL") + kCode), 1u);
  task->ApplyPatches();
  ASSERT_EQ(task->PatchesToApply().size(), 1u);
  EXPECT_EQ(task->PatchesToApply()[0]->State, 3);
  // The store keeps what was offered; a later load drops installed patches but
  // keeps recalls.
  auto again = Make(Settings::UpdateBasesSettings{});
  again->SetInstalledPatches({kCode});
  again->LoadAvailablePatches();
  ASSERT_EQ(again->AvailablePatches().size(), 1u);
  EXPECT_EQ(again->AvailablePatches()[0]->State, 3);
}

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
  task->ObserveReceivedFiles({{L"cat", {{L"UPDATER.XML", 1, 0, L""}}}});
  EXPECT_FALSE(task->BasesChanged());
  task->ObserveReceivedFiles({{L"cat", {{L"base.dat", 0, 0, L""}}}});
  EXPECT_FALSE(task->BasesChanged());
  task->ObserveReceivedFiles({{L"cat", {{L"base.dat", 1, 3, L""}}}});
  EXPECT_TRUE(task->BasesChanged());
}

class ValidationTest : public platform::testing::HostRootTest {};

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
  EXPECT_FALSE(ValidateXmlUpTo(L"C:\\check\\missing.xml", L"</UpdaterSettingsSection>"));
}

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
  WriteText(L"C:\\supd\\updater.qdl", "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(
      updater::Failed(supd.CheckInstalledComponent({L"SUPD", {{L"updater.qdl", L"C:\\supd\\"}}})));
  EXPECT_EQ(supd.CheckInstalledComponent({L"SUPD", {{L"other", L"C:\\supd\\"}}}), 0u);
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
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  using updater_helper::testing::TestCertificate;
  TestCertificate root("Product Root", 1, nullptr, true);
  TestCertificate stranger("Stranger", 2, nullptr, true);
  const auto der = root.Der();
  WriteText(GetDataFolder() + L"3520p1.cer", std::string(der.begin(), der.end()));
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
  const auto good = root.Crl({});
  WriteText(L"C:\\crl\\vxscrl.rdb", std::string(good.begin(), good.end()));
  EXPECT_TRUE(ValidateVxsCrl(L"vxscrl.rdb", L"C:\\crl\\"));
  EXPECT_FALSE(ValidateVxsCrl(L"vxscrl.rdb", L"C:\\nowhere\\"));
}

}  // namespace
}  // namespace VELTA::BL
