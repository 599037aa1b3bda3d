// The remediation action center over a real quarantine store, the task store
// of a per-test host root, the platform's terminal sessions and a recording
// management server; the local zone is US Eastern time with its daylight rule.
#include "velta/remediation/remediation_action_center.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <set>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "platform/registry/registry.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "platform/security/wts.h"
#include "qb/qbapi.h"
#include "settings/sandbox/sandbox_verdict.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system_audit/ioc/term.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/TaskManager/tests/daylight_zone.h"
#include "velta/detail/TaskManager/tests/manager_fixture.h"
#include "velta/detail/storage_api.h"
#include "velta/detail/task_store.h"
#include "velta/detail/tests/store_fixture.h"
#include "velta/eventnotifier/message_table.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/tasks/tests/response_task_fixture.h"

namespace VELTA::BL {
namespace {

using detail::testing::Local;
using detail::testing::Utc;
using EventLines = std::vector<std::wstring>;
using Settings::SandboxActionType;

// Keeps each event as one line of text, so a test can compare a whole run of events, order
// included, with a literal list. Writing and reading take the same mutex, and All hands out a
// copy, so a test holds a stable snapshot even if a handler on another thread adds a line later.
class RecordingEvents final : public RemediationEventWriter {
 public:
  void WriteRemediationQuarantinedFile(const RemediationRecord& r) override { Add(26, r); }
  void WriteRemediationQuarantineFileFailed(const RemediationRecord& r) override { Add(27, r); }
  void WriteRemediationNeedReboot(const RemediationRecord& r) override { Add(28, r); }
  // This event carries no record, so a default one fills the line. Its path and sid are empty and
  // its status is 0, which gives "30   0" with three spaces, the form the tests expect.
  void WriteRemediationNeedScanCriticalAreas() override { Add(30, RemediationRecord{}); }
  void WriteRemediationQuarantineFileSkipped(const RemediationRecord& r) override { Add(92, r); }
  // "<event> <path> <sid> <status>" each.
  EventLines All() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Add(int event, const RemediationRecord& r) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_wstring(event) + L" " + r.file_path + L" " + r.user_sid + L" " +
                     std::to_wstring(r.status));
  }
  std::mutex mutex_;
  EventLines lines_;
};

// What the management server was asked.
struct ServerRecord {
  // Guards the members below. The record belongs to the agent and not to a server object, because
  // the center gets a new server object for each connection and what was asked must outlive it.
  std::mutex mutex;
  std::vector<std::string> logins;  // "account:password"
  std::vector<std::wstring> hosts;
  std::vector<std::wstring> names;
  std::vector<Settings::IocScannerSettings> settings;
  std::vector<Settings::TaskSchedule> schedules;
  std::vector<GroupTaskRef> group_tasks;
  // Task ids whose deletion throws after it has been recorded.
  std::set<std::wstring> failing_deletes;
  EventLines deletes;
  // A listing waits while held.
  std::condition_variable cv;
  // Set before the center starts. While it is true, GetIocScanGroupTasks blocks, which freezes a
  // removal in the middle.
  bool hold_listing = false;
  // Becomes true when a listing has been entered and stays true. It tells a waiting test that the
  // removal is under way.
  bool listing = false;
  // Points at a flag of the test that is raised once Stop has returned. It stays null in tests
  // that don't look at that order, and DeleteIocScanTask checks for null first.
  std::atomic<bool>* stop_returned = nullptr;
  bool deleted_after_stop = false;
  // The group id that FindHostGroupId answers. A test sets it to -1 to stand for a host the server
  // does not know.
  std::int32_t group = 7;
};

// Holds no state of its own, so several connections of one test add to the same record. Each
// method locks the record, since calls can come from the timer's thread while the test reads.
class RecordingServer final : public RemediationManagementServer {
 public:
  explicit RecordingServer(ServerRecord& record) : record_(record) {}
  void Login(const std::string& account, const std::string& password) override {
    std::lock_guard lock(record_.mutex);
    record_.logins.push_back(account + ":" + password);
  }
  std::int32_t FindHostGroupId(const std::wstring& host) override {
    std::lock_guard lock(record_.mutex);
    record_.hosts.push_back(host);
    return record_.group;
  }
  std::vector<GroupTaskRef> GetIocScanGroupTasks(std::int32_t) override {
    std::unique_lock lock(record_.mutex);
    // Raised under the mutex and before the wait. The wait then releases the mutex, so the test
    // can take it to poll this flag and later to clear hold_listing. With a plain lock_guard held
    // here instead, that test would block for good.
    record_.listing = true;
    record_.cv.wait(lock, [&] { return !record_.hold_listing; });
    return record_.group_tasks;
  }
  std::wstring AddIocScanTask(std::int32_t group, const std::wstring& name,
                              const Settings::IocScannerSettings& settings,
                              const Settings::TaskSchedule& schedule) override {
    std::lock_guard lock(record_.mutex);
    // The group must be the one FindHostGroupId gave out, which shows that the id is passed
    // through unchanged.
    EXPECT_EQ(group, record_.group);
    record_.names.push_back(name);
    record_.settings.push_back(settings);
    record_.schedules.push_back(schedule);
    // The name was added just before, so ids count from one. The first task is "task-1", the id
    // the success log line is checked for.
    return L"task-" + std::to_wstring(record_.names.size());
  }
  void DeleteIocScanTask(const std::wstring& id) override {
    std::lock_guard lock(record_.mutex);
    // Recorded before the possible throw, so a refused deletion still shows up as an attempt.
    record_.deletes.push_back(id);
    // Notes a deletion that comes after Stop has returned, which would break the promise that Stop
    // waits for a running removal.
    if (record_.stop_returned && *record_.stop_returned) record_.deleted_after_stop = true;
    if (record_.failing_deletes.count(id)) throw std::runtime_error("server refused");
  }

 private:
  ServerRecord& record_;
};

