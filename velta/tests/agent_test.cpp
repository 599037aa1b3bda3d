// The agent's feature lifecycle over recording features: creation, Init,
// InitComplete, Shutdown and release in the start-up and stop orders.
#include "velta/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/esent/jet.h"
#include "platform/esent/test_control.h"
#include "platform/security/account.h"
#include "platform/security/thread_token.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "tool/system/velta_error.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/sco_verifier.h"
#include "velta/stream_hunt_engine.h"
#include "velta/tests/sco_component.h"

namespace VELTA::BL {
namespace {

// Holds one text line per lifecycle event, a verb followed by a feature name, in the order the
// events happened. Add and Of take the mutex, while the tests clear `lines` directly, so a clear
// belongs only where no feature call can be running at the same time.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  // The names of the lines beginning with the verb, in order.
  std::vector<std::string> Of(const std::string& verb) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& line : lines) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The added
      // space keeps one verb from matching a longer one. For "create Event Notifier" and the verb
      // "create", the cut is at 6 + 1 = 7, which leaves "Event Notifier".
      if (line.rfind(verb + " ", 0) == 0) out.push_back(line.substr(verb.size() + 1));
    }
    return out;
  }
};

// A feature that does nothing except journal its own construction, hooks and destruction. It keeps
// a reference to the journal, so the journal must outlive the agent that owns the feature; the
// tests get this by declaring the journal before the agent.
class Recording : public Feature {
 public:
  Recording(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {
    // Reads the member, not the parameter: `name` has already been moved from when the body runs.
    journal_.Add("create " + name_);
  }
  // Written when the owner drops the object, whether or not Shutdown was called first. This lets a
  // test tell stopping a feature apart from releasing it.
  ~Recording() override { journal_.Add("release " + name_); }
  void Init() override { journal_.Add("init " + name_); }
  void InitComplete() override { journal_.Add("complete " + name_); }
  void Shutdown() override { journal_.Add("shutdown " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

// Fills every slot with a factory for a Recording that carries that slot's own name. Tests that
// need one misbehaving feature take this table and overwrite a single entry.
FeatureFactoryTable RecordingTable(Journal& journal) {
  FeatureFactoryTable table;
  for (std::size_t i = 0; i < kFeatureSlotCount; ++i) {
    const std::string name = FeatureName(static_cast<FeatureSlot>(i));
    // The name is captured by copy because the loop variable is gone when the agent calls the
    // factory. The journal is captured by reference so that all the features write to the same
    // one.
    table[i] = [&journal, name](SystemMonitorAgent&) {
      return std::make_unique<Recording>(journal, name);
    };
  }
  return table;
}

// Creation order of the critical part. "Event Notifier" is absent because the agent's constructor
// makes it before either part starts. Positions matter too: the throwing-constructor test takes
// the first eight names, which relies on "Prevention" standing at index 8.
const std::vector<std::string> kCritical = {"Settings Manager",
                                            "Image Track Changes Database",
                                            "Kill Chain Event Storage",
                                            "Proxy provider",
                                            "SCO Verifier",
                                            "MDR service",
                                            "Message Broker",
                                            "User Mode Api Monitor",
                                            "Prevention",
                                            "Kill Chain Engine",
                                            "Stream Hunt Engine",
                                            "Network Communication Publisher",
                                            "Message Broker Proxy"};
// Creation order of the regular part, which follows the whole critical list. The kernel logger is
// created first here, yet it is completed near the end and stopped first, so this list can't serve
// as the expected order of the other phases.
const std::vector<std::string> kRegular = {"Kernel Logger",
                                           "Bases Manager",
                                           "Crypto Provider",
                                           "Access Manager",
                                           "Remediation Action Center",
                                           "Quarantine Storage",
                                           "Task Manager",
                                           "QEL service",
                                           "MDR agent",
                                           "AccountLogon Notification",
                                           "Create Process Notification",
                                           "Loaded Image Notification",
                                           "Windows Registry Operation Notification",
                                           "Network Connection Notification",
                                           "WindowsEventLog Notification",
                                           "WMIActivity Notification",
                                           "FileChange Notification",
                                           "Threats Notification",
                                           "AutoStartEntriesPublisher",
                                           "OfficeAntivirusPublisher",
                                           "NetworkIsolation service",
                                           "Sandbox",
                                           "EDR Status Service"};

// Takes the first list by value and extends that copy, so the shared name lists stay unchanged
// when they are passed in.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AgentTest : public platform::testing::HostRootTest {};

// Walks one agent through every phase and compares the whole order of each. Journal lines are
// filtered by verb, so the lists fix the order within a phase but not how creation and Init
// interleave.
TEST_F(AgentTest, FeaturesStartInOrderAndStopInReverse) {
  Journal journal;
  {
    SystemMonitorAgent agent(RecordingTable(journal));
    // Construction alone creates the event notifier and nothing else; the other features wait for
    // the two start calls.
    EXPECT_EQ(journal.Of("create"), std::vector<std::string>{"Event Notifier"});
    agent.StartCriticalPart();
    EXPECT_FALSE(agent.IsShuttingDown());
    agent.StartRegularPart();
    // The journal has not been cleared since construction, so this list also covers the notifier
    // made by the constructor.
    EXPECT_EQ(journal.Of("create"), Concat(Concat({"Event Notifier"}, kCritical), kRegular));
    // Init reaches only 14 features, seven from each part. The others, such as the proxy provider
    // and the notifications, are created without it, so code added to Init of such a feature would
    // not run during the start.
    EXPECT_EQ(journal.Of("init"),
              (std::vector<std::string>{
                  "Settings Manager", "MDR service", "Message Broker", "User Mode Api Monitor",
                  "Prevention", "Kill Chain Engine", "Stream Hunt Engine", "Bases Manager",
                  "Access Manager", "Quarantine Storage", "Task Manager",
                  "NetworkIsolation service", "Sandbox", "EDR Status Service"}));
    agent.CompleteInitialization();
    // Completion has its own order, not that of creation. The stream hunt engine, made in the
    // critical part, waits until after the task manager, and the kernel logger comes after all the
    // notifications. Only the network isolation service and the sandbox follow it.
    EXPECT_EQ(journal.Of("complete"),
              (std::vector<std::string>{"Settings Manager",
                                        "MDR service",
                                        "Message Broker",
                                        "User Mode Api Monitor",
                                        "Prevention",
                                        "Kill Chain Engine",
                                        "Remediation Action Center",
                                        "Task Manager",
                                        "Stream Hunt Engine",
                                        "AccountLogon Notification",
                                        "Create Process Notification",
                                        "Loaded Image Notification",
                                        "Windows Registry Operation Notification",
                                        "Network Connection Notification",
                                        "WindowsEventLog Notification",
                                        "WMIActivity Notification",
                                        "FileChange Notification",
                                        "Threats Notification",
                                        "AutoStartEntriesPublisher",
                                        "OfficeAntivirusPublisher",
                                        "EDR Status Service",
                                        "Kernel Logger",
                                        "NetworkIsolation service",
                                        "Sandbox"}));
    // Drops the start-up lines so that the lists below hold only what Shutdown does.
    journal.lines.clear();
    agent.Shutdown();
    EXPECT_TRUE(agent.IsShuttingDown());
    // The stop is close to the reverse of creation but not equal to it, so the list is spelled out
    // instead of computed. The kernel logger goes first, Create Process stops before Loaded Image
    // although it was also created before it, and the settings manager goes last. The kill chain
    // event storage is stopped here although it received neither Init nor InitComplete.
    EXPECT_EQ(journal.Of("shutdown"),
              (std::vector<std::string>{"Kernel Logger",
                                        "NetworkIsolation service",
                                        "User Mode Api Monitor",
                                        "Prevention",
                                        "Sandbox",
                                        "Threats Notification",
                                        "FileChange Notification",
                                        "WMIActivity Notification",
                                        "WindowsEventLog Notification",
                                        "Network Connection Notification",
                                        "Windows Registry Operation Notification",
                                        "Create Process Notification",
                                        "Loaded Image Notification",
                                        "AccountLogon Notification",
                                        "Message Broker",
                                        "MDR service",
                                        "Stream Hunt Engine",
                                        "Kill Chain Engine",
                                        "Kill Chain Event Storage",
                                        "EDR Status Service",
                                        "Task Manager",
                                        "Remediation Action Center",
                                        "Access Manager",
                                        "Quarantine Storage",
                                        "Bases Manager",
                                        "Settings Manager"}));
    // Shutdown itself empties only these eleven slots. Some of them, such as the message broker
    // proxy and the crypto provider, are released without a Shutdown call of their own. Features
    // missing from this list stay allocated until the agent is destroyed.
    EXPECT_EQ(journal.Of("release"),
              (std::vector<std::string>{"AutoStartEntriesPublisher", "OfficeAntivirusPublisher",
                                        "Message Broker Proxy", "Kill Chain Engine",
                                        "Kill Chain Event Storage", "Proxy provider", "QEL service",
                                        "Image Track Changes Database", "Crypto Provider",
                                        "Settings Manager", "Event Notifier"}));
    // The slot was emptied by the stop, so the accessor throws instead of returning a reference to
    // a destroyed manager.
    EXPECT_THROW(agent.GetSettingsManager(), ProductError);
    // Leaves the journal empty at the end of the scope, so whatever appears afterwards comes from
    // the agent's destructor.
    journal.lines.clear();
  }
  // The destructor releases the rest from the last declared slot up.
  auto released = journal.Of("release");
  // Must be an ASSERT: front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(released.empty());
  EXPECT_EQ(released.front(), "SCO Verifier");
  EXPECT_EQ(released.back(), "Kernel Logger");
}

// Covers a factory that throws, which means no object ever exists for that slot. The exception has
// to reach the caller of StartCriticalPart, and the features made before it must still be
// stoppable.
TEST_F(AgentTest, ThrowingConstructorLeavesLaterFeaturesUncreated) {
  Journal journal;
  auto table = RecordingTable(journal);
  // Only this entry is replaced; the remaining slots still build recording features.
  table[static_cast<std::size_t>(FeatureSlot::kPrevention)] =
      [](SystemMonitorAgent&) -> std::unique_ptr<Feature> {
    throw std::runtime_error("prevention failed");
  };
  SystemMonitorAgent agent(std::move(table));
  EXPECT_THROW(agent.StartCriticalPart(), std::runtime_error);
  // Prevention has index 8 in the critical list, so indexes 0 to 7 are created before it. It
  // writes no "create" line itself because its factory throws before building anything.
  const std::vector<std::string> made(kCritical.begin(), kCritical.begin() + 8);
  EXPECT_EQ(journal.Of("create"), Concat({"Event Notifier"}, made));
  // Uses try and catch instead of EXPECT_THROW because both the code and the text of the error are
  // checked. The proxy comes after Prevention in the critical order, so its slot was never filled.
  try {
    agent.GetMessageBrokerProxy();
    FAIL();
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 17u);
    EXPECT_NE(std::string(e.what()).find("Message Broker Proxy not initialized"),
              std::string::npos);
  }
  journal.lines.clear();
  agent.Shutdown();
  // Stopping a half-started agent skips the empty slots and keeps the relative order of a full
  // stop. The image track database, the proxy provider and the SCO verifier were created too but
  // get no Shutdown call, just as in the full run.
  EXPECT_EQ(journal.Of("shutdown"),
            (std::vector<std::string>{"User Mode Api Monitor", "Message Broker", "MDR service",
                                      "Kill Chain Event Storage", "Settings Manager"}));
  // The same release order as in a full stop, reduced to the slots that were filled. The SCO
  // verifier and the message broker, for example, remain until the agent's destructor.
  EXPECT_EQ(journal.Of("release"),
            (std::vector<std::string>{"Kill Chain Event Storage", "Proxy provider",
                                      "Image Track Changes Database", "Settings Manager",
                                      "Event Notifier"}));
}

// A feature that fails to set itself up (as under descriptor exhaustion) is
// stopped and taken out of its slot before the start fails: nothing finds it
// half built later, and the agent's stop does not stop it again.
TEST_F(AgentTest, AFeatureWhoseSetUpFailedIsStoppedAndNeverFoundHalfBuilt) {
  // Inherits the recording constructor, so creation, Shutdown and release are still journaled.
  // Init throws before writing anything, so no "init Prevention" line appears. Unlike a throwing
  // factory, this leaves a complete object that has to be cleaned up.
  class FailingInit : public Recording {
   public:
    using Recording::Recording;
    void Init() override { throw std::runtime_error("Too many open files"); }
  };
  Journal journal;
  auto table = RecordingTable(journal);
  table[static_cast<std::size_t>(FeatureSlot::kPrevention)] = [&journal](SystemMonitorAgent&) {
    return std::make_unique<FailingInit>(journal, "Prevention");
  };
  SystemMonitorAgent agent(std::move(table));
  EXPECT_THROW(agent.StartCriticalPart(), std::runtime_error);
  // Checked before the agent's own stop, so these lines can come only from the failed start. The
  // features started earlier are neither stopped nor released at this point.
  EXPECT_EQ(journal.Of("shutdown"), std::vector<std::string>{"Prevention"});
  EXPECT_EQ(journal.Of("release"), std::vector<std::string>{"Prevention"});
  // The two look-ups report an empty slot differently: FindFeature returns null, while GetFeature
  // throws.
  EXPECT_EQ(agent.FindFeature(FeatureSlot::kPrevention), nullptr);
  EXPECT_THROW(agent.GetFeature(FeatureSlot::kPrevention), ProductError);
  // Without this clear, the "shutdown Prevention" line from the failed start would be counted as a
  // second stop below.
  journal.lines.clear();
  agent.Shutdown();
  const auto stopped = journal.Of("shutdown");
  EXPECT_EQ(std::count(stopped.begin(), stopped.end(), "Prevention"), 0);
  // In a full stop the kernel logger and the network isolation service come earlier, but they
  // belong to the regular part, which never ran here. That makes the user mode monitor the first
  // one stopped.
  EXPECT_EQ(stopped.front(), "User Mode Api Monitor");
}

// A feature that fails to stop leaves every other one stopped as it would be.
TEST_F(AgentTest, AFeatureThatFailsToStopLeavesTheOthersStopped) {
  class FailingShutdown : public Recording {
   public:
    using Recording::Recording;
    void Shutdown() override {
      // Journals the call before throwing, so the failing run yields the same list as the plain
      // one and the two can be compared directly.
      Recording::Shutdown();
      throw std::runtime_error("Too many open files");
    }
  };
  // Runs one agent from construction to stop and returns the names it stopped. The result is
  // computed before the local agent is destroyed, so nothing its destructor does can enter the
  // list.
  auto stop_all = [](FeatureFactoryTable table, Journal& journal) {
    SystemMonitorAgent agent(std::move(table));
    agent.StartCriticalPart();
    agent.StartRegularPart();
    journal.lines.clear();
    agent.Shutdown();
    return journal.Of("shutdown");
  };
  // One journal per run: the features of each table hold a reference to their own, so the two
  // lists can't mix.
  Journal plain_journal, failing_journal;
  const auto plain = stop_all(RecordingTable(plain_journal), plain_journal);
  auto table = RecordingTable(failing_journal);
  table[static_cast<std::size_t>(FeatureSlot::kQuarantineStorage)] =
      [&failing_journal](SystemMonitorAgent&) {
        return std::make_unique<FailingShutdown>(failing_journal, "Quarantine Storage");
      };
  // Equality shows two things: the exception did not leave Agent Shutdown, and the features after
  // the failing one were still stopped in their usual order.
  EXPECT_EQ(stop_all(std::move(table), failing_journal), plain);
  // Keeps the comparison above meaningful. If a normal stop never called the quarantine storage,
  // its failure would never be triggered and the lists would match for the wrong reason.
  EXPECT_NE(std::find(plain.begin(), plain.end(), "Quarantine Storage"), plain.end());
}

// Pairs an accessor call with the text its error must contain when the slot is empty.
struct AbsentCase {
  const char* message;
  std::function<void(SystemMonitorAgent&)> access;
};

TEST_F(AgentTest, EmptySlotsRaise17WithTheirText) {
  // With no factories at all, the start calls below have to succeed and simply leave the slots
  // empty. A missing feature shows up only when someone asks for it.
  SystemMonitorAgent agent(FeatureFactoryTable{});
  const AbsentCase cases[] = {
      {"Settings Manager not initialized", [](auto& a) { a.GetSettingsManager(); }},
      {"Kernel Logger not initialized", [](auto& a) { a.GetKernelLogger(); }},
      {"Crypto Provider not initialized", [](auto& a) { a.GetCryptoProvider(); }},
      {"Sandbox not initialized", [](auto& a) { a.GetSandbox(); }},
      {"Access Manager not initialized", [](auto& a) { a.GetAccessManager(); }},
      {"Quarantine Storage not initialized", [](auto& a) { a.GetQuarantineStorage(); }},
      {"Backup Storage not initialized", [](auto& a) { a.GetBackupStorage(); }},
      {"Event Notifier not initialized", [](auto& a) { a.GetEventNotifier(); }},
      {"Message Broker Proxy not initialized", [](auto& a) { a.GetMessageBrokerProxy(); }},
      {"Proxy provider not initialized", [](auto& a) { a.GetProxyProvider(); }},
  };
  agent.StartCriticalPart();
  agent.StartRegularPart();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.access(agent);
      // Records the failure and lets the loop go on, so one accessor that doesn't throw can't hide
      // the results of the later cases.
      ADD_FAILURE() << "no error";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.code(), 17u);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // These two accessors return null for an empty slot instead of throwing, so their callers must
  // test the pointer before using it.
  EXPECT_EQ(agent.GetScoVerifier(), nullptr);
  EXPECT_EQ(agent.GetImageTrackChangesDatabase(), nullptr);
  // The stop has to cope with empty slots as well, because here there is nothing to stop.
  agent.Shutdown();
}

// A service thread has no impersonation token: the holder stays empty and the
// service's impersonation scope makes a thread act as the process itself,
// then gives it back its own token.
TEST_F(AgentTest, AThreadWithoutATokenLeavesTheHolderEmpty) {
  namespace sec = platform::security;
  // The agent is built before the thread gets a token further down. That order matters, because
  // the agent takes its service token from the constructing thread.
  SystemMonitorAgent agent(FeatureFactoryTable{});
  EXPECT_FALSE(agent.ServiceAccessToken().valid());
  sec::Token process;
  ASSERT_EQ(sec::OpenCurrentProcessToken(
                sec::TOKEN_QUERY | sec::TOKEN_IMPERSONATE | sec::TOKEN_DUPLICATE, &process),
            ERROR_SUCCESS);
  // Gives the thread a token after the agent was made, so the scope below has something to put
  // aside and later restore.
  ASSERT_EQ(sec::SetThreadToken(&process), ERROR_SUCCESS);
  sec::Token token;
  {
    auto scope = agent.ImpersonateServiceToken();
    // ERROR_NO_TOKEN inside the scope means the thread runs as the process, although it was
    // impersonating just before.
    EXPECT_EQ(sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token), ERROR_NO_TOKEN);
  }
  ASSERT_EQ(sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token), ERROR_SUCCESS);
  // Compares the underlying object, so the scope must bring back the very token the thread had and
  // not merely some token.
  EXPECT_EQ(token.object(), process.object());
  // The token belongs to the thread, not to the agent, so it has to be dropped here or the
  // following tests would run while impersonating.
  sec::RevertToSelf();
}

