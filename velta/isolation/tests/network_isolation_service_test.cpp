// The isolation service over a real settings manager, the filter engine
// substitute, the service manager and the terminal sessions of the host.
#include "velta/isolation/network_isolation_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/base/os_identity.h"
#include "platform/base/testing/wait.h"
#include "platform/base/time.h"
#include "platform/base/wsa_error.h"
#include "platform/net/winsock.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/wts.h"
#include "platform/wfp/fwpm.h"
#include "platform/wfp/test_control.h"
#include "settings/settings_ser/default_network_profiles.h"
#include "settings/store/holders.h"
#include "tool/system/bl_log.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"
#include "velta/isolation/tests/net_probe_client.h"

namespace VELTA::BL::testing {
namespace {

namespace wfp = platform::wfp;
namespace scm = platform::scm;
namespace net = platform::net;
using Settings::NetworkIsolationSettings;
using namespace std::chrono_literals;

// Hands the service the fixture's agent and settings manager. It keeps references only, so the
// service has to be destroyed before the manager is, which TearDown takes care of.
class IsolationHost : public NetworkIsolationHost {
 public:
  IsolationHost(TestAgent& agent, SettingsManager& manager) : agent_(agent), manager_(manager) {}
  SettingsManager& GetSettingsManager() override { return manager_; }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  WorkQueue& GetWorkQueue() override { return agent_.GetWorkQueue(); }
  // The folder ends in a backslash. The test that writes velta.exe into it expects an
  // administrative rule for that program.
  std::wstring GetProgramFolder() override { return L"C:\\Program Files\\Velta\\"; }

 private:
  TestAgent& agent_;
  SettingsManager& manager_;
};

// The isolation signals as delivered.
struct Delivered {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<const NetworkIsolationSettings>> enabled;
  // One entry per switch-off: true when the time-out ended the isolation, false when a stored
  // section did.
  std::vector<bool> disabled;

  // True as soon as at least `count` signals have come in. After 20 seconds it returns false, so a
  // signal that never comes fails the test instead of hanging it.
  bool WaitEnabled(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return enabled.size() >= count; });
  }
  bool WaitDisabled(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return disabled.size() >= count; });
  }
};

class NetworkIsolationServiceTest : public StoreTest {
 protected:
  // Both subscriptions are made before the service exists, so its first signal cannot be missed.
  // The log is cleared last, which keeps the manager's start-up lines out of the counts the tests
  // check.
  void SetUp() override {
    StoreTest::SetUp();
    detail::InstallToolLogSink();
    manager_ = std::make_unique<SettingsManager>(&agent_, false);
    manager_->Init();
    manager_->InitComplete();
    on_ = agent_.GetSignalCommutator().Subscribe([this](const signals::NetworkIsolationEnabled& s) {
      std::lock_guard lock(delivered_.mutex);
      delivered_.enabled.push_back(s.settings);
      delivered_.changed.notify_all();
    });
    off_ =
        agent_.GetSignalCommutator().Subscribe([this](const signals::NetworkIsolationDisabled& s) {
          std::lock_guard lock(delivered_.mutex);
          delivered_.disabled.push_back(s.byTimeout);
          delivered_.changed.notify_all();
        });
    host_ = std::make_unique<IsolationHost>(agent_, *manager_);
    service_ = std::make_unique<NetworkIsolationService>(*host_);
    log().clear();
  }
  // The service goes first because it works on the host and the manager. The subscriptions capture
  // the fixture and are cut next. Clock and log sink outlive a test, so they are put back for the
  // next one.
  void TearDown() override {
    service_.reset();
    on_.Disconnect();
    off_.Disconnect();
    manager_.reset();
    scm::testing::StopAllServices();
    platform::SetClock(nullptr);
    BL::SetLogSink(nullptr);
    StoreTest::TearDown();
  }

