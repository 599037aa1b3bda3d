// The threats notification: the product's events written through the ETW test
// control reach the broker proxy through the kernel session; an enable the
// provider is not ready for is retried on the manual clock every 5000 ms; the
// sandbox server's verdicts become detect messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "component/process/threats_maps.h"
#include "platform/etw/host.h"
#include "platform/etw/test_control.h"
#include "tool/etw/provider_list.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/handlers/tests/queued_handler_test_base.h"
#include "velta/handlers/tests/threat_payloads.h"
#include "velta/handlers/threat_builders.h"
#include "velta/handlers/threats_handler.h"
#include "velta/handlers/threats_notification.h"
#include "velta/loaded_image_notification.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
using namespace std::chrono_literals;

// The notification's view of the agent: a real kernel session when one is
// given, otherwise scripted answers of the provider switch.
class TestThreatsHost : public ThreatsNotificationHost {
 public:
  QueuedEventContext& EventContext() override { return context; }
  GUID FindProviderUuid(const std::wstring& name) override {
    return etw::provider_list::instance().find_provider_uuid(name);
  }
  void Subscribe(const etw::subscription& subscription) override {
    subscriptions.push_back(subscription);
    if (logger) logger->subscribe(subscription);
  }
  std::uint32_t EnableProvider(const std::string& tag, bool enabled) override {
    std::lock_guard lock(mutex);
    switches.push_back(enabled);
    if (logger) return logger->set_provider_enabled(tag, enabled);
    if (answers.empty()) return 0;
    const std::uint32_t answer = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return answer;
  }
  SettingsSignalCommutator& SignalCommutator() override { return commutator; }
  // The sandbox raises its verdicts on the commutator, where the
  // notification connects by default.
  void sandbox(const SandboxServerThreatDetectedSignal& signal) { commutator.Fire(signal); }
  std::size_t Switches() {
    std::lock_guard lock(mutex);
    return switches.size();
  }

  FakeQueuedContext context;
  SettingsSignalCommutator commutator;
  EtwKernelLogger* logger = nullptr;
  std::vector<etw::subscription> subscriptions;
  std::mutex mutex;
  std::vector<std::uint32_t> answers;
  std::vector<bool> switches;
};

class ThreatsNotificationTest : public LoggedSensorTest {
 protected:
  void TearDown() override {
    notification_.reset();
    LoggedSensorTest::TearDown();
  }
  // The product is installed: its manifest is known and its provider is in
  // the session's list.
  static void InstallProduct() {
    ASSERT_EQ(platform::etw::InstallManifest(kWbxManifest), 0u);
    etw::provider_list::instance().load_from_manifest(kWbxManifest.wstring());
  }
  ThreatsNotificationClass& Start() {
    notification_ = std::make_unique<ThreatsNotificationClass>(host_);
    notification_->Start();
    return *notification_;
  }

  TestThreatsHost host_;
  std::unique_ptr<ThreatsNotificationClass> notification_;
};

TEST_F(ThreatsNotificationTest, WithoutTheProductsProviderNothingStarts) {
  Start();
  EXPECT_EQ(Log().Count("Threats Notification initialization failed:"), 1u);
  EXPECT_EQ(Log().Count("uuid of provider was not found: name='Lumetrica-Wbx-Security'"), 1u);
  EXPECT_EQ(Log().Count("Threats Notification: "), 0u);
  EXPECT_TRUE(host_.subscriptions.empty());
  EXPECT_EQ(host_.Switches(), 0u);
  // Nor is the sandbox connected.
  auto result = std::make_shared<SandboxThreatResult>();
  result->detects.push_back(std::make_shared<SandboxThreatDetect>());
  host_.sandbox({L"C:\\Samples\\a.exe", result});
  EXPECT_TRUE(host_.context.broker.Events().empty());
}

