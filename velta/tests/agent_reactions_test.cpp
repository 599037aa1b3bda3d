// The agent's reactions to settings changes, the sensor's protection of the
// service process, the cloud service with its proxy rotation and the stack
// back-trace cache.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/threading/sync.h"
#include "settings/maintenance/trace_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "tool/system/error.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/event_processor.h"
#include "velta/loaded_image_notification.h"
#include "velta/qelservicewithoutagreement.h"
#include "velta/registry_const_provider.h"
#include "velta/tests/agent_clock_test.h"
#include "velta/tests/reputation_only_service.h"

namespace VELTA::BL {
namespace {

namespace reg = platform::registry;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Recording cloud subsystem

struct CloudJournal {
  // Held around each access to the fields below, because services may be built on an agent thread
  // while the test thread reads. It is not recursive, so a test must release it before calling
  // into the agent, whose fakes lock it again.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QelServiceConfiguration> configurations;
  int agreement_reports = 0;
  int route_reloads = 0;
  // One-shot switch: the factory clears it before throwing, so the creation after the failed one
  // succeeds.
  bool fail_next = false;

  // Counts successful creations; one that throws leaves the list as it was.
  std::size_t Built() {
    std::lock_guard lock(mutex);
    return configurations.size();
  }
  // Waits up to ten seconds of real time, not of the test clock, and returns false on timeout. The
  // condition is "at least count", so a service built before the call satisfies it at once.
  bool WaitBuilt(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return configurations.size() >= count; });
  }
  // Needs at least one recorded configuration, since back() on an empty vector is undefined. The
  // agent is expected to hand over one proxy at a time; any other count comes back as text such as
  // "<0>" or "<2>", which matches no address and shows the count in the failure message.
  std::wstring LastProxy() {
    std::lock_guard lock(mutex);
    const auto& list = configurations.back().proxy.ProxyInfoList.Get();
    return list.size() == 1 ? list[0]->Address : L"<" + std::to_wstring(list.size()) + L">";
  }
};

// Stands for the full cloud service. Tests tell it from the stand-by with a dynamic_cast. It
// writes into a journal it does not own, so the journal has to outlive each service, including one
// a test keeps after its replacement.
class FakeQelService : public testing::ReputationOnlyService<QelServiceFeature> {
 public:
  explicit FakeQelService(CloudJournal& journal) : journal_(journal) {}
  void SetTransportNotification(QEL::TransportNotification* sink) override { sink_ = sink; }
  void SendAgreementStatistics(const Settings::QelServiceSettings&) override {
    std::lock_guard lock(journal_.mutex);
    ++journal_.agreement_reports;
  }
  void ReloadRoutes() override {
    std::lock_guard lock(journal_.mutex);
    ++journal_.route_reloads;
  }
  bool SendManagedProtectionMessage(const std::string&) override { return false; }
  std::int32_t GetFileReputation(const std::wstring&, const std::vector<std::uint8_t>&) override {
    return -1;
  }
  // Atomic because a replacement on another thread may set it while the test reads it. Null means
  // that the service has no one to report connection failures to.
  std::atomic<QEL::TransportNotification*> sink_{nullptr};

 private:
  CloudJournal& journal_;
};

// Derives from Feature so that it fits into the agent's slot table, and from QelServiceFactory so
// that it can be asked for services.
class FakeCloud : public Feature, public QelServiceFactory {
 public:
  explicit FakeCloud(CloudJournal& journal) : journal_(journal) {}
  std::shared_ptr<QelServiceFeature> CreateQelService(const QelServiceConfiguration& c) override {
    std::lock_guard lock(journal_.mutex);
    // The failure comes before the recording, so a refused creation neither raises Built() nor
    // wakes a waiter.
    if (journal_.fail_next) {
      journal_.fail_next = false;
      throw std::runtime_error("cloud unreachable");
    }
    journal_.configurations.push_back(c);
    journal_.changed.notify_all();
    return std::make_shared<FakeQelService>(journal_);
  }

 private:
  CloudJournal& journal_;
};

class FakeMdr : public Feature, public MdrServiceView {
 public:
  bool IsActive() override { return true; }
  bool IsEnabled() override { return true; }
  std::wstring GetNode() override { return L"node-1"; }
};

// The managed-detection service with its machine id, and an MDR agent that
// records the passes the synchronisation timer runs.
class FakeMdrWithId : public FakeMdr, public MdrMachineIdView {
 public:
  // Sixteen different ascending bytes, so a swapped, dropped or badly padded byte would show in
  // the hexadecimal id that the agent logs.
  std::array<std::uint8_t, 16> GetMachineId() override {
    return {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
            0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  }
};

struct MdrPasses {
  std::vector<std::array<std::uint8_t, 16>> machine_ids;
  // Kept for comparing identity and not dereferenced; the entries own nothing.
  std::vector<IQelService*> services;
  int discards = 0;
  std::size_t discarded = 0;  // what each discard reports
  bool fail = false;
};

class FakeMdrAgent : public Feature, public MdrAgentView {
 public:
  explicit FakeMdrAgent(MdrPasses& passes) : passes_(passes) {}
  void ProcessResponse(const std::shared_ptr<IQelService>& service,
                       const std::array<std::uint8_t, 16>& machine_id) override {
    // The pass is recorded before the possible throw, so failed passes count in machine_ids as
    // well. A test separates good from failed ones by comparing this count with discards.
    passes_.machine_ids.push_back(machine_id);
    passes_.services.push_back(service.get());
    if (passes_.fail) throw std::runtime_error("no active MDR tasks");
  }
  std::size_t DiscardExpiredTasks() override {
    ++passes_.discards;
    return passes_.discarded;
  }

