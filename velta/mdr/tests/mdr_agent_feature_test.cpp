// The agent in its slot of the agent object: made in the regular part over
// the message broker, driven by the synchronisation timer's run, reaching the
// real settings manager, backup store and signal commutator of the agent.
#include <gtest/gtest.h>

#include <filesystem>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "tool/system/winreg.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/mdr/mdr_agent_feature.h"
#include "velta/mdr/mdr_messages.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/qel_service.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/tests/reputation_only_service.h"

namespace VELTA::BL {
namespace {

namespace task = Messages::MDR::task;

// Answers the task list request with whatever text the fixture holds at that moment. The list is
// held by reference, so a test can change it after the agent has started.
class ListService : public testing::ReputationOnlyService<QelServiceFeature> {
 public:
  explicit ListService(std::string& list) : list_(list) {}
  std::int32_t GetFileReputation(const std::wstring&, const std::vector<std::uint8_t>&) override {
    return 1;
  }
  std::string FetchTrustedMdrTasks(const MdrRequestKey& key) override {
    keys.push_back(key);
    return list_;
  }
  void SendAgreementStatistics(const Settings::QelServiceSettings&) override {}
  void ReloadRoutes() override {}
  bool SendManagedProtectionMessage(const std::string&) override { return false; }
  std::vector<MdrRequestKey> keys;

 private:
  std::string& list_;
};

// Fills the service slot and passes the reference on, so the services it creates share the
// fixture's one list.
class ListCloud : public Feature, public QelServiceFactory {
 public:
  explicit ListCloud(std::string& list) : list_(list) {}
  std::shared_ptr<QelServiceFeature> CreateQelService(const QelServiceConfiguration&) override {
    return std::make_shared<ListService>(list_);
  }

 private:
  std::string& list_;
};

class MdrService : public Feature, public MdrServiceView, public MdrMachineIdView {
 public:
  bool IsActive() override { return true; }
  bool IsEnabled() override { return true; }
  std::wstring GetNode() override { return L"node"; }
  // The first byte is 7 and the other fifteen are zero.
  std::array<std::uint8_t, 16> GetMachineId() override { return {7}; }
};

// Being a feature lets it sit in the broker slot, while the recording base keeps the published
// events for the tests.
class BrokerFeature : public Feature, public telemetry::broker::RecordingEventProcessor {};

class MdrAgentFeatureTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000));
    // Time stands still at this value until a test advances the clock, which keeps record ages
    // predictable.
    platform::SetClock(clock_);
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
  void TearDown() override {
    // The agent is shut down and destroyed while the log capture and the manual clock are still in
    // place, since its shutdown may use both. A test that never called Start has no agent here.
    if (agent_ && !agent_->IsShuttingDown()) agent_->Shutdown();
    agent_.reset();
    capture_.reset();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }
  // Replaces chosen slots of the default factory table before the table is moved into the agent;
  // later changes to it would have no effect. With with_broker false the broker slot keeps its
  // default factory and broker_ stays null.
  void Start(bool with_broker = true) {
    FeatureFactoryTable table = DefaultFeatureFactories();
    table[static_cast<std::size_t>(FeatureSlot::kQelService)] = [this](SystemMonitorAgent&) {
      return std::make_unique<ListCloud>(list_);
    };
    table[static_cast<std::size_t>(FeatureSlot::kMdrService)] = [](SystemMonitorAgent&) {
      return std::make_unique<MdrService>();
    };
    if (with_broker) {
      table[static_cast<std::size_t>(FeatureSlot::kMessageBroker)] = [this](SystemMonitorAgent&) {
        auto broker = std::make_unique<BrokerFeature>();
        // The agent takes ownership of the broker, so this plain pointer is valid only as long as
        // agent_ lives.
        broker_ = broker.get();
        return broker;
      };
    }
    // The real factory under test, in contrast to the slots replaced above.
    table[static_cast<std::size_t>(FeatureSlot::kMdrAgent)] = MakeMdrAgentFeature;
    agent_ = std::make_unique<SystemMonitorAgent>(std::move(table));
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
  }
  std::vector<std::string> Published() const {
    std::vector<std::string> names;
    // Cuts the 28 characters of "VELTA::Messages::MDR::task::", so that
    // "VELTA::Messages::MDR::task::remove_registry::accepted" becomes "remove_registry::accepted".
    // A type name shorter than that would throw std::out_of_range. Needs a start with the broker.
    for (const auto& e : broker_->Events())
      names.push_back(dynamic_cast<const telemetry::events::BaseEvent&>(*e).TypeName().substr(28));
    return names;
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  // Starts as an empty JSON array, a list without tasks. The services refer to this string, so it
  // must outlive the agent; members are destroyed in reverse order, which is why agent_ stands
  // after it.
  std::string list_ = "[]";
  BrokerFeature* broker_ = nullptr;
  std::unique_ptr<SystemMonitorAgent> agent_;
};