// An agent made on an impersonating thread keeps that token and impersonates it.
TEST_F(AgentTest, TheConstructingThreadsTokenIsTheServiceToken) {
  namespace sec = platform::security;
  sec::Token process;
  ASSERT_EQ(sec::OpenCurrentProcessToken(
                sec::TOKEN_QUERY | sec::TOKEN_IMPERSONATE | sec::TOKEN_DUPLICATE, &process),
            ERROR_SUCCESS);
  // Must come before the agent's construction, which is the moment the token is picked up.
  ASSERT_EQ(sec::SetThreadToken(&process), ERROR_SUCCESS);
  SystemMonitorAgent agent(FeatureFactoryTable{});
  // Takes the token off the thread again, so that a token seen inside the scope below can come
  // only from the agent.
  sec::RevertToSelf();
  ASSERT_TRUE(agent.ServiceAccessToken().valid());
  EXPECT_EQ(agent.ServiceAccessToken().object(), process.object());
  sec::Token token;
  {
    auto scope = agent.ImpersonateServiceToken();
    ASSERT_EQ(sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token), ERROR_SUCCESS);
    EXPECT_EQ(token.object(), process.object());
  }
  // The thread had no token before the scope, so leaving it must return to that state and not
  // leave the service token in place.
  EXPECT_EQ(sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token), ERROR_NO_TOKEN);
}