class TestRemediationAgent final : public RemediationAgent {
 public:
  // Keeps references to the store and the quarantine, so both must outlive the agent. The settings
  // made here are the base state: a login that decrypts to "pw", no actions, and one isolation
  // profile.
  TestRemediationAgent(TaskStore& store, QBStorage& quarantine) : store_(store), quarantine_(quarantine) {
    // "pw" as the crypto provider leaves it: UTF-16LE, each byte inverted here.
    for (std::uint8_t b : {std::uint8_t{0x70}, std::uint8_t{0}, std::uint8_t{0x77}, std::uint8_t{0}}) sandbox.CvnAuth.Local.CvnPassword.push_back(static_cast<std::uint8_t>(~b));
    sandbox.CvnAuth.Local.CvnLogin = L"corp\\admin";
    // Starts from an empty list whatever the settings' defaults hold, so a test sees just the
    // actions it sets itself.
    sandbox.Remediation.Local.Actions.clear();
    Settings::NetworkProfile profile;
    // One default profile is enough to make the exclusion list non-empty. With an empty list
    // ApplyIsolateHost writes nothing.
    profiles.Exclusions.Local.push_back(std::make_shared<Settings::NetworkProfile>(profile));
    // The timeout and the notify flag are the values the isolation test expects to find copied
    // into the local settings.
    profiles.IsolationTimeout.Local = 600;
    profiles.NotifyUser.Local = false;
  }
  SettingsSignalCommutator& GetSignalCommutator() override { return hub; }
  bool GetSandboxSettings(Settings::SandBoxServerSettings& out) override {
    out = sandbox;
    // The settings are copied out even when false is returned, so a center that ignored the result
    // would still find usable values and the test for unreadable settings would notice it.
    return has_sandbox;
  }
  bool GetIsolationProfiles(Settings::NetworkIsolationProfilesSettings& out) override {
    out = profiles;
    return true;
  }
  bool GetIsolationSettings(Settings::NetworkIsolationSettings& out) override {
    out = isolation;
    return true;
  }
  bool SetIsolationSettings(const Settings::NetworkIsolationSettings& value) override {
    isolation = value;
    // Counts the writes, so a test can tell that nothing was written from the same value being
    // written again.
    ++isolation_writes;
    return true;
  }
  TaskStore& GetTaskStore() override { return store_; }
  RemediationEventWriter& GetRemediationEvents() override { return events; }
  QBStorage& GetQuarantineStorage() override { return quarantine_; }
  // Returns null when has_sco is cleared, the case of an agent without a verifier.
  ISystemCriticalObjectsVerifier* GetScoVerifier() override { return has_sco ? &sco : nullptr; }
  tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& sealed) override {
    // Undoes the inversion made in the constructor, for example 0x70 stored as 0x8F comes back as
    // 0x70. The clear bytes are UTF-16LE, so a valid password has an even length.
    return testing::InvertedBytes(sealed);
  }
  std::unique_ptr<RemediationManagementServer> ConnectManagementServer() override {
    return std::make_unique<RecordingServer>(server);
  }
  std::wstring GetSchemaFolder() override { return L"C:\\Program\\"; }

  // The center's signal connections lead into this hub, so the agent must outlive the center.
  // Tests keep the center as a local of the test body, which ends before TearDown releases the
  // agent.
  SettingsSignalCommutator hub;
  Settings::SandBoxServerSettings sandbox;
  bool has_sandbox = true;
  Settings::NetworkIsolationProfilesSettings profiles;
  Settings::NetworkIsolationSettings isolation;
  int isolation_writes = 0;
  RecordingEvents events;
  testing::CriticalFiles sco;
  bool has_sco = true;
  ServerRecord server;

 private:
  TaskStore& store_;
  QBStorage& quarantine_;
};

// The key is created when missing and opened when present, so values set earlier in the same test
// remain. For values the center reads at construction, the call has to come before the center is
// built.
void SetEnvironmentNumber(const wchar_t* name, DWORD value) {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                      reg::KEY_ALL_ACCESS, &key, nullptr);
  reg::SetDwordValue(key, name, value);
  reg::RegCloseKey(key);
}

// The install id seeds the first delay of the removal timer, so changing it changes the delay of a
// center built afterwards.
void SetInstallId(const wchar_t* text) {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install", 0,
                      reg::KEY_ALL_ACCESS, &key, nullptr);
  reg::SetStringValue(key, L"InstallID", text);
  reg::RegCloseKey(key);
}

// Two verdicts on the same object, with the low one first on purpose. Code that takes the first
// verdict yields "Low.Risk" and code that takes the most severe yields "Trojan.Win32.Agent", so a
// test can tell the two choices apart.
std::shared_ptr<SandboxResult> Verdicts() {
  auto result = std::make_shared<SandboxResult>();
  auto low = std::make_shared<SandboxVerdict>();
  low->Name = L"Low.Risk";
  low->Object = L"C:\\src\\evil.exe";
  low->Danger = sandbox_danger::Low;
  low->VerdictType = 6;
  auto high = std::make_shared<SandboxVerdict>();
  high->Name = L"Trojan.Win32.Agent";
  high->Object = L"C:\\src\\evil.exe";
  high->Danger = sandbox_danger::High;
  high->Confidence = sandbox_confidence::Detect;
  high->VerdictType = 2;
  high->Severity = 9;
  result->Verdicts = {low, high};
  return result;
}

// Gives each test its own host root, quarantine store and agent. The center is left to the test
// itself, because registry values and agent settings often have to be in place before it is built.
class RemediationTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base comes first, since the host root and the store that the lines below write to are
    // its work.
    StoreTest::SetUp();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    platform::security::testing::SetCurrentProcessIdentity(platform::security::Identity{0, 0, {}, 1});
    QB::EnableBackupRestorePrivileges();
    SetProductDataFolderVariable();
    InstallVeltaMessageTable();
    std::filesystem::create_directories(drive_c() / "src");
    // Puts the indicator schemas at C:\Program, the folder that GetSchemaFolder of the test agent
    // names.
    std::filesystem::copy(IOC_SCHEMA_DIR, drive_c() / "Program", std::filesystem::copy_options::recursive);
    storage_ = std::make_unique<QBStorage>(QBStorage::kQuarantine, storage_agent_);
    // The store is started before the agent takes a reference to it, so a center can quarantine
    // files from its first action on.
    storage_->Start();
    agent_ = std::make_unique<TestRemediationAgent>(store_, *storage_);
  }
  void TearDown() override {
    // The agent refers to the quarantine store, so it is released first.
    agent_.reset();
    storage_.reset();
    // Drops the manual clock a removal test may have installed, so that it does not leak into the
    // next test. The identity set in SetUp is taken back for the same reason.
    platform::SetClock(nullptr);
    platform::security::RevertToSelf();
    platform::security::testing::SetCurrentProcessIdentity(std::nullopt);
    StoreTest::TearDown();
  }
  void Write(const std::wstring& path, const std::string& text) {
    std::ofstream(Host(path), std::ios::binary) << text;
  }
  bool Exists(const std::wstring& path) { return std::filesystem::exists(Host(path)); }
  // The argument changes just the object name of the signal. The verdicts still name
  // C:\src\evil.exe, so a test can see which of the two a result was taken from. The hash returns
  // in the name of the generated scan task.
  SandboxThreatDetectedSignal Detection(const std::wstring& object = L"C:\\src\\evil.exe") {
    SandboxThreatDetectedSignal signal;
    signal.detect.taskId = L"sandbox-1";
    signal.detect.hash = L"0123abcd";
    signal.detect.objectName = object;
    signal.detect.detects = Verdicts();
    signal.detect.iocDocument = SandboxDocument();
    signal.userSid = L"S-1-5-18";
    return signal;
  }
  // An OpenIOC 1.0 document as the sandbox builds them.
  static std::string SandboxDocument() {
    std::ifstream in(IOC_DOCUMENTS "/v10.ioc", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in the temporary folder.
  std::vector<std::string> TemporaryFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code form makes a missing temporary folder count as an empty one instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(Host(platform::fs::GetTempPath()), ec))
      names.push_back(entry.path().filename().string());
    return names;
  }
  // Counts matches since the log was last cleared. Tests that don't clear it between steps expect
  // growing totals.
  std::size_t Lines(const std::string& text) { return log().Matching(text).size(); }

  // The order of these members matters. Destruction runs from the last to the first, so the agent
  // goes before the quarantine store and the task store it refers to, and the task store goes
  // before the settings agent it was built on.
  testing::TestAgent settings_agent_;
  TaskStore store_{settings_agent_, false};
  testing::StorageAgent storage_agent_;
  std::unique_ptr<QBStorage> storage_;
  std::unique_ptr<TestRemediationAgent> agent_;
};

