#include "dorran/systemmonitoragentproxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "dorran/tests/scripted_main_service.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "ipcclient/testing/server_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/crypto/wincrypt.h"
#include "platform/fs/file.h"
#include "platform/rpc/runtime.h"
#include "settings/store/section_table.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {
namespace {

namespace cr = ControlRpc;
namespace StlDTree = cctool::Serialization::StlDTree;
using testing::Field;
using testing::RecordedCall;
using testing::ScriptedControlServer;
using Bytes = std::vector<std::uint8_t>;
using State = LocalSettingsState;

template <class Write>
Bytes Image(Write&& write) {
  return BL::BlobOf(std::forward<Write>(write));
}

Bytes TaskSettingsImage(std::int64_t timestamp) {
  Settings::TaskSettingsHolder<Settings::GetFileSettings> holder;
  holder.GetSettings().BaseSettings.Timestamp = timestamp;
  holder.GetSettings().Path = L"C:\\evidence.bin";
  return Image([&](auto& c) { holder.Serialize(c); });
}

using testing::SectionImage;
using testing::TaskListImage;
constexpr auto Task = testing::TaskEntry;

constexpr std::uint32_t kGetFile =
    Settings::TaskSettingsHolder<Settings::GetFileSettings>::kTaskType;

class ProxyTest : public platform::testing::HostRootTest {
 public:
  void SetUp() override {
    HostRootTest::SetUp();
    server_ = std::make_unique<ScriptedControlServer>();
  }
  void TearDown() override {
    server_.reset();
    platform::rpc::testing::ResetRuntime();
    HostRootTest::TearDown();
  }

  // The procedures sent after the registration.
  std::vector<std::uint16_t> Sent() const {
    auto p = server_->procedures();
    p.erase(std::remove(p.begin(), p.end(), std::uint16_t{cr::RegisterTrustedClient}), p.end());
    return p;
  }
  std::vector<RecordedCall> CallsOf(std::uint16_t procedure) const {
    std::vector<RecordedCall> found;
    for (const auto& c : server_->calls())
      if (c.procedure == procedure) found.push_back(c);
    return found;
  }

  template <std::uint16_t N>
  void AnswerSection(std::int64_t section, std::int16_t result, Bytes image = {}) {
    server_->AnswerWhen<N>(Field(section), result, cr::BytesArg{std::move(image)});
  }
  // Every section of the settings synchronisation at its defaults.
  void AllSectionsAtDefaults() {
    using namespace Settings;
    AnswerSection<cr::GetSettings>(22, 0, SectionImage(PreventionSettings{}));
    AnswerSection<cr::GetSettings>(20, 0, SectionImage(NetworkIsolationSettings{}));
    AnswerSection<cr::GetSettings>(2, 0, SectionImage(CreateProcessNotificationSettings{}));
    AnswerSection<cr::GetSettings>(6, 0, SectionImage(LoadImageNotificationSettings{}));
    AnswerSection<cr::GetSettings>(7, 0, SectionImage(NetworkConnectionNotificationSettings{}));
    AnswerSection<cr::GetSettings>(5, 0,
                                   SectionImage(WindowsRegistryOperationNotificationSettings{}));
    AnswerSection<cr::GetSettings>(19, 0, SectionImage(FileChangeNotificationSettings{}));
    AnswerSection<cr::GetSettings>(8, 0, SectionImage(WindowsEventLogNotificationSettings{}));
    AnswerSection<cr::GetSettings>(29, 0, SectionImage(InteractiveInputNotificationSettings{}));
    AnswerSection<cr::GetSettings>(30, 0, SectionImage(ThreatDetectNotificationSettings{}));
  }

  std::unique_ptr<ScriptedControlServer> server_;
};

void ExpectProductError(const std::function<void()>& call, std::uint16_t code,
                        const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const ProductError& e) {
    EXPECT_EQ(e.area(), 5u);
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.context()->description(), message);
    EXPECT_NE(std::string(e.what()).find("dorran\\systemmonitoragentproxy"), std::string::npos)
        << e.what();
  }
}

