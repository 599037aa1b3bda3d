// The network communication publisher: its table under every action, the
// message of an interval with the physical addresses of the test's ARP and
// adapter data, and, in front of a real broker with a recording "Jorv"
// producer, one message per period while the Data messages end their road at
// the publisher.
#include "velta/broker/network_communication_publisher.h"

#include <gtest/gtest.h>

#include "platform/base/testing/wait.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "velta/broker/tests/broker_fixture.h"
#include "velta/detail/settings_log.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
using Publisher = NetworkCommunicationPublisher;

class FakeNeighbourhood : public NetworkNeighbourhood {
 public:
  std::vector<system_audit::arp_cache_enumerator::entry> ArpEntries() override {
    if (arp_fails) throw std::runtime_error("no arp table");
    return {{L"192.168.1.1", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
            {L"93.184.216.34", {0xaa, 0xbb, 0xcc, 0x00, 0x01, 0x02}},
            {L"10.0.0.9", {}}};
  }
  std::vector<msg::ProductStart::Adapter> Adapters() override {
    if (adapters_fail) throw error::HresultException(0x80041010, __FILE__, __LINE__, "wmi");
    msg::ProductStart::Adapter adapter;
    adapter.mac_address = L"08:00:27:AA:BB:CC";
    adapter.ip_addresses = {L"192.168.1.20", L"10.0.0.2"};
    adapter.default_gateways = {L"192.168.1.1"};
    return {adapter};
  }
  bool arp_fails = false;
  bool adapters_fail = false;
};

std::shared_ptr<msg::NetworkConnection> Connection(std::uint64_t id,
                                                   msg::NetworkConnectionAction action,
                                                   std::uint64_t out_bytes = 0,
                                                   const std::wstring& local = L"192.168.1.20",
                                                   const std::wstring& remote = L"93.184.216.34",
                                                   bool ipv6 = false) {
  msg::NetworkConnectionData c;
  c.connectionId = id;
  c.action = action;
  c.protocol = 6;
  c.direction = 2;
  c.ipv6 = ipv6;
  c.localAddress = local;
  c.localPort = 50000;
  c.remoteAddress = remote;
  c.remotePort = 443;
  c.outBytes = out_bytes;
  c.outCount = out_bytes ? 1 : 0;
  return std::make_shared<msg::NetworkConnection>(nullptr, c);
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    broker_->SetConsumers({5});
    auto neighbourhood = std::make_unique<FakeNeighbourhood>();
    neighbourhood_ = neighbourhood.get();
    // The timer stays out of the way; the tests run the publication step.
    publisher_ = std::make_unique<Publisher>(broker_, std::move(neighbourhood), 3600000);
  }
  std::vector<std::shared_ptr<const msg::NetworkCommunication>> Published() {
    return broker_->Of<msg::NetworkCommunication>();
  }
  std::uint64_t Counter(const std::wstring& key) {
    const auto table = publisher_->Table();
    auto found = table.find(key);
    return found == table.end() ? ~0ull : found->second.connectionCounter;
  }

