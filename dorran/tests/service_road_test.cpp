// The server agent as installed: dorran.dll in the share-process host beside
// the real main service of build/<preset>/bin over a test's host root, and
// the fake central server. The main service started late is found by the
// first initialisation; a task state change the server refuses with 503
// stays in the retry list across a killed host and is posted once by the
// first synchronisation of the next start. A file the main service collects
// for a get-file task reaches the server as one multipart report.
#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dorran/systemmonitoragentproxy.h"
#include "dorran/tests/installed_service.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_store.h"
#include "platform/scm/testing/fake_service.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/store/section_table.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/http/testing/central_server.h"
#include "velta/control/blob.h"
#include "velta/orsa/tests/rule_documents.h"

namespace VELTA {
namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using http::testing::ReadFile;
using http::testing::Shell;
using platform::testing::WaitUntil;

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The server agent's records of the trace that hold the text.
std::size_t DorranLines(const std::string& trace, const std::string& part) {
  std::size_t n = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    n += line.find("[dorran]") != std::string::npos && line.find(part) != std::string::npos;
  return n;
}

class DorranRoadTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The first initialisation every 300 ms, the first synchronisation 1 s
    // after a product start.
    ::setenv("VELTA_TEST_DORRAN_TIMERS", "300,300,1000", 1);
    peer_ = host_root() / "peer";
    fs::create_directories(peer_);
    Shell("cd " + Quoted(peer_.string()) +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem"
          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null");
    server_ = std::make_unique<http::testing::CentralServer>(
        CENTRAL_SERVER, (peer_ / "server.pem").string(), (peer_ / "server.key").string());
    ASSERT_NE(server_->https_port(), 0u);

    const std::string hostctl = std::string(VELTA_BIN_DIR) + "/hostctl";
    ASSERT_EQ(std::system((hostctl + " init > " + Quoted((peer_ / "init.txt").string())).c_str()),
              0);
    testing::WriteEmptyRuleDocuments(
        drive_c() / "ProgramData" / "Lumetrica Lab" / "Ostrel Agent" / "4.0" / "Data",
        FILTERS_SCHEMA);
    ASSERT_EQ(std::system(
                  (hostctl + " boot > " + Quoted((peer_ / "boot.txt").string()) + " 2>&1").c_str()),
              0);
    ASSERT_NO_FATAL_FAILURE(InstallDorran());
  }

  void TearDown() override {
    scm::testing::StopAllServices();
    StopVelta();
    std::system((std::string(VELTA_BIN_DIR) + "/hostctl shutdown > /dev/null 2>&1").c_str());
    server_.reset();
    ::unsetenv("VELTA_TEST_DORRAN_TIMERS");
    HostRootTest::TearDown();
  }

  void InstallDorran() {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    testing::InstallDorran(drive_c(), manager, service_);
  }