  NetworkIsolationSettings Section() {
    NetworkIsolationSettings s;
    EXPECT_TRUE(manager_->GetSettings(s));
    return s;
  }
  void Store(const NetworkIsolationSettings& s) { ASSERT_TRUE(manager_->SetSettings(s)); }
  // Reads the stored section, changes four local values and writes it back, so exclusions stored
  // earlier are kept. Only Local is touched: a value locked by policy still wins over it.
  void StoreEnable(bool enable, std::uint32_t timeout = 1800, bool use_timeout = true,
                   bool notify = true) {
    NetworkIsolationSettings s = Section();
    s.Enable.Local = enable;
    s.IsolationTimeout.Local = timeout;
    s.UseIsolationTimeout.Local = use_timeout;
    s.NotifyUser.Local = notify;
    Store(s);
  }
  // The committed filters that let traffic through. Blocking filters are left out here, while
  // FilterCount counts both kinds.
  static std::vector<wfp::WfpObject> Permits() {
    std::vector<wfp::WfpObject> out;
    for (auto& o : wfp::ReadCommittedObjects())
      if (o.kind == "filter" && o.action == wfp::FWP_ACTION_PERMIT) out.push_back(std::move(o));
    return out;
  }
  static std::size_t FilterCount() {
    std::size_t n = 0;
    for (const auto& o : wfp::ReadCommittedObjects()) n += o.kind == "filter";
    return n;
  }
  // Each name once, in the order of the filter table, since several filters may carry the name of
  // one rule.
  static std::vector<std::wstring> PermitNames() {
    std::vector<std::wstring> names;
    for (const auto& p : Permits())
      if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
    return names;
  }
  std::size_t Count(const std::string& text) { return log().Matching(text).size(); }
  // The count covers the log since SetUp, not since the call, so a second occurrence of the same
  // line has to be asked for with a count of 2.
  bool WaitLog(const std::string& text, std::size_t count = 1) {
    return platform::testing::WaitUntil([&] { return Count(text) >= count; });
  }
  // The error is logged before the status says so.
  bool WaitMalfunction() {
    return platform::testing::WaitUntil([&] { return service_->GetStatus().Malfunctioned; });
  }
  // The binary path is stored as given, with quotes and arguments if there are any. A failing
  // ASSERT in here leaves this helper only, not the test that called it.
  static void InstallService(const std::wstring& name, const std::wstring& binary_path) {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager), 0u);
    scm::QueryServiceConfigW config;
    config.lpBinaryPathName = binary_path;
    ASSERT_EQ(scm::CreateService(manager, name, config), 0u);
  }

  // Declared first and so destroyed last, after the members that refer to it.
  TestAgent agent_;
  std::unique_ptr<SettingsManager> manager_;
  std::unique_ptr<IsolationHost> host_;
  std::unique_ptr<NetworkIsolationService> service_;
  Delivered delivered_;
  SignalConnection on_, off_;
};

// The default section at start: nothing active, nothing raised, no message.
TEST_F(NetworkIsolationServiceTest, DisabledSectionAtStartChangesNothing) {
  service_->Initialize();
  service_->InitComplete();
  EXPECT_EQ(Count("Network Isolation Service: initializing..."), 1u);
  // The start runs a deactivation even though nothing is active. It then logs 0x15, where a
  // switch-off that removes filters logs 0x0.
  EXPECT_EQ(Count("Network Isolation was deactivated: status=0x15"), 1u);
  EXPECT_EQ(Count("Network Isolation is not activated"), 1u);
  EXPECT_EQ(Count("Network Isolation Service: initialization complete."), 1u);
  EXPECT_FALSE(service_->GetStatus().Enabled);
  EXPECT_TRUE(service_->GetStatus().Installed);
  EXPECT_EQ(FilterCount(), 0u);
  EXPECT_TRUE(platform::security::testing::SentMessages().empty());
}