  std::shared_ptr<telemetry::broker::RecordingEventProcessor> broker_ =
      std::make_shared<telemetry::broker::RecordingEventProcessor>();
  FakeNeighbourhood* neighbourhood_ = nullptr;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

const std::wstring kKey = L"192.168.1.205000093.184.216.344436";

TEST_F(PublisherTest, AnIntervalsMessageCarriesTheEndsTheirPhysicalAddressesAndTheGateway) {
  EXPECT_EQ(CommunicationKey(L"192.168.1.20", 50000, L"93.184.216.34", 443, 6), kKey);
  publisher_->Process(Connection(1, msg::kConnectionEstablished));
  publisher_->Process(Connection(1, msg::kConnectionData, 1000));
  publisher_->Process(Connection(2, msg::kConnectionData, 50, L"10.0.0.2", L"10.0.0.9"));
  publisher_->Process(
      Connection(3, msg::kConnectionEstablished, 7, L"2001:db8::2", L"2001:db8::9", true));
  publisher_->PublishCommunications();
  const auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  const auto& info = published[0]->info();
  EXPECT_LE(info.startIntervalTimestamp, info.stopIntervalTimestamp);
  ASSERT_EQ(info.communications.size(), 3u);
  std::map<std::wstring, msg::NetworkCommunicationItem> items;
  for (const auto& item : info.communications) items[item.localAddress] = item;
  const auto& web = items[L"192.168.1.20:50000"];
  EXPECT_EQ(web.remoteAddress, L"93.184.216.34:443");
  EXPECT_EQ(web.localPhysicalAddress, L"08:00:27:AA:BB:CC");
  EXPECT_EQ(web.remotePhysicalAddress, L"aa:bb:cc:00:01:02");
  EXPECT_EQ(web.gatewayAddress, L"192.168.1.1");
  EXPECT_EQ(web.gatewayPhysicalAddress, L"00:1a:2b:3c:4d:5e");
  EXPECT_EQ(web.packetSent, 1u);
  EXPECT_EQ(web.totalBytesTransferred, 1000u);
  EXPECT_EQ(web.protocol, 6u);
  // The second address of the adapter has no gateway; a neighbour without bytes.
  const auto& lan = items[L"10.0.0.2:50000"];
  EXPECT_EQ(lan.gatewayAddress, L"");
  EXPECT_EQ(lan.remotePhysicalAddress, L"00:00:00:00:00:00");
  EXPECT_EQ(lan.localPhysicalAddress, L"08:00:27:AA:BB:CC");
  const auto& v6 = items[L"[2001:db8::2]:50000"];
  EXPECT_EQ(v6.remoteAddress, L"[2001:db8::9]:443");
  EXPECT_EQ(v6.localPhysicalAddress, L"");
  EXPECT_EQ(capture_->sink().Count("NetworkCommunication cannot get localPhysicalAddress for "
                                   "[2001:db8::2]:50000"),
            1u);

  // WMI and ARP failures leave the addresses empty; the message still goes.
  neighbourhood_->arp_fails = neighbourhood_->adapters_fail = true;
  publisher_->Process(Connection(1, msg::kConnectionData, 10));
  publisher_->PublishCommunications();
  ASSERT_EQ(Published().size(), 2u);
  const auto& again = Published()[1]->info();
  ASSERT_EQ(again.communications.size(), 1u);
  EXPECT_EQ(again.communications[0].remotePhysicalAddress, L"");
  EXPECT_EQ(again.startIntervalTimestamp, info.stopIntervalTimestamp);
  EXPECT_EQ(capture_->sink().Count("GetArpConnection unexpected error: no arp table"), 1u);
  EXPECT_EQ(capture_->sink().Count("GetNetworkInterfaces unexpected com error: 80041010"), 1u);
}

TEST_F(PublisherTest, EntriesLiveUntilEveryConnectionOfTheirKeyClosedAndAPublicationPassed) {
  publisher_->Process(Connection(1, msg::kConnectionEstablished, 10));
  publisher_->Process(Connection(2, msg::kConnectionEstablished, 10));
  EXPECT_EQ(Counter(kKey), 2u);
  publisher_->Process(Connection(1, msg::kConnectionClosed, 10));
  // A Periodic lowers the counter like a close.
  publisher_->Process(Connection(2, msg::kConnectionPeriodic, 10));
  EXPECT_EQ(Counter(kKey), 0u);
  // The close after the Periodic keeps it at 0 instead of wrapping.
  publisher_->Process(Connection(2, msg::kConnectionClosed, 10));
  EXPECT_EQ(Counter(kKey), 0u);
  EXPECT_EQ(capture_->sink().Count("connection 2 removed, counter = 0"), 2u);
  publisher_->PublishCommunications();
  EXPECT_EQ(Published().size(), 1u);
  EXPECT_TRUE(publisher_->Table().empty());
  publisher_->Process(Connection(2, msg::kConnectionClosed, 10));
  EXPECT_EQ(capture_->sink().Count("connection 2 not found for remove"), 1u);
}

TEST_F(PublisherTest, QuietEntriesStayUnlistedAndLoopbackNeverCounts) {
  auto loopback = Connection(9, msg::kConnectionEstablished, 10, L"127.0.0.1", L"127.0.0.1");
  loopback->connection().loopback = true;
  publisher_->Process(loopback);
  EXPECT_TRUE(publisher_->Table().empty());
  publisher_->Process(Connection(1, msg::kConnectionEstablished, 10));
  publisher_->PublishCommunications();
  ASSERT_EQ(Published().size(), 1u);
  // No traffic since: not listed, so nothing goes, but the entry stays.
  publisher_->PublishCommunications();
  EXPECT_EQ(Published().size(), 1u);
  EXPECT_EQ(capture_->sink().Count("300 NetworkCommunication connections is empty"), 1u);
  EXPECT_EQ(Counter(kKey), 1u);
}

TEST_F(PublisherTest, WithoutASubscriberOfCode5NothingIsPublished) {
  broker_->SetConsumers({1, 2});
  EXPECT_FALSE(publisher_->IsActive());
  publisher_->Process(Connection(1, msg::kConnectionEstablished, 10));
  publisher_->PublishCommunications();
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(capture_->sink().Count("NetworkCommunication prepare message"), 0u);
  broker_->SetConsumers({5});
  EXPECT_TRUE(publisher_->IsActive());
  EXPECT_TRUE(publisher_->IsSubscribed(5));
  EXPECT_EQ(publisher_->GetConsumers(), std::vector<std::uint32_t>{5});
}

TEST_F(PublisherTest, OnlyDataMessagesEndTheirRoadHere) {
  EXPECT_TRUE(publisher_->NeedTerminateProcessing(Connection(1, msg::kConnectionData)));
  for (auto action :
       {msg::kConnectionEstablished, msg::kConnectionPeriodic, msg::kConnectionClosed})
    EXPECT_FALSE(publisher_->NeedTerminateProcessing(Connection(1, action)));
  EXPECT_FALSE(publisher_->NeedTerminateProcessing(Numbered(1)));
  EXPECT_FALSE(publisher_->Process(Numbered(1)));
}

class PublisherBrokerTest : public BrokerTest {};

TEST_F(PublisherBrokerTest, AJorvProducerGetsOneCommunicationPerPeriodAndNoDataMessages) {
  SetBrokerSettings([](Settings::MessageBrokerSettings& s) {
    s.EnableJorv.Local = true;
    s.SendPacketPeriod.Local = 1;
  });
  MessageBroker& broker = MakeBroker();
  broker.UpdateProducers(0);
  ASSERT_TRUE(broker.IsSubscribed(Publisher::kConsumer));
  auto publisher = std::make_shared<Publisher>(broker_, std::make_unique<FakeNeighbourhood>(), 300);
  MessageBrokerProxy proxy(*agent_, broker_, nullptr, nullptr, publisher);
  proxy.Process(Connection(1, msg::kConnectionEstablished));
  for (int i = 0; i < 3; ++i) proxy.Process(Connection(1, msg::kConnectionData, 100));
  auto sent = [&](const std::string& type) {
    std::size_t n = 0;
    if (auto jorv = Producer("Jorv"))
      for (const auto& m : jorv->Sent()) n += m == "Jorv:VELTA::Messages::" + type;
    return n;
  };
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return sent("NetworkCommunication") >= 1; }));
  proxy.Process(Connection(1, msg::kConnectionData, 100));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return sent("NetworkCommunication") >= 2; }));
  // The start went through; the chunks fed the publisher alone.
  EXPECT_EQ(sent("NetworkConnection"), 1u);
  publisher.reset();
}

}  // namespace
}  // namespace VELTA::BL::testing