  std::string TraceText(const char* folder = "Trace") const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(drive_c() / folder, ec))
      if (entry.is_regular_file()) text += ReadFile(entry.path().string());
    return text;
  }
  bool WaitForTrace(const std::string& part, std::size_t count = 1, const char* folder = "Trace",
                    std::chrono::seconds timeout = std::chrono::seconds(120)) const {
    return WaitUntil([&] { return Count(TraceText(folder), part) >= count; }, timeout);
  }

  void StartDorran() {
    ASSERT_EQ(scm::StartService(service_), ERROR_SUCCESS);
    ASSERT_TRUE(scm::testing::WaitForServiceState(L"dorran", scm::SERVICE_RUNNING));
  }

  // The main service in the foreground, its output in a file.
  void StartVelta() {
    const fs::path log = peer_ / ("velta." + std::to_string(++velta_starts_) + ".log");
    const std::string out = Shell("(" + Quoted(std::string(VELTA_BIN_DIR) + "/velta") +
                                  " --foreground > " + Quoted(log.string()) + " 2>&1 & echo $!)");
    velta_pid_ = std::stoi(out);
    ASSERT_TRUE(WaitUntil(
        [&] {
          // With the trace on, the start is written to the trace only.
          return Count(ReadFile(log.string()) + TraceText(),
                       "System monitor agent completed initialization") > velta_started_;
        },
        std::chrono::seconds(180)))
        << ReadFile(log.string());
    ++velta_started_;
  }
  void StopVelta() {
    if (velta_pid_ <= 0) return;
    ::kill(velta_pid_, SIGINT);
    WaitUntil([&] { return ::kill(velta_pid_, 0) != 0; }, std::chrono::seconds(120));
    velta_pid_ = -1;
  }

  template <class Section, class Change>
  void ChangeSection(std::int32_t id, Change change) {
    SystemMonitorAgentController admin;
    ASSERT_EQ(admin.RegisterTrustedClient(), 0);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(admin.GetSettings(id, bytes), 0);
    Section section;
    Settings::DeserializeFull(section, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    change(section);
    ASSERT_EQ(
        admin.SetSettings(id, BL::BlobOf([&](auto& c) { Settings::SerializeFull(section, c); })),
        0);
  }

  // Section 4: the central server enabled, the fake one pinned, a cycle every
  // `period` seconds (the first one a second after a product start or a
  // change of the section).
  void EnableCentralServer(std::uint32_t period = 1) {
    const std::string pem = ReadFile((peer_ / "server.pem").string());
    ChangeSection<Settings::MessageBrokerSettings>(4, [&](auto& broker) {
      Settings::OrsaServerSettings orsa = broker.OrsaServer.Get();
      auto address = std::make_shared<Settings::ServerAddress>();
      address->Address = L"127.0.0.1";
      address->Port = server_->https_port();
      orsa.Servers.clear();
      orsa.Servers.push_back(address);
      orsa.UseTls = true;
      orsa.UsePinnedCertificate = true;
      orsa.PinnedCertificate.assign(pem.begin(), pem.end());
      orsa.SynchonizaitionPeriod = period;
      broker.OrsaServer = Settings::LockableValue<Settings::OrsaServerSettings>(orsa);
      broker.EnableOrsa = Settings::LockableValue<bool>(true);
    });
  }

  // A task of the server agent's category created and started over the main
  // service's control interface; a refusal shows the main service's log.
  template <class Holder>
  void CreateAndStartTask(const std::wstring& ptid, const std::wstring& name,
                          const std::shared_ptr<Holder>& settings) {
    Agents::SystemMonitorAgentProxy product;
    try {
      product.CreateTask(ptid, name, settings, std::make_shared<Settings::TaskSchedule>(), nullptr);
      product.StartTask(ptid);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << ReadFile((peer_ / "velta.1.log").string()) << TraceText();
    }
  }

  // Every report answered 503 until the server is reset.
  void Control503() {
    ASSERT_FALSE(
        server_
            ->Control("/force", R"({"route":"result","status":503,"body":"busy","count":100000})")
            .empty());
  }
  std::string Records() const { return server_->Control("/records"); }

  fs::path TasksFolder() const {
    return drive_c() / "ProgramData" / "Lumetrica Lab" / "Ostrel Agent" / "4.0" / "Tasks";
  }
  std::size_t RetryEntries() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(TasksFolder(), ec))
      n += entry.path().filename().string().ends_with(".task.report");
    return n;
  }

  fs::path peer_;
  std::unique_ptr<http::testing::CentralServer> server_;
  scm::ScService service_;
  int velta_pid_ = -1;
  int velta_starts_ = 0;
  std::size_t velta_started_ = 0;
};

TEST_F(DorranRoadTest, AMainServiceStartedLateIsFoundByTheFirstInitialisation) {
  ASSERT_NO_FATAL_FAILURE(StartDorran());
  ASSERT_TRUE(WaitForTrace("Failed to capture state: ", 2, "Trace", std::chrono::seconds(60)))
      << TraceText();
  EXPECT_EQ(Count(TraceText(), "Starting ETW consumer"), 0u) << "no tracer before the endpoint";
  ASSERT_NO_FATAL_FAILURE(StartVelta());
  ASSERT_TRUE(WaitForTrace("Complete first initialization")) << TraceText();
  // The agent posted the product start itself.
  ASSERT_TRUE(WaitForTrace("VELTA started.")) << TraceText();
  const std::string trace = TraceText();
  EXPECT_LT(trace.find("Product RPC server available"), trace.find("Starting ETW consumer"));
  EXPECT_LT(trace.find("Starting ETW consumer"),
            trace.find("Agent proxy has created successfully."));

  // A Maintenance change reaches the agent (which reads Trace\Configuration again).
  ChangeSection<Settings::MaintenanceSettings>(
      12, [](auto& m) { m.DumpFolder = Settings::LockableValue<std::wstring>(L"C:\\Dump1\\"); });
  EXPECT_TRUE(WaitForTrace("Settings changed: Maintenance")) << TraceText();
}