// The built-in Administrators group's name comes from the account look-up.
TEST_F(AgentTest, TheAdministratorsRefreshNamesTheGroupItReads) {
  namespace sec = platform::security;
  std::wstring name, domain;
  // Windows localizes the name of this group, so the expected log line is built from the look-up
  // instead of a fixed English name. The SID in the line, S-1-5-32-544, is the same on every
  // system.
  ASSERT_EQ(sec::LookupAccountSid(sec::BuiltinAdministratorsSid(), &name, &domain), ERROR_SUCCESS);
  SystemMonitorAgent agent(FeatureFactoryTable{});
  (void)detail::SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  agent.RefreshBuiltinAdministrators();
  const std::string line = "500 Retrieving '" + platform::WideToAnsi(domain) + "\\" +
                           platform::WideToAnsi(name) + "' [S-1-5-32-544] local group members...";
  EXPECT_EQ(capture->Count(line), 1u);
  std::vector<sec::Sid> members;
  // Reads the group independently of the agent, so the logged count and the membership answers are
  // checked against the system's own list.
  ASSERT_EQ(sec::NetLocalGroupGetMembers(sec::BuiltinAdministratorsSid(), &members), ERROR_SUCCESS);
  EXPECT_EQ(capture->Count("500 Administrators (built-in) group members count = " +
                           std::to_string(members.size())),
            1u);
  for (const auto& member : members) {
    // The agent is asked with the text form of a SID, so each binary SID is converted first.
    EXPECT_TRUE(agent.IsBuiltinAdministratorsMember(sec::ConvertSidToStringSid(member)));
  }
}