TEST_F(ProxyTest, ConstructionRegistersAsTrustedClientOrFails) {
  server_->Answer<cr::RegisterTrustedClient>(5);
  ExpectProductError([] { SystemMonitorAgentProxy proxy; }, 5, "unable to register client");
  server_->Fault(cr::RegisterTrustedClient, 1726);
  EXPECT_THROW(SystemMonitorAgentProxy(), RpcError);
  server_->Answer<cr::RegisterTrustedClient>(0);
  SystemMonitorAgentProxy proxy;
  EXPECT_TRUE(proxy.GetChannel()->registered());
  EXPECT_EQ(server_->live_contexts(), 1u);
}

TEST_F(ProxyTest, LocalTasksReadRunningByRuntimeIdAndFinishedByPersistentId) {
  server_->Answer<cr::GetAllTasksInfo>(
      0, cr::BytesArg{TaskListImage({Task(L"{running}", kGetFile, L"{rt-1}", 2, 0),
                                     Task(L"{finished}", kGetFile, L"", 0, 9)})});
  server_->AnswerWhen<cr::GetTaskSettingsByRuntimeTaskId>(Field(std::wstring(L"{rt-1}")), 0,
                                                          cr::BytesArg{TaskSettingsImage(11)});
  server_->Answer<cr::GetTaskSettingsByRuntimeTaskId>(10);
  server_->AnswerWhen<cr::GetPersistentTaskSettings>(Field(std::wstring(L"{finished}")), 0,
                                                     cr::BytesArg{TaskSettingsImage(22)});
  server_->Answer<cr::GetPersistentTaskSettings>(10);
  SystemMonitorAgentProxy proxy;
  const auto tasks = proxy.GetLocalTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, L"{running}");
  EXPECT_EQ(tasks[0].state, 2);
  EXPECT_EQ(tasks[0].settingsVersion, 11u);
  EXPECT_EQ(tasks[1].id, L"{finished}");
  EXPECT_EQ(tasks[1].state, 9);
  EXPECT_EQ(tasks[1].settingsVersion, 22u);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{31, 35, 18}));
  EXPECT_EQ(CallsOf(cr::GetAllTasksInfo)[0].fields, (std::vector<Field>{Field(0), Field(4)}));
  EXPECT_EQ(CallsOf(cr::GetPersistentTaskSettings)[0].fields,
            (std::vector<Field>{Field(std::wstring(L"{finished}")), Field(0)}));

  EXPECT_EQ(proxy.GetTaskRuntimeIds(), (std::vector<std::pair<std::wstring, std::wstring>>{
                                           {L"{running}", L"{rt-1}"}, {L"{finished}", L""}}));
  EXPECT_EQ(proxy.GetPersistentTaskTimestamp(L"{finished}", kGetFile), 22u);
  ExpectProductError([&] { proxy.GetPersistentTaskTimestamp(L"{other}", kGetFile); }, 10,
                     "cannot get persistent task (settings) timestamp");
}

// A run that ends between the listing and its settings read leaves the task
// and its own settings: the list still comes, with their revision.
TEST_F(ProxyTest, ATaskWhoseRunEndedAfterTheListingIsReadByItsPersistentId) {
  server_->Answer<cr::GetAllTasksInfo>(
      0, cr::BytesArg{TaskListImage({Task(L"{ended}", kGetFile, L"{rt-gone}", 2, 0)})});
  server_->Answer<cr::GetTaskSettingsByRuntimeTaskId>(10);
  server_->AnswerWhen<cr::GetPersistentTaskSettings>(Field(std::wstring(L"{ended}")), 0,
                                                     cr::BytesArg{TaskSettingsImage(33)});
  server_->Answer<cr::GetPersistentTaskSettings>(12);
  SystemMonitorAgentProxy proxy;
  const auto tasks = proxy.GetLocalTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, L"{ended}");
  EXPECT_EQ(tasks[0].state, 2);
  EXPECT_EQ(tasks[0].settingsVersion, 33u);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{31, 35, 18}));
  // A task removed meanwhile fails the list, with the last read's status.
  server_->Answer<cr::GetAllTasksInfo>(
      0, cr::BytesArg{TaskListImage({Task(L"{removed}", kGetFile, L"{rt-gone}", 2, 0)})});
  ExpectProductError([&] { proxy.GetLocalTasks(); }, 12, "cannot get task settings");
}