TEST_F(MdrAgentFeatureTest, TheRegularPartMakesTheAgentAndItsTasksFolder) {
  Start();
  EXPECT_NE(dynamic_cast<MdrAgentView*>(agent_->FindFeature(FeatureSlot::kMdrAgent).get()),
            nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(platform::fs::ToHostPath(GetQelFolder() + L"tasks\\")));
  EXPECT_EQ(capture_->sink().Count("System Monitor Agent: MDR agent created."), 1u);
}

TEST_F(MdrAgentFeatureTest, WithoutABrokerTheSlotStaysEmpty) {
  Start(false);
  EXPECT_EQ(agent_->FindFeature(FeatureSlot::kMdrAgent), nullptr);
}

TEST_F(MdrAgentFeatureTest, ARegistryRemovalReachesTheRegistryAndTheBackupStoreOfTheService) {
  HKEY key = nullptr;
  ASSERT_EQ(platform::registry::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Evil", 0,
                                               platform::registry::KEY_ALL_ACCESS, &key),
            0);
  // The value has to exist, as the task would otherwise end in path_not_found instead of
  // completed.
  ASSERT_TRUE(winapi::reg_write_string(key, L"Run", L"bad.exe"));
  platform::registry::RegCloseKey(key);
  Start();
  // Type 4 is kRemoveRegistry. In the raw string the doubled backslashes reach the JSON parser,
  // which reads each pair as one. Naming a value makes the task remove only "Run" and leave the
  // key.
  list_ = R"([{"task_id":"rr","task_type":4,"task_parameters":)"
          R"({"key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil","value":"Run"}}])";
  clock_->Advance(std::chrono::seconds(60));
  agent_->SynchronizeMdrTasks();
  // Comparing the full list checks the order and also that no further event was published.
  ASSERT_EQ(Published(),
            (std::vector<std::string>{"remove_registry::accepted", "remove_registry::completed"}));
  // The completed event alone does not prove the backup, because a failed hand-over is only logged
  // and the task still completes. The stored row and the missing script are therefore checked
  // separately.
  auto& backup = QBStorageOf(agent_->GetBackupStorage());
  const auto rows = backup.GetRows(0, 10, L"");
  ASSERT_EQ(rows.size(), 1u);
  // The script is named after the task id, so "rr" gives "rr.reg".
  EXPECT_EQ(rows[0].name, L"rr.reg");
  EXPECT_FALSE(
      std::filesystem::exists(platform::fs::ToHostPath(GetQelFolder() + L"tasks\\rr.reg")));

  // An isolation switch on the agent's commutator reaches the broker too.
  broker_->Clear();
  // This path has no task behind it: the signal by itself must yield the event. The broker was
  // emptied first, so the comparison sees nothing of the removal.
  auto settings = std::make_shared<Settings::NetworkIsolationSettings>();
  agent_->GetSignalCommutator().Fire(signals::NetworkIsolationEnabled{settings});
  EXPECT_EQ(Published(), std::vector<std::string>{"isolate_host_edr::applied"});
}

}  // namespace
}  // namespace VELTA::BL