// The process-wide ESENT parameters: each is set on its own, so a failing one
// leaves the later ones set; ESENT's own event logging goes off only with
// logging off.
TEST_F(AgentTest, EsentParametersAreSetOneByOne) {
  // Reads a numeric ESENT parameter with instance and session 0, meaning the process-wide value.
  // No string buffer is needed, and a failed read is reported with the parameter's id.
  auto get = [](std::uint32_t id) {
    JET_API_PTR value = 0;
    EXPECT_EQ(JetGetSystemParameterA(0, 0, id, &value, nullptr, 0), JET_errSuccess) << id;
    return value;
  };
  // Gives two parameters recognizable values beforehand. The 7 must survive an agent made with
  // logging on, and the 99 must be replaced by 512, so neither check can pass merely because of a
  // default.
  ASSERT_EQ(JetSetSystemParameterA(nullptr, 0, JET_paramEventLoggingLevel, 7, nullptr),
            JET_errSuccess);
  ASSERT_EQ(JetSetSystemParameterA(nullptr, 0, JET_paramCacheSizeMax, 99, nullptr), JET_errSuccess);
  {
    (void)detail::SettingsLogger();
    logging::testing::ScopedCapture capture("bl");
    // Applies to the next call only, so it has to stand after the preparing calls above and right
    // before the constructor. The first parameter the agent sets is then the one that fails.
    platform::esent::test::FailNextCall("JetSetSystemParameterA", JET_errInvalidParameter);
    SystemMonitorAgent agent(FeatureFactoryTable{});
    EXPECT_EQ(capture->Count("esent config error: jetblue error occured at source "
                             "velta/systemmonitoragent_windows(446): error code -1003, "
                             "[JET_errInvalidParameter, Invalid API parameter], "
                             "'JetSetSystemParameter(JET_paramEnableFileCache) failed'"),
              1u);
    // The shorter text would match an error for any parameter, so a count of 1 shows that no other
    // setting failed.
    EXPECT_EQ(capture->Count("esent config error:"), 1u);
    // These values are set after the failed one, which shows that the constructor carries on past
    // an error.
    EXPECT_EQ(get(JET_paramMaxInstances), 32u);
    EXPECT_EQ(get(JET_paramMaxSessions), 128u);
    EXPECT_EQ(get(JET_paramCacheSizeMax), 512u);
    EXPECT_EQ(get(JET_paramEventLoggingLevel), 7u) << "logging is on";
  }
  // The log manager's switch is global, so its state is remembered here and restored at the end
  // for the tests that follow.
  const bool logging_was_on = logging::log_manager::enabled();
  logging::log_manager::disable();
  {
    SystemMonitorAgent agent(FeatureFactoryTable{});
    // The first agent left this at 7, so the 0 must have been written by the constructor of this
    // second agent.
    EXPECT_EQ(get(JET_paramEventLoggingLevel), 0u);
  }
  if (logging_was_on) logging::log_manager::enable();
}