TEST_F(ProxyTest, OneUnreadableTaskFailsTheWholeList) {
  server_->Answer<cr::GetPersistentTaskSettings>(0, cr::BytesArg{TaskSettingsImage(1)});
  SystemMonitorAgentProxy proxy;
  // A task type the settings model does not know.
  server_->Answer<cr::GetAllTasksInfo>(
      0, cr::BytesArg{
             TaskListImage({Task(L"{a}", kGetFile, L"", 0, 9), Task(L"{b}", 0x7777, L"", 0, 9)})});
  try {
    proxy.GetLocalTasks();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unable to create task settings: unknown task"),
              std::string::npos)
        << e.what();
  }
  // A settings read the service refuses.
  server_->Answer<cr::GetAllTasksInfo>(
      0, cr::BytesArg{TaskListImage({Task(L"{a}", kGetFile, L"", 0, 9)})});
  server_->Answer<cr::GetPersistentTaskSettings>(10);
  ExpectProductError([&] { proxy.GetLocalTasks(); }, 10, "cannot get task settings");
  server_->Answer<cr::GetAllTasksInfo>(5);
  ExpectProductError([&] { proxy.GetLocalTasks(); }, 5, "unable to get all tasks info");
}

TEST_F(ProxyTest, LocalSettingsStates) {
  using namespace Settings;
  SystemMonitorAgentProxy proxy;
  struct Case {
    const char* name;
    std::function<void(ProxyTest&)> script;
    std::vector<State> expected;
  };
  auto revised = [](auto settings, std::uint64_t revision, bool enable) {
    settings.Base.Revision = LockableValue<std::uint64_t>(revision);
    settings.Enable = LockableValue<bool>(enable);
    return SectionImage(settings);
  };
  const Case cases[] = {
      {"all defaults", [](ProxyTest&) {}, {}},
      {"prevention and isolation changed",
       [&](ProxyTest& t) {
         t.AnswerSection<cr::GetSettings>(22, 0, revised(PreventionSettings{}, 7, true));
         t.AnswerSection<cr::GetSettings>(20, 0, revised(NetworkIsolationSettings{}, 8, false));
       },
       {{1, State::kEnabled, 7}, {2, State::kDisabled, 8}}},
      {"isolation with an exclusion only",
       [&](ProxyTest& t) {
         NetworkIsolationSettings s;
         NetworkProfileList list;
         list.push_back(std::make_shared<NetworkProfile>());
         s.Exclusions = LockableValue<NetworkProfileList>(list);
         t.AnswerSection<cr::GetSettings>(20, 0, SectionImage(s));
       },
       {{2, State::kDisabled, 0}}},
      {"notification revisions 0 and 5 give the one with 0",
       [&](ProxyTest& t) {
         t.AnswerSection<cr::GetSettings>(6, 0, revised(LoadImageNotificationSettings{}, 5, true));
         t.AnswerSection<cr::GetSettings>(8, 0,
                                          revised(WindowsEventLogNotificationSettings{}, 0, false));
       },
       {{3, State::kDisabled, 0}}},
      {"notification revisions 3 and 5 give the one with 5",
       [&](ProxyTest& t) {
         t.AnswerSection<cr::GetSettings>(2, 0,
                                          revised(CreateProcessNotificationSettings{}, 3, false));
         t.AnswerSection<cr::GetSettings>(30, 0,
                                          revised(ThreatDetectNotificationSettings{}, 5, true));
       },
       {{3, State::kEnabled, 5}}},
      {"UseQel counts for section 6",
       [&](ProxyTest& t) {
         LoadImageNotificationSettings s;
         s.UseQel = LockableValue<bool>(false);
         t.AnswerSection<cr::GetSettings>(6, 0, SectionImage(s));
       },
       {{3, State::kEnabled, 0}}},
      {"sections failing",
       [&](ProxyTest& t) {
         t.AnswerSection<cr::GetSettings>(20, 10);
         t.AnswerSection<cr::GetSettings>(22, 0, Bytes{1, 2, 3});
         t.AnswerSection<cr::GetSettings>(19, 0,
                                          revised(FileChangeNotificationSettings{}, 4, true));
         t.AnswerSection<cr::GetSettings>(29, 5);
       },
       {{1, State::kFailed, 0}, {2, State::kFailed, 0}, {3, State::kFailed, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllSectionsAtDefaults();
    c.script(*this);
    EXPECT_EQ(proxy.GetLocalSettings(), c.expected);
  }
  const auto sent = Sent();
  std::vector<std::int64_t> sections;
  for (const auto& call : CallsOf(cr::GetSettings))
    sections.push_back(std::get<std::int64_t>(call.fields[0]));
  sections.resize(10);
  EXPECT_EQ(sections, (std::vector<std::int64_t>{22, 20, 2, 6, 7, 5, 19, 8, 29, 30}));
  // A transport failure is no section state.
  server_->Fault(cr::GetSettings, 1726);
  EXPECT_THROW(proxy.GetLocalSettings(), RpcError);
}

TEST_F(ProxyTest, CallsFromSeveralThreadsOverlapOnOneProxy) {
  server_->Answer<cr::GetAllTasksInfo>(
      0, cr::BytesArg{TaskListImage({Task(L"{a}", kGetFile, L"", 0, 9)})});
  server_->Answer<cr::GetPersistentTaskSettings>(0, cr::BytesArg{TaskSettingsImage(5)});
  SystemMonitorAgentProxy proxy;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const auto tasks = proxy.GetLocalTasks();
        right += tasks.size() == 1 && tasks[0].settingsVersion == 5;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 40);
}

class TaskWriteTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\ProgramData\\Velta\\Data"), ERROR_SUCCESS);
    store_ = std::make_unique<BL::FileCryptKeyPairStore>(
        L"C:\\ProgramData\\Velta\\Data\\CryptKeyPairSettings.bin");
    service_ = std::make_unique<BL::CryptoProvider>(*store_);
    server_->Answer<cr::GetPublicCryptoKeyForSettings>(0, cr::BytesArg{service_->GetPublicKey()});
    holder_ = std::make_shared<Settings::TaskSettingsHolder<Settings::GetFileSettings>>();
    holder_->GetSettings().Path = L"C:\\evidence.bin";
    holder_->GetSettings().BaseSettings.Timestamp = 1234;
    schedule_ = std::make_shared<Settings::TaskSchedule>();
    schedule_->Frequency = Settings::TaskScheduleFrequency::Weekly;
    schedule_->DaysOfWeek = 42;
    run_as_ = std::make_shared<Settings::TaskRunAsInfo>();
    run_as_->Enable = true;
    run_as_->ImpersonationLogin = L"CORP\\svc";
    run_as_->ImpersonationPassword = platform::Utf16LeEncode(L"s3cret!");
  }
  void TearDown() override {
    service_.reset();
    ProxyTest::TearDown();
  }

  Bytes BytesOf(std::uint16_t procedure, std::size_t field) const {
    return std::get<Bytes>(CallsOf(procedure).at(0).fields.at(field));
  }
  Settings::TaskRunAsInfo SentRunAs() const {
    Settings::TaskRunAsInfo sent;
    Settings::Deserialize(sent,
                          *StlDTree::CreateContainer(BytesOf(cr::SetPersistentTaskRunAsInfo, 1)));
    return sent;
  }

  std::unique_ptr<BL::FileCryptKeyPairStore> store_;
  std::unique_ptr<BL::CryptoProvider> service_;
  std::shared_ptr<Settings::TaskSettingsHolder<Settings::GetFileSettings>> holder_;
  std::shared_ptr<Settings::TaskSchedule> schedule_;
  std::shared_ptr<Settings::TaskRunAsInfo> run_as_;
};

