// The main service as a real process started by the service manager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/etw/host.h"
#include "platform/etw/tdh.h"
#include "platform/etw/tests/child_process.h"
#include "platform/fs/path.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "platform/wfp/test_control.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/status/product_status.h"
#include "settings/store/section_table.h"
#include "tool/http/testing/central_server.h"
#include "tool/system/hex_string.h"
#include "velta/access/password_digest.h"
#include "velta/control/blob.h"
#include "velta/isolation/tests/net_probe_client.h"
#include "velta/service.h"
#include "velta/tests/sco_component.h"

namespace {

using namespace platform::scm;
namespace scmt = platform::scm::testing;

class VeltaServiceTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // As hostctl init prepares a host: the security auditing and WMI activity
    // providers are installed and the system session runs (logon reporting
    // needs both, the WMI activity subscription its provider).
    for (const char* manifest : {"security-auditing.man", "wmi-activity.man"}) {
      ASSERT_EQ(platform::etw::InstallManifest(std::filesystem::path(ETW_MANIFEST_DIR) / manifest),
                0u)
          << manifest;
    }
    ASSERT_EQ(platform::etw::InitHost(), 0u);
    ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS, &manager_), ERROR_SUCCESS);
    auto folder = platform::fs::ToHostPath(L"C:\\Program Files\\Velta");
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(VELTA_PATH, folder / "velta.exe");
    QueryServiceConfigW config;
    config.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    config.dwStartType = SERVICE_DEMAND_START;
    config.lpBinaryPathName = L"\"C:\\Program Files\\Velta\\velta.exe\"";
    config.lpDisplayName = L"velta";
    ASSERT_EQ(CreateService(manager_, L"velta", config, true), ERROR_SUCCESS);
  }
  // Starts the service and waits until it reports its controls.
  void StartUntilItTakesControls(ScService* service) {
    ASSERT_EQ(OpenService(manager_, L"velta", SERVICE_ALL_ACCESS, service), ERROR_SUCCESS);
    ASSERT_EQ(StartService(*service), ERROR_SUCCESS);
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return Accepted(*service) != 0; },
                                             std::chrono::seconds(60)));
  }
  static DWORD Accepted(const ScService& service) {
    ServiceStatusProcess status;
    EXPECT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
    return status.dwControlsAccepted;
  }
  static std::vector<std::uint8_t> PasswordBlob(const VELTA::Settings::PasswordSettings& settings) {
    return VELTA::BL::BlobOf([&](auto& c) { VELTA::Settings::SerializeFull(settings, c); });
  }
  // Turns the product password ("secret") on over the interface; *password
  // is the section as set.
  static void ProtectWithPassword(VELTA::SystemMonitorAgentController& client,
                                  VELTA::Settings::PasswordSettings* password) {
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(client.GetSettings(11, bytes), 0);
    VELTA::Settings::DeserializeFull(*password,
                                     *cctool::Serialization::StlDTree::CreateContainer(bytes));
    const std::string salt = platform::WideToUtf8(password->PasswordSalt.Get());
    password->UsePassword = VELTA::Settings::LockableValue<bool>(true);
    password->PasswordHash = VELTA::Settings::LockableValue<std::wstring>(
        VELTA::BL::PasswordDigest::MakeLegacy(L"secret", hexStringToBytes(salt)));
    ASSERT_EQ(client.SetSettings(11, PasswordBlob(*password)), 0);
  }

  void TearDown() override {
    // A test that ended early leaves no console run behind to hold the endpoint.
    if (console_pid_ > 0) {
      ::kill(console_pid_, SIGKILL);
      ::waitpid(console_pid_, nullptr, 0);
    }
    scmt::StopAllServices();
    HostRootTest::TearDown();
  }

  // Starts the service program in the console form, its standard error in `log`.
  void RunInConsole(const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char program[] = VELTA_PATH;
    char foreground[] = "--foreground";
    char* argv[] = {program, foreground, nullptr};
    ASSERT_EQ(posix_spawn(&console_pid_, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The console run's exit status, once it has ended.
  int WaitForConsoleExit() {
    int status = 0;
    const pid_t ended = ::waitpid(console_pid_, &status, 0);
    EXPECT_EQ(ended, console_pid_);
    if (ended == console_pid_) console_pid_ = 0;
    return status;
  }
  // Isolation on, no user message, the exclusions one profile that lets
  // connects to 127.0.10.5 out; the profile, for more rules.
  static std::shared_ptr<VELTA::Settings::NetworkProfile> IsolateWithTheCentralServerExcluded(
      VELTA::Settings::NetworkIsolationSettings* section) {
    using VELTA::Settings::LockableValue;
    section->Enable = LockableValue<bool>(true);
    section->NotifyUser = LockableValue<bool>(false);
    auto profile = std::make_shared<VELTA::Settings::NetworkProfile>();
    profile->Name = L"Central server";
    auto rule = std::make_shared<VELTA::Settings::NetworkRule>();
    rule->AppProtocolName = L"central";
    rule->Direction = VELTA::Settings::NetworkDirection::Outbound;
    rule->UseRemoteAddress = true;
    rule->RemoteAddress = L"127.0.10.5";
    rule->Enable = true;
    profile->Rules.push_back(rule);
    section->Exclusions = LockableValue<VELTA::Settings::NetworkProfileList>(
        VELTA::Settings::NetworkProfileList{profile});
    return profile;
  }
  static std::string Text(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  ScManager manager_;
  pid_t console_pid_ = 0;
};

TEST_F(VeltaServiceTest, StartsThroughTheManagerServesItsEndpointAndStops) {
  ScService service;
  ASSERT_EQ(OpenService(manager_, L"velta", SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_RUNNING));
  // RUNNING is reported twice: first without controls, then stoppable. The
  // controls arrive once the start completed.
  ServiceStatusProcess status;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
    if (status.dwControlsAccepted != 0) break;
    scmt::WaitForServiceState(L"velta", SERVICE_STOPPED, 5);
  }
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(status.dwCheckPoint, 0u);

  // The control interface answers a binding at packet privacy; one without
  // authentication is refused before any routine runs.
  std::wstring text;
  ASSERT_EQ(platform::rpc::RpcStringBindingCompose(nullptr, L"ncalrpc", nullptr, L"velta", nullptr,
                                                   &text),
            0u);
  platform::rpc::BindingHandle binding;
  ASSERT_EQ(platform::rpc::RpcBindingFromStringBinding(text, &binding), 0u);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(platform::rpc::RpcCall(binding, Service::kControlInterface, 5, nullptr, {}, &out),
            static_cast<platform::rpc::RPC_STATUS>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(platform::rpc::RpcBindingSetAuthInfoEx(binding, nullptr,
                                                   platform::rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                                   platform::rpc::RPC_C_AUTHN_WINNT, nullptr,
                                                   platform::rpc::RPC_C_AUTHZ_NONE, nullptr),
            0u);
  EXPECT_EQ(platform::rpc::RpcCall(binding, Service::kControlInterface, 5, nullptr, {}, &out), 0u);
  // No password: flag 0, result 0.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
  platform::rpc::RpcBindingFree(&binding);

  ServiceStatus after;
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &after), ERROR_SUCCESS);
  EXPECT_EQ(after.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_GE(after.dwCheckPoint, 1u);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
  ASSERT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
}

// The password section set over the control interface decides whether the
// service manager may stop the service.
TEST_F(VeltaServiceTest, APasswordSetOverTheInterfaceKeepsTheManagerFromStoppingTheService) {
  ScService service;
  ASSERT_NO_FATAL_FAILURE(StartUntilItTakesControls(&service));
  auto accepted = [&]() { return Accepted(service); };
  VELTA::SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  VELTA::Settings::PasswordSettings password;
  ASSERT_NO_FATAL_FAILURE(ProtectWithPassword(client, &password));
  auto blob = [](const VELTA::Settings::PasswordSettings& settings) {
    return PasswordBlob(settings);
  };
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return (accepted() & SERVICE_ACCEPT_STOP) == 0; }));
  ServiceStatus after;
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &after),
            static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));

  password.UsePassword = VELTA::Settings::LockableValue<bool>(false);
  ASSERT_EQ(client.SetSettings(11, blob(password)), 0);
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return (accepted() & SERVICE_ACCEPT_STOP) != 0; }));
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &after), ERROR_SUCCESS);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
}