TEST(InstallationSeedTest, IsTheStandardCrcOfTheUtf16Text) {
  // zlib.crc32 over the UTF-16LE bytes of each text.
  EXPECT_EQ(InstallationSeed(L"00000000-0000-0000-0000-000000000000"), 1900010686u);
  // A second text guards against a function that ignores its input, and its value is the seed
  // behind the 373-second delay in the environment test below.
  EXPECT_EQ(InstallationSeed(L"6b29fc40-ca47-1067-b31d-00dd010662da"), 2542635121u);
}

// The separator is kept as written, so forward slashes stay forward. A drive with no separator
// keeps just "C:". A bare or empty name gives an empty folder, which later means that the scan
// gets no custom area.
TEST(ObjectFolderTest, KeepsTheDriveAndFolderWithTheirSeparator) {
  for (auto [name, folder] : {std::pair<const wchar_t*, const wchar_t*>{L"C:\\dir\\file.exe", L"C:\\dir\\"},
                              {L"evil.exe", L""},
                              {L"C:evil.exe", L"C:"},
                              {L"C:/dir/x.exe", L"C:/dir/"},
                              {L"", L""}})
    EXPECT_EQ(ObjectFolder(name), folder) << platform::WideToUtf8(name);
}

// The cases share one registry and run in order, so a value stays until a later case overwrites
// it. The install id of the fourth case still sets the delay in the fifth, and its period of 3600
// comes from the case before it. Reordering the cases changes the expected lines.
TEST_F(RemediationTest, EnvironmentValuesGiveTheirDefaultsLimitsAndTheFirstDelay) {
  struct Case {
    const char* name;
    std::function<void()> set;
    const char* line;  // the timer line, or none
  } cases[] = {
      // No install id: the zero GUID seeds the generator.
      {"defaults", [] {},
       "Remediation periodic operation initialized: dueue=129000 ms, timeout=60000 ms, "
       "randomization=600 sec, period=604800 sec"},
      {"zeros",
       [] {
         // Zero counts as not set. The expected line is the one of the defaults, with a period of
         // 604800 and a randomization of 600 seconds, not a timer that removes at once.
         SetEnvironmentNumber(L"RemoveAutoIocPeriod", 0);
         SetEnvironmentNumber(L"RandomizeRemoveAutoIoc", 0);
       },
       "Remediation periodic operation initialized: dueue=129000 ms, timeout=60000 ms, "
       "randomization=600 sec, period=604800 sec"},
      {"limits",
       [] {
         SetEnvironmentNumber(L"RemoveAutoIocPeriod", 3600);
         // 100000 does not fit in 16 bits and is limited to 65535, not wrapped to 34464. The delay
         // of 61329 seconds lies below that limit, just as 129 lies below 600.
         SetEnvironmentNumber(L"RandomizeRemoveAutoIoc", 100000);
       },
       "Remediation periodic operation initialized: dueue=61329000 ms, timeout=60000 ms, "
       "randomization=65535 sec, period=3600 sec"},
      {"an installation of its own",
       [] {
         // The same settings on another installation give another delay, which spreads the first
         // removals of many hosts over the randomization time.
         SetInstallId(L"6b29fc40-ca47-1067-b31d-00dd010662da");
         SetEnvironmentNumber(L"RandomizeRemoveAutoIoc", 1000);
       },
       "Remediation periodic operation initialized: dueue=373000 ms, timeout=60000 ms, "
       "randomization=1000 sec, period=3600 sec"},
      // A value that is no number of four bytes gives the default, logged.
      {"unreadable",
       [] {
         namespace reg = platform::registry;
         HKEY key = nullptr;
         reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                             reg::KEY_ALL_ACCESS, &key, nullptr);
         // Eight bytes of a type other than a four-byte number. The period falls back to 604800,
         // while the install id and the randomization of the previous case still give a delay of
         // 373 seconds.
         const BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 1};
         reg::RegSetValueEx(key, L"RemoveAutoIocPeriod", reg::REG_QWORD, eight, sizeof eight);
         reg::RegCloseKey(key);
       },
       "Remediation periodic operation initialized: dueue=373000 ms, timeout=60000 ms, "
       "randomization=1000 sec, period=604800 sec"},
      {"disabled", [] { SetEnvironmentNumber(L"DisableRemoveAutoIoc", 1); }, nullptr},
  };
  for (const auto& c : cases) {
    c.set();
    // Twice: the delay is the same on every start of one installation.
    for (int start = 0; start < 2; ++start) {
      // Without clearing, the lines of the earlier start would break the check for exactly one
      // line.
      log().clear();
      // Built after the case has set its values, because the center reads them in its constructor.
      RemediationActionCenter center(*agent_);
      center.Start();
      // Stopping right away is enough. The timer line is written by Start, and the shortest first
      // delay expected here is 129 seconds, so no removal gets to run.
      center.Stop();
      const auto lines = log().Matching("Remediation periodic operation initialized");
      if (c.line) {
        // An assertion that ends the test, since the first line is read next.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].text, c.line) << c.name;
        if (std::string(c.name) == "unreadable") {
          const auto unreadable = log().Matching("Unable to read RemoveAutoIocPeriod: ");
          ASSERT_EQ(unreadable.size(), 1u);
          EXPECT_EQ(unreadable[0].level, 500);
        }
      } else {
        EXPECT_TRUE(lines.empty()) << c.name;
        EXPECT_EQ(Lines("DisableRemoveAutoIoc=true"), 1u);
      }
    }
  }
}