TEST_F(ThreatsNotificationTest, TheProductsEventsReachTheBrokerThroughTheKernelSession) {
  ASSERT_EQ(platform::etw::InitHost(), 0u);
  const auto folder = host_root() / "program";
  std::filesystem::create_directories(folder);
  EtwKernelLogger logger(EtwKernelLogger::kSessionName, folder.wstring() + L"/");
  InstallProduct();
  host_.logger = &logger;
  Start();
  ASSERT_EQ(host_.subscriptions.size(), 1u);
  const etw::subscription& s = host_.subscriptions[0];
  EXPECT_EQ(s.provider, kWbxProvider);
  EXPECT_EQ(s.level, 5);
  EXPECT_EQ(s.MatchAnyKeyword, 0u);
  EXPECT_EQ(s.tag, "ThreatsNotification");
  EXPECT_EQ(Log().Count("Get id Threats Notification provider = 6c1a2e3b-9d47-4f58-8b1c-"
                        "3a7e5d9f0b24"),
            1u);
  EXPECT_EQ(Log().Count("Threats Notification: started, status=0x0"), 1u);
  EXPECT_TRUE(notification_->Enabled());
  logger.Start();
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(EtwKernelLogger::kSessionName));

  // Written by the product's process: a network attack, not silent; an e-mail
  // download, the investigated process and the detect result of one threat;
  // an e-mail transmission.
  auto write = [](std::uint16_t id, std::uint8_t version, const std::vector<std::uint8_t>& data) {
    EVENT_DESCRIPTOR descriptor{};
    descriptor.Id = id;
    descriptor.Version = version;
    descriptor.Level = 4;
    ASSERT_EQ(platform::etw::test::WriteAs(kWbxProvider, 77, 78, descriptor, data), 0u);
  };
  const ProcessInput investigated{1200, 0x1200, "aa" + std::string(30, '1'), "bb"};
  write(6, 0, Ids(false, msg::kDetectStatusDisinfected));
  write(109, 0, EmailDownload(0x1200, L"spam@bad.example", 0xE0));
  write(100, 0, ProcessCreate(investigated, 0xE0));
  write(3, 2, ResultV2({}, 0xE0));
  write(107, 0, EmailTransmission(0xE0));
  ASSERT_TRUE(platform::etw::test::Drain());
  ASSERT_TRUE(
      Log().WaitFor("Threats Handler: failed to process event, id = 107, reason = not "
                    "implemented"));
  const auto sent = host_.context.broker.Events();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(std::dynamic_pointer_cast<const msg::ThreatDetect>(sent[0]));
  auto result = std::dynamic_pointer_cast<const msg::ThreatDetectResult>(sent[1]);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->record().threatStatus, msg::kThreatStatusDisinfected);
  EXPECT_TRUE(std::dynamic_pointer_cast<const msg::HXProcessCreate>(sent[2]));
  EXPECT_TRUE(std::dynamic_pointer_cast<const msg::HXProcessCreate>(sent[3]));
  auto auxiliary = std::dynamic_pointer_cast<const msg::HXURLRequest>(sent[4]);
  ASSERT_TRUE(auxiliary);
  EXPECT_EQ(auxiliary->record().url, L"spam@bad.example");
  EXPECT_EQ(auxiliary->record().md5, investigated.md5);
  EXPECT_EQ(auxiliary->record().sha256, investigated.sha256);
  EXPECT_TRUE(std::dynamic_pointer_cast<const msg::ThreatDetectResult>(sent[5]));
  const std::string key = ThreatKey(Tid(0xE0));
  EXPECT_FALSE(GetThreatsHandlerMaps().downloads.contains(key));
  EXPECT_FALSE(GetThreatsHandlerMaps().images.contains(key));

  // An inactive broker switches the provider off: nothing more arrives.
  host_.context.broker.SetActive(false);
  ApplicationSettingsChangedSignal other;
  other.section = 5;
  host_.commutator.Fire(other);
  EXPECT_EQ(Log().Count("Threats Notification: stopped"), 0u);
  ApplicationSettingsChangedSignal own;
  own.section = ThreatsNotificationClass::kComponentId;
  host_.commutator.Fire(own);
  EXPECT_EQ(Log().Count("Threats Notification: stopped, status=0x0"), 1u);
  write(6, 0, Ids(false, msg::kDetectStatusDisinfected));
  ASSERT_TRUE(platform::etw::test::Drain());
  EXPECT_EQ(notification_->Handler().Statistics().Received(), 5u);
  notification_->Stop();
  logger.Stop();
}