// Isolation on with no exclusions of its own: DNS Server, DHCP and the
// product's administrative programs pass, everything else is blocked; the
// users are told once; off again removes every filter.
TEST_F(NetworkIsolationServiceTest, IsolationOnWithTheRequiredProfilesThenOffAgain) {
  // Both files must exist, because a program whose attributes cannot be read gets no rule. That is
  // what happens below to ulq.exe, which is not written.
  WriteText(L"C:\\Program Files\\Velta\\velta.exe", "x");
  WriteText(L"C:\\Program Files\\Agent\\qvnodrel.exe", "x");
  // Quotes and arguments are part of the registered command line. The rule built from it must
  // carry the bare path of the program.
  InstallService(L"qvnodrel", L"\"C:\\Program Files\\Agent\\qvnodrel.exe\" -service -x");
  InstallService(L"ulq", L"C:\\missing\\ulq.exe");
  InstallService(L"zanfs", L"");
  service_->InitComplete();
  StoreEnable(true);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  EXPECT_TRUE(service_->GetStatus().Enabled);

  const std::vector<std::wstring> names = PermitNames();
  // The two rules of the last profile, numbered from 0. Only the two ends of the name list are
  // compared, so the number of DHCP rules in between stays open.
  const std::vector<std::wstring> expected_last = {L"Administrative Services - [0]",
                                                   L"Administrative Services - [1]"};
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), L"DNS Server - [0]");
  EXPECT_EQ(std::vector<std::wstring>(names.end() - 2, names.end()), expected_last);
  // The applied copy carries the added profiles in both lists; the section does not.
  const auto& applied = *delivered_.enabled[0];
  ASSERT_EQ(applied.Exclusions.Local.size(), 3u);
  ASSERT_EQ(applied.Exclusions.Enforced.size(), 3u);
  EXPECT_EQ(applied.Exclusions.Local[0]->Name, L"DNS Server");
  EXPECT_EQ(applied.Exclusions.Local[1]->Name, L"DHCP");
  const auto& admin = *applied.Exclusions.Local[2];
  EXPECT_EQ(admin.Name, L"Administrative Services");
  // One rule for velta.exe from the program folder and one for the qvnodrel service. The missing
  // service, the one without a file and the one with an empty path add none, and none of them
  // stops the activation.
  ASSERT_EQ(admin.Rules.size(), 2u);
  EXPECT_EQ(admin.Rules[0]->AppProtocolName, L"velta.exe");
  EXPECT_EQ(admin.Rules[1]->AppProtocolName, L"qvnodrel.exe");
  EXPECT_EQ(admin.Rules[1]->Applications,
            std::vector<std::wstring>{L"C:\\Program Files\\Agent\\qvnodrel.exe"});
  EXPECT_EQ(admin.Rules[1]->Direction, Settings::NetworkDirection::Both);
  // The added profiles live in the applied copy only. Were they written to the section, they would
  // turn up as the user's own exclusions.
  EXPECT_TRUE(Section().Exclusions.Local.empty());
  EXPECT_EQ(Count("Network Isolation not found service 'qvactprx': "), 1u);
  EXPECT_EQ(
      Count("Network Isolation service: ulq cannot get attributes for path: C:\\missing\\ulq.exe"),
      1u);
  EXPECT_EQ(Count("Network Isolation service: zanfs binary path is empty"), 1u);
  EXPECT_EQ(Count("Network Isolation was activated: status=0x0"), 1u);
  EXPECT_EQ(Count("Network Isolation timer activated (timeout 1800 sec)"), 1u);
  EXPECT_EQ(Count("fire signal: Signal: 'Network Isolation Enabled' []"), 1u);

  const auto messages = platform::security::testing::SentMessages();
  ASSERT_EQ(messages.size(), 1u);  // the console session only
  EXPECT_NE(messages[0].find("\"title\": \"Host Isolated\""), std::string::npos) << messages[0];
  // The message is JSON, so each line break in its text shows up as a backslash followed by an n.
  EXPECT_NE(messages[0].find("Network profiles applied:\\nDNS Server\\nDHCP\\nAdministrative "
                             "Services\\n"),
            std::string::npos)
      << messages[0];
  EXPECT_NE(messages[0].find("\"style\": 48"), std::string::npos);

  // A further change while isolated applies everything again, without a message.
  StoreEnable(true, 600);
  ASSERT_TRUE(delivered_.WaitEnabled(2));
  EXPECT_EQ(Count("Network Isolation timer activated (timeout 600 sec)"), 1u);
  // This line is logged when a change has nothing to tell the users, so it also appears while the
  // isolation is on.
  EXPECT_EQ(Count("Network Isolation is not activated"), 2u);  // at the start and now
  EXPECT_EQ(platform::security::testing::SentMessages().size(), 1u);
  EXPECT_EQ(PermitNames(), names);

  StoreEnable(false);
  ASSERT_TRUE(delivered_.WaitDisabled(1));
  // Ended by the stored section, not by the time-out.
  EXPECT_FALSE(delivered_.disabled[0]);
  EXPECT_EQ(FilterCount(), 0u);
  EXPECT_FALSE(service_->GetStatus().Enabled);
  EXPECT_EQ(Count("Network Isolation was deactivated: status=0x0"), 1u);
  EXPECT_EQ(platform::security::testing::SentMessages().size(), 1u);
}