// The "after found IoC" actions don't run at detection time. They travel as numbers in the
// generated task, 1 for the critical areas and 2 for quarantine, in list order and with duplicates
// kept. The other actions run at once and leave events, and without the find action no task is
// made.
TEST_F(RemediationTest, ActionListsDecideTheGeneratedScanTask) {
  struct Case {
    std::vector<SandboxActionType> actions;
    bool task;
    std::vector<std::int32_t> scan_actions;
    EventLines events;
  } cases[] = {
      {{SandboxActionType::FindIdicatorOfCompromise, SandboxActionType::ScanCriticalAreasAfterFoundIoC,
        SandboxActionType::QuarantineObjectAfterFoundIoC, SandboxActionType::QuarantineObjectAfterFoundIoC},
       true,
       {1, 2, 2},
       {}},
      {{SandboxActionType::FindIdicatorOfCompromise}, true, {}, {}},
      {{SandboxActionType::ScanCriticalAreas, SandboxActionType::NotifyLocalUser,
        SandboxActionType::QuarantineObject, SandboxActionType::IsolateCompromisedHost},
       false,
       {},
       {L"30   0", L"26 C:\\src\\evil.exe S-1-5-18 0"}},
  };
  for (const auto& c : cases) {
    log().clear();
    // A new agent gives each case empty events, an empty server record and a zero isolation count.
    // The center of the previous round has already been destroyed at the end of the loop body, so
    // nothing still refers to the old agent.
    agent_ = std::make_unique<TestRemediationAgent>(store_, *storage_);
    agent_->sandbox.Remediation.Local.Actions = c.actions;
    // Written anew for each case, because the last case quarantines the file and so deletes it.
    Write(L"C:\\src\\evil.exe", "MZ");
    RemediationActionCenter center(*agent_);
    center.Start();
    // Fired between Start and Stop, the time in which the center is connected to the hub.
    agent_->hub.Fire(Detection());
    center.Stop();
    EXPECT_EQ(agent_->events.All(), c.events);
    ASSERT_EQ(agent_->server.settings.size(), c.task ? 1u : 0u);
    if (!c.task) {
      // Isolation writes no remediation event, so the settings write is the visible trace that the
      // last action of the list ran.
      EXPECT_EQ(agent_->isolation_writes, 1);
      continue;
    }
    const auto& scan = agent_->server.settings[0];
    EXPECT_EQ(scan.Remediation.Actions, c.scan_actions);
    // The second case has no follow-up actions, and there the flag must be off as well, not just
    // the list empty.
    EXPECT_EQ(scan.Remediation.UseActions, !c.scan_actions.empty());
    EXPECT_TRUE(scan.BaseSettings.AutoGenerated);
    EXPECT_TRUE(scan.UseFileItem);
    EXPECT_TRUE(scan.FileItem.Hashes);
    EXPECT_TRUE(scan.FileItem.ScanCrititcalAreas);  // ScanArea 2 by default
    EXPECT_FALSE(scan.FileItem.OnlySystemDrive);
    EXPECT_TRUE(scan.FileItem.ScanCustomAreas);
    // The folder of the detected object, C:\src\evil.exe, is scanned in addition to the area
    // chosen in the settings.
    EXPECT_EQ(scan.FileItem.CustomAreas, std::vector<std::wstring>{L"C:\\src\\"});
    // The most severe verdict, not the first.
    EXPECT_EQ(scan.BasicThreatInfo.Name, L"Trojan.Win32.Agent");
    EXPECT_EQ(scan.BasicThreatInfo.Type, 2u);
    EXPECT_EQ(scan.BasicThreatInfo.Severity, 9u);
    EXPECT_EQ(agent_->server.names, std::vector<std::wstring>{L"Automatic IOC scanning (Lumetrica Sandbox request 0123abcd)"});
    // Shows the whole way of the password: decrypted, read as UTF-16LE and handed over as narrow
    // text. One entry means a single login for the task.
    EXPECT_EQ(agent_->server.logins, std::vector<std::string>{"corp\\admin:pw"});
    EXPECT_EQ(Lines("ScanIoC task successfully created taskid=task-1"), 1u);
    EXPECT_FALSE(scan.IocData.empty());
    // Manual mode by default: no active schedule.
    EXPECT_FALSE(agent_->server.schedules[0].Enable);
    // Creating the scan task leaves the detected file alone, since quarantine is here an action of
    // the later scan.
    EXPECT_TRUE(Exists(L"C:\\src\\evil.exe"));
    // The clear password reached no log line.
    for (const auto& line : log().lines()) EXPECT_EQ(line.text.find("pw"), std::string::npos) << line.text;
  }
}

