/*
 * Drives FlowTable with hand-made packets and checks the updates it returns for TCP, for idle UDP
 * and for a full table. Tcp and Udp build the packets, the caller passes the time to Add, and
 * Events turns each batch of updates into a short string, so a whole run is compared as one text.
 * Flow ids count up from 1 within a table, which the expected strings rely on.
 */
#include "platform/wfp/capture/flow_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::wfp::capture {
namespace {

// Both directions of a connection come from the same client and port: from_client false swaps
// addresses and ports, so the reply carries port 80 as its source.
Packet Tcp(std::uint8_t client, std::uint16_t port, bool from_client, std::uint8_t flags,
           std::size_t payload = 0) {
  static const std::uint8_t bytes[16] = {};
  Packet p;
  p.ip_version = 4;
  p.protocol = kProtocolTcp;
  std::array<std::uint8_t, 16> a{10, 0, 0, client};
  std::array<std::uint8_t, 16> b{192, 168, 1, 1};
  p.source = from_client ? a : b;
  p.destination = from_client ? b : a;
  p.source_port = from_client ? port : 80;
  p.destination_port = from_client ? 80 : port;
  p.tcp_flags = flags;
  p.payload = bytes;
  p.payload_size = payload;
  return p;
}

Packet Udp(std::uint16_t port, bool from_client) {
  Packet p = Tcp(1, port, from_client, 0, 4);
  p.protocol = kProtocolUdp;
  return p;
}

// One letter and the flow's id per update, with the direction for data: a flow started and then
// sent to by its initiator reads "S1D1>".
std::string Events(const std::vector<FlowUpdate>& updates) {
  std::string text;
  for (const FlowUpdate& u : updates) {
    text += u.event == FlowEvent::kStarted ? "S" : u.event == FlowEvent::kData ? "D" : "E";
    text += std::to_string(u.flow.id);
    if (u.event == FlowEvent::kData) text += u.from_initiator ? ">" : "<";
  }
  return text;
}

TEST(CaptureFlowTable, TcpFlowsRunFromSynToBothFinsOrAReset) {
  FlowTable table;
  std::string seen;
  const Packet packets[] = {
      Tcp(1, 40000, true, kTcpAck, 5),  // mid-stream: no flow
      Tcp(1, 40000, true, kTcpSyn),           Tcp(1, 40000, false, kTcpSyn | kTcpAck),
      Tcp(1, 40000, true, kTcpAck, 10),       Tcp(1, 40000, false, kTcpAck, 20),
      Tcp(1, 40000, true, kTcpFin | kTcpAck), Tcp(1, 40000, false, kTcpFin | kTcpAck),
      Tcp(2, 40001, true, kTcpSyn),           Tcp(2, 40001, false, kTcpRst),
  };
  std::uint64_t time = 0;
  for (const Packet& p : packets) seen += Events(table.Add(p, ++time));
  // The SYN gives S1, the two payloads D1> and D1<, and the second FIN E1, the first FIN alone
  // giving nothing. The second client's reset ends flow 2 at once, without any FIN.
  EXPECT_EQ(seen, "S1D1>D1<E1S2E2");
  EXPECT_EQ(table.untracked(), 1u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(CaptureFlowTable, UdpFlowsEndWhenIdle) {
  FlowTable table(16, 1000);
  std::string seen = Events(table.Add(Udp(5000, true), 0));
  seen += Events(table.Add(Udp(5000, false), 500)) + "|";
  seen += Events(table.Expire(1400)) + "|";  // idle 900 of 1000
  seen += Events(table.Add(Udp(5001, true), 1450)) + "|";
  seen += Events(table.Expire(1600)) + "|";  // the first idle 1100
  seen += Events(table.EndAll());
  // The reply at 500 restarts the idle time, so flow 1 outlives 1400 and ends at 1600, when flow 2
  // has been idle for just 150.
  EXPECT_EQ(seen, "S1D1>D1<||S2D2>|E1|E2");
}

TEST(CaptureFlowTable, ABoundedTableEndsTheOldestFlow) {
  FlowTable table(2);
  std::string seen;
  for (std::uint8_t client = 1; client <= 3; ++client)
    seen += Events(table.Add(Tcp(client, 40000, true, kTcpSyn), client));
  // The client number doubles as the time, so client 1 is the oldest. Its end is reported before
  // the start of the flow that takes its place.
  EXPECT_EQ(seen, "S1S2E1S3");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.evicted(), 1u);
  // The evicted flow's packets start nothing now.
  EXPECT_TRUE(table.Add(Tcp(1, 40000, false, kTcpAck, 3), 9).empty());
}

}  // namespace
}  // namespace platform::wfp::capture