// When the timer fires it only writes Enable off into the section. The change this causes then
// removes the filters and raises the signal, marked as caused by the time-out.
TEST_F(NetworkIsolationServiceTest, TimeOutWritesTheSectionAndTheChangeEndsIsolation) {
  auto clock = std::make_shared<platform::ManualClock>();
  // The manual clock has to be in place before the service arms its timer. Time then moves only
  // through Advance: 59 and 1 make the 60 seconds.
  platform::SetClock(clock);
  service_->InitComplete();
  StoreEnable(true, 60);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  EXPECT_GT(FilterCount(), 0u);
  clock->Advance(59s);
  clock->Advance(1s);
  ASSERT_TRUE(delivered_.WaitDisabled(1));
  EXPECT_TRUE(delivered_.disabled[0]);
  EXPECT_FALSE(Section().Enable.Local);
  EXPECT_EQ(FilterCount(), 0u);
  EXPECT_EQ(Count("isolationTimeoutFirer: TimerOrWaitFired = true"), 1u);
  EXPECT_EQ(Count("Network Isolation settings disabled by timeout"), 1u);
  EXPECT_EQ(Count("fire signal: Signal: 'Network Isolation Disabled' [by timeout = true]"), 1u);
}

// Without a limit the time-out is five hours; a time-out of 0 ends the
// isolation right after it began.
TEST_F(NetworkIsolationServiceTest, TimeoutLengths) {
  service_->InitComplete();
  // With the limit switched off the 60 is ignored and the timer gets 5 * 3600 = 18000 seconds.
  StoreEnable(true, 60, false);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  EXPECT_EQ(Count("Network Isolation timer activated (timeout 18000 sec)"), 1u);
  // Stored while the isolation is on. It is applied first and the timer then fires at once, so the
  // switch-off counts as one by time-out.
  StoreEnable(true, 0, true);
  ASSERT_TRUE(delivered_.WaitDisabled(1));
  EXPECT_TRUE(delivered_.disabled[0]);
  EXPECT_EQ(FilterCount(), 0u);
}