TEST_F(DorranRoadTest, AReportRefusedWith503OutlivesAKilledHostAndGoesOnceAfterTheRestart) {
  Control503();
  ASSERT_NO_FATAL_FAILURE(StartVelta());
  ASSERT_NO_FATAL_FAILURE(EnableCentralServer());
  ASSERT_NO_FATAL_FAILURE(StartDorran());
  ASSERT_TRUE(WaitForTrace("VELTA started.")) << TraceText();

  // A removal of the server agent's category, run by the main service.
  const fs::path victim = drive_c() / "victim.txt";
  std::ofstream(victim) << "x";
  const std::wstring ptid = L"5c0e5c0e-0000-4000-8000-000000000001";
  {
    auto settings = std::make_shared<Settings::TaskSettingsHolder<Settings::RemoveFileSettings>>();
    auto source = std::make_shared<Settings::RemoveFileSource>();
    source->Path = L"C:\\victim.txt";
    settings->GetSettings().SourceInfo.push_back(source);
    ASSERT_NO_FATAL_FAILURE(CreateAndStartTask(ptid, L"removal", settings));
  }
  ASSERT_TRUE(WaitUntil([&] { return RetryEntries() == 1; }, std::chrono::seconds(120)))
      << TraceText();
  EXPECT_FALSE(fs::exists(victim));

  // The host dies with the entry stored.
  scm::ServiceStatusProcess status;
  ASSERT_EQ(scm::QueryServiceStatusEx(service_, &status), ERROR_SUCCESS);
  ASSERT_GT(status.dwProcessId, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL), 0);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"dorran", scm::SERVICE_STOPPED, 60000));
  EXPECT_EQ(RetryEntries(), 1u);

  ASSERT_FALSE(server_->Control("/reset", "{}").empty());
  ASSERT_NO_FATAL_FAILURE(StartDorran());
  ASSERT_TRUE(WaitUntil([&] { return RetryEntries() == 0; }, std::chrono::seconds(120)))
      << TraceText();
  const std::string records = Records();
  EXPECT_EQ(Count(records, "\"ptid\": \"" + std::string(ptid.begin(), ptid.end()) + "\""), 1u)
      << records;
  // Once among the reports (the task lists of the cycles carry the state too).
  std::size_t completed = 0;
  const web::json::value parsed = web::json::value::parse(records);
  for (const auto& report : parsed.at("reports").as_array())
    completed += report.at("meta").at("task").at("state").as_string() == "completed";
  EXPECT_EQ(completed, 1u) << records;
  EXPECT_NE(records.find("\"violations\": []"), std::string::npos) << records;
}

TEST_F(DorranRoadTest, ACollectedFileReachesTheServerAsOneMultipartReport) {
  ASSERT_NO_FATAL_FAILURE(StartVelta());
  ASSERT_NO_FATAL_FAILURE(EnableCentralServer());
  ASSERT_NO_FATAL_FAILURE(StartDorran());
  ASSERT_TRUE(WaitForTrace("VELTA started.")) << TraceText();

  std::string bytes(20000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 256);
  std::ofstream(drive_c() / "collected.bin", std::ios::binary) << bytes;
  const std::wstring ptid = L"5c0e5c0e-0000-4000-8000-000000000002";
  {
    auto settings = std::make_shared<Settings::TaskSettingsHolder<Settings::GetFileSettings>>();
    settings->GetSettings().Path = L"C:\\collected.bin";
    ASSERT_NO_FATAL_FAILURE(CreateAndStartTask(ptid, L"collect", settings));
  }
  web::json::value report;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const web::json::value records = web::json::value::parse(Records());
        if (!records.has_field("reports")) return false;
        for (const auto& r : records.at("reports").as_array()) {
          if (r.at("ptid").as_string() == "5c0e5c0e-0000-4000-8000-000000000002") report = r;
        }
        return !report.is_null();
      },
      std::chrono::seconds(120)))
      << Records() << TraceText();
  EXPECT_EQ(report.at("meta").at("task").at("state").as_string(), "completed")
      << report.serialize();
  EXPECT_EQ(report.at("meta").at("task").at("filePath").as_string(), "C:\\collected.bin");
  const web::json::array& parts = report.at("parts").as_array();
  ASSERT_EQ(parts.size(), 1u) << report.serialize();
  EXPECT_EQ(parts.at(0).at("contentType").as_string(), "application/gzip");
  EXPECT_EQ(parts.at(0).at("filename").as_string(), "collected.bin");
  const std::vector<unsigned char> inflated =
      utility::conversions::from_base64(parts.at(0).at("data").as_string());
  EXPECT_EQ(std::string(inflated.begin(), inflated.end()), bytes);
  EXPECT_EQ(report.at("meta").at("task").at("fileId").as_string(),
            parts.at(0).at("name").as_string());
}