 private:
  MdrPasses& passes_;
};

// ---------------------------------------------------------------------------
// Recording self-defence driver

struct DriverJournal {
  // One text per driver call, in call order, so a test can compare the whole sequence and not just
  // the final state.
  std::vector<std::string> calls;
  // Sessions alive now: the session constructor adds one and the destructor takes one away. Zero
  // after an operation proves that its session was released, also when the operation threw.
  int connected = 0;
  // Results handed back by the session. Zero is success; a test sets a failing HRESULT here before
  // it calls the agent.
  std::int32_t unprotect_result = 0;
  std::int32_t flags_result = 0;
};

class FakeSession : public SelfDefenceSession {
 public:
  explicit FakeSession(DriverJournal& j) : j_(j) { ++j_.connected; }
  ~FakeSession() override { --j_.connected; }
  std::int32_t QueryProtection(std::uint32_t, Protection* out) override {
    j_.calls.push_back("query");
    out->flags = 3;
    return 0;
  }
  // Written as set/clear: "flags 1/0" sets bit 1 and clears nothing, "flags 0/2" clears bit 2.
  std::int32_t SetSelfDefenceFlags(std::uint32_t set, std::uint32_t clear) override {
    j_.calls.push_back("flags " + std::to_string(set) + "/" + std::to_string(clear));
    return j_.flags_result;
  }
  std::int32_t Protect(std::uint32_t pid, std::uint32_t p, std::uint32_t t) override {
    // The process id differs from run to run, so the entry holds 1 when it is the test's own
    // process and 0 otherwise. This keeps the expected text constant.
    j_.calls.push_back("protect " + std::to_string(pid == platform::GetCurrentProcessId()) + " " +
                       std::to_string(p) + " " + std::to_string(t));
    return 0;
  }
  std::int32_t Unprotect(std::uint32_t) override {
    j_.calls.push_back("unprotect");
    return j_.unprotect_result;
  }

 private:
  DriverJournal& j_;
};

class FakeDriver : public SelfDefenceDriver {
 public:
  explicit FakeDriver(DriverJournal& j) : j_(j) {}
  // Each call makes a new session and passes its ownership to the caller; the session's lifetime
  // is what the connected counter measures.
  std::int32_t Connect(std::unique_ptr<SelfDefenceSession>* session) override {
    *session = std::make_unique<FakeSession>(j_);
    return 0;
  }

 private:
  DriverJournal& j_;
};

// Writes one value under the agent's environment key. The tests call it before they construct an
// agent, so the value is there from the start. A failing ASSERT here leaves this helper but not
// the calling test.
void SetEnvironmentValue(const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
                                reg::KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(reg::SetDwordValue(key, name, value), ERROR_SUCCESS);
  reg::RegCloseKey(key);
}

// ---------------------------------------------------------------------------

class AgentReactionsTest : public testing::AgentClockTest {
 protected:
  // Stops an agent the test has not stopped itself, then destroys it before the base class tears
  // down, because the agent works with the clock and log sink that the base provides.
  void TearDown() override {
    if (agent_) {
      if (!agent_->IsShuttingDown()) agent_->Shutdown();
      agent_.reset();
    }
    AgentClockTest::TearDown();
  }

  // The real settings manager with a recording cloud subsystem.
  void MakeAgent(bool mdr_active = false) {
    // Starts from the default features and replaces single slots, so the rest of the agent is
    // real. It goes no further than the critical part: tests store their settings next, and
    // StartRegularPart then builds the first cloud service from them.
    FeatureFactoryTable table = DefaultFeatureFactories();
    table[static_cast<std::size_t>(FeatureSlot::kQelService)] = [this](SystemMonitorAgent&) {
      return std::make_unique<FakeCloud>(cloud_);
    };
    if (mdr_active) {
      table[static_cast<std::size_t>(FeatureSlot::kMdrService)] = [](SystemMonitorAgent&) {
        return std::make_unique<FakeMdr>();
      };
    }
    // Has to be set before MakeAgent is called. It overwrites the slot that mdr_active fills, so
    // with both set the variant with the machine id is used.
    if (with_mdr_agent_) {
      table[static_cast<std::size_t>(FeatureSlot::kMdrService)] = [](SystemMonitorAgent&) {
        return std::make_unique<FakeMdrWithId>();
      };
      table[static_cast<std::size_t>(FeatureSlot::kMdrAgent)] = [this](SystemMonitorAgent&) {
        return std::make_unique<FakeMdrAgent>(mdr_passes_);
      };
    }
    agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
    // Set before the first start phase, so no phase can run without the recording driver.
    agent_->SetSelfDefenceDriver(std::make_unique<FakeDriver>(driver_));
    agent_->StartCriticalPart();
  }
  SettingsManager& Manager() { return agent_->GetSettingsManager(); }
  // Reads the section, changes two local values and writes it back, which leaves its other fields
  // as they were.
  void Agree(bool enable, bool confirm) {
    Settings::QelServiceSettings s;
    ASSERT_TRUE(Manager().GetSettings(s));
    s.Enable.Local = enable;
    s.ConfirmTermsAndConditions.Local = confirm;
    ASSERT_TRUE(Manager().SetSettings(s));
  }
  // Stores the addresses as a policy, in the given order, which is the order of rotation. Both
  // fields are marked mandatory so that the policy's values apply instead of the local ones.
  void SetProxies(std::vector<std::wstring> addresses, bool enable = true) {
    Settings::PolicyHolder<Settings::QelProxyPolicy> policy;
    for (const auto& address : addresses) {
      auto info = std::make_shared<Settings::ProxyInfo>();
      info->Address = address;
      policy.Get().ProxyInfoList.Value.push_back(info);
    }
    policy.Get().ProxyInfoList.Mandatory = true;
    policy.Get().Enable.Value = enable;
    policy.Get().Enable.Mandatory = true;
    Manager().SetPolicy(policy);
  }
  // The change is delivered on another thread, so the helper waits for its log line. That line may
  // come before the driver calls are finished; a test that reads driver_ afterwards first stops
  // the agent.
  void TurnSelfDefenceOff() {
    Settings::SelfDefenceSettings s;
    ASSERT_TRUE(Manager().GetSettings(s));
    s.ProtectProcess.Local = false;
    ASSERT_TRUE(Manager().SetSettings(s));
    ASSERT_TRUE(sink_->WaitFor("SelfDefence status=disabled"));
  }
  // Null when the agent holds a service of another type, such as the stand-by. The pointer owns
  // nothing and is valid as long as the agent or the test keeps that service.
  FakeQelService* Current() { return dynamic_cast<FakeQelService*>(agent_->GetQelService().get()); }

