// The network connection message: defaults, traffic counting, report copies
// and the action texts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "velta/messages/network_messages.h"

namespace VELTA::Messages {
namespace {

std::shared_ptr<system_audit::runtime_process_info> NetworkProcess() {
  return std::make_shared<system_audit::runtime_process_info>(
      7, 112, L"C:\\app.exe", L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"app", 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4,
      64, L"C:\\parent.exe", L"parent", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

TEST(NetworkConnectionTest, DefaultData) {
  const NetworkConnectionData data;
  EXPECT_EQ(data.localPort, 65535);
  EXPECT_EQ(data.remotePort, 65535);
  EXPECT_EQ(data.reportThreshold.load(), 1048576u);
  EXPECT_EQ(data.reportStep.load(), 0);
  EXPECT_EQ(data.direction, 0);
  EXPECT_EQ(data.action, kConnectionEstablished);
  EXPECT_FALSE(data.ipv6);
}

TEST(NetworkConnectionTest, AddTrafficCountsByDirection) {
  NetworkConnection message(NetworkProcess(), NetworkConnectionData{});
  message.AddTraffic(0, 100);
  message.AddTraffic(3, 100);
  EXPECT_EQ(message.connection().inCount.load() + message.connection().outCount.load(), 0u);
  EXPECT_EQ(message.connection().lastUpdate.load(), 0);
  message.AddTraffic(1, 10);
  message.AddTraffic(1, 5);
  message.AddTraffic(2, 7);
  EXPECT_EQ(message.connection().inCount.load(), 2u);
  EXPECT_EQ(message.connection().inBytes.load(), 15u);
  EXPECT_EQ(message.connection().outCount.load(), 1u);
  EXPECT_EQ(message.connection().outBytes.load(), 7u);
  EXPECT_NE(message.connection().lastUpdate.load(), 0);
  EXPECT_EQ(message.connection().lastSend.load(), 0);
  message.MarkSent();
  EXPECT_NE(message.connection().lastSend.load(), 0);
}

TEST(NetworkConnectionTest, ReportsStartTheirOwnCounters) {
  NetworkConnectionData data;
  data.localAddress = L"10.0.0.1";
  data.remoteAddress = L"10.0.0.2";
  data.localPort = 4000;
  data.remotePort = 443;
  data.protocol = 6;
  data.direction = 2;
  data.inCount = 10;
  data.outCount = 20;
  data.inBytes = 1000;
  data.outBytes = 2000;
  data.reportStep = 3;
  data.reportThreshold = 125u * 1048576u;
  auto live = std::make_shared<NetworkConnection>(NetworkProcess(), data);
  live->ConnectionId() = 99;
  const auto report = live->MakeReport(kConnectionPeriodic, 1);
  const NetworkConnectionData& copy = report->connection();
  EXPECT_EQ(report->process(), live->process());
  EXPECT_EQ(copy.action, kConnectionPeriodic);
  EXPECT_EQ(copy.direction, 1);
  EXPECT_EQ(copy.inCount.load() + copy.outCount.load() + copy.inBytes.load() + copy.outBytes.load(),
            0u);
  EXPECT_EQ(copy.reportStep.load(), 0);
  EXPECT_EQ(copy.reportThreshold.load(), 1048576u);
  EXPECT_EQ(copy.localAddress, L"10.0.0.1");
  EXPECT_EQ(copy.remoteAddress, L"10.0.0.2");
  EXPECT_EQ(copy.localPort, 4000);
  EXPECT_EQ(copy.remotePort, 443);
  EXPECT_EQ(copy.protocol, 6);
  EXPECT_EQ(copy.connectionId, 99u);
  // The live message keeps its counters.
  EXPECT_EQ(live->connection().outCount.load(), 20u);
  EXPECT_EQ(live->connection().reportStep.load(), 3);
  EXPECT_EQ(live->connection().direction, 2);
}

TEST(NetworkConnectionTest, ActionTexts) {
  EXPECT_STREQ(ToString(kConnectionEstablished), "connection established");
  EXPECT_STREQ(ToString(kConnectionPeriodic), "periodic");
  EXPECT_STREQ(ToString(kConnectionClosed), "connection closed");
  EXPECT_STREQ(ToString(kConnectionData), "data transfered");
  try {
    ToString(static_cast<NetworkConnectionAction>(4));
    ADD_FAILURE() << "action 4 has no text";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "network connection: unknown action");
  }
}

}  // namespace
}  // namespace VELTA::Messages