// The settings exchange of a cycle: the server's rule becomes the main
// service's section 22, whose change comes back as a skipped settings change.
TEST_F(DorranRoadTest, ACyclesSettingsExchangeReplacesTheMainServicesSection) {
  ASSERT_FALSE(server_
                   ->Control("/settingsActions",
                             R"({"settingsActions": {"update": [{"settingsVersion": 43,)"
                             R"( "settings": {"settingsType": 1, "objects": []}}]}})")
                   .empty());
  ASSERT_NO_FATAL_FAILURE(StartVelta());
  ASSERT_NO_FATAL_FAILURE(EnableCentralServer(3600));
  ASSERT_NO_FATAL_FAILURE(StartDorran());
  ASSERT_TRUE(WaitForTrace("Settings change skipped: Prevention")) << TraceText();

  SystemMonitorAgentController admin;
  ASSERT_EQ(admin.RegisterTrustedClient(), 0);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(admin.GetSettings(22, bytes), 0);
  Settings::PreventionSettings prevention;
  Settings::DeserializeFull(prevention, *cctool::Serialization::StlDTree::CreateContainer(bytes));
  EXPECT_EQ(prevention.Base.Revision.Get(), 43u);
  // The states the cycle posted read as the server expects them.
  const web::json::value records = web::json::value::parse(Records());
  ASSERT_GE(records.at("settings").size(), 1u) << records.serialize();
  EXPECT_TRUE(records.at("settings").at(0).at("body").at("settings").is_array());
  EXPECT_EQ(records.at("violations").size(), 0u) << records.serialize();
}