// The application hub carries every signal of the agent's features besides
// the settings one; each reaches its own slots with its payload.
TEST_F(AgentTest, TheApplicationHubCarriesEachSignal) {
  SystemMonitorAgent agent(FeatureFactoryTable{});
  SettingsSignalCommutator& hub = agent.GetSignalCommutator();
  // Each slot turns its signal into one line of text. A single comparison at the end then covers
  // which slot ran, in what order and with which payload.
  std::vector<std::string> seen;
  // Declared after the vector the slots write to, so on leaving the test the connections are
  // destroyed before that vector.
  std::vector<SignalConnection> connections;
  auto record = [&seen](std::string what) { seen.push_back(std::move(what)); };
  connections.push_back(hub.Subscribe([&](const ApplicationBasesUpdatedSignal& s) {
    // The flag becomes a trailing digit: rtid "rt-1" with nothingToUpdate set gives "bases updated
    // rt-1 1".
    record("bases updated " + platform::WideToAnsi(s.rtid) + (s.nothingToUpdate ? " 1" : " 0"));
  }));
  connections.push_back(hub.Subscribe([&](const ApplicationBasesChangedSignal& s) {
    record("bases changed " + platform::WideToAnsi(s.bases));
  }));
  connections.push_back(hub.Subscribe([&](const SandboxThreatDetectedSignal& s) {
    record("sandbox threat " + platform::WideToAnsi(s.path));
  }));
  connections.push_back(hub.Subscribe([&](const SandboxServerThreatDetectedSignal& s) {
    record("sandbox server threat " + platform::WideToAnsi(s.path));
  }));
  connections.push_back(
      hub.Subscribe([&](const NewBlackListAttachedSignal&) { record("black list"); }));
  connections.push_back(hub.Subscribe([&](const signals::NetworkIsolationEnabled& s) {
    record(std::string("isolation on ") + (s.settings ? "with settings" : "-"));
  }));
  connections.push_back(hub.Subscribe([&](const signals::NetworkIsolationDisabled& s) {
    record(std::string("isolation off ") + (s.byTimeout ? "by time-out" : "-"));
  }));
  connections.push_back(hub.Subscribe([&](const signals::PreventionServiceEnabled& s) {
    record(std::string("prevention on ") + (s.settings ? "with settings" : "-"));
  }));
  connections.push_back(hub.Subscribe([&](const signals::PreventionServiceDisabled& s) {
    record(std::string("prevention off ") + (s.settings ? "with settings" : "-"));
  }));
  connections.push_back(hub.Subscribe([&](const ApplicationSettingsChangedSignal& s) {
    record("settings " + std::to_string(s.section));
  }));
  const auto isolation = std::make_shared<const Settings::NetworkIsolationSettings>();
  const auto prevention = std::make_shared<const Settings::PreventionSettings>();
  // The signals are fired in the same order in which the slots were subscribed. `seen` is read
  // right after the last Fire without a lock or a wait, so the test relies on slots having run by
  // the time Fire returns.
  hub.Fire(ApplicationBasesUpdatedSignal{L"rt-1", L"C:\\task", L"C:\\bases", nullptr, true});
  hub.Fire(ApplicationBasesChangedSignal{L"C:\\bases"});
  SandboxThreatDetectedSignal sandbox_detect;
  sandbox_detect.path = L"a.exe";
  hub.Fire(sandbox_detect);
  hub.Fire(SandboxServerThreatDetectedSignal{L"b.exe", nullptr});
  hub.Fire(NewBlackListAttachedSignal{});
  hub.Fire(signals::NetworkIsolationEnabled{isolation});
  hub.Fire(signals::NetworkIsolationDisabled{true});
  hub.Fire(signals::PreventionServiceEnabled{prevention});
  hub.Fire(signals::PreventionServiceDisabled{prevention});
  hub.Fire(ApplicationSettingsChangedSignal{21, 0, 0});
  // Ten signals give exactly ten lines. A slot reached by a foreign signal would add an extra
  // line, and a lost payload would show up as "-" or as a wrong value.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "bases updated rt-1 1", "bases changed C:\\bases", "sandbox threat a.exe",
                      "sandbox server threat b.exe", "black list", "isolation on with settings",
                      "isolation off by time-out", "prevention on with settings",
                      "prevention off with settings", "settings 21"}));
  // The task hub is another commutator: nothing raised there reaches these slots.
  agent.GetTaskSignalCommutator().Fire(ApplicationBasesChangedSignal{L"C:\\other"});
  // Still the ten lines from before, although the hub has a slot for the type of signal just fired
  // on the task commutator.
  EXPECT_EQ(seen.size(), 10u);
}