// An engine that cannot be built isolates nothing: the status says so
// (malfunctioned, not enabled), no time-out, no signal and no "Host Isolated"
// message; the next change builds one and clears the malfunction.
TEST_F(NetworkIsolationServiceTest, EngineThatCannotBeBuiltIsReportedAndTellsNoOne) {
  service_->InitComplete();
  // Makes one coming call of that name fail with the given error. The failure is used up by the
  // first attempt, so the second one below goes through.
  wfp::test::FailNextCall("FwpmEngineOpen0", 5);
  StoreEnable(true);
  ASSERT_TRUE(WaitLog("NetworkIsolationService::OnSettingsChanged: "));
  ASSERT_TRUE(WaitLog("FwpmEngineOpen failed."));
  ASSERT_TRUE(WaitMalfunction());
  EXPECT_EQ(log().Matching("NetworkIsolationService::OnSettingsChanged: ")[0].level, 200);
  EXPECT_EQ(Count("Network Isolation timer activated"), 0u);
  EXPECT_FALSE(service_->GetStatus().Enabled);
  EXPECT_TRUE(service_->GetStatus().Malfunctioned);
  EXPECT_EQ(FilterCount(), 0u);
  EXPECT_TRUE(platform::security::testing::SentMessages().empty());
  // The next change builds a new engine; the users hear of it now.
  StoreEnable(true);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  EXPECT_GT(FilterCount(), 0u);
  // Exactly one signal for two attempts: the failed one raised none.
  EXPECT_EQ(delivered_.enabled.size(), 1u);
  EXPECT_TRUE(service_->GetStatus().Enabled);
  EXPECT_FALSE(service_->GetStatus().Malfunctioned);
  EXPECT_EQ(platform::security::testing::SentMessages().size(), 1u);
}

// A change that fails while isolated keeps the filters in force (one
// transaction replaces them) and the time-out already armed; a failed
// switch-off keeps reporting the isolation that is still there.
TEST_F(NetworkIsolationServiceTest, FailedChangeKeepsTheFiltersInForceAndReportsAMalfunction) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::SetClock(clock);
  service_->InitComplete();
  // The user message is switched off here, so every change in this test logs the "not activated"
  // line counted below.
  StoreEnable(true, 60, true, false);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  // The complete table, for comparison after each failure. The manual clock is never advanced, so
  // the 60 second time-out cannot remove the filters in between.
  const auto before = wfp::test::DumpTable();
  ASSERT_FALSE(before.empty());

  // Fails in the middle of the replacement, once the transaction is open. The rollback must bring
  // the table back exactly as it was.
  wfp::test::FailNextCall("FwpmFilterAdd0", 0x80320001);
  StoreEnable(true, 600, true, false);
  ASSERT_TRUE(WaitLog("FwpmFilterAdd failed."));
  ASSERT_TRUE(WaitMalfunction());
  EXPECT_EQ(wfp::test::DumpTable(), before);
  EXPECT_TRUE(service_->GetStatus().Enabled);
  EXPECT_TRUE(service_->GetStatus().Malfunctioned);
  // The timer is armed only after a successful change, so the 600 seconds never take effect.
  EXPECT_EQ(Count("Network Isolation timer activated (timeout 600 sec)"), 0u);
  EXPECT_EQ(Count("fire signal: Signal: 'Network Isolation Enabled' []"), 1u);

  // This failure comes before any filter is touched, at the start of the switch-off.
  wfp::test::FailNextCall("FwpmTransactionBegin0", 5);
  StoreEnable(false);
  ASSERT_TRUE(WaitLog("NetworkIsolationService::OnSettingsChanged: ", 2));
  // At the start, after the failed change and now: the users hear of nothing.
  ASSERT_TRUE(WaitLog("Network Isolation is not activated", 3));
  EXPECT_EQ(wfp::test::DumpTable(), before);
  // The status follows the filters in force, not the section. The section already says off, but
  // the machine is still isolated.
  EXPECT_TRUE(service_->GetStatus().Enabled);
  EXPECT_TRUE(service_->GetStatus().Malfunctioned);
  EXPECT_TRUE(delivered_.disabled.empty());

  // Storing the same value again repeats the switch-off, and its success clears the malfunction.
  StoreEnable(false);
  ASSERT_TRUE(delivered_.WaitDisabled(1));
  EXPECT_EQ(FilterCount(), 0u);
  EXPECT_FALSE(service_->GetStatus().Enabled);
  EXPECT_FALSE(service_->GetStatus().Malfunctioned);
}