TEST_F(RemediationTest, TheIocDataIsAZipOfTheDocumentAndNoCopyStaysBehind) {
  // Never started, since building the archive needs neither the hub nor the timer.
  RemediationActionCenter center(*agent_);
  const std::string document = SandboxDocument();
  const auto bytes = center.BuildIocData(document);
  ASSERT_FALSE(bytes.empty());
  // The archive is built through files in the temporary folder, and they must be gone when the
  // call returns.
  EXPECT_TRUE(TemporaryFiles().empty());
  // Python's zipfile reads it: one deflated ".ioc" entry holding the document.
  const auto archive = host_root() / "ioc.zip";
  // The stream is a temporary that closes at the end of this statement, so Python reads a complete
  // file below.
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  // The first argument is the archive and the second the source document. The output lists the
  // number of entries, then whether the name ends in ".ioc", whether it is deflated and whether
  // the bytes are equal, so "1 True True True" passes all four.
  const std::string command =
      "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); i = z.infolist(); "
      "print(len(i), i[0].filename.endswith('.ioc'), i[0].compress_type == zipfile.ZIP_DEFLATED, "
      "z.read(i[0]) == open(sys.argv[2], 'rb').read())\" " +
      archive.string() + " " IOC_DOCUMENTS "/v10.ioc";
  EXPECT_EQ(platform::testing::CommandOutput(command.c_str()), std::optional<std::string>("1 True True True\n"));

  // A damaged document: the signal's handling ends, and its copy is gone too.
  EXPECT_THROW(
      {
        try {
          // Half of the document leaves its XML unclosed, so it fails as invalid. That is an
          // exception and not the empty result that stands for a failed file step.
          center.BuildIocData(document.substr(0, document.size() / 2));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unable to create ioc conatainer to ioc-scan: invalid ioc");
          // The inner block checks the message, then throws on so that the outer check still sees
          // the exception type.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(TemporaryFiles().empty());
  agent_->sandbox.Remediation.Local.Actions = {SandboxActionType::FindIdicatorOfCompromise};
  auto signal = Detection();
  signal.detect.iocDocument = "<ioc";
  EXPECT_THROW(center.OnSandboxThreatDetected(signal), std::runtime_error);
  // The exception comes before the server is asked to add anything, so no task with broken data is
  // left behind.
  EXPECT_TRUE(agent_->server.names.empty());
}

// The signal's object name has no folder although the verdicts name one. The empty result shows
// that the custom area comes from the object name. Scan area 1 asks for the system drive alone,
// unlike the default of 2 that asks for the critical areas.
TEST_F(RemediationTest, ABareObjectNameScansNoCustomArea) {
  agent_->sandbox.Remediation.Local.Actions = {SandboxActionType::FindIdicatorOfCompromise};
  agent_->sandbox.Additional.Local.ScanArea = 1;
  RemediationActionCenter center(*agent_);
  center.OnSandboxThreatDetected(Detection(L"evil.exe"));
  ASSERT_EQ(agent_->server.settings.size(), 1u);
  const auto& file = agent_->server.settings[0].FileItem;
  EXPECT_FALSE(file.ScanCustomAreas);
  EXPECT_TRUE(file.CustomAreas.empty());
  EXPECT_TRUE(file.OnlySystemDrive);
  EXPECT_FALSE(file.ScanCrititcalAreas);
  const auto empty = log().Matching("Custom scan path is empty. ObjectName is evil.exe");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].level, 200);
}

TEST_F(RemediationTest, FailuresEndTheSignalOrTheServerStepAsTheirKindAsks) {
  agent_->sandbox.Remediation.Local.Actions = {SandboxActionType::FindIdicatorOfCompromise,
                                               SandboxActionType::ScanCriticalAreas};
  RemediationActionCenter center(*agent_);
  // No verdicts: the list ran, the scan task is not made and the error is the caller's;
  // through the hub it ends that detection only, logged.
  auto signal = Detection();
  signal.detect.detects = nullptr;
  // The critical-areas event is still written although the find action stands first in the list.
  // The list is gone through to its end, and the scan task, which needs a verdict, is made after
  // it.
  EXPECT_THROW(center.OnSandboxThreatDetected(signal), std::invalid_argument);
  center.Start();
  agent_->hub.Fire(signal);
  center.Stop();
  EXPECT_EQ(Lines("RemediationActionCenter::OnSandboxThreatDetected failed: "), 1u);
  EXPECT_EQ(agent_->events.All(), (EventLines{L"30   0", L"30   0"}));
  EXPECT_TRUE(agent_->server.names.empty());
  // No host of this name: nothing created, logged.
  agent_->server.group = -1;
  // The login still takes place, since the group is looked up afterwards. It is the one entry
  // counted in the logins below.
  center.OnSandboxThreatDetected(Detection());
  EXPECT_TRUE(agent_->server.names.empty());
  EXPECT_EQ(Lines("Unable to apply search indicators of compromise: "), 1u);
  // An odd clear-text length is no password: no login.
  agent_->server.group = 7;
  // The added byte makes five bytes, half a UTF-16 character too many. It stays in the agent's
  // settings, so later detections of this test would fail in the same way.
  agent_->sandbox.CvnAuth.Local.CvnPassword.push_back(0xFF);
  center.OnSandboxThreatDetected(Detection());
  EXPECT_EQ(agent_->server.logins.size(), 1u);  // only the earlier one
  EXPECT_EQ(Lines("Unable to apply search indicators of compromise: "), 2u);
  // Settings that cannot be read cancel everything.
  agent_->has_sandbox = false;
  center.OnSandboxThreatDetected(Detection());
  EXPECT_EQ(Lines("Unable to load SandboxService settings: remediation actions were cancelled"), 1u);
  // Two detections without verdicts, one with an unknown host and one with a bad password wrote
  // event 30 once each. The detection without settings added none, which leaves four.
  EXPECT_EQ(agent_->events.All().size(), 4u);
}

TEST_F(RemediationTest, IsolationCopiesTheProfileIntoTheLocalValues) {
  // With this value set, a detection isolates the host although its action list is empty.
  SetEnvironmentNumber(L"IsolateHostAfterSandboxDetect", 1);
  // Enforced and Locked get values that differ from the Local value written later. They must come
  // back unchanged, since a center that replaced the whole setting would wipe out what the policy
  // holds.
  agent_->isolation.Enable.Enforced = false;
  agent_->isolation.Enable.Locked = true;
  RemediationActionCenter center(*agent_);
  center.OnSandboxThreatDetected(Detection());  // an empty action list
  ASSERT_EQ(agent_->isolation_writes, 1);
  EXPECT_TRUE(agent_->isolation.Enable.Local);
  EXPECT_FALSE(agent_->isolation.Enable.Enforced);
  EXPECT_TRUE(agent_->isolation.Enable.Locked);
  EXPECT_EQ(agent_->isolation.Exclusions.Local.size(), 1u);
  EXPECT_EQ(agent_->isolation.IsolationTimeout.Local, 600u);
  EXPECT_FALSE(agent_->isolation.NotifyUser.Local);
  EXPECT_EQ(Lines("Network Isolation applying on Sandbox detect. ObjectName is C:\\src\\evil.exe"), 1u);
  EXPECT_EQ(Lines("Remediation action was completed: NetworkIsolation profiles were applyed"), 1u);

  // Without profile exclusions nothing is written.
  agent_->profiles.Exclusions.Local = {};
  // Called directly, with the isolation count still at 1 from the detection above, so an unchanged
  // count proves that nothing was written.
  center.ApplyIsolateHost();
  EXPECT_EQ(agent_->isolation_writes, 1);
  EXPECT_EQ(Lines("NetworkIsolation profiles list is empty: remediation actions were cancelled"), 1u);
}

TEST_F(RemediationTest, ScheduleModesPlaceTheScanOnceInItsWindow) {
  // Mode 1: no active schedule.
  auto manual = MakeAutoIocScanSchedule(1, Utc(2026, 1, 7, 10, 0, 0), 79200, 21600);
  EXPECT_FALSE(manual.Enable);
  EXPECT_EQ(manual.Frequency, Settings::TaskScheduleFrequency::NotScheduled);
  // Mode 2 at 10:00:00 UTC: that day's UTC midnight and 15 minutes later.
  auto now = MakeAutoIocScanSchedule(2, Utc(2026, 1, 7, 10, 0, 0), 79200, 21600);
  EXPECT_TRUE(now.Enable);
  EXPECT_EQ(now.ActivateTime, Utc(2026, 1, 7, 0, 0, 0));
  // 36900 seconds is 10:15, the detection at 10:00 plus 15 minutes, counted from the UTC midnight
  // in ActivateTime.
  EXPECT_EQ(now.StartTime, 36900u);
  EXPECT_EQ(now.Frequency, Settings::TaskScheduleFrequency::Once);
  EXPECT_EQ(now.UnitCount, 0);
  EXPECT_TRUE(now.EnableDurationLimit);
  EXPECT_EQ(now.DurationLimit, 60u);
  EXPECT_TRUE(now.RunMissedTasks);
  EXPECT_TRUE(now.EnableRandomizationPeriod);
  // In seconds, so this scan starts somewhere between 10:15 and 10:25. The last test of the file
  // checks that span with the real scheduler.
  EXPECT_EQ(now.RandomizationPeriod, 600);
  EXPECT_FALSE(now.EnableDeactivate);
  // Mode 3 with a window from 22:00 to 06:00 local time.
  struct Case {
    // The window is given in seconds of the local day, so 79200 is 22:00 and 21600 is 06:00. An
    // end below the start means that the window runs over midnight. Inside the window the scan
    // comes 15 minutes after detection, outside it 15 minutes after the next start.
    std::int64_t at, start, end, activates;
  } cases[] = {
      {Local(2026, 1, 7, 23, 0, 0), 79200, 21600, Local(2026, 1, 7, 23, 15, 0)},
      {Local(2026, 1, 7, 12, 0, 0), 79200, 21600, Local(2026, 1, 7, 22, 15, 0)},
      // The window that began the evening before is not looked at.
      {Local(2026, 1, 7, 3, 0, 0), 79200, 21600, Local(2026, 1, 7, 22, 15, 0)},
      // Past a window of the same day: the next day's.
      {Local(2026, 1, 7, 12, 0, 0), 3600, 7200, Local(2026, 1, 8, 1, 15, 0)},
      // A negative start is midnight.
      {Local(2026, 1, 7, 0, 30, 0), -5, 3600, Local(2026, 1, 7, 0, 45, 0)},
  };
  for (const auto& c : cases) {
    const auto s = MakeAutoIocScanSchedule(3, c.at, c.start, c.end);
    // The schedule splits the time into a UTC midnight and an offset, so the sum is compared. For
    // example, 22:15 local time in January is 03:15 UTC on the next day, and the sum has to give
    // that instant.
    EXPECT_EQ(s.ActivateTime + s.StartTime, c.activates) << c.at << " " << c.start;
    EXPECT_EQ(s.ActivateTime % 86400, 0);
  }
  // The first and the last case lie inside their window and start from the detection. The three
  // others wait for the next start of theirs.
  EXPECT_EQ(Lines("Activate ioc scan in postpone interval"), 2u);
  EXPECT_EQ(Lines("Scheduled postpone interval: ["), 3u);
}

TEST_F(RemediationTest, QuarantineDeletesReschedulesOrReportsEachFile) {
  Write(L"C:\\src\\plain.exe", "plain");
  Write(L"C:\\src\\denied.exe", "denied");
  // The read-only attribute lets the file be copied into the quarantine but not deleted, which
  // leads to a deletion at the next restart.
  ASSERT_EQ(platform::fs::SetFileAttributes(L"C:\\src\\denied.exe", platform::fs::FILE_ATTRIBUTE_READONLY),
            ERROR_SUCCESS);
  Write(L"C:\\src\\locked.exe", "locked");
  platform::testing::ChildProcess holder({FILE_HOLDER, "C:\\src\\locked.exe"});
  // The child must hold the file before the quarantine runs. Without this wait the file could
  // still be free and be deleted at once.
  ASSERT_TRUE(holder.WaitForLine("held"));
  RemediationActionCenter center(*agent_);
  const auto detects = Verdicts();
  const std::wstring sid = L"S-1-5-18";
  // The first four are well-formed paths with different outcomes. The other six are refused for
  // their form or kind: a folder, a "\\?\" prefix, an empty path, a relative one, one with ".."
  // and one that names a stream.
  for (const wchar_t* path :
       {L"C:\\src\\plain.exe", L"C:\\src\\denied.exe", L"C:\\src\\locked.exe", L"C:\\src\\missing.exe",
        L"C:\\src", L"\\\\?\\C:\\src\\plain.exe", L"", L"src\\plain.exe", L"C:\\src\\..\\src\\denied.exe",
        L"C:\\src\\denied.exe:stream"})
    center.ApplyQuarantineFile(sid, path, detects.get());
  holder.Stop();
  const auto events = agent_->events.All();
  // One event for each path, in the order given, so a refused path neither stays silent nor stops
  // the ones after it.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0], L"26 C:\\src\\plain.exe S-1-5-18 0");
  EXPECT_EQ(events[1], L"28 C:\\src\\denied.exe S-1-5-18 0");
  EXPECT_EQ(events[2], L"28 C:\\src\\locked.exe S-1-5-18 0");
  // The store's own code for a file it cannot copy; the file stays where it was.
  EXPECT_EQ(events[3].rfind(L"27 C:\\src\\missing.exe S-1-5-18 ", 0), 0u);
  // The exact code belongs to the store, so the test asks just that the status is not success.
  EXPECT_NE(events[3], L"27 C:\\src\\missing.exe S-1-5-18 0");
  // The refused paths all report 87, the system's code for an invalid parameter, and are given
  // back exactly as they came in.
  const EventLines refused(events.begin() + 4, events.end());
  EXPECT_EQ(refused, (EventLines{L"27 C:\\src S-1-5-18 87", L"27 \\\\?\\C:\\src\\plain.exe S-1-5-18 87",
                              L"27  S-1-5-18 87", L"27 src\\plain.exe S-1-5-18 87",
                              L"27 C:\\src\\..\\src\\denied.exe S-1-5-18 87",
                              L"27 C:\\src\\denied.exe:stream S-1-5-18 87"}));
  EXPECT_FALSE(Exists(L"C:\\src\\plain.exe"));
  EXPECT_TRUE(Exists(L"C:\\src\\denied.exe"));
  EXPECT_TRUE(std::filesystem::is_directory(Host(L"C:\\src")));
  const auto pending = platform::fs::GetPendingFileRenameOperations();
  // The read-only and the locked file. An empty target in a pending rename means that the file is
  // deleted at the next restart.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending[0].target.empty());
  // Three copies in the quarantine, under the first verdict's name.
  EXPECT_EQ(storage_->GetIds(L"").size(), 3u);
}

// Session 0 has no user in front of it, so it is taken as a request to tell whoever is active. A
// request for any other session goes to that session alone.
TEST_F(RemediationTest, SessionZeroMessagesEveryActiveSession) {
  namespace wts = platform::security;
  wts::testing::AddWtsSession({2, L"RDP-Tcp#1", wts::WTSActive, 1000});
  // Disconnected, so the message for session 0 must pass it over.
  wts::testing::AddWtsSession({3, L"RDP-Tcp#2", wts::WTSDisconnected, 1001});
  RemediationActionCenter center(*agent_);
  center.ApplyNotifyLocalUser(0, L"S-1-5-18", *Verdicts());
  auto sent = wts::testing::SentMessages();
  // Session 1 is already there without being added and is active, so with session 2 that makes two
  // messages.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\"session\": 1"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("\"session\": 2"), std::string::npos) << sent[1];
  for (const auto& line : sent) {
    EXPECT_NE(line.find("\"title\": \"Malicious object detected\""), std::string::npos) << line;
    // The sent messages are recorded as JSON, which doubles each backslash, and the C++ literal
    // doubles them once more. That is why four stand for one.
    EXPECT_NE(line.find("Lumetrica Ostrel Agent has detected the C:\\\\src\\\\evil.exe on device "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("Detected: Trojan.Win32.Agent. User name: "), std::string::npos) << line;
    EXPECT_NE(line.find("\"style\": 16"), std::string::npos) << line;
    EXPECT_NE(line.find("\"timeout\": 60"), std::string::npos) << line;
    // The center does not wait for the user's answer, since an unattended session would hold up
    // the remaining actions.
    EXPECT_NE(line.find("\"wait\": false"), std::string::npos) << line;
  }
  // A session named outright gets its message even when it is disconnected, so the active state
  // matters just for the broadcast above.
  center.ApplyNotifyLocalUser(3, L"S-1-5-18", *Verdicts());
  sent = wts::testing::SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].find("\"session\": 3"), std::string::npos) << sent[2];
}