// A SID in text form and the answer IsAdministrator must give for it.
struct AdminCase {
  const wchar_t* sid;
  bool administrator;
};

// For an account with RID 500, the answer depends on whether the Domain Admins group (RID 512) of
// the same domain is in the built-in Administrators set. S-1-5-21-1-2-3-500 leads to
// S-1-5-21-1-2-3-512, which is in the set, so the answer is yes. S-1-5-21-7-8-9-500 would need
// S-1-5-21-7-8-9-512, and only RID 1000 of that domain is there.
TEST_F(AgentTest, DomainAdministratorNeedsThatDomainsAdminsGroup) {
  SystemMonitorAgent agent(FeatureFactoryTable{});
  // Supplies the set directly, so the result doesn't depend on the groups of the machine running
  // the test. S-1-5-18 is included on purpose: being in the set does not by itself make
  // IsAdministrator answer yes.
  agent.SetBuiltinAdministrators({L"S-1-5-18", L"S-1-5-21-1-2-3-512", L"S-1-5-21-7-8-9-1000"});
  const AdminCase cases[] = {
      {L"S-1-5-21-1-2-3-500", true},
      {L"S-1-5-21-1-2-3-5001", false},  // rid 5001, not the Administrator
      {L"S-1-5-21-11-2-3-500", false},  // another domain sharing a text suffix
      {L"S-1-5-21-1-2-3-4-500", false},
      {L"S-1-5-21-7-8-9-500", false},  // its domain's admins are not members
      {L"S-1-5-18", false},
      {L"not a sid-500", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent.IsAdministrator(c.sid), c.administrator) << c.sid;
  // Membership compares whole SIDs. The second text, ending in 100, is a prefix of the member
  // ending in 1000 and must still be refused.
  EXPECT_TRUE(agent.IsBuiltinAdministratorsMember(L"S-1-5-21-7-8-9-1000"));
  EXPECT_FALSE(agent.IsBuiltinAdministratorsMember(L"S-1-5-21-7-8-9-100"));
}

// Any other domain account: a member of its own domain's Domain Admins group,
// read through the global group's member names.
TEST_F(AgentTest, DomainAccountsAreAdministratorsThroughTheirDomainAdminsGroup) {
  namespace sec = platform::security;
  // The ASSERT inside returns from this lambda only, so a SID that can't be converted is reported
  // and its account is left out while the test goes on.
  auto add = [](const wchar_t* sid_text, const wchar_t* domain, const wchar_t* name) {
    sec::testing::DomainAccount account;
    ASSERT_EQ(sec::ConvertStringSidToSid(sid_text, &account.sid), ERROR_SUCCESS);
    account.domain = domain;
    account.name = name;
    sec::testing::AddDomainAccount(account);
  };
  // The group needs an account entry of its own so that its SID can be turned into a name. No such
  // entry exists for OTHER, which is why that domain's alice is refused below.
  add(L"S-1-5-21-1-2-3-512", L"CORP", L"Domain Admins");
  add(L"S-1-5-21-1-2-3-1105", L"CORP", L"alice");
  add(L"S-1-5-21-1-2-3-1106", L"CORP", L"bob");
  add(L"S-1-5-21-4-5-6-1105", L"OTHER", L"alice");
  // Members are given as domain\name, so an account is matched by its name and not by its SID.
  sec::testing::SetGlobalGroupMembers(L"Domain Admins", {L"CORP\\alice", L"CORP\\nobody"});
  SystemMonitorAgent agent(FeatureFactoryTable{});
  // For RID 1105, the domain part leads to S-1-5-21-1-2-3-512, that SID to "Domain Admins", and
  // its member list contains CORP\alice, so the answer is yes. RID 11050 has no account and only
  // shares its leading digits with alice.
  const AdminCase cases[] = {
      {L"S-1-5-21-1-2-3-1105", true},
      {L"S-1-5-21-1-2-3-1106", false},  // not a member
      {L"S-1-5-21-4-5-6-1105", false},  // that domain's group is unknown
      {L"S-1-5-21-1-2-3-11050", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent.IsAdministrator(c.sid), c.administrator) << c.sid;
  // The domain data is shared with other tests, so it is removed here. The same SID now gets the
  // opposite answer from the same agent, which shows that the earlier yes was not remembered.
  sec::testing::ClearDomain();
  EXPECT_FALSE(agent.IsAdministrator(L"S-1-5-21-1-2-3-1105"));
}

TEST_F(AgentTest, TheScoVerifierSlotWorksWithoutAComponent) {
  SystemMonitorAgent agent(FeatureFactoryTable{});
  // The factory is called directly, without starting the agent, so this covers the default table
  // entry and the verifier on their own. The feature is declared after the agent and is therefore
  // destroyed before it.
  auto factory = DefaultFeatureFactories()[static_cast<std::size_t>(FeatureSlot::kScoVerifier)];
  ASSERT_TRUE(factory);
  auto feature = factory(agent);
  auto* verifier = AsScoVerifier(feature.get());
  ASSERT_NE(verifier, nullptr);
  // The data folder holds no component: every local check answers "not critical".
  EXPECT_FALSE(verifier->HasComponent());
  EXPECT_EQ(verifier->CheckFile(kScoAskComponent, {L"C:\\Windows\\System32\\lsass.exe", {}}),
            kScoNotCritical);
  EXPECT_EQ(verifier->CheckProcess(kScoAskComponent, {4, false, {}}), kScoNotCritical);
}

// With the shipped component in the data folder and its list in the bases, the
// slot's verifier hosts it in a cloud-environment locator (which loads the
// default services of qv_service too).
TEST_F(AgentTest, TheScoVerifierSlotHostsTheShippedComponentInACloudEnvironmentLocator) {
  // Placed before the factory runs, so the component and its list are already there when the
  // verifier is made.
  VELTA::testing::PlaceShippedScoComponent();

  SystemMonitorAgent agent(FeatureFactoryTable{});
  auto feature =
      DefaultFeatureFactories()[static_cast<std::size_t>(FeatureSlot::kScoVerifier)](agent);
  auto* verifier = AsScoVerifier(feature.get());
  ASSERT_NE(verifier, nullptr);
  ASSERT_TRUE(verifier->HasComponent());
  // The same path gets "not critical" in the test without a component, so this answer comes from
  // the hosted component. The path in a user folder is the counter-check that it doesn't call
  // everything critical.
  EXPECT_EQ(verifier->CheckFile(kScoAskComponent, {L"C:\\Windows\\System32\\lsass.exe", {}}),
            kScoCritical);
  EXPECT_EQ(verifier->CheckFile(kScoAskComponent, {L"C:\\Users\\anna\\tool.exe", {}}),
            kScoNotCritical);
  // Resetting the locator must not cost the verifier its component.
  verifier->ResetLocator();
  EXPECT_TRUE(verifier->HasComponent());
}

// The kernel logger is made in the regular part, runs its session from the
// completion (every notification has subscribed by then) and is stopped first
// at the stop.
TEST_F(AgentTest, TheKernelLoggerRunsFromTheCompletionToTheStop) {
  // One slot has a factory and the rest are empty, so both start parts run but create just the
  // kernel logger.
  FeatureFactoryTable table;
  const auto slot = static_cast<std::size_t>(FeatureSlot::kKernelLogger);
  table[slot] = DefaultFeatureFactories()[slot];
  ASSERT_TRUE(table[slot]);
  SystemMonitorAgent agent(std::move(table));
  agent.StartCriticalPart();
  agent.StartRegularPart();
  // This reference is still used after Shutdown. That works because the stop only calls the
  // logger's Shutdown and leaves the object in its slot until the agent is destroyed.
  EtwKernelLogger& logger = agent.GetKernelLogger();
  EXPECT_EQ(logger.name(), EtwKernelLogger::kSessionName);
  EXPECT_FALSE(logger.is_running());
  agent.CompleteInitialization();
  EXPECT_TRUE(logger.is_running());
  agent.Shutdown();
  EXPECT_FALSE(logger.is_running());
}

// The critical part makes the proxy provider from section 31; what it stores
// becomes section 31 through the settings manager.
TEST_F(AgentTest, TheProxyProviderStartsFromItsSectionAndStoresThroughTheSettingsManager) {
  // These two slots are enough: the provider takes its proxy from the settings, and the settings
  // manager stores what the provider writes.
  FeatureFactoryTable table;
  for (FeatureSlot slot : {FeatureSlot::kSettingsManager, FeatureSlot::kProxyProvider}) {
    table[static_cast<std::size_t>(slot)] = DefaultFeatureFactories()[static_cast<std::size_t>(slot)];
  }
  {
    // The table is passed as a copy because the second agent below is built from the same one.
    SystemMonitorAgent agent(table);
    agent.StartCriticalPart();
    Settings::HostProxyInfo info;
    info.ProxyHost = L"proxy.example";
    info.ProxyPort = 3128;
    agent.GetProxyProvider().StoreProxy(info);
    // Reads the section back through the agent and not through the provider, which proves that the
    // value reached the settings.
    Settings::ProxyProviderSettings stored;
    ASSERT_TRUE(agent.ReadSettings(stored));
    EXPECT_EQ(stored.ActiveProxy.Local.Info.ProxyHost, L"proxy.example");
    EXPECT_EQ(stored.ActiveProxy.Local.Info.ProxyPort, 3128u);
    agent.Shutdown();
  }
  // The next start reads it back.
  SystemMonitorAgent agent(table);
  agent.StartCriticalPart();
  auto proxy = agent.GetProxyProvider().GetStoredProxy();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->ProxyHost, L"proxy.example");
  agent.Shutdown();
}

// The default factories of these slots only.
FeatureFactoryTable DefaultFactoriesOf(std::initializer_list<FeatureSlot> slots) {
  FeatureFactoryTable table;
  for (FeatureSlot slot : slots)
    table[static_cast<std::size_t>(slot)] = DefaultFeatureFactories()[static_cast<std::size_t>(slot)];
  return table;
}

// The regular part makes the access manager; the service's stoppability
// follows the Password section it loads and reloads on a change.
TEST_F(AgentTest, TheAccessManagerAnswersWhetherAPasswordIsNeeded) {
  SystemMonitorAgent agent(
      DefaultFactoriesOf({FeatureSlot::kSettingsManager, FeatureSlot::kAccessManager}));
  (void)detail::SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  agent.StartCriticalPart();
  agent.StartRegularPart();
  EXPECT_EQ(capture->Count("System monitor agent created the Access Manager"), 1u);
  // No password has been set yet, so none is required.
  EXPECT_FALSE(agent.IsNeedCredential());
  Settings::PasswordSettings password;
  password.UsePassword = true;
  ASSERT_TRUE(agent.GetSettingsManager().SetSettings(password));
  // The access manager learns of the change through a notification, which may be handled after
  // SetSettings has returned, so the test waits for the answer to change instead of reading it
  // once.
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return agent.IsNeedCredential(); }));
  agent.Shutdown();
  EXPECT_EQ(capture->Count("System monitor agent closed the Access Manager"), 1u);
}