// Shutdown over the interface stops a service the password keeps from the
// manager's stop: it makes the service stoppable first, then stops it as the
// caller through the manager.
TEST_F(VeltaServiceTest, AShutdownOverTheInterfaceStopsAPasswordProtectedService) {
  ScService service;
  ASSERT_NO_FATAL_FAILURE(StartUntilItTakesControls(&service));
  VELTA::SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  VELTA::Settings::PasswordSettings password;
  ASSERT_NO_FATAL_FAILURE(ProtectWithPassword(client, &password));
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return (Accepted(service) & SERVICE_ACCEPT_STOP) == 0; }));

  EXPECT_EQ(client.Shutdown(), 0);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

// A settings change over the control interface reaches a real-time consumer
// of the product session as event 3 naming the caller, not the service.
TEST_F(VeltaServiceTest, ASettingsChangeOverTheInterfaceReachesAConsumerNamingTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
  constexpr std::uint32_t kNobody = 65534;
  ScService service;
  ASSERT_EQ(OpenService(manager_, L"velta", SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] {
        ServiceStatusProcess status;
        return QueryServiceStatusEx(service, &status) == ERROR_SUCCESS &&
               status.dwControlsAccepted != 0;
      },
      std::chrono::seconds(60)));
  platform::etw::testing::ChildProcess reader({EVENT_NOTIFIER_HELPER, "consume", "1"});
  ASSERT_EQ(reader.ReadUntil("ready"), "ready");
  auto blob = [](auto write) { return VELTA::BL::BlobOf(write); };

  // uid 65534 may read and change settings.
  VELTA::SystemMonitorAgentController admin;
  ASSERT_EQ(admin.RegisterTrustedClient(), 0);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(admin.GetSettings(10, bytes), 0);
  VELTA::Settings::ProductPermissionSettings rights;
  VELTA::Settings::DeserializeFull(rights,
                                   *cctool::Serialization::StlDTree::CreateContainer(bytes));
  rights.ProductRights = VELTA::Settings::LockableValue<std::wstring>(
      rights.ProductRights.Get() + L"(A;;0xC;;;" +
      platform::security::ConvertSidToStringSid(platform::security::SidFromUid(kNobody)) + L")");
  ASSERT_EQ(
      admin.SetSettings(10, blob([&](auto& c) { VELTA::Settings::SerializeFull(rights, c); })), 0);
  for (const auto& folder : {host_root(), host_root() / "run"}) ::chmod(folder.c_str(), 0755);

  VELTA::Settings::MessageBrokerSettings broker;
  broker.EnableOrsa = VELTA::Settings::LockableValue<bool>(true);
  const auto section4 = blob([&](auto& c) { VELTA::Settings::SerializeFull(broker, c); });
  // The client runs in a process of its own under uid 65534. The rights
  // apply once the service has read the changed section.
  const std::string hex_blob = tool::to_hex_string(section4);
  std::optional<std::string> result;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    platform::etw::testing::ChildProcess probe(
        {CONTROL_PROBE_PATH, std::to_string(kNobody), "register", "set-settings:4:" + hex_blob});
    const auto registered = probe.ReadLine();
    result = probe.ReadLine();
    probe.Wait();
    return registered != "9";
  }));
  ASSERT_EQ(result, "0");

  // The caller's account, as the service reads it while impersonating.
  const auto nobody = platform::security::TokenFromIdentity({kNobody, kNobody, {}});
  ASSERT_EQ(platform::security::SetThreadToken(&nobody), ERROR_SUCCESS);
  std::wstring account;
  ASSERT_EQ(platform::security::GetUserNameEx(platform::security::NameSamCompatible, &account),
            ERROR_SUCCESS);
  platform::security::RevertToSelf();
  std::string hex;
  for (char16_t unit : platform::ToUtf16(account)) {
    char two[5];
    std::snprintf(two, sizeof two, "%02x%02x", unit & 0xFF, unit >> 8);
    hex += two;
  }
  bool named = false;
  while (!named) {
    const auto line = reader.ReadUntil("event 3 ");
    ASSERT_TRUE(line.has_value()) << "no event 3 names " << platform::WideToUtf8(account);
    named = line->find(hex) != std::string::npos;
  }
  ServiceStatus after;
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &after), ERROR_SUCCESS);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
}