// What a connect of this process through the Winsock substitute gives.
int ConnectHere(const std::string& target) {
  const std::size_t colon = target.rfind(':');
  net::SOCKADDR_IN to{};
  to.sin_family = net::AF_INET_WS;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr.S_addr);
  const net::SOCKET s = net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS);
  const int rc = net::connect(s, reinterpret_cast<const net::SOCKADDR*>(&to), sizeof to);
  // Read before closesocket, which may set an error of its own.
  const int error = rc == 0 ? 0 : net::WSAGetLastError();
  net::closesocket(s);
  return error;
}

std::vector<std::string> ConnectFromAnotherProgram(const std::vector<std::string>& targets) {
  return isolation_testing::ConnectFromAnotherProgram(NET_PROBE_PATH, targets);
}

// The isolation in force on the simulated machine, where 127.0.10.0/24
// stands for remote hosts: the central server excluded by its address stays
// reachable, another program cannot reach any other remote host, loopback
// proper stays open; a failed change keeps all of that.
TEST_F(NetworkIsolationServiceTest, IsolationBlocksEveryRemoteHostButTheExcludedServer) {
  ASSERT_TRUE(wfp::test::DeclareRemoteStanding({"127.0.10.0/24"}));
  net::WSADATA data{};
  ASSERT_EQ(net::WSAStartup(0x0202, &data), 0);
  // All three really listen, so a connect that is not blocked succeeds and a refusal can only come
  // from the filters.
  isolation_testing::Listener server("127.0.10.5");
  isolation_testing::Listener other("127.0.10.6");
  isolation_testing::Listener local("127.0.0.1");
  const std::string refused = std::to_string(platform::WSAEACCES);
  service_->InitComplete();

  NetworkIsolationSettings s = Section();
  s.Enable.Local = true;
  s.NotifyUser.Local = false;
  auto profile = std::make_shared<Settings::NetworkProfile>();
  profile->Name = L"Central server";
  auto rule = std::make_shared<Settings::NetworkRule>();
  rule->AppProtocolName = L"central";
  rule->Direction = Settings::NetworkDirection::Outbound;
  rule->UseRemoteAddress = true;
  rule->RemoteAddress = L"127.0.10.5";
  rule->UseProtocol = true;
  rule->Protocol = 6;
  rule->Enable = true;
  profile->Rules.push_back(rule);
  s.Exclusions.Local.push_back(profile);
  Store(s);
  ASSERT_TRUE(delivered_.WaitEnabled(1));

  EXPECT_EQ(ConnectHere(server.target), 0);
  EXPECT_EQ(ConnectHere(other.target), platform::WSAEACCES);
  // In the order of the targets: the excluded server, the other remote host, loopback.
  const std::vector<std::string> isolated = {"0", refused, "0"};
  EXPECT_EQ(ConnectFromAnotherProgram({server.target, other.target, local.target}), isolated);

  // A change that fails (here: without the exclusion) keeps the filters in force.
  wfp::test::FailNextCall("FwpmFilterAdd0", 0x80320001);
  // Enable is still on in this copy. Had the change gone through, the server would be blocked as
  // well, so its 0 below shows that the old filters are still at work.
  s.Exclusions.Local.clear();
  Store(s);
  ASSERT_TRUE(WaitLog("FwpmFilterAdd failed."));
  ASSERT_TRUE(WaitMalfunction());
  EXPECT_TRUE(service_->GetStatus().Enabled);
  EXPECT_EQ(ConnectHere(server.target), 0);
  EXPECT_EQ(ConnectFromAnotherProgram({server.target, other.target, local.target}), isolated);

  StoreEnable(false);
  ASSERT_TRUE(delivered_.WaitDisabled(1));
  // The other host answers now too, which shows that its refusal came from the isolation.
  const std::vector<std::string> open = {"0", "0", "0"};
  EXPECT_EQ(ConnectFromAnotherProgram({server.target, other.target, local.target}), open);
  net::WSACleanup();
}