// A matched item of an IOC scan with the attributes it was given.
class MatchedItem final : public system_audit::ioc::term {
 public:
  // Any kind and any set of attributes can be given, even none, to form items that a real scan
  // would rarely deliver.
  MatchedItem(std::wstring kind, std::map<std::wstring, std::wstring> attributes)
      : kind_(std::move(kind)), attributes_(std::move(attributes)) {}
  std::wstring name() const override { return kind_; }
  system_audit::ioc::term_value attribute(const std::wstring& path) const override {
    const auto found = attributes_.find(path);
    // The call must not return, because the iterator is dereferenced right after it and would then
    // point past the last attribute.
    if (found == attributes_.end()) system_audit::ioc::throw_unknown_attribute(path);
    return system_audit::ioc::make_text_value(found->second);
  }
  bool exists(const std::wstring& path) const override { return attributes_.count(path) != 0; }

 private:
  std::wstring kind_;
  std::map<std::wstring, std::wstring> attributes_;
};

std::shared_ptr<system_audit::ioc::term> FileItem(const std::wstring& path) {
  return std::make_shared<MatchedItem>(L"FileItem",
                                       std::map<std::wstring, std::wstring>{{L"FileItem/FullPath", path}});
}

TEST_F(RemediationTest, IocActionsQuarantineMatchedFilesAsLocalSystemAndSkipCriticalOnes) {
  Write(L"C:\\src\\match.exe", "match");
  Write(L"C:\\src\\kernel.dll", "critical");
  Write(L"C:\\src\\process.exe", "process");
  // Marks this file as critical, so the check for such objects must keep it from being
  // quarantined.
  agent_->sco.Add(L"C:\\src\\kernel.dll");
  // Four cases in one list: an ordinary file, a critical file, an item that is no file and is
  // passed over without an event, and a file item without a path, which is reported as failed with
  // an empty path.
  const std::vector<std::shared_ptr<system_audit::ioc::term>> items = {
      FileItem(L"C:\\src\\match.exe"), FileItem(L"C:\\src\\kernel.dll"),
      std::make_shared<MatchedItem>(L"ProcessItem",
                                    std::map<std::wstring, std::wstring>{{L"ProcessItem/path", L"C:\\src\\process.exe"}}),
      std::make_shared<MatchedItem>(L"FileItem", std::map<std::wstring, std::wstring>{})};
  IndicatorsOfCompromiseDetectedSignal signal;
  signal.items = items;
  // Action 4 has no meaning to the center and is passed over. Isolation stands after it on
  // purpose, so the write counted below shows that an unknown number does not end the list.
  signal.actions = {1, 2, 4, 3};
  signal.threatInfo.Name = L"IOC.Match";
  signal.checkScoObjects = true;
  RemediationActionCenter center(*agent_);
  center.Start();
  agent_->hub.Fire(signal);
  center.Stop();
  // The request for a critical-areas scan comes first because action 1 does, and the file events
  // follow the order of the items. The sid is the one of Local System, as a scan has no user
  // behind it.
  EXPECT_EQ(agent_->events.All(), (EventLines{L"30   0", L"26 C:\\src\\match.exe S-1-5-18 0",
                                               L"92 C:\\src\\kernel.dll S-1-5-18 328",
                                               L"27  S-1-5-18 87"}));
  EXPECT_EQ(Lines("[RemediationActionCenter] object: C:\\src\\kernel.dll was skipped because sco"), 1u);
  EXPECT_TRUE(Exists(L"C:\\src\\kernel.dll"));
  EXPECT_TRUE(Exists(L"C:\\src\\process.exe"));
  EXPECT_EQ(agent_->isolation_writes, 1);
  ASSERT_EQ(storage_->GetIds(L"").size(), 1u);
  // Quarantined under the scan's threat name.
  EXPECT_EQ(storage_->GetRowById(storage_->GetIds(L"").front()).virname, L"IOC.Match");

  // Without the check, or without a verifier, the critical file is quarantined too.
  agent_->has_sco = false;
  // The check is still asked for, but there is no verifier to answer it, so the file counts as not
  // critical. The empty result shows that a quarantine also works without a verdict.
  center.ApplyQuarantineIocFiles({FileItem(L"C:\\src\\kernel.dll")}, SandboxResult{}, true);
  EXPECT_EQ(agent_->events.All().back(), L"26 C:\\src\\kernel.dll S-1-5-18 0");
}