  // The journals are declared before agent_, so they are destroyed after it; the fakes inside the
  // agent hold references to them.
  CloudJournal cloud_;
  DriverJournal driver_;
  bool with_mdr_agent_ = false;
  MdrPasses mdr_passes_;
  std::unique_ptr<SystemMonitorAgent> agent_;
};

// ---------------------------------------------------------------------------
// Managed-detection task synchronisation

TEST_F(AgentReactionsTest, MdrSynchronizationRunsAPassAMinuteAndDiscardsAfterEachGoodOne) {
  // Read by MakeAgent, hence set first.
  with_mdr_agent_ = true;
  MakeAgent();
  agent_->StartRegularPart();
  FakeQelService* service = Current();
  ASSERT_NE(service, nullptr);

  agent_->SynchronizeMdrTasks();  // less than a minute since the agent started
  EXPECT_TRUE(mdr_passes_.machine_ids.empty());

  // Together with the zero seconds so far this makes exactly one minute, which is enough for a
  // pass.
  clock_->Advance(std::chrono::seconds(60));
  mdr_passes_.discarded = 2;
  agent_->SynchronizeMdrTasks();
  ASSERT_EQ(mdr_passes_.machine_ids.size(), 1u);
  EXPECT_EQ(mdr_passes_.machine_ids[0][0], 0x10);
  EXPECT_EQ(mdr_passes_.services[0], service);
  EXPECT_EQ(mdr_passes_.discards, 1);
  EXPECT_EQ(sink_->Count("Synchronizing MDR tasks, machine id = "
                         "101112131415161718191a1b1c1d1e1f"),
            1u);
  EXPECT_EQ(sink_->Count("MDR tasks synchronization: 2 task(s) discarded."), 1u);

  // A failed pass neither counts as the last run nor discards.
  clock_->Advance(std::chrono::seconds(60));
  // The fake throws from ProcessResponse, so the discard step of this pass is not reached and the
  // count stays at 1.
  mdr_passes_.fail = true;
  agent_->SynchronizeMdrTasks();
  EXPECT_EQ(mdr_passes_.discards, 1);
  EXPECT_EQ(sink_->Count("MDR tasks synchronization: failed, reason = no active MDR tasks"), 1u);
  mdr_passes_.fail = false;
  // Traced in seconds: good pass at 60, failed pass at 120, now 121. Measured from the good pass
  // 61 s have gone by, so a pass is due. Had the failure counted, just 1 s would have passed and
  // nothing would run.
  clock_->Advance(std::chrono::seconds(1));
  agent_->SynchronizeMdrTasks();  // the failed run set no time: runs again at once
  // One good pass, one failed pass and the retry make three; the two good ones discarded.
  EXPECT_EQ(mdr_passes_.machine_ids.size(), 3u);
  EXPECT_EQ(mdr_passes_.discards, 2);
}

// ---------------------------------------------------------------------------
// Cloud service and proxy rotation

TEST_F(AgentReactionsTest, ProxyRotationMovesOnAfterFailuresAndRestartsAfterFiveMinutes) {
  MakeAgent();
  // Agreement and proxies are stored before the regular part starts, so the first service already
  // uses them and exactly one is built.
  Agree(true, true);
  SetProxies({L"p0", L"p1", L"p2"});
  agent_->StartRegularPart();
  ASSERT_EQ(cloud_.Built(), 1u);
  EXPECT_EQ(cloud_.LastProxy(), L"p0");
  FakeQelService* first = Current();
  ASSERT_NE(first, nullptr);
  // The agent registers itself as the service's notification sink; this is the way by which failed
  // connections reach on_failed_connect. The test calls that method directly.
  EXPECT_EQ(first->sink_.load(), agent_.get());

  agent_->on_failed_connect(L"p0");
  // The report moves the index to the next entry but builds nothing. The rebuild is left to the
  // callback, which takes list entry 1, "p1".
  EXPECT_EQ(agent_->GetProxyRotationState().index, 1);
  // The test clock stands still here, so the test runs the rotation step itself.
  agent_->QelRotationCallback();
  ASSERT_TRUE(cloud_.WaitBuilt(2));
  EXPECT_EQ(cloud_.LastProxy(), L"p1");

  agent_->on_failed_connect(L"p1");
  agent_->QelRotationCallback();
  ASSERT_TRUE(cloud_.WaitBuilt(3));
  EXPECT_EQ(cloud_.LastProxy(), L"p2");

  // The last proxy failed: the list starts again only once more than 300 s
  // have passed since that report.
  agent_->on_failed_connect(L"p2");
  auto state = agent_->GetProxyRotationState();
  // Index 3 equals the length of the list, so there is no entry left to move to and the switch
  // stays pending.
  EXPECT_EQ(state.index, 3);
  EXPECT_TRUE(state.switch_pending);
  // No time has passed since the report, so this call must leave the service alone; the count of 3
  // below covers it too.
  agent_->QelRotationCallback();
  // A report while a switch is pending changes only the time.
  agent_->on_failed_connect(L"p2");
  EXPECT_EQ(agent_->GetProxyRotationState().index, 3);
  // At exactly 300 s the limit is not yet exceeded and the count stays at 3. One more second makes
  // 301, and the fourth service starts again with "p0".
  clock_->Advance(300s);
  agent_->QelRotationCallback();
  EXPECT_EQ(cloud_.Built(), 3u);
  clock_->Advance(1s);
  agent_->QelRotationCallback();
  ASSERT_TRUE(cloud_.WaitBuilt(4));
  EXPECT_EQ(cloud_.LastProxy(), L"p0");
  // Logged once, for the restart itself and not for the callbacks that came too early.
  EXPECT_EQ(sink_->Count("starting from the beginning of proxy list"), 1u);
}

TEST_F(AgentReactionsTest, OneProxyIsUsedUnchangedAndNeverRotated) {
  MakeAgent();
  Agree(true, true);
  SetProxies({L"only"});
  agent_->StartRegularPart();
  EXPECT_EQ(cloud_.LastProxy(), L"only");
  // With a single address there is nothing to rotate to, so the report leaves the index at -1 and
  // requests no switch.
  agent_->on_failed_connect(L"only");
  const auto state = agent_->GetProxyRotationState();
  EXPECT_EQ(state.index, -1);
  EXPECT_FALSE(state.switch_pending);
}

TEST_F(AgentReactionsTest, AFailedReplacementKeepsTheOldServiceReporting) {
  MakeAgent();
  Agree(true, true);
  SetProxies({L"p0", L"p1"});
  agent_->StartRegularPart();
  FakeQelService* old = Current();
  {
    // The factory reads and clears the switch under this mutex, and the block releases it before
    // ReplaceQelService, which would otherwise block on it in the factory.
    std::lock_guard lock(cloud_.mutex);
    cloud_.fail_next = true;
  }
  // The factory's exception reaches the caller of ReplaceQelService. The two checks after it show
  // that the old service was neither dropped nor cut off from the agent before the new one
  // existed.
  EXPECT_THROW(agent_->ReplaceQelService(), std::runtime_error);
  EXPECT_EQ(Current(), old);
  // Still the sink, so a later failure still starts a rotation.
  EXPECT_EQ(old->sink_.load(), agent_.get());
}

TEST_F(AgentReactionsTest, WithoutAgreementTheFullServiceReportsAndWaitsFiveSeconds) {
  MakeAgent();
  Agree(true, true);
  agent_->StartRegularPart();
  // Without this reference the old service could be destroyed on replacement, and reading its
  // sink_ below would touch freed memory.
  auto kept = agent_->GetQelService();  // outlives the replacement
  auto* full = dynamic_cast<FakeQelService*>(kept.get());
  ASSERT_NE(full, nullptr);
  // Enabled but with the terms not confirmed: this is enough for the agent to change to the
  // stand-by.
  Agree(true, false);
  // Taken before the thread starts, so a higher count later means that the replacement has begun
  // to sleep on the test clock.
  const int sleepers = platform::threading::ClockSleepersForTesting();
  // ReplaceQelService blocks for five seconds of test time. The clock moves only when the test
  // moves it, so the call needs a thread of its own.
  std::thread replace([&] { agent_->ReplaceQelService(); });
  ASSERT_TRUE(sink_->WaitFor("Waiting 5 seconds before switch"));
  // The wait must have taken its start before the clock moves.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The log line can appear before the sleep begins. If the clock moved in between, the wait would
  // count its five seconds from the later time and join() would hang. The deadline uses the steady
  // clock, since the test clock stands still during this loop.
  while (platform::threading::ClockSleepersForTesting() <= sleepers &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  clock_->Advance(5000ms);
  replace.join();
  EXPECT_EQ(Current(), nullptr);  // the stand-by
  EXPECT_NE(dynamic_cast<QelServiceWithOutAgreement*>(agent_->GetQelService().get()), nullptr);
  // The replaced service no longer reports to the agent, so a late failure from it cannot start a
  // rotation.
  EXPECT_EQ(full->sink_.load(), nullptr);
  std::lock_guard lock(cloud_.mutex);
  EXPECT_EQ(cloud_.agreement_reports, 2);  // at the start and before the switch
}

TEST_F(AgentReactionsTest, ActiveManagedDetectionNeedsTheCloudWhateverTheSection) {
  MakeAgent(/*mdr_active=*/true);
  // Both switches are off, yet the configuration handed to the factory must have both on: active
  // managed detection overrides the stored section.
  Agree(false, false);
  agent_->StartRegularPart();
  ASSERT_NE(Current(), nullptr);
  std::lock_guard lock(cloud_.mutex);
  EXPECT_TRUE(cloud_.configurations.back().service.Enable.Get());
  EXPECT_TRUE(cloud_.configurations.back().service.ConfirmTermsAndConditions.Get());
}

TEST_F(AgentReactionsTest, DisableQelProxyGoesStraightToTheCloudButStillHandsTheList) {
  SetEnvironmentValue(L"DisableQelProxy", 1);
  MakeAgent();
  Agree(true, true);
  SetProxies({L"p0", L"p1"});
  agent_->StartRegularPart();
  std::lock_guard lock(cloud_.mutex);
  // The stored policy still lists two proxies. The usage type 0 shows the effect of the
  // environment value, and the list still carries one address, as the rotation hands them over one
  // at a time.
  EXPECT_EQ(cloud_.configurations.back().service.UsageType.Get(), 0);
  EXPECT_EQ(cloud_.configurations.back().proxy.ProxyInfoList.Get().size(), 1u);
  EXPECT_EQ(cloud_.configurations.back().product_name, L"velta");
}

TEST_F(AgentReactionsTest, SettingsChangesReplaceTheServiceOnlyForTheirSections) {
  MakeAgent();
  Agree(true, true);
  SetProxies({L"p0", L"p1"});
  agent_->StartRegularPart();
  // The argument is the id of the changed section. The count is read right after the call, so a
  // rebuild made inside it would be seen.
  agent_->OnApplicationSettingsChanged(2);  // create-process notification: nothing here
  EXPECT_EQ(cloud_.Built(), 1u);
  // The proxy section as saved: the signal is ignored.
  agent_->on_failed_connect(L"p0");
  agent_->OnApplicationSettingsChanged(15);
  // The agent compares the stored proxies with those in use. They are equal, so the rotation begun
  // by the failed "p0" must survive: the index stays at 1 and no service is built.
  EXPECT_EQ(sink_->Count("QELProxy: despite the signal"), 1u);
  EXPECT_EQ(agent_->GetProxyRotationState().index, 1);
  EXPECT_EQ(cloud_.Built(), 1u);
  // A changed list resets the rotation and rebuilds on its first entry.
  SetProxies({L"q0", L"q1"});
  agent_->OnApplicationSettingsChanged(15);
  ASSERT_TRUE(cloud_.WaitBuilt(2));
  EXPECT_EQ(cloud_.LastProxy(), L"q0");
  // The pending switch belonged to the old list. Had it been kept, the next callback would have
  // moved on from "q0", which has not failed.
  EXPECT_FALSE(agent_->GetProxyRotationState().switch_pending);
  // Nothing stored has changed since the last rebuild, yet this section rebuilds all the same; the
  // comparison made for section 15 does not apply to it.
  agent_->OnApplicationSettingsChanged(14);
  EXPECT_EQ(cloud_.Built(), 3u);
}

TEST_F(AgentReactionsTest, BasesChangeReloadsTheRoutesOfTheFullServiceOnly) {
  MakeAgent();
  Agree(true, true);
  agent_->StartRegularPart();
  // Not connected before the completion.
  agent_->GetSignalCommutator().Fire(ApplicationBasesChangedSignal{L"C:\\bases"});
  {
    // The lock lives in its own block because firing the signal ends in ReloadRoutes, which takes
    // the same mutex. Holding it across Fire would deadlock when the delivery runs on this thread.
    std::lock_guard lock(cloud_.mutex);
    EXPECT_EQ(cloud_.route_reloads, 0);
  }
  agent_->CompleteInitialization();
  // The same signal is fired three times, and just this one, between completion and stop, may
  // reach the service.
  agent_->GetSignalCommutator().Fire(ApplicationBasesChangedSignal{L"C:\\bases"});
  {
    std::lock_guard lock(cloud_.mutex);
    EXPECT_EQ(cloud_.route_reloads, 1);
  }
  agent_->Shutdown();
  // Disconnected by the stop.
  agent_->GetSignalCommutator().Fire(ApplicationBasesChangedSignal{L"C:\\bases"});
  std::lock_guard lock(cloud_.mutex);
  EXPECT_EQ(cloud_.route_reloads, 1);
}

// ---------------------------------------------------------------------------
// Self-defence

TEST_F(AgentReactionsTest, SelfDefenceOnProtectsAndOffTwiceSucceeds) {
  MakeAgent();
  agent_->UpdateSelfDefence(true);
  // The order is part of the contract: query, then the two flag bits one by one, then the
  // protection of the agent's own process, shown by the leading 1. The other two numbers are the
  // arguments passed on to Protect.
  EXPECT_EQ(driver_.calls,
            (std::vector<std::string>{"query", "flags 1/0", "flags 2/0", "protect 1 11243 3"}));
  // The session is opened for one operation and released at its end, not kept by the agent.
  EXPECT_EQ(driver_.connected, 0);
  driver_.calls.clear();
  // A process that is no longer protected answers 0x80070490: still success.
  driver_.unprotect_result = static_cast<std::int32_t>(0x80070490u);
  EXPECT_NO_THROW(agent_->UpdateSelfDefence(false));
  EXPECT_NO_THROW(agent_->UpdateSelfDefence(false));
  // Switching off runs the same steps with set and clear exchanged. The second call repeats the
  // full sequence: the agent does not skip work because protection is already off.
  EXPECT_EQ(driver_.calls,
            (std::vector<std::string>{"query", "flags 0/1", "flags 0/2", "unprotect", "query",
                                      "flags 0/1", "flags 0/2", "unprotect"}));
  EXPECT_EQ(driver_.connected, 0);
}

TEST_F(AgentReactionsTest, SelfDefenceFailuresRaiseAndStillDisconnect) {
  MakeAgent();
  // A failure code other than the tolerated one, so this time it has to raise.
  driver_.unprotect_result = static_cast<std::int32_t>(0x80004005u);
  // Written as try and catch because the message is checked too, to make sure that the exception
  // comes from the unprotect step.
  try {
    agent_->UpdateSelfDefence(false);
    FAIL() << "no exception";
  } catch (const error::HresultException& e) {
    EXPECT_EQ(std::string(e.what()).find("Unable to unprotect process") != std::string::npos, true);
  }
  // The exception left the operation early, and unwinding must still have destroyed the session.
  EXPECT_EQ(driver_.connected, 0);
  // Now the flag step fails, which comes before Protect when switching on. This covers an exit
  // from an earlier step of the sequence.
  driver_.flags_result = static_cast<std::int32_t>(0x80004005u);
  EXPECT_THROW(agent_->UpdateSelfDefence(true), error::HresultException);
  EXPECT_EQ(driver_.connected, 0);
}

TEST_F(AgentReactionsTest, SelfDefenceSectionChangeSwitchesTheProtection) {
  MakeAgent();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();  // the default: protected
  EXPECT_EQ(driver_.calls.back(), "protect 1 11243 3");
  TurnSelfDefenceOff();
  // The stop waits for the running delivery.
  agent_->Shutdown();
  // Being the last entry, it also shows that the stop itself makes no further driver call.
  EXPECT_EQ(driver_.calls.back(), "unprotect");
  EXPECT_EQ(driver_.connected, 0);
}

// ---------------------------------------------------------------------------
// Maintenance

TEST_F(AgentReactionsTest, MaintenanceChangeRewritesTraceAndCrashDumpValues) {
  MakeAgent();
  agent_->OnApplicationSettingsChanged(2);
  HKEY key = nullptr;
  // The open has to fail: an unrelated section must not create the crash-dump key, and neither
  // must the start of the agent. No handle is returned, so there is nothing to close.
  EXPECT_NE(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCrashDumpKey, 0, reg::KEY_READ, &key),
            ERROR_SUCCESS);
  Settings::MaintenanceSettings s;
  ASSERT_TRUE(Manager().GetSettings(s));
  s.EnableDump.Local = true;
  ASSERT_TRUE(Manager().SetSettings(s));
  // The test delivers the change itself and reads the registry straight afterwards, so the values
  // must be written by the time this call returns.
  agent_->OnApplicationSettingsChanged(12);
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCrashDumpKey, 0, reg::KEY_READ, &key),
            ERROR_SUCCESS);
  // Starts at 0 so that a failed query cannot pass for the expected 1.
  DWORD enable = 0;
  EXPECT_EQ(reg::QueryDwordValue(key, L"Enable", &enable), ERROR_SUCCESS);
  reg::RegCloseKey(key);
  EXPECT_EQ(enable, 1u);
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTraceKey, 0, reg::KEY_READ, &key),
            ERROR_SUCCESS);
  std::wstring text;
  EXPECT_EQ(reg::QueryStringValue(key, L"Configuration", &text), ERROR_SUCCESS);
  reg::RegCloseKey(key);
  // The expected text is built from the settings just stored, so this checks that the agent writes
  // what the builder yields and not the builder's format.
  EXPECT_EQ(text, BuildTraceConfiguration(s));
}