// The console form: SIGINT becomes a stop, the run ends with exit code 0. The
// signal comes while the service is still starting, as a Ctrl-C typed at once
// would: the dispatcher keeps it until the started service takes a stop, so
// the test needs no bound on how long a start takes on a loaded machine.
TEST_F(VeltaServiceTest, ForegroundRunStopsOnSigint) {
  const auto log = host_root() / "foreground.txt";
  ASSERT_NO_FATAL_FAILURE(RunInConsole(log));
  // The dispatcher takes SIGINT before it runs the service's main function,
  // whose first line this is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Text(log).find("Service::ServiceMain:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(Text(log).find("Service::ServiceMain:"), std::string::npos) << Text(log);
  ASSERT_EQ(::kill(console_pid_, SIGINT), 0);
  const int status = WaitForConsoleExit();
  const std::string out = Text(log);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // The stop came after the whole start.
  const auto started = out.find("sent product start notification");
  const auto stopping = out.find("Service::ServiceCtrl: system forced service to stop");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(stopping, std::string::npos) << out;
  EXPECT_LT(started, stopping);
  // The event notifier closes last, after the product-stopped event.
  EXPECT_NE(out.find("Security provider was unregistered: status=0x0"), std::string::npos) << out;
  EXPECT_NE(out.find("Service::ServiceMain: status sent, status=1, win32code=0"),
            std::string::npos);
}