class RemovalTest : public RemediationTest {
 protected:
  void SetUp() override {
    RemediationTest::SetUp();
    // Installed before a test builds its center, because the removal period is counted from the
    // center's construction on this clock.
    platform::SetClock(clock_);
    clock_->Set(platform::UnixSecondsToFileTime(Utc(2026, 1, 1, 0, 0, 0)));
  }
  std::wstring IocGroupTask(const std::wstring& name, bool generated) {
    const std::wstring ptid = store_.CreatePersistentTask(0x1006, 3, name);
    auto holder = std::make_shared<Settings::TaskSettingsHolder<Settings::IocScannerSettings>>();
    holder->GetSettings().BaseSettings.AutoGenerated = generated;
    store_.SetTaskSettings(ptid, *holder);
    return ptid;
  }
  void Advance(std::int64_t seconds) { clock_->Advance(std::chrono::seconds(seconds)); }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

TEST_F(RemovalTest, OnlyIdleGeneratedGroupScansAreRemovedAndAFailingDeleteIsPassedOver) {
  SetEnvironmentNumber(L"RemoveAutoIocPeriod", 3600);
  const std::wstring aaa = IocGroupTask(L"Automatic IOC scanning (Lumetrica Sandbox request aaa)", true);
  const std::wstring bbb = IocGroupTask(L"Automatic IOC scanning (Lumetrica Sandbox request bbb)", true);
  // If this name were used for matching, the scans ccc and ddd on the server would be deleted too,
  // as an empty text is contained in any other.
  IocGroupTask(L"", true);  // an empty name is in every display name
  IocGroupTask(L"manual scan", false);
  const std::wstring busy = IocGroupTask(L"Automatic IOC scanning (Lumetrica Sandbox request ccc)", true);
  // Created with 2 where the others have 3, so it is not among the group tasks looked at, and
  // g-ddd stays on the server although its name matches.
  store_.CreatePersistentTask(0x1006, 2, L"Automatic IOC scanning (Lumetrica Sandbox request ddd)");
  // The second display name has " copy" added. It is still removed, because a server task matches
  // when its display name contains the local name.
  agent_->server.group_tasks = {{L"g-aaa", L"Automatic IOC scanning (Lumetrica Sandbox request aaa)"},
                                {L"g-bbb", L"Automatic IOC scanning (Lumetrica Sandbox request bbb) copy"},
                                {L"g-ccc", L"Automatic IOC scanning (Lumetrica Sandbox request ccc)"},
                                {L"g-ddd", L"Automatic IOC scanning (Lumetrica Sandbox request ddd)"}};
  agent_->server.failing_deletes = {L"g-aaa"};
  // Not started, so no timer runs and the test alone decides when a removal takes place.
  RemediationActionCenter center(*agent_);
  Advance(3000);
  Settings::TaskHistoricalInfo history;
  history.PersistentTaskId = busy;
  // The busy task starts at 3000 seconds. At the removal, 3700 seconds in, it has been idle for
  // 700, less than the period of 3600, and is kept.
  history.LastStartTime = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
  store_.SavePersistentTaskHistoricalInfo(busy, history);
  // Not yet a period since the center started.
  center.PeriodicOperation();
  EXPECT_TRUE(agent_->server.deletes.empty());
  // Now 3700 seconds have passed since construction, which is more than one period, so the next
  // call does its work.
  Advance(700);
  center.PeriodicOperation();
  auto deletes = agent_->server.deletes;
  // Sorted, since the order of the deletions is not part of what is checked.
  std::sort(deletes.begin(), deletes.end());
  // The deletion of g-aaa was refused but recorded as an attempt, and g-bbb was still deleted, so
  // one failure does not end the removal.
  EXPECT_EQ(deletes, (EventLines{L"g-aaa", L"g-bbb"}));
  EXPECT_EQ(Lines("Unable to remove IocScan task taskId='g-aaa': server refused"), 1u);
  EXPECT_EQ(Lines("Cleaning of auto generated IocScan tasks was finished"), 1u);
  EXPECT_EQ(Lines("will not be remove: should be auto-generated"), 1u);
  EXPECT_EQ(Lines("will not be remove: LastStartTime="), 1u);
  // A single login shows that the first call, made before the period was over, did not even
  // contact the server.
  EXPECT_EQ(agent_->server.logins, std::vector<std::string>{"corp\\admin:pw"});
  // The local tasks stay.
  EXPECT_EQ(store_.GetTasksInfo(0x1006, 3).size(), 5u);
  // The next minute is within the period of the last run.
  Advance(60);
  center.PeriodicOperation();
  EXPECT_EQ(agent_->server.deletes.size(), 2u);
  (void)aaa;
  (void)bbb;
}

TEST_F(RemovalTest, AStoppedCenterRemovesNothing) {
  SetEnvironmentNumber(L"RemoveAutoIocPeriod", 60);
  IocGroupTask(L"Automatic IOC scanning (Lumetrica Sandbox request aaa)", true);
  agent_->server.group_tasks = {{L"g-aaa", L"Automatic IOC scanning (Lumetrica Sandbox request aaa)"}};
  RemediationActionCenter center(*agent_);
  center.Start();
  center.Stop();
  // More than the period of 60 seconds, so the stop is the one reason left for the calls below to
  // do nothing.
  Advance(120);
  center.PeriodicOperation();
  // The selection checks for the stop as well, so a removal that is already running can end early.
  EXPECT_TRUE(center.SelectAutoGeneratedIocTasks(60).empty());
  EXPECT_TRUE(agent_->server.deletes.empty());
}

TEST_F(RemovalTest, StopWaitsForARemovalTheTimerIsRunning) {
  SetEnvironmentNumber(L"RemoveAutoIocPeriod", 60);
  // Delays lie below the randomization, and with 1 the only one left is 0.
  SetEnvironmentNumber(L"RandomizeRemoveAutoIoc", 1);  // the first run at once
  IocGroupTask(L"Automatic IOC scanning (Lumetrica Sandbox request aaa)", true);
  agent_->server.group_tasks = {{L"g-aaa", L"Automatic IOC scanning (Lumetrica Sandbox request aaa)"}};
  // Set before Start, so the first removal is sure to stick in the listing.
  agent_->server.hold_listing = true;
  std::atomic<bool> stop_returned = false;
  agent_->server.stop_returned = &stop_returned;
  RemediationActionCenter center(*agent_);
  Advance(120);  // the timer queue counts the manual clock's ticks
  center.Start();
  // Waits until the timer's thread is inside the listing. Stopping earlier could prevent the
  // removal from starting at all, and the test would show nothing.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard lock(agent_->server.mutex);
    return agent_->server.listing;
  }));
  // Stop blocks while the listing is held, so it needs a thread of its own. This one has to stay
  // free to release the listing.
  std::thread stopper([&] {
    center.Stop();
    stop_returned = true;
  });
  // Stop has begun once the center no longer takes detections.
  const std::string probe = "IsolateHostAfterSandboxDetect=false";
  // A detection that the center takes adds one probe line to the log. When a fired detection
  // leaves the count unchanged, Stop has cut the connection and is now waiting for the removal.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    const std::size_t before = Lines(probe);
    agent_->hub.Fire(Detection());
    return Lines(probe) == before;
  }));
  // The listing is still held, so a Stop that had already returned would not have waited for it.
  EXPECT_FALSE(stop_returned);
  {
    std::lock_guard lock(agent_->server.mutex);
    // Changed under the mutex that the wait uses, so the waiting thread cannot miss the change
    // between its check and its sleep.
    agent_->server.hold_listing = false;
  }
  agent_->server.cv.notify_all();
  stopper.join();
  // The removal that was under way finished its deletion, and the next check shows that it did so
  // before Stop returned.
  EXPECT_EQ(agent_->server.deletes, EventLines{L"g-aaa"});
  EXPECT_FALSE(agent_->server.deleted_after_stop);
}