// ---------------------------------------------------------------------------
// Stack back-trace cache

TEST(StackBackTraceCacheTest, TheOldestReportNotLaterThanTheEventIsTaken) {
  StackBackTraceCache cache(true);
  // The caller, pid 7 created at 1000, is the same in each report; the created process's time and
  // the image name vary.
  auto record = [](std::uint64_t created, const wchar_t* image) {
    StackBackTraceRecord r;
    r.caller_pid = 7;
    r.caller_creation_time = 1000;
    r.created_creation_time = created;
    r.image_path = image;
    return r;
  };
  // The newer report goes in first, so taking "t1" first cannot be explained by insertion order.
  cache.Add(record(300, L"t2"));
  cache.Add(record(200, L"t1"));
  StackBackTraceRecord out;
  // An event at 199 is earlier than both reports, 200 and 300, so neither qualifies.
  EXPECT_FALSE(cache.Take(7, 1000, 199, &out));
  // The pid matches but the creation time does not. The two together identify a process, which
  // keeps a reused pid from receiving the reports of its predecessor.
  EXPECT_FALSE(cache.Take(7, 999, 400, &out));  // another caller
  // At 400 both reports qualify and the older one, 200, wins. Taking removes it, so the same call
  // next returns the report of 300.
  ASSERT_TRUE(cache.Take(7, 1000, 400, &out));
  EXPECT_EQ(out.image_path, L"t1");
  ASSERT_TRUE(cache.Take(7, 1000, 400, &out));
  EXPECT_EQ(out.image_path, L"t2");
  // A caller's entry goes away with its last report; otherwise finished callers would pile up.
  EXPECT_EQ(cache.CallerCount(), 0u);
}

