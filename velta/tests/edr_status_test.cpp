// The EDR status over the real settings manager of the agent.
#include "velta/edr_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/scm/service_database.h"
#include "settings/store/section_table.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"

namespace VELTA::BL {
namespace {

using namespace std::chrono_literals;

class EdrStatusTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    sink_ = &capture_->sink();
    agent_ = std::make_unique<SystemMonitorAgent>();
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
    agent_->CompleteInitialization();
    service_ =
        dynamic_cast<EdrStatusService*>(agent_->FindFeature(FeatureSlot::kEdrStatusService).get());
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    agent_->Shutdown();
    agent_.reset();
    capture_.reset();
    HostRootTest::TearDown();
  }
  // Stores the section and waits until the change has been delivered.
  template <class T, class Edit>
  void Change(Edit change) {
    T settings;
    ASSERT_TRUE(agent_->GetSettingsManager().GetSettings(settings));
    change(settings);
    std::mutex mutex;
    std::condition_variable cv;
    bool delivered = false;
    auto seen =
        agent_->GetSignalCommutator().Subscribe([&](const ApplicationSettingsChangedSignal& s) {
          if (s.section != Settings::SectionTraits<T>::kId) return;
          std::lock_guard lock(mutex);
          delivered = true;
          cv.notify_all();
        });
    ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(settings));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return delivered; }));
  }
  template <class T>
  void Disable() {
    Change<T>([](T& s) { s.Enable.Local = false; });
  }
  void DisableEverySource() {
    Disable<Settings::WMIActivitySettings>();
    Disable<Settings::AccountLogonSettings>();
    Disable<Settings::CreateProcessNotificationSettings>();
    Disable<Settings::WindowsRegistryOperationNotificationSettings>();
    Disable<Settings::LoadImageNotificationSettings>();
    Disable<Settings::NetworkConnectionNotificationSettings>();
    Disable<Settings::WindowsEventLogNotificationSettings>();
    Disable<Settings::FileChangeNotificationSettings>();
  }

  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  logging::testing::CaptureSink* sink_ = nullptr;
  std::unique_ptr<SystemMonitorAgent> agent_;
  EdrStatusService* service_ = nullptr;
};

TEST_F(EdrStatusTest, SourcesOnButNoTelemetryTargetIsNotEnabled) {
  // First start: every event source on, no telemetry target.
  EXPECT_FALSE(service_->GetEdrStatus().enabled);
  EXPECT_TRUE(service_->GetEdrTesselStatus().telemetry_collected);
  EXPECT_TRUE(service_->GetEdrTesselStatus().component_installed);
  // dorran is not installed here.
  const EdrStatus status = service_->GetEdrStatus();
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.integration_started);
  EXPECT_FALSE(status.connected);
  EXPECT_NE(sink_->Count("Unable to get 'dorran' service status: "), 0u);

  Change<Settings::MessageBrokerSettings>(
      [](Settings::MessageBrokerSettings& s) { s.EnableSyslog.Local = true; });
  EXPECT_TRUE(service_->GetEdrStatus().enabled);
}

TEST_F(EdrStatusTest, NoSourceMeansNothingCollectedEvenWithATarget) {
  Change<Settings::MessageBrokerSettings>(
      [](Settings::MessageBrokerSettings& s) { s.EnableKafka.Local = true; });
  DisableEverySource();
  EXPECT_FALSE(service_->GetEdrStatus().enabled);
  EXPECT_FALSE(service_->GetEdrTesselStatus().telemetry_collected);
  // A section that feeds no flag changes nothing.
  service_->OnSettingsChanged(3);
  service_->OnSettingsChanged(10);
  EXPECT_FALSE(service_->GetEdrTesselStatus().telemetry_collected);
}

// A policy that locks EnableSyslog on makes the target enabled although the
// local value is off.
TEST_F(EdrStatusTest, PolicyLockedSyslogIsATarget) {
  Settings::PolicyHolder<Settings::MessageBrokerPolicy> policy;
  policy.Get().EnableSyslog.Value = true;
  policy.Get().EnableSyslog.Mandatory = true;
  agent_->GetSettingsManager().SetPolicy(policy);
  service_->OnSettingsChanged(4);
  EXPECT_TRUE(service_->GetEdrStatus().enabled);
}

}  // namespace
}  // namespace VELTA::BL