TEST_F(TaskWriteTest, CreateTaskWritesSettingsSealedRunAsAndSchedule) {
  SystemMonitorAgentProxy proxy;
  proxy.CreateTask(L"{ptid}", L"Get file", holder_, schedule_, run_as_);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{15, 17, 0, 22, 20}));
  EXPECT_EQ(
      CallsOf(cr::CreatePersistentTaskEx)[0].fields,
      (std::vector<Field>{Field(std::wstring(L"{ptid}")), Field(std::int64_t{kGetFile}), Field(4),
                          Field(std::wstring(L"Get file")), Field(std::wstring())}));
  EXPECT_EQ(std::get<std::int64_t>(CallsOf(cr::SetPersistentTaskSettings)[0].fields[1]), kGetFile);

  Settings::TaskSettingsHolder<Settings::GetFileSettings> settings;
  settings.Deserialize(*StlDTree::CreateContainer(BytesOf(cr::SetPersistentTaskSettings, 2)));
  EXPECT_EQ(settings.GetSettings().Path, L"C:\\evidence.bin");
  EXPECT_EQ(settings.GetRevision(), 1234);

  Settings::TaskSchedule schedule;
  Settings::Deserialize(schedule,
                        *StlDTree::CreateContainer(BytesOf(cr::SetPersistentTaskSchedule, 1)));
  EXPECT_EQ(schedule.Frequency, Settings::TaskScheduleFrequency::Weekly);
  EXPECT_EQ(schedule.DaysOfWeek, 42);

  // The password reaches the service only sealed with its key.
  const Bytes& clear = run_as_->ImpersonationPassword;
  const Bytes wire = CallsOf(cr::SetPersistentTaskRunAsInfo)[0].in;
  EXPECT_EQ(std::search(wire.begin(), wire.end(), clear.begin(), clear.end()), wire.end());
  const Settings::TaskRunAsInfo sent = SentRunAs();
  EXPECT_TRUE(sent.Enable);
  EXPECT_EQ(sent.ImpersonationLogin, L"CORP\\svc");
  EXPECT_EQ(sent.ImpersonationPassword.size(), BL::CryptoProvider::kKeyBits / 8);
  const tool::secure_buffer opened = service_->Decrypt(sent.ImpersonationPassword);
  EXPECT_EQ(Bytes(opened.begin(), opened.end()), clear);

  // What the proxy creates carries category 4, the category it lists.
  server_->Answer<cr::GetAllTasksInfo>(
      0, cr::BytesArg{TaskListImage({Task(L"{ptid}", kGetFile, L"", 0, 0)})});
  const auto listed = proxy.GetAllTasksInfo();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->PersistentInfo.PersistentTaskId, L"{ptid}");
  EXPECT_EQ(CallsOf(cr::GetAllTasksInfo)[0].fields, (std::vector<Field>{Field(0), Field(4)}));
}

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The service's side in a process of its own: what reaches it is what its
// record file says it decoded.
TEST_F(TaskWriteTest, ServerInAnotherProcessReceivesTheSealedRecords) {
  server_.reset();
  platform::rpc::testing::ResetRuntime();
  const auto record = host_root() / "calls.txt";
  testing::ControlServerProcess child(CONTROL_TEST_SERVER_PATH, record,
                                      {"--bytes", "0=" + Hex(service_->GetPublicKey())});
  ASSERT_TRUE(child.WaitReady());
  {
    SystemMonitorAgentProxy proxy;
    proxy.CreateTask(L"{ptid}", L"Get file", holder_, schedule_, run_as_);
  }
  ASSERT_EQ(child.Stop(), 0);
  std::ifstream in(record);
  std::vector<std::string> procedures;
  std::string sealed_record;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, number;
    words >> word >> number;
    procedures.push_back(number);
    if (number == "22") sealed_record = line.substr(line.rfind('#') + 1);
  }
  EXPECT_EQ(procedures, (std::vector<std::string>{"4", "15", "17", "0", "22", "20"}));
  Settings::TaskRunAsInfo sent;
  Settings::Deserialize(sent, *StlDTree::CreateContainer(FromHex(sealed_record)));
  EXPECT_EQ(sent.ImpersonationLogin, L"CORP\\svc");
  const tool::secure_buffer opened = service_->Decrypt(sent.ImpersonationPassword);
  EXPECT_EQ(Bytes(opened.begin(), opened.end()), platform::Utf16LeEncode(L"s3cret!"));
}