TEST(StackBackTraceCacheTest, CleanUpDropsReportsTenSecondsOld) {
  StackBackTraceCache cache(true);
  for (std::uint32_t pid : {1u, 2u}) {
    StackBackTraceRecord r;
    r.caller_pid = pid;
    // Caller 1 gets time 0 and caller 2 time 5, so the two reach the age limit five units apart.
    r.created_creation_time = pid == 1 ? 0 : 5;
    cache.Add(r);
  }
  // The argument is the current time and the result is what remains. At kMaxAge - 1 both are
  // younger than the limit; at kMaxAge the first is exactly that old and goes; at kMaxAge + 5 the
  // second follows. Reaching the limit is enough to be dropped.
  EXPECT_EQ(cache.CleanUp(StackBackTraceCache::kMaxAge - 1), 2u);
  EXPECT_EQ(cache.CleanUp(StackBackTraceCache::kMaxAge), 1u);
  EXPECT_EQ(cache.CleanUp(StackBackTraceCache::kMaxAge + 5), 0u);
}

TEST_F(AgentReactionsTest, TheServerProfileTurnsTheCacheOff) {
  SetEnvironmentValue(L"ServerProfile", 0);  // only its presence counts
  // The agent is constructed without any feature and is not started; the cache methods work
  // without either.
  SystemMonitorAgent agent{FeatureFactoryTable{}};
  StackBackTraceRecord r;
  r.caller_pid = 4;
  agent.AddStackBackTrace(r);
  StackBackTraceRecord out;
  EXPECT_FALSE(agent.TakeStackBackTrace(4, 0, 0, &out));
  // Shows that the report was not stored at all, rather than stored and just not matched by the
  // times passed to Take.
  EXPECT_EQ(agent.StackBackTraces().CallerCount(), 0u);
}