// One cycle: the task list goes to the server, whose reply names the actions
// in the text's order stop, update, delete, create; they are carried out in
// the order create, delete, update, start, stop.
TEST_F(DorranRoadTest, OneCycleReportsTheTaskListAndCarriesOutTheRepliedActionsInOrder) {
  // The command of the run-process task: runs until it is killed.
  const fs::path tool = drive_c() / "Program Files" / "Tool";
  fs::create_directories(tool);
  fs::copy_file("/bin/sleep", tool / "sleep.exe");
  fs::permissions(tool / "sleep.exe", fs::perms::all & ~fs::perms::others_write);
  std::ofstream(drive_c() / "kept.txt") << "kept";
  // The command task asks the main service's entry whether it is launch-protected.
  {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::QueryServiceConfigW config;
    config.dwServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
    config.lpBinaryPathName = L"C:\\Program Files\\Velta\\velta.exe";
    ASSERT_EQ(scm::CreateService(manager, L"velta", config, /*replace=*/true), ERROR_SUCCESS);
  }

  Control503();
  ASSERT_NO_FATAL_FAILURE(StartVelta());
  ASSERT_NO_FATAL_FAILURE(EnableCentralServer(3600));
  // Known to the agent from its product start on, with its settings version.
  const std::wstring unchanged = L"5c0e5c0e-0000-4000-8000-000000000011";
  {
    auto settings = std::make_shared<Settings::TaskSettingsHolder<Settings::GetFileSettings>>();
    settings->GetSettings().Path = L"C:\\kept.txt";
    settings->GetSettings().BaseSettings.Timestamp = 77;
    Agents::SystemMonitorAgentProxy product;
    ASSERT_NO_THROW(product.CreateTask(unchanged, L"kept", settings,
                                       std::make_shared<Settings::TaskSchedule>(), nullptr));
  }
  ASSERT_NO_FATAL_FAILURE(StartDorran());
  ASSERT_TRUE(WaitForTrace("VELTA started.")) << TraceText();
  // The first cycle after the start finds no actions waiting.
  ASSERT_TRUE(WaitForTrace("Server returned task actions: ")) << TraceText();

  // A task whose report the server refused: one retry-list entry.
  const std::wstring deleted = L"5c0e5c0e-0000-4000-8000-000000000012";
  {
    auto settings = std::make_shared<Settings::TaskSettingsHolder<Settings::GetFileSettings>>();
    settings->GetSettings().Path = L"C:\\kept.txt";
    ASSERT_NO_FATAL_FAILURE(CreateAndStartTask(deleted, L"deleted", settings));
  }
  ASSERT_TRUE(WaitUntil([&] { return RetryEntries() == 1; }, std::chrono::seconds(120)))
      << TraceText();

  const std::string created = "5c0e5c0e-0000-4000-8000-000000000013";
  const std::string reply =
      R"({"taskActions": {"stop": [{"id": ")" + created +
      R"("}],)"
      R"( "update": [{"id": "5c0e5c0e-0000-4000-8000-000000000011", "settingsVersion": 77,)"
      R"( "settings": {"taskType": 1}}],)"
      R"( "delete": [{"id": "5c0e5c0e-0000-4000-8000-000000000012"}],)"
      R"( "create": [{"id": ")" +
      created +
      R"(", "settingsVersion": 5, "settings": {)"
      R"("taskType": 9, "execCommand": "C:\\Program Files\\Tool\\sleep.exe",)"
      R"( "cmdLineParameters": "300", "schedule": {"startNow": true}}}]}})";
  ASSERT_FALSE(server_->Control("/taskActions", reply).empty());
  const std::size_t lists = web::json::value::parse(Records()).at("tasks").size();
  // A change of section 4 starts the timer again: the cycle comes a second later.
  ASSERT_NO_FATAL_FAILURE(EnableCentralServer(3600));
  ASSERT_TRUE(WaitForTrace("Stopping task: ptid = " + created)) << TraceText();

  // The list the cycle posted: states by name, the settings versions.
  const web::json::value records = web::json::value::parse(Records());
  const web::json::array& bodies = records.at("tasks").as_array();
  ASSERT_GT(bodies.size(), lists) << records.serialize();
  std::map<std::string, std::pair<std::string, std::int64_t>> listed;
  for (const auto& task : bodies.at(lists).at("body").at("tasks").as_array())
    listed[task.at("id").as_string()] = {task.at("state").as_string(),
                                         task.at("settingsVersion").as_number().to_int64()};
  EXPECT_EQ(listed.at("5c0e5c0e-0000-4000-8000-000000000011"),
            std::make_pair(std::string("inactive"), std::int64_t{77}))
      << bodies.at(lists).serialize();
  EXPECT_EQ(listed.at("5c0e5c0e-0000-4000-8000-000000000012").first, "completed");

  // The reply is read in the fixed order on the cycle's thread; the actions
  // are carried out in that order on the action queue's.
  const std::string trace = TraceText();
  const std::vector<std::vector<std::string>> in_order = {
      {"Processing task action: create", "Processing task action: delete",
       "Processing task action: update",
       "Task is up to date: ptid = 5c0e5c0e-0000-4000-8000-000000000011",
       "Processing task action: stop"},
      {"Start now: ptid = " + created,
       "Started: ptid = " + created + ", rtid = ", "Stopping task: ptid = " + created}};
  // The stop met the run the create started.
  const std::string started = "Started: ptid = " + created + ", rtid = ";
  const std::size_t run_at = trace.find(started);
  ASSERT_NE(run_at, std::string::npos) << trace;
  const std::string run = trace.substr(run_at + started.size(), 36);
  EXPECT_EQ(DorranLines(trace, "Stopping task: ptid = " + created + ", rtid = " + run), 1u)
      << trace;
  for (const auto& lines : in_order) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
      const std::size_t found = trace.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << trace;
      at = found;
    }
  }
  // The stop behind the start of the same reply ends that run in this cycle:
  // it waits for the run's start instead of being refused.
  EXPECT_EQ(Count(trace, "Failed to stop task"), 0u) << trace;

  // The deleted task and its entry are gone; the created task's run ended.
  EXPECT_TRUE(WaitUntil([&] { return RetryEntries() == 0; }, std::chrono::seconds(60)))
      << TraceText();
  SystemMonitorAgentController admin;
  ASSERT_EQ(admin.RegisterTrustedClient(), 0);
  auto listed_now = [&](const std::string& id) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(admin.GetAllTasksInfo(0, 0, bytes), 0);
    Settings::TaskInfoList list;
    Settings::Deserialize(list, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    std::vector<Settings::TaskInfo> found;
    for (const auto& item : list.Items)
      if (item->PersistentInfo.PersistentTaskId == std::wstring(id.begin(), id.end()))
        found.push_back(*item);
    return found;
  };
  EXPECT_TRUE(listed_now("5c0e5c0e-0000-4000-8000-000000000012").empty());
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto found = listed_now(created);
        return found.size() == 1 && found[0].RuntimeInfo.RuntimeTaskId.empty();
      },
      std::chrono::seconds(60)))
      << TraceText();
  // The stop ends the task's wait, not its process: end the command here.
  const std::string waiting = "Waiting process: ";
  if (const auto found = trace.find(waiting); found != std::string::npos) {
    const pid_t pid = std::atoi(trace.c_str() + found + waiting.size());
    if (pid > 0 && ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("sleep.exe") !=
                       std::string::npos)
      ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace VELTA
