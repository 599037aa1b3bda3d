#include "velta/broker/message_broker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "settings/settings_ser/qel_settings.h"
#include "velta/broker/tests/broker_fixture.h"
#include "velta/messages/hx_messages.h"

namespace VELTA::BL::testing {
namespace {

using platform::testing::WaitUntil;
namespace reg = platform::registry;

void SetDword(const wchar_t* path, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_ALL_ACCESS, &key, nullptr),
            ERROR_SUCCESS);
  reg::SetDwordValue(key, name, value);
  reg::RegCloseKey(key);
}

// The event sources' notifications the broker posts, as (section, argument).
class SourceNotifications {
 public:
  explicit SourceNotifications(SystemMonitorAgent& agent)
      : connection_(agent.GetSignalCommutator().Subscribe(
            [this](const ApplicationSettingsChangedSignal& s) {
              if (s.section != 17) return;  // the first of the nine
              std::lock_guard lock(mutex_);
              arguments_.push_back(s.reserved);
            })) {}
  std::vector<std::uint32_t> Arguments() {
    std::lock_guard lock(mutex_);
    return arguments_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> arguments_;
  SignalConnection connection_;
};

using MessageBrokerTest = BrokerTest;

TEST_F(MessageBrokerTest, WithNoTopicEnabledNothingIsActiveAndEveryEventIsDropped) {
  SourceNotifications notified(*agent_);
  MessageBroker& broker = MakeBroker();
  broker.CompleteInitialization();
  EXPECT_FALSE(broker.IsActive());
  EXPECT_TRUE(broker.GetConsumers().empty());
  EXPECT_FALSE(broker.Process(Numbered(1)));
  EXPECT_EQ(log().Count("Message async send"), 0u);
  // The first update ran before initialized: no source heard of it.
  EXPECT_EQ(log().Count("MessageBroker: no active producers."), 0u);
  broker.UpdateProducers(0);
  EXPECT_EQ(log().Count("400 MessageBroker: no active producers."), 1u);
  ASSERT_TRUE(WaitUntil([&] { return notified.Arguments().size() == 1; }));
  EXPECT_EQ(notified.Arguments(), std::vector<std::uint32_t>{0});
  for (const char* topic : {"Kafka", "Orsa", "Syslog", "Jorv"}) EXPECT_EQ(Made(topic), 0u);
}

TEST_F(MessageBrokerTest, ProducersFollowTheEnabledTopicsAndTakeEventsButNeverHxOnes) {
  SetBrokerSettings([](Settings::MessageBrokerSettings& s) {
    s.EnableOrsa.Local = true;
    s.EnableKafka.Local = true;
  });
  MessageBroker& broker = MakeBroker();
  broker.CompleteInitialization();
  EXPECT_TRUE(broker.IsActive());
  auto codes = broker.GetConsumers();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{kConsumerKafka, kConsumerOrsa}));
  EXPECT_TRUE(broker.IsSubscribed(kConsumerOrsa));
  EXPECT_FALSE(broker.IsSubscribed(kConsumerSyslog));
  EXPECT_EQ(log().Count("400 MessageBroker: producer topic=Orsa"), 1u);
  EXPECT_EQ(
      log().Count("400 MessageBroker:  [capture = true, MDR = false, Ytm = false, producers = 2]"),
      1u);
  EXPECT_EQ(broker.batch_queue().threshold(), 1024u);
  EXPECT_EQ(broker.batch_queue().period(), 30000u);

  EXPECT_TRUE(broker.Process(Numbered(1)));
  EXPECT_EQ(log().Count("400 Message async send: queue=1"), 1u);
  auto hx = std::make_shared<Messages::HXProcessCreate>(Messages::HXProcessCreateRecord{});
  EXPECT_FALSE(broker.Process(hx));
  EXPECT_EQ(log().Count("Message async send"), 1u);
  // The answers are remembered per class: asked again, each class gets the
  // same one, and an event of the chain that is no typed event is refused.
  EXPECT_FALSE(broker.Process(std::make_shared<telemetry::broker::Event>()));
  EXPECT_FALSE(broker.Process(nullptr));
  EXPECT_FALSE(broker.Process(hx));
  EXPECT_TRUE(broker.Process(Numbered(2)));
  EXPECT_EQ(log().Count("400 Message async send: queue=2"), 1u);
  EXPECT_FALSE(broker.Process(std::make_shared<telemetry::broker::Event>()));
  EXPECT_EQ(log().Count("Message async send"), 2u);
}

TEST_F(MessageBrokerTest, AFailingProducerConstructorKeepsThePreviousSet) {
  SetBrokerSettings([](Settings::MessageBrokerSettings& s) { s.EnableOrsa.Local = true; });
  MessageBroker& broker = MakeBroker();
  // Not subscribed to the settings signal: only the test rebuilds the set.
  broker.UpdateProducers(0);
  auto before = broker.CopyProducers();
  SetBrokerSettings([](Settings::MessageBrokerSettings& s) { s.EnableKafka.Local = true; });
  fail_next_producer = true;
  EXPECT_THROW(broker.UpdateProducers(0), std::runtime_error);
  EXPECT_EQ(broker.CopyProducers(), before);
}