// ---------------------------------------------------------------------------
// Periodic checks: quarantine limits and the heartbeat

struct CheckJournal {
  // Atomic because the checks run on the agent's timer while the test thread reads the counters
  // without a lock.
  std::atomic<int> limit_checks{0};
  std::atomic<int> heartbeat_calls{0};
  std::atomic<int> processed{0};
};

class FakeQuarantine : public Feature, public QuarantineLimitsView {
 public:
  explicit FakeQuarantine(CheckJournal& j) : j_(j) {}
  void CheckLimits() override { ++j_.limit_checks; }

 private:
  CheckJournal& j_;
};

// Says that it is active and subscribed to everything, so the agent has no reason to hold back the
// heartbeat event. Null events are accepted but not counted.
class CountingProxy : public Feature, public telemetry::broker::EventProcessor {
 public:
  explicit CountingProxy(CheckJournal& j) : j_(j) {}
  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override {
    if (event) ++j_.processed;
    return true;
  }
  bool IsActive() const override { return true; }
  bool IsSubscribed(std::uint32_t) const override { return true; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }

 private:
  CheckJournal& j_;
};

TEST_F(AgentReactionsTest, FirstCheckSendsOneHeartbeatAndAFailedOneIsRetriedAMinuteLater) {
  CheckJournal checks;
  FeatureFactoryTable table = DefaultFeatureFactories();
  // The factories and the heartbeat function refer to the local journal, so the agent must be
  // stopped before this test returns.
  table[static_cast<std::size_t>(FeatureSlot::kQuarantineStorage)] = [&](SystemMonitorAgent&) {
    return std::make_unique<FakeQuarantine>(checks);
  };
  table[static_cast<std::size_t>(FeatureSlot::kMessageBrokerProxy)] = [&](SystemMonitorAgent&) {
    return std::make_unique<CountingProxy>(checks);
  };
  agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
  agent_->SetSelfDefenceDriver(std::make_unique<FakeDriver>(driver_));
  // The first heartbeat fails, the second goes out.
  agent_->SetHeartbeatFactory([&](std::uint8_t self_defence) {
    // The increment comes first, so call 1 throws and call 2 builds the message; the counter
    // includes the failed attempt.
    if (++checks.heartbeat_calls == 1) throw std::runtime_error("no adapters");
    SystemMonitorAgent::HeartbeatMessage message;
    message.event = std::make_shared<telemetry::broker::Event>();
    message.description = "Self Defense   : " + std::to_string(self_defence);
    return message;
  });
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();

  // One millisecond short of the 30 s after which the first check is due; the next step of 1 ms
  // completes them.
  clock_->Advance(29999ms);
  EXPECT_EQ(checks.heartbeat_calls.load(), 0);
  clock_->Advance(1ms);
  ASSERT_TRUE(sink_->WaitFor("Send ping event failed: no adapters"));
  // Already 1 when the heartbeat failure is logged, so within one check the quarantine limits come
  // before the heartbeat.
  EXPECT_EQ(checks.limit_checks.load(), 1);
  EXPECT_EQ(checks.processed.load(), 0);
  // The next check, a minute on, tries again; the quarantine waits an hour.
  bool sent = false;
  // At most eight steps of 30 s, four minutes on the test clock and far from the quarantine's
  // hour, so limit_checks has to stay at 1. Each step gives the timer thread up to two real
  // seconds to log the ping.
  for (int i = 0; i < 8 && !sent; ++i) {
    clock_->Advance(30000ms);
    sent = sink_->WaitFor("Ping (heartbeat):", 1, 2s);
  }
  ASSERT_TRUE(sent);
  // Self-defence is on by default, so the factory was called with 1.
  EXPECT_EQ(sink_->Count("Self Defense   : 1"), 1u);
  // The stop comes before the final counts so that no check can still change them.
  agent_->Shutdown();
  EXPECT_EQ(checks.processed.load(), 1);
  EXPECT_EQ(checks.heartbeat_calls.load(), 2);
  EXPECT_EQ(checks.limit_checks.load(), 1);
}