TEST_F(NetworkIsolationServiceTest, WindowsXpInstallsNoFiltersButStillSignals) {
  // The service must see the identity of Windows XP (5.1) from its start, so it is set before
  // InitComplete.
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  xp.build_number = 2600;
  platform::SetOsIdentity(xp);
  service_->InitComplete();
  StoreEnable(true);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  EXPECT_EQ(Count("Network Isolation does not support Windows XP will be fixed"), 1u);
  // The same status as for the deactivation at start: no filter was changed. The signal is raised
  // nevertheless.
  EXPECT_EQ(Count("Network Isolation was activated: status=0x15"), 1u);
  EXPECT_EQ(FilterCount(), 0u);
  // TearDown does not restore the identity, so the test has to.
  platform::ResetOsIdentity();
}

TEST_F(NetworkIsolationServiceTest, DisabledFilteringEngineServiceIsStartedFirst) {
  // A disabled service cannot be started, so its start type has to be changed first. State 4 in
  // the log is SERVICE_RUNNING.
  ASSERT_EQ(scm::testing::InstallInProcessFake(L"BFE", {}, scm::SERVICE_DISABLED), 0u);
  service_->InitComplete();
  StoreEnable(true);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  EXPECT_EQ(Count("Service 'BFE': start type changed to SERVICE_AUTO_START"), 1u);
  EXPECT_EQ(Count("Service 'BFE' state: 4"), 1u);
}

// A policy that locks Enable on: the time-out writes the local value only, so
// isolation is applied again with a new time-out and never switched off.
TEST_F(NetworkIsolationServiceTest, PolicyLockedEnableOutlastsTheTimeOut) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::SetClock(clock);
  service_->InitComplete();
  // Each mandatory value locks its field. Nothing is stored locally in this test: the policy alone
  // switches the isolation on.
  Settings::PolicyHolder<Settings::NetworkIsolationPolicy> policy;
  policy.Get().Enable.Value = true;
  policy.Get().Enable.Mandatory = true;
  policy.Get().IsolationTimeout.Value = 60;
  policy.Get().IsolationTimeout.Mandatory = true;
  policy.Get().NotifyUser.Value = false;
  policy.Get().NotifyUser.Mandatory = true;
  manager_->SetPolicy(policy);
  ASSERT_TRUE(delivered_.WaitEnabled(1));
  EXPECT_TRUE(Section().Enable.Locked);
  // The timer fires and writes the local Enable off. That change is applied like any other, and
  // since the policy still says on, it ends in a second activation and a second timer of 60
  // seconds.
  clock->Advance(60s);
  ASSERT_TRUE(delivered_.WaitEnabled(2));
  EXPECT_EQ(Count("Network Isolation settings disabled by timeout"), 1u);
  EXPECT_FALSE(Section().Enable.Local);
  // Get gives the policy's value while the field is locked, whatever Local says.
  EXPECT_TRUE(Section().Enable.Get());
  EXPECT_EQ(Count("Network Isolation timer activated (timeout 60 sec)"), 2u);
  EXPECT_TRUE(delivered_.disabled.empty());
  EXPECT_GT(FilterCount(), 0u);
}