TEST_F(ThreatsNotificationTest, AnEnableTheProviderIsNotReadyForIsRetriedEveryFiveSeconds) {
  ManualClockScope clock;
  InstallProduct();
  host_.answers = {ThreatsNotificationClass::kNotFound, ThreatsNotificationClass::kNotFound, 0};
  Start();
  EXPECT_EQ(Log().Count("Threats Notification: started, status=0x490"), 1u);
  EXPECT_EQ(Log().Count("Threats Notification: periodic registration procedure started"), 1u);
  const std::string line = "Threats Notification registration: started, status=0x";
  // Each run arms the next once it returns: the clock moves only when armed.
  ASSERT_TRUE(notification_->RegistrationArmed());
  clock.Advance(4999ms);
  ASSERT_TRUE(notification_->RegistrationArmed());
  EXPECT_EQ(Log().Count(line), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(Log().WaitFor(line + "490", 1));
  ASSERT_TRUE(notification_->RegistrationArmed());
  EXPECT_EQ(Log().Count(line), 1u);
  clock.Advance(5000ms);
  ASSERT_TRUE(Log().WaitFor(line + "0", 1));
  ASSERT_TRUE(notification_->RegistrationArmed());
  // Once the provider answered, the ticks do nothing.
  clock.Advance(5000ms);
  ASSERT_TRUE(notification_->RegistrationArmed());
  EXPECT_EQ(Log().Count(line), 2u);
  EXPECT_EQ(host_.Switches(), 3u);
  EXPECT_EQ(notification_->Status(), 0u);
  notification_->Stop();
  EXPECT_FALSE(notification_->RegistrationArmed());
}

TEST_F(ThreatsNotificationTest, OtherFailuresAreNotRetried) {
  ManualClockScope clock;
  InstallProduct();
  host_.answers = {5};
  Start();
  EXPECT_EQ(Log().Count("Threats Notification: started, status=0x5"), 1u);
  EXPECT_EQ(Log().Count("periodic registration procedure started"), 0u);
  EXPECT_FALSE(notification_->RegistrationArmed());
  // Not ready while disabled: nothing to retry either.
  host_.context.broker.SetActive(false);
  host_.answers = {ThreatsNotificationClass::kNotFound};
  notification_->UpdateState();
  EXPECT_EQ(Log().Count("Threats Notification: stopped, status=0x490"), 1u);
  EXPECT_FALSE(notification_->RegistrationArmed());
}

TEST_F(ThreatsNotificationTest, SandboxVerdictsBecomeDetectsOfTheFile) {
  InstallProduct();
  Start();
  auto result = std::make_shared<SandboxThreatResult>();
  result->time = L"2021-03-04T05:06:07.890Z";
  auto silent = std::make_shared<SandboxThreatDetect>();
  silent->verdictName = L"HEUR:Silent";
  silent->recordId = 11;
  silent->confidenceType = 6;
  silent->md5 = L"m";
  auto shown = std::make_shared<SandboxThreatDetect>();
  shown->verdictName = L"Trojan.Sandboxed";
  shown->recordId = 12;
  shown->sha256 = L"s";
  result->detects = {silent, shown};
  host_.sandbox({L"C:\\Samples\\a.exe", result});
  host_.sandbox({L"C:\\Samples\\b.exe", nullptr});
  host_.sandbox({L"C:\\Samples\\c.exe", std::make_shared<SandboxThreatResult>()});
  const auto sent = host_.context.broker.Events();
  ASSERT_EQ(sent.size(), 2u);
  auto first = std::dynamic_pointer_cast<const msg::SilentDetect>(sent[0]);
  auto second = std::dynamic_pointer_cast<const msg::ThreatDetect>(sent[1]);
  ASSERT_TRUE(first && second);
  // 2021-03-04T05:06:07Z as FILETIME.
  constexpr std::uint64_t kTime = 132593079670000000ull;
  for (const msg::ThreatDetectRecord* r : {&first->record(), &second->record()}) {
    EXPECT_EQ(r->object.objectType, msg::kThreatObjectFile);
    EXPECT_EQ(r->object.objectName, L"C:\\Samples\\a.exe");
    EXPECT_EQ(r->detectTechnology, msg::kDetectTechnologyDetect);
    EXPECT_EQ(r->object.databaseTimestamp, kTime);
    EXPECT_FALSE(r->threatId);
    EXPECT_EQ(r->object.processingMode, 0u);
    EXPECT_EQ(r->object.process, nullptr);
  }
  EXPECT_EQ(first->record().object.recordId, 11u);
  EXPECT_EQ(first->record().object.md5, "m");
  EXPECT_EQ(first->record().object.sha256, "");
  EXPECT_EQ(second->record().verdictName, L"Trojan.Sandboxed");
  EXPECT_EQ(Log().Count("ThreatsNotification: Sandbox silent detect\r\n"), 1u);
  notification_->Stop();
  EXPECT_EQ(host_.Switches(), 1u);
  // Stopped: later verdicts are not reported.
  host_.sandbox({L"C:\\Samples\\d.exe", result});
  EXPECT_EQ(host_.context.broker.Events().size(), 2u);
}

TEST(ThreatsSandboxTime, IsoTextsCutToWholeSecondsFrom1970On) {
  const struct {
    const wchar_t* text;
    std::optional<std::uint64_t> filetime;
  } cases[] = {
      {L"2021-03-04T05:06:07.890Z", 132593079670000000ull},
      {L"2021-03-04T05:06:07Z", 132593079670000000ull},
      {L"1970-01-01T00:00:00Z", 116444736000000000ull},
      {L"1969-12-31T23:59:59Z", std::nullopt},
      {L"yesterday", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ThreatsNotificationClass::SandboxTime(c.text), c.filetime)
        << platform::WideToUtf8(c.text);
}

}  // namespace
}  // namespace VELTA::BL::testing