TEST_F(RemovalTest, AnImmediateScanIsStartedByTheSchedulerFifteenToTwentyFiveMinutesLater) {
  agent_->sandbox.Remediation.Local.Actions = {SandboxActionType::FindIdicatorOfCompromise};
  // The mode that places the scan 15 minutes after the detection, taken here from the sandbox
  // settings and not passed in directly.
  agent_->sandbox.Additional.Local.ScanSchedule = Settings::SandboxScanSchedule::Immidiatly;
  const std::int64_t detected = Utc(2026, 1, 7, 10, 0, 0);
  clock_->Set(platform::UnixSecondsToFileTime(detected));
  RemediationActionCenter center(*agent_);
  center.OnSandboxThreatDetected(Detection());
  ASSERT_EQ(agent_->server.schedules.size(), 1u);

  // The management server hands the task back as a persistent one.
  const std::wstring ptid = store_.CreatePersistentTask(0x1001, 3, L"scan");
  // Uses the schedule exactly as the center sent it, so this checks that the scheduler understands
  // it and not just that its fields look right.
  store_.SetTaskSchedule(ptid, agent_->server.schedules[0]);
  testing::TestTaskAgent task_agent(store_);
  TaskClassTable classes;
  AddTaskClass<testing::NoopTask>(classes);
  TaskManagerImpl manager(task_agent, classes);
  // Longer than the test could take, so the manager does not start scheduling by itself and the
  // loop below decides each step.
  manager.SetSchedulingPeriod(std::chrono::hours(1));
  manager.Initialize();
  manager.CompleteInitialization();
  std::vector<std::int64_t> starts;
  const std::string starting = "Starting task: ptid = " + platform::WideToUtf8(ptid);
  // Walks through one hour in steps of 30 seconds. A start is noted at the step where the count of
  // log lines grows, and the walk goes on past the expected time to catch a second start.
  for (std::int64_t at = detected; at <= detected + 3600; at += 30) {
    clock_->Set(platform::UnixSecondsToFileTime(at));
    const std::size_t before = Lines(starting);
    manager.ProcessScheduledOperations();
    if (Lines(starting) != before) starts.push_back(at);
  }
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_GE(starts[0], detected + 900);
  // 1500 seconds are the 15 minutes plus the 600 seconds of randomization. It is a multiple of 30,
  // so a start found at the next step cannot fall beyond it.
  EXPECT_LE(starts[0], detected + 1500);
  manager.Shutdown();
}

}  // namespace
}  // namespace VELTA::BL