TEST_F(MessageBrokerTest, AQelServiceChangeThatKeepsYtmRebuildsNothing) {
  auto qel = [&](bool terms) {
    Settings::QelServiceSettings s;
    ASSERT_TRUE(agent_->GetSettingsManager().GetSettings(s));
    s.Enable.Local = true;
    s.UseYtmService.Local = true;
    s.ConfirmTermsAndConditions.Local = terms;
    ASSERT_TRUE(agent_->GetSettingsManager().SetSettings(s));
  };
  qel(true);
  MessageBroker& broker = MakeBroker();
  // Not subscribed to the settings signal: only the test rebuilds the set.
  broker.UpdateProducers(0);
  ASSERT_EQ(Made("Ytm"), 1u);
  qel(true);
  broker.OnSettingsChanged({3, 0, 0});
  EXPECT_EQ(Made("Ytm"), 1u);
  qel(false);
  broker.OnSettingsChanged({3, 0, 0});
  EXPECT_EQ(Made("Ytm"), 1u);
  EXPECT_TRUE(broker.CopyProducers().empty());
  // A MessageBroker change rebuilds every producer.
  qel(true);
  broker.OnSettingsChanged({3, 0, 0});
  broker.OnSettingsChanged({4, 0, 0});
  EXPECT_EQ(Made("Ytm"), 3u);
}

TEST_F(MessageBrokerTest, ACompanionProductWithoutOwnTelemetryCapturesNothing) {
  SetDword(L"SOFTWARE\\LumetricaLab\\protected\\Wbx\\Data", L"Present", 1);
  SetDword(L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", L"EnableCollectTelemetry", 0);
  SetBrokerSettings([](Settings::MessageBrokerSettings& s) { s.EnableSyslog.Local = true; });
  SourceNotifications notified(*agent_);
  MessageBroker& broker = MakeBroker();
  broker.CompleteInitialization();
  EXPECT_FALSE(broker.IsActive());
  broker.UpdateProducers(0);
  EXPECT_EQ(log().Count("300 Notify all handlers: no active producers"), 2u);
  ASSERT_TRUE(WaitUntil([&] { return notified.Arguments().size() == 2; }));
  EXPECT_EQ(notified.Arguments(), (std::vector<std::uint32_t>{0, 1}));
  // Events that reach it are still queued.
  EXPECT_TRUE(broker.Process(Numbered(1)));
}

// A period of 0 s never reaches the broker: the store keeps it at 1 s.
TEST_F(MessageBrokerTest, ZeroPacketSettingsFallBackToTheDefaults) {
  SetBrokerSettings([](Settings::MessageBrokerSettings& s) {
    s.MaxEventsPacket.Local = 0;
    s.SendPacketPeriod.Local = 0;
  });
  MessageBroker& broker = MakeBroker();
  broker.CompleteInitialization();
  EXPECT_EQ(broker.batch_queue().threshold(), 1024u);
  EXPECT_EQ(broker.batch_queue().period(), 1000u);
  EXPECT_EQ(log().Count("300 MessageBroker: MaxEventsPacket 0 is not usable, 1024 events are used"),
            1u);
}

TEST_F(MessageBrokerTest, TheDumpShowsTheClientCertificateOnlyByLengthAndDigest) {
  Settings::MessageBrokerSettings settings;
  auto& orsa = settings.OrsaServer.Local;
  orsa.PinnedCertificate = {0xAB, 0x01};
  orsa.ClientPinnedCertificate = {'s', 'e', 'c', 'r', 'e', 't'};
  orsa.ClientPKCS12Password = {1, 2, 3};
  const std::wstring dump = DumpBrokerSettings(settings);
  EXPECT_NE(dump.find(L"events_per_packet=1024\r\nsend_packet_period=30000 ms\r\n"),
            std::wstring::npos);
  EXPECT_NE(dump.find(L"orsa.certificate=ab01\r\n"), std::wstring::npos);
  // SHA-256 of "secret".
  EXPECT_NE(dump.find(L"orsa.client_certificate=length 6, sha256 "
                      L"2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b\r\n"),
            std::wstring::npos)
      << platform::WideToUtf8(dump);
  EXPECT_EQ(dump.find(L"jorv.certificate="), std::wstring::npos);
  EXPECT_NE(dump.find(L"kafka.partitioning_strategy=Automatic\r\n"), std::wstring::npos);
  EXPECT_NE(dump.rfind(L"syslog.type=CEF\r\nsyslog.server=: 0"), std::wstring::npos);
}

}  // namespace
}  // namespace VELTA::BL::testing