// With the shipped verifier component in the data folder, the console run
// builds the verifier's component environment on a cloud-environment locator:
// nothing about the verifier is logged as failed.
TEST_F(VeltaServiceTest, ForegroundRunHostsTheShippedVerifierComponent) {
  VELTA::testing::PlaceShippedScoComponent();

  const auto log = host_root() / "foreground.txt";
  ASSERT_NO_FATAL_FAILURE(RunInConsole(log));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (Text(log).find("sent product start notification") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(console_pid_, SIGINT), 0);
  const int status = WaitForConsoleExit();
  const std::string out = Text(log);
  ASSERT_NE(out.find("sent product start notification"), std::string::npos) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.find("SystemCriticalObjectsVerifier:"), std::string::npos) << out;
  EXPECT_EQ(out.find("RegisterDefaultServices: refusing"), std::string::npos) << out;
}

// A start that fails (here the endpoint is held by another program, which is
// left alone) closes what it made and reports the failure: exit code 1 in the
// console, STOPPED with 1066 and the RPC status under the manager.
TEST_F(VeltaServiceTest, FailedStartShutsTheAgentDownAndReportsTheError) {
  platform::rpc::Server holder(L"velta");
  ASSERT_EQ(holder.Listen(), 0u);

  ScService service;
  ASSERT_EQ(OpenService(manager_, L"velta", SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatusEx(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(status.dwServiceSpecificExitCode, platform::rpc::RPC_S_DUPLICATE_ENDPOINT);

  const auto log = host_root() / "failed.txt";
  ASSERT_NO_FATAL_FAILURE(RunInConsole(log));
  const int exit_status = WaitForConsoleExit();
  ASSERT_TRUE(WIFEXITED(exit_status));
  EXPECT_EQ(WEXITSTATUS(exit_status), 1);
  const std::string out = Text(log);
  EXPECT_NE(out.find("Service::ServiceStart: error occured: "), std::string::npos) << out;
  // The event notifier closes last, after the product-stopped event.
  EXPECT_NE(out.find("Security provider was unregistered: status=0x0"), std::string::npos) << out;
  EXPECT_NE(out.find("win32code=1066, serviceCode=1740"), std::string::npos);
}

// Isolation set over the control interface, in the service's own process:
// 127.0.10.0/24 stands for remote hosts, the section excludes the central
// server's address (and holds a rule that cannot be used, which is only
// skipped). Another program reaches the server and loopback but no
// other remote host; a change whose filters cannot be added (the engine's
// next call fails) keeps the filters in force and reports a malfunction.
TEST_F(VeltaServiceTest, IsolationOverTheInterfaceLeavesOnlyTheExcludedServerAndFailsClosed) {
  namespace iso = VELTA::isolation_testing;
  using VELTA::Settings::LockableValue;
  ASSERT_TRUE(platform::wfp::test::DeclareRemoteStanding({"127.0.10.0/24"}));
  iso::Listener server("127.0.10.5");
  iso::Listener other("127.0.10.6");
  iso::Listener local("127.0.0.1");
  const std::vector<std::string> targets = {server.target, other.target, local.target};
  const std::vector<std::string> isolated = {"0", "10013", "0"};
  ScService service;
  ASSERT_NO_FATAL_FAILURE(StartUntilItTakesControls(&service));
  VELTA::SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  auto isolation_status = [&] {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(client.GetProductAggregatedStatus(bytes), 0);
    VELTA::Settings::ProductAggregatedStatus status;
    VELTA::Settings::Deserialize(status, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    return status.IsolationStatus;
  };

  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(client.GetSettings(20, bytes), 0);
  VELTA::Settings::NetworkIsolationSettings section;
  VELTA::Settings::DeserializeFull(section,
                                   *cctool::Serialization::StlDTree::CreateContainer(bytes));
  auto profile = IsolateWithTheCentralServerExcluded(&section);
  // A rule without a direction permits nothing: it is only left out.
  auto unusable = std::make_shared<VELTA::Settings::NetworkRule>();
  unusable->AppProtocolName = L"no direction";
  unusable->UseProtocol = true;
  unusable->Protocol = 17;
  unusable->Enable = true;
  profile->Rules.push_back(unusable);
  VELTA::Settings::NetworkProfileList profiles = {profile};
  section.Exclusions = LockableValue<VELTA::Settings::NetworkProfileList>(profiles);
  auto blob = [&] {
    return VELTA::BL::BlobOf([&](auto& c) { VELTA::Settings::SerializeFull(section, c); });
  };
  ASSERT_EQ(client.SetSettings(20, blob()), 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return isolation_status().Enabled; },
                                           std::chrono::seconds(60)));
  EXPECT_FALSE(isolation_status().Malfunctioned);
  EXPECT_EQ(iso::ConnectFromAnotherProgram(NET_PROBE_PATH, targets), isolated);

  const auto filters = platform::wfp::test::DumpTable();
  ASSERT_TRUE(platform::wfp::test::FailNextCallInAnyProcess("FwpmFilterAdd0", 0x80320001));
  section.Exclusions =
      LockableValue<VELTA::Settings::NetworkProfileList>(VELTA::Settings::NetworkProfileList{});
  ASSERT_EQ(client.SetSettings(20, blob()), 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return isolation_status().Malfunctioned; },
                                           std::chrono::seconds(60)));
  EXPECT_TRUE(isolation_status().Enabled);
  EXPECT_EQ(platform::wfp::test::DumpTable(), filters);
  EXPECT_EQ(iso::ConnectFromAnotherProgram(NET_PROBE_PATH, targets), isolated);

  ServiceStatus after;
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &after), ERROR_SUCCESS);
  ASSERT_TRUE(scmt::WaitForServiceState(L"velta", SERVICE_STOPPED));
  // The filters go with the service's session, once its process has ended.
  EXPECT_TRUE(platform::testing::WaitUntil(
      [&] {
        return iso::ConnectFromAnotherProgram(NET_PROBE_PATH, targets) ==
               std::vector<std::string>{"0", "0", "0"};
      },
      std::chrono::seconds(60)));
}