// A check that is running when the stop comes ends before the stop cancels
// its timer; its later phases see the flag and skip.
class BlockingQuarantine : public Feature, public QuarantineLimitsView {
 public:
  void CheckLimits() override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting releases the mutex, which lets the test see entered and set released. There is no
    // timeout: until a test sets released, the check does not end, and neither does a stop waiting
    // for it.
    changed.wait(lock, [&] { return released; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

TEST_F(AgentReactionsTest, ARunningCheckEndsBeforeTheStopCancelsItsTimer) {
  // Filled in by the factory. The agent owns the object, so the pointer is valid until the fixture
  // destroys the agent.
  BlockingQuarantine* quarantine = nullptr;
  FeatureFactoryTable table;
  table[static_cast<std::size_t>(FeatureSlot::kQuarantineStorage)] = [&](SystemMonitorAgent&) {
    auto made = std::make_unique<BlockingQuarantine>();
    quarantine = made.get();
    return made;
  };
  agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
  agent_->SetSelfDefenceDriver(std::make_unique<FakeDriver>(driver_));
  agent_->StartCriticalPart();
  agent_->StartRegularPart();
  agent_->CompleteInitialization();
  ASSERT_NE(quarantine, nullptr);
  clock_->Advance(30000ms);
  {
    std::unique_lock lock(quarantine->mutex);
    // The stop may begin only when the check is known to be inside CheckLimits; otherwise it could
    // cancel an idle timer and prove nothing.
    ASSERT_TRUE(quarantine->changed.wait_for(lock, 20s, [&] { return quarantine->entered; }));
  }
  // Shutdown blocks on the running check, and this thread is needed to release that check.
  std::thread stop([&] { agent_->Shutdown(); });
  ASSERT_TRUE(sink_->WaitFor("System monitor agent close subscription"));
  // The stop waits at the timer while the check runs.
  EXPECT_EQ(sink_->Count("canceled common check periodic operation"), 0u);
  {
    // Set after the zero count above has been taken, since the cancellation may be logged as soon
    // as the check returns.
    std::lock_guard lock(quarantine->mutex);
    quarantine->released = true;
  }
  quarantine->changed.notify_all();
  stop.join();
  // The stop had set its flag while the first phase was blocked, so the second phase found it and
  // did nothing.
  EXPECT_EQ(sink_->Count("CommonCheckCallback skipped phase#2: shutdown in progress"), 1u);
  EXPECT_EQ(sink_->Count("canceled common check periodic operation"), 1u);
}

// The rotation runs on its own 20 ms timer from construction.
TEST_F(AgentReactionsTest, TheRotationTimerRebuildsAfterAFailure) {
  MakeAgent();
  Agree(true, true);
  SetProxies({L"p0", L"p1"});
  agent_->StartRegularPart();
  agent_->on_failed_connect(L"p0");
  bool rebuilt = false;
  // The callback is not called by hand here. Up to 50 ticks of 20 ms, one second of test time,
  // give the timer its chance, with up to 200 ms of real waiting after each.
  for (int i = 0; i < 50 && !rebuilt; ++i) {
    clock_->Advance(20ms);
    rebuilt = sink_->WaitFor("QELServiceTask::Callback: reloading service", 1, 200ms);
  }
  ASSERT_TRUE(rebuilt);
  // The log line announces the reload and may come before the new service is recorded, so the test
  // waits for the second configuration as well.
  ASSERT_TRUE(cloud_.WaitBuilt(2));
  EXPECT_EQ(cloud_.LastProxy(), L"p1");
}

// ---------------------------------------------------------------------------
// Predefined exclusions

class FakeSensor : public SensorProcessView {
 public:
  std::uint64_t QueryProcessFlags(std::uint32_t pid) override {
    std::lock_guard lock(mutex);
    // Looking up an unknown pid inserts it with 0, so this read changes the map and needs the
    // lock, and an unlisted process counts as having no flags.
    return flags[pid];
  }
  void OrProcessFlags(std::uint32_t pid, std::uint64_t bits) override {
    std::lock_guard lock(mutex);
    // Adds bits and keeps those already there. The number of calls is counted separately, because
    // writing the same bits twice would not show in the value.
    flags[pid] |= bits;
    ++writes;
  }
  // Read without the lock: the list is complete before the agent is given the sensor and does not
  // change later.
  std::vector<Process> EnumerateProcesses() override { return processes; }

  std::mutex mutex;
  std::map<std::uint32_t, std::uint64_t> flags;
  std::vector<Process> processes;
  int writes = 0;
};

class FakeImageDatabase : public Feature, public ImageInfoView {
 public:
  bool GetImageInfo(const std::wstring&, const std::wstring& md5, Info* info) override {
    // Counted before the hash is compared, so misses count as well. On a miss info stays
    // untouched.
    ++lookups;
    if (md5 != L"known") return false;
    info->signature_flags = 0x7;
    info->signer = L"Microsoft Windows";
    return true;
  }
  std::atomic<int> lookups{0};
};

TEST_F(AgentReactionsTest, PredefinedImagesAreExcludedOnceAndMissingServicesAreLogged) {
  FakeImageDatabase* database = nullptr;
  FeatureFactoryTable table;
  table[static_cast<std::size_t>(FeatureSlot::kImageTrackChangesDatabase)] =
      [&](SystemMonitorAgent&) {
        auto made = std::make_unique<FakeImageDatabase>();
        database = made.get();
        return made;
      };
  agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
  auto sensor = std::make_shared<FakeSensor>();
  // Expanded at run time, so that the path names this host's system directory.
  const std::wstring explorer = platform::ExpandEnvironmentStrings(L"%SystemRoot%\\Explorer.exe");
  const std::wstring svchost =
      platform::ExpandEnvironmentStrings(L"%SystemRoot%\\System32\\svchost.exe");
  // One process for each outcome: 10 qualifies, 11 is excluded already, 12 has the right file name
  // in the wrong directory, and 13 has the right path but a hash the database does not know.
  sensor->processes = {{10, explorer, L"known"},
                       {11, svchost, L"known"},
                       {12, L"C:\\Other\\svchost.exe", L"known"},
                       {13, svchost, L"unknown"}};
  sensor->flags[11] = 0x01000000;  // already excluded: left alone
  agent_->SetSensorProcessView(sensor);
  agent_->StartCriticalPart();
  agent_->CheckExclusionsOfPredefinedProcesses();
  EXPECT_EQ(sensor->flags[10], SystemMonitorAgent::kImageExclusionFlags);
  EXPECT_EQ(sensor->flags[11], 0x01000000u);
  EXPECT_EQ(sensor->flags[12], 0u);
  EXPECT_EQ(sensor->flags[13], 0u);
  // The single write is for pid 10. Writing the same bits to pid 11 again would leave its flags as
  // expected but raise this count.
  EXPECT_EQ(sensor->writes, 1);
  ASSERT_NE(database, nullptr);
  // Pid 11 is passed over because of its flags and pid 12 because of its path, both before the
  // database is asked. That leaves 10 and 13.
  EXPECT_EQ(database->lookups.load(), 2);  // explorer and the unknown svchost
  EXPECT_EQ(sink_->Count("Unable to find in the cache info about image="), 1u);
  // None of the 24 services is installed here; each is reported on its own.
  EXPECT_EQ(sink_->Count("' not found: "), 24u);
}

// ---------------------------------------------------------------------------
// Loaded-image notification

struct SessionJournal {
  // Guards the two vectors; the atomics beneath are used without it.
  std::mutex mutex;
  std::vector<etw::subscription> subscriptions;
  std::vector<std::pair<std::string, bool>> switches;
  std::atomic<bool> broker_active{true};
  std::atomic<int> handler_stops{0};
  std::size_t Switches() {
    std::lock_guard lock(mutex);
    return switches.size();
  }
};

class FakeKernelLogger : public Feature, public KernelSessionView {
 public:
  explicit FakeKernelLogger(SessionJournal& j) : j_(j) {}
  GUID FindProviderUuid(const std::wstring& name) override {
    // Throws for any other name, so an agent asking for the wrong provider fails at once instead
    // of subscribing to this GUID.
    if (name != L"Lumetrica-Security-Sensor") throw std::runtime_error("unknown provider");
    return GUID{0xc19a3967, 0x0ac9, 0x43da, {0x8d, 0x44, 0x40, 0x58, 0x32, 0x58, 0x01, 0x3f}};
  }
  void Subscribe(const etw::subscription& s) override {
    std::lock_guard lock(j_.mutex);
    j_.subscriptions.push_back(s);
  }
  void SetProviderEnabled(const std::string& tag, bool enabled) override {
    std::lock_guard lock(j_.mutex);
    j_.switches.emplace_back(tag, enabled);
  }

 private:
  SessionJournal& j_;
};

class FakeBrokerProxy : public Feature, public telemetry::broker::EventProcessor {
 public:
  explicit FakeBrokerProxy(SessionJournal& j) : j_(j) {}
  bool Process(const std::shared_ptr<telemetry::broker::Event>&) override { return false; }
  // Read from the journal on each call, so a test can turn the broker off and on while the agent
  // is running.
  bool IsActive() const override { return j_.broker_active.load(); }
  bool IsSubscribed(std::uint32_t) const override { return false; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }

 private:
  SessionJournal& j_;
};

class FakeImageLoadHandler : public ImageLoadConsumer {
 public:
  explicit FakeImageLoadHandler(SessionJournal& j) : j_(j) {}
  void OnEvent(const EVENT_RECORD&) override {}
  void Stop() override { ++j_.handler_stops; }

 private:
  SessionJournal& j_;
};

class LoadedImageNotificationTest : public AgentReactionsTest {
 protected:
  // Used in place of MakeAgent. It runs all three start phases, so later settings changes reach
  // the notification without the test delivering them.
  void Make() {
    FeatureFactoryTable table = DefaultFeatureFactories();
    // Gives a reference into the table, so it may be used only until the table is moved into the
    // agent.
    auto at = [&](FeatureSlot slot) -> FeatureFactory& {
      return table[static_cast<std::size_t>(slot)];
    };
    at(FeatureSlot::kKernelLogger) = [this](SystemMonitorAgent&) {
      return std::make_unique<FakeKernelLogger>(session_);
    };
    at(FeatureSlot::kMessageBrokerProxy) = [this](SystemMonitorAgent&) {
      return std::make_unique<FakeBrokerProxy>(session_);
    };
    at(FeatureSlot::kLoadedImageNotification) = [this](SystemMonitorAgent& agent) {
      // The notification is the real class under test; just its consumer of image-load events is a
      // fake.
      return std::make_unique<LoadedImageNotification>(
          agent, std::make_shared<FakeImageLoadHandler>(session_));
    };
    agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
    agent_->SetSelfDefenceDriver(std::make_unique<FakeDriver>(driver_));
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
    agent_->CompleteInitialization();
  }
  // Stores section 6 and waits for its switch.
  void SetEnable(bool enable, bool locked = false) {
    const std::size_t before = session_.Switches();
    if (locked) {
      // Writes the policy alone and leaves the local value as it was, so a test can set the two
      // against each other.
      Settings::PolicyHolder<Settings::LoadImageNotificationPolicy> policy;
      policy.Get().Enable.Value = enable;
      policy.Get().Enable.Mandatory = true;
      Manager().SetPolicy(policy);
    } else {
      Settings::LoadImageNotificationSettings s;
      ASSERT_TRUE(Manager().GetSettings(s));
      s.Enable.Local = enable;
      ASSERT_TRUE(Manager().SetSettings(s));
    }
    ASSERT_TRUE(sink_->WaitFor("LoadedImageNotification ", before + 1));
  }
  // Needs at least one switch, which the start made by Make provides.
  std::pair<std::string, bool> LastSwitch() {
    std::lock_guard lock(session_.mutex);
    return session_.switches.back();
  }

  SessionJournal session_;
};

TEST_F(LoadedImageNotificationTest, SubscribesTheSensorsImageLoadsAndFollowsTheSection) {
  Make();
  {
    std::lock_guard lock(session_.mutex);
    ASSERT_EQ(session_.subscriptions.size(), 1u);
    const auto& s = session_.subscriptions[0];
    EXPECT_EQ(s.tag, "LoadImageNotification");
    EXPECT_EQ(s.level, 5);
    EXPECT_EQ(s.MatchAnyKeyword, 0x4u);
    EXPECT_EQ(s.MatchAllKeyword, 0u);
    EXPECT_EQ(s.provider.Data1, 0xc19a3967u);
    EXPECT_EQ(s.consumers.size(), 1u);
  }
  // The first switch comes from the start itself, with the section at its default.
  EXPECT_EQ(LastSwitch(), std::make_pair(std::string("LoadImageNotification"), true));
  EXPECT_EQ(sink_->Count("LoadedImageNotification started"), 1u);

  SetEnable(false);
  EXPECT_EQ(LastSwitch().second, false);
  EXPECT_EQ(sink_->Count("LoadedImageNotification stopped"), 1u);

  // An inactive broker proxy keeps it off whatever the section says.
  session_.broker_active = false;
  // The provider is off already, yet this change switches it off once more: SetEnable waits for a
  // further log line and would fail without one.
  SetEnable(true);
  EXPECT_EQ(LastSwitch().second, false);

  // A policy lock wins over the local value.
  session_.broker_active = true;
  // The local value is still true from the step before and the broker is active again, so the lock
  // is what keeps the provider off.
  SetEnable(false, /*locked=*/true);
  EXPECT_EQ(LastSwitch().second, false);

  agent_->Shutdown();
  EXPECT_EQ(session_.handler_stops.load(), 1);
}

TEST_F(LoadedImageNotificationTest, OtherSectionsDoNotTouchTheSubscription) {
  Make();
  // Taken after the start, so its initial switch is not counted as a change.
  const std::size_t before = session_.Switches();
  TurnSelfDefenceOff();
  // The stop waits for the running delivery, so a switch made late by the self-defence change
  // would still be caught. The equal count also shows that the stop itself does not switch the
  // provider.
  agent_->Shutdown();
  EXPECT_EQ(session_.Switches(), before);
}

}  // namespace
}  // namespace VELTA::BL