TEST_F(TaskWriteTest, EmptyPasswordIsSentAsTheEncryptionOfNothing) {
  SystemMonitorAgentProxy proxy;
  run_as_->ImpersonationPassword.clear();
  proxy.UpdateTask(L"{ptid}", holder_, nullptr, run_as_);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{17, 0, 22}));
  const Settings::TaskRunAsInfo sent = SentRunAs();
  EXPECT_EQ(sent.ImpersonationPassword.size(), BL::CryptoProvider::kKeyBits / 8);
  EXPECT_TRUE(service_->Decrypt(sent.ImpersonationPassword).empty());
}

TEST_F(TaskWriteTest, WritesStopAtTheFirstFailure) {
  SystemMonitorAgentProxy proxy;
  struct Case {
    const char* name;
    std::function<void(ScriptedControlServer&)> script;
    std::uint16_t code;
    const char* message;
    std::vector<std::uint16_t> sent;
  };
  const Case cases[] = {
      {"settings refused",
       [](auto& s) { s.template Answer<cr::SetPersistentTaskSettings>(10); },
       10,
       "cannot set persistent task settings",
       {17}},
      {"no key",
       [](auto& s) { s.template Answer<cr::GetPublicCryptoKeyForSettings>(5); },
       5,
       "cannot retrieve service public key",
       {17, 0}},
      {"run-as refused",
       [](auto& s) { s.template Answer<cr::SetPersistentTaskRunAsInfo>(6); },
       6,
       "cannot set persistent task 'run as' settings",
       {17, 0, 22}},
      {"schedule refused",
       [](auto& s) { s.template Answer<cr::SetPersistentTaskSchedule>(16); },
       16,
       "cannot set persistent task schedule",
       {17, 0, 22, 20}},
  };
  std::size_t before = server_->procedures().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*server_);
    ExpectProductError([&] { proxy.WriteTaskSettings(L"{ptid}", holder_, schedule_, run_as_); },
                       c.code, c.message);
    const auto all = server_->procedures();
    EXPECT_EQ(std::vector<std::uint16_t>(all.begin() + before, all.end()), c.sent);
    before = all.size();
    server_->Answer<cr::SetPersistentTaskSettings>(0);
    server_->Answer<cr::GetPublicCryptoKeyForSettings>(0, cr::BytesArg{service_->GetPublicKey()});
    server_->Answer<cr::SetPersistentTaskRunAsInfo>(0);
  }
  // No settings holder: nothing is sent at all.
  ExpectProductError([&] { proxy.WriteTaskSettings(L"{ptid}", nullptr, schedule_, run_as_); }, 6,
                     "cannot set 'empty' persistent task settings");
  ExpectProductError([&] { proxy.CreateTask(L"{ptid}", L"n", nullptr, schedule_, run_as_); }, 6,
                     "cannot set 'empty' persistent task settings");
  EXPECT_EQ(server_->procedures().size(), before);
}