// The regular part makes the task manager, the start part starts its timers
// and the stop shuts it down; a type without a task class is refused.
TEST_F(AgentTest, TheTaskManagerSlotHoldsTheTaskManager) {
  SystemMonitorAgent agent(
      DefaultFactoriesOf({FeatureSlot::kSettingsManager, FeatureSlot::kTaskManager}));
  (void)detail::SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  agent.StartCriticalPart();
  agent.StartRegularPart();
  agent.CompleteInitialization();
  auto& manager = TaskManagerOf(agent.GetFeature(FeatureSlot::kTaskManager));
  EXPECT_EQ(capture->Count("Task Manager: completing initialization..."), 1u);
  try {
    // No task class belongs to type 0x1008, so creation must throw instead of returning an empty
    // task. The message shows the type in hexadecimal and is compared in full.
    manager.PrepareTemporaryTaskStart(0x1008, 2, L"x", nullptr, 2);
    ADD_FAILURE() << "created";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot create a task: unknown task, type = 0x1008");
  }
  agent.Shutdown();
  EXPECT_EQ(capture->Count("Task Manager: shutdown complete."), 1u);
}

// The regular part makes and starts the quarantine storage on the folders of
// section 16; both accessors hand out that object, and the periodic check
// reaches its limit check (here a threshold event the absent event notifier
// cannot take, which the check logs).
TEST_F(AgentTest, TheQuarantineSlotHoldsTheStorageAndThePeriodicCheckReachesItsLimits) {
  SystemMonitorAgent agent(
      DefaultFactoriesOf({FeatureSlot::kSettingsManager, FeatureSlot::kQuarantineStorage}));
  (void)detail::SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  agent.StartCriticalPart();
  // The section must be written between the two start calls. The settings manager exists only
  // after the critical part, and the storage takes its folder when the regular part makes it.
  Settings::QuarantineSettings quarantine;
  quarantine.StorePath = std::wstring(L"C:\\q\\");
  quarantine.CheckSizeLimit = true;
  // With the check on and a limit of 0, the threshold is reached although the test stores nothing.
  quarantine.SizeLimit = 0u;
  ASSERT_TRUE(agent.GetSettingsManager().SetSettings(quarantine));
  agent.StartRegularPart();
  EXPECT_EQ(capture->Count("System monitor agent created the Quarantine"), 1u);
  QBStorage& storage = QBStorageOf(agent.GetQuarantineStorage());
  // Compares addresses: the quarantine and backup accessors must lead to one storage object, not
  // to two equal ones.
  EXPECT_EQ(&QBStorageOf(agent.GetBackupStorage()), &storage);
  EXPECT_EQ(storage.GetStorePath(), L"C:\\q\\");
  agent.CommonCheckCallback();
  EXPECT_EQ(capture->Count("Check Q&B Limits: "), 1u);
  agent.Shutdown();
}