TEST(NetworkIsolationRules, EnabledRulesOfEachProfileAreNumberedInOrder) {
  NetworkIsolationSettings s;
  auto profile = std::make_shared<Settings::NetworkProfile>();
  profile->Name = L"P";
  profile->Description = L"D";
  auto rule = [](Settings::NetworkDirection direction, bool enable) {
    auto r = std::make_shared<Settings::NetworkRule>();
    r->Direction = direction;
    r->Enable = enable;
    return r;
  };
  auto full = rule(Settings::NetworkDirection::Outbound, true);
  full->UseRemoteAddress = true;
  full->RemoteAddress = L"10.0.0.0/8";
  full->UseProtocol = true;
  // Only the low byte counts as the protocol: 0x106 becomes 6. Ports are cut to 16 bits in the
  // same way, so 0x10050 becomes 0x50, which is port 80.
  full->Protocol = 0x106;
  full->UseRemotePort = true;
  full->RemotePort = {0x10050, 443};
  full->UseLocalPort = true;
  full->LocalPort = {1, 2};
  full->UseApplications = true;
  full->Applications = {L"a", L"b"};
  full->UseLocalAddress = true;
  full->LocalAddress = L"::1";
  profile->Rules.push_back(full);
  // A disabled rule is skipped and uses up no number, so the two rules after it become [1] and
  // [2].
  profile->Rules.push_back(rule(Settings::NetworkDirection::Both, false));
  // A direction outside the enumeration does not drop the rule. It comes out as direction 0.
  profile->Rules.push_back(rule(static_cast<Settings::NetworkDirection>(7), true));
  profile->Rules.push_back(rule(Settings::NetworkDirection::Inbound, true));
  s.Exclusions.Local.push_back(profile);
  const auto rules = NetworkIsolationService::BuildRules(s);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].name, L"P - [0]");
  EXPECT_EQ(rules[1].name, L"P - [1]");
  EXPECT_EQ(rules[2].name, L"P - [2]");
  EXPECT_EQ(rules[0].description, L"D");
  EXPECT_EQ(rules[0].direction, 2);
  EXPECT_EQ(rules[1].direction, 0);
  EXPECT_EQ(rules[2].direction, 1);
  using network_isolation::ExclusionType;
  std::vector<std::int32_t> types;
  for (const auto& c : rules[0].conditions) types.push_back(c.typeOfExclusion);
  // The order is fixed by BuildRules, not by the order in which the fields were set. Each
  // application gets a condition of its own, so two paths and five other criteria make seven.
  const std::vector<std::int32_t> order = {
      network_isolation::Application,  network_isolation::Application,
      network_isolation::LocalPort,    network_isolation::RemotePort,
      network_isolation::Protocol,     network_isolation::LocalAddress,
      network_isolation::RemoteAddress};
  EXPECT_EQ(types, order);
  EXPECT_EQ(std::get<network_isolation::PortRange>(rules[0].conditions[3].value),
            (network_isolation::PortRange{0x50, 443}));
  EXPECT_EQ(std::get<std::uint8_t>(rules[0].conditions[4].value), 6);
  // The enforced list counts once a policy locks it.
  s.Exclusions.Locked = true;
  EXPECT_TRUE(NetworkIsolationService::BuildRules(s).empty());
}

TEST_F(NetworkIsolationServiceTest, DumpListsProfilesAndRules) {
  NetworkIsolationSettings s;
  s.Enable.Local = true;
  auto profile = std::make_shared<Settings::NetworkProfile>();
  profile->Name = L"P";
  profile->Description = L"D";
  // Enable is not set on this rule, and the dump shows it as true: a new rule starts enabled.
  auto r = std::make_shared<Settings::NetworkRule>();
  r->AppProtocolName = L"web";
  r->Direction = Settings::NetworkDirection::Both;
  r->UseProtocol = true;
  r->Protocol = 6;
  r->UseRemotePort = true;
  r->RemotePort = {80, 443};
  r->UseApplications = true;
  r->Applications = {L"C:\\a.exe"};
  profile->Rules.push_back(r);
  s.Exclusions.Local.push_back(profile);
  NetworkIsolationService::DumpSettings(s);
  const auto lines = log().Matching("NetworkIsolation Settings:");
  ASSERT_EQ(lines.size(), 1u);
  // The whole dump is one log entry, compared character by character, line ends included. Criteria
  // that are not in use, such as the local port and both addresses, leave no line.
  EXPECT_EQ(lines[0].text,
            "NetworkIsolation Settings:\r\nisolation.enable=true\r\nsettings size: 1\r\n"
            "rules size: 1\r\nisolation.profile.name=P\r\nisolation.profile.description=D\r\n"
            "isolation.profile.rule.name=web\r\nisolation.profile.rule.direction=Both\r\n"
            "isolation.profile.rule.enable=true\r\nisolation.profile.rule.protocol=6\n"
            "isolation.profile.rule.remote_port=[80..443]\r\n"
            "isolation.profile.rule.applications=\r\nC:\\a.exe\r\n");
}

}  // namespace
}  // namespace VELTA::BL::testing