// The service's own posts under isolation, in the console form: 127.0.10.0/24
// stands for remote hosts, the section excludes the central server at
// 127.0.10.5. The service's telemetry reaches that server; pointed at another
// server (127.0.10.6) it is refused while isolated and goes through once
// isolation ends. The broker sends a batch every second (the product's
// default is half a minute), so that each start's product start event goes
// out at once.
TEST_F(VeltaServiceTest, IsolatedServicePostsOnlyToTheExcludedCentralServer) {
  namespace fs = std::filesystem;
  using VELTA::Settings::LockableValue;
  ASSERT_TRUE(platform::wfp::test::DeclareRemoteStanding({"127.0.10.0/24"}));
  const fs::path work = host_root() / "central";
  fs::create_directories(work);
  ASSERT_EQ(std::system(("cd '" + work.string() +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=central"
                         " -addext subjectAltName=IP:127.0.10.5,IP:127.0.10.6"
                         " -addext extendedKeyUsage=serverAuth -keyout server.key -out server.pem"
                         " 2>/dev/null")
                            .c_str()),
            0);
  const std::string pem = Text(work / "server.pem");
  const auto serve = [&](const char* host) {
    return std::make_unique<http::testing::CentralServer>(CENTRAL_SERVER_PY,
                                                          (work / "server.pem").string(),
                                                          (work / "server.key").string(), "", host);
  };
  const auto excluded = serve("127.0.10.5");
  const auto other = serve("127.0.10.6");
  ASSERT_NE(excluded->https_port(), 0u);
  ASSERT_NE(other->https_port(), 0u);
  // The server's records hold a connect and an event document.
  const auto posted_to = [](const http::testing::CentralServer& server) {
    const std::string records = server.Control("/records");
    return records.find("\"connects\": [{") != std::string::npos &&
           records.find("\"documents\": [{") != std::string::npos;
  };

  int run = 0;
  fs::path log;
  // A client of each run: its context goes with the service's process.
  std::unique_ptr<VELTA::SystemMonitorAgentController> client;
  const auto start = [&] {
    log = host_root() / ("console-" + std::to_string(++run) + ".txt");
    ASSERT_NO_FATAL_FAILURE(RunInConsole(log));
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] { return Text(log).find("sent product start notification") != std::string::npos; },
        std::chrono::seconds(120)))
        << Text(log);
    client = std::make_unique<VELTA::SystemMonitorAgentController>();
    ASSERT_EQ(client->RegisterTrustedClient(), 0);
  };
  const auto stop = [&] {
    ASSERT_EQ(::kill(console_pid_, SIGINT), 0);
    const int status = WaitForConsoleExit();
    ASSERT_TRUE(WIFEXITED(status)) << Text(log);
  };
  const auto get = [&](std::uint32_t id, auto& section) {
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(client->GetSettings(id, bytes), 0);
    VELTA::Settings::DeserializeFull(section,
                                     *cctool::Serialization::StlDTree::CreateContainer(bytes));
  };
  const auto set = [&](std::uint32_t id, const auto& section) {
    ASSERT_EQ(client->SetSettings(id, VELTA::BL::BlobOf([&](auto& c) {
                                    VELTA::Settings::SerializeFull(section, c);
                                  })),
              0);
  };
  const auto isolation_enabled = [&] {
    std::vector<std::uint8_t> bytes;
    const auto answer = client->GetProductAggregatedStatus(bytes);
    EXPECT_EQ(answer, 0);
    if (answer != 0) return false;
    VELTA::Settings::ProductAggregatedStatus status;
    VELTA::Settings::Deserialize(status, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    return status.IsolationStatus.Enabled;
  };
  VELTA::Settings::MessageBrokerSettings broker;
  const auto send_to = [&](const http::testing::CentralServer& server) {
    VELTA::Settings::OrsaServerSettings orsa;
    auto address = std::make_shared<VELTA::Settings::ServerAddress>();
    address->Address =
        server.https_port() == excluded->https_port() ? L"127.0.10.5" : L"127.0.10.6";
    address->Port = server.https_port();
    orsa.Servers.push_back(address);
    orsa.UseTls = true;
    orsa.UsePinnedCertificate = true;
    orsa.PinnedCertificate.assign(pem.begin(), pem.end());
    broker.EnableOrsa = LockableValue<bool>(true);
    broker.OrsaServer = LockableValue<VELTA::Settings::OrsaServerSettings>(orsa);
    broker.SendPacketPeriod = LockableValue<std::uint32_t>(1);
    set(4, broker);
  };

  ASSERT_NO_FATAL_FAILURE(start());
  VELTA::Settings::NetworkIsolationSettings section;
  ASSERT_NO_FATAL_FAILURE(get(20, section));
  IsolateWithTheCentralServerExcluded(&section);
  ASSERT_NO_FATAL_FAILURE(set(20, section));
  ASSERT_NO_FATAL_FAILURE(get(4, broker));
  ASSERT_NO_FATAL_FAILURE(send_to(*excluded));
  ASSERT_TRUE(platform::testing::WaitUntil(isolation_enabled, std::chrono::seconds(60)));

  // The next start sends its product start event to the excluded server.
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(platform::testing::WaitUntil(isolation_enabled, std::chrono::seconds(60)));
  EXPECT_TRUE(
      platform::testing::WaitUntil([&] { return posted_to(*excluded); }, std::chrono::seconds(180)))
      << excluded->Control("/records") << "\n--- service log ---\n"
      << Text(log);

  // Pointed at the other server, the connect is refused while isolated. The
  // filters go with each run's process and come back once the next run has
  // applied its settings, late in its start: what the broker kept for the
  // other server may reach it before that. Once isolation holds again, every
  // attempt is refused and nothing more arrives.
  ASSERT_NO_FATAL_FAILURE(send_to(*other));
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(platform::testing::WaitUntil(isolation_enabled, std::chrono::seconds(60)));
  const auto refusals = [&] {
    const std::string text = Text(log);
    const std::string refused = "Failed to connect to any resolved endpoint: Permission denied";
    std::size_t n = 0;
    for (auto at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(
      platform::testing::WaitUntil([&] { return refusals() > 0; }, std::chrono::seconds(180)))
      << Text(log);
  const std::string records_while_isolated = other->Control("/records");
  const std::size_t refused_before = refusals();
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return refusals() > refused_before; },
                                           std::chrono::seconds(180)))
      << Text(log);
  EXPECT_EQ(other->Control("/records"), records_while_isolated);

  // Isolation ends: the event kept for the other server goes out.
  section.Enable = LockableValue<bool>(false);
  ASSERT_NO_FATAL_FAILURE(set(20, section));
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return !isolation_enabled(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(
      platform::testing::WaitUntil([&] { return posted_to(*other); }, std::chrono::seconds(180)))
      << other->Control("/records") << "\n--- service log ---\n"
      << Text(log);
  ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