// Drives the engine directly, outside any slot, through its whole lifecycle. It stays inactive in
// each phase, refuses the event, and a queue length of 0 shows that the refused event was not
// kept.
TEST_F(AgentTest, StreamHuntEngineTakesNoEvents) {
  SystemMonitorAgent agent(FeatureFactoryTable{});
  StreamHuntEngine engine(agent);
  EXPECT_FALSE(engine.IsActive());
  engine.Init();
  engine.InitComplete();
  EXPECT_FALSE(engine.IsActive());
  EXPECT_FALSE(engine.Process(std::make_shared<telemetry::broker::Event>()));
  EXPECT_FALSE(engine.IsSubscribed(1));
  EXPECT_TRUE(engine.GetConsumers().empty());
  EXPECT_EQ(engine.QueuedEvents(), 0u);
  engine.Shutdown();
  EXPECT_FALSE(engine.IsActive());
}

// Eight threads ask for the shared agent at the same time. The event notifier's factory serves as
// the counter because the agent's constructor calls it, so the number of calls equals the number
// of agents built.
TEST_F(AgentTest, ConcurrentInstanceBuildsOnce) {
  std::atomic<int> built{0};
  FeatureFactoryTable table;
  table[static_cast<std::size_t>(FeatureSlot::kEventNotifier)] = [&built](SystemMonitorAgent&) {
    ++built;
    return std::make_unique<Feature>();
  };
  // Must come before the first call to Instance, which builds the agent from these factories.
  SystemMonitorAgent::SetInstanceFactories(table);
  // Sized in advance, so each thread writes to its own element without a lock and the vector never
  // reallocates under them.
  std::vector<SystemMonitorAgent*> seen(8);
  std::vector<std::thread> threads;
  // `slot` is a reference, so capturing it by reference binds to the vector's element and not to
  // the loop variable, which is gone before the thread may run.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &SystemMonitorAgent::Instance(); });
  // The joins must come first: only afterwards may the results be read without synchronization.
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 1);
  for (auto* agent : seen) EXPECT_EQ(agent, seen.front());
}

}  // namespace
}  // namespace VELTA::BL