TEST_F(TaskWriteTest, PasswordThatDoesNotFitOneBlockIsNeverWritten) {
  SystemMonitorAgentProxy proxy;
  run_as_->ImpersonationPassword = Bytes(400, 'x');
  try {
    proxy.WriteTaskSettings(L"{ptid}", holder_, schedule_, run_as_);
    ADD_FAILURE() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_NE(std::string(e.what()).find("CryptEncrypt call failed"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{17, 0}));
}

TEST(EncryptForService, RefusesWhatIsNoPublicKey) {
  for (const Bytes& key : {Bytes{}, Bytes{0x06, 0x02, 0, 0}}) {
    try {
      SystemMonitorAgentProxy::EncryptForService(key, tool::secure_buffer(Bytes{1, 2}));
      ADD_FAILURE() << "no error";
    } catch (const error::win32exception& e) {
      EXPECT_NE(std::string(e.what()).find("failed to import a public key"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(platform::crypto::LiveCryptHandleCount(), 0u);
}

TEST_F(ProxyTest, TaskControlSettingsAndResults) {
  SystemMonitorAgentProxy proxy;
  server_->Answer<cr::PreparePersistentTaskStart>(0, cr::TextArg{L"{rt-9}"});
  EXPECT_EQ(proxy.StartTask(L"{ptid}"), L"{rt-9}");
  proxy.StopTask(L"{rt-9}");
  proxy.RemoveTask(L"{ptid}");
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{9, 12, 13, 23}));
  EXPECT_EQ(CallsOf(cr::StartTask)[0].fields, (std::vector<Field>{Field(std::wstring(L"{rt-9}"))}));

  Settings::TaskResultHolder<Settings::GetFileResult> result;
  const Bytes result_image = Image([&](auto& c) { result.Serialize(c); });
  server_->Answer<cr::GetTaskResultByPersistentId>(0, cr::TwoBytesOut{{9, 9}, result_image});
  const auto got = proxy.GetTaskResult(L"{ptid}", kGetFile);
  EXPECT_EQ(got->GetTaskType(), kGetFile);

  Settings::MessageBrokerSettings broker;
  broker.Base.Revision = Settings::LockableValue<std::uint64_t>(31);
  server_->AnswerWhen<cr::GetSettings>(Field(4), 0, cr::BytesArg{SectionImage(broker)});
  EXPECT_EQ(proxy.GetMessageBrokerSettings()->Base.Revision.Get(), 31u);

  Settings::SettingsHolder<Settings::SelfDefenceSettings> defence;
  proxy.SetSettings(23, defence);
  const auto set = CallsOf(cr::SetSettings).at(0);
  EXPECT_EQ(set.fields[0], Field(23));
  EXPECT_EQ(std::get<Bytes>(set.fields[1]), SectionImage(defence.Get()));

  struct Failure {
    std::function<void()> call;
    std::uint16_t procedure;
    const char* message;
  };
  const Failure failures[] = {
      {[&] { proxy.RemoveTask(L"{p}"); }, cr::RemovePersistentTask,
       "cannot remove persistent task"},
      {[&] { proxy.GetTaskResult(L"{p}", kGetFile); }, cr::GetTaskResultByPersistentId,
       "cannot get persistent task result"},
      {[&] { proxy.SetSettings(23, defence); }, cr::SetSettings, "cannot set settings"},
      {[&] { proxy.GetMessageBrokerSettings(); }, cr::GetSettings,
       "unable to get message broker settings"},
      {[&] { proxy.GetSettings<Settings::MaintenanceSettings>(); }, cr::GetSettings,
       "unable to get maintenance settings"},
      {[&] { proxy.GetSelfDefenceSettings(); }, cr::GetSettings,
       "unable to get selfdefence settings"},
      {[&] { proxy.GetConnectionSettings(); }, cr::GetSettings,
       "unable to get connection settings"},
      {[&] { proxy.GetProxySettings(); }, cr::GetSettings, "unable to get connection settings"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.message);
    cr::ForProcedure(f.procedure, [&]<std::uint16_t N>() { server_->Answer<N>(10); });
    server_->AnswerWhen<cr::GetSettings>(Field(4), 10);
    ExpectProductError(f.call, 10, f.message);
  }
}

}  // namespace
}  // namespace VELTA::Agents
