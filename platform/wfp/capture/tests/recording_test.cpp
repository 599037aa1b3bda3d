/*
 * Checks the text form of an IPv4 endpoint and the recording that TcpConnectionRecording makes for
 * a pair of them. The recording is tested in two ways: written to a file and read back through
 * ReadCaptureFile and FlowTable, which must see one complete connection, and walked byte by byte
 * to sum its checksums. The second test needs neither the reader nor the file system.
 */
#include "platform/wfp/capture/recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/wfp/capture/capture_file.h"
#include "platform/wfp/capture/flow_table.h"

namespace platform::wfp::capture {
namespace {

TEST(Ipv4EndpointTest, TakesAnAddressAndAPortOnly) {
  const struct {
    const char* text;
    bool ok;
    std::array<std::uint8_t, 4> address;
    std::uint16_t port;
  } cases[] = {
      {"203.0.113.9:443", true, {203, 0, 113, 9}, 443},
      {"0.0.0.0:65535", true, {0, 0, 0, 0}, 65535},
      {"10.0.0.1:0", false, {}, 0},
      {"10.0.0.1:65536", false, {}, 0},
      {"10.0.0.1:", false, {}, 0},
      {"10.0.0.1", false, {}, 0},
      {"10.0.0:80", false, {}, 0},
      {"10.0.0.1.2:80", false, {}, 0},
      {"10.0.0.256:80", false, {}, 0},
      {"10.0.0.0001:80", false, {}, 0},
      {"10.0.0.-1:80", false, {}, 0},
      {"10.0.0.1:80x", false, {}, 0},
      {"host:80", false, {}, 0},
      {"[::1]:80", false, {}, 0},
  };
  for (const auto& c : cases) {
    Ipv4Endpoint endpoint;
    EXPECT_EQ(ParseIpv4Endpoint(c.text, &endpoint), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(endpoint.address, c.address) << c.text;
    EXPECT_EQ(endpoint.port, c.port) << c.text;
  }
}

class RecordingTest : public platform::testing::HostRootTest {};

// The capture reader takes the recording as a capture of one connection the
// local end opened and both closed, every packet whole.
TEST_F(RecordingTest, IsOneConnectionFromTheLocalEnd) {
  const Ipv4Endpoint local{{10, 0, 0, 5}, 49200};
  const Ipv4Endpoint remote{{203, 0, 113, 9}, 443};
  const std::uint64_t start_us = 1'700'000'000'000'000ull;
  const std::filesystem::path file = host_root() / "connection.pcap";
  {
    // The inner scope closes the stream, so the bytes are flushed to the file before the reader
    // opens it.
    std::ofstream out(file, std::ios::binary);
    out << TcpConnectionRecording(local, remote, start_us);
  }
  FlowTable flows;
  std::vector<FlowUpdate> updates;
  std::vector<std::uint64_t> times;
  ParseCounters counters;
  ASSERT_EQ(ReadCaptureFile(
                file,
                [&](const Packet& packet, std::uint64_t time_us) {
                  times.push_back(time_us);
                  // Updates are gathered over all packets, since a single Add reports only what
                  // its own packet changed.
                  for (FlowUpdate& u : flows.Add(packet, time_us)) updates.push_back(u);
                },
                &counters),
            0u);
  EXPECT_EQ(counters.packets, 7u);
  EXPECT_EQ(counters.malformed, 0u);
  EXPECT_EQ(counters.ignored, 0u);
  ASSERT_EQ(times.size(), 7u);
  EXPECT_EQ(times.front(), start_us);
  EXPECT_EQ(times.back(), start_us + 6000);
  // A start and an end, with no data event between them: the packets carry no payload.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].event, FlowEvent::kStarted);
  EXPECT_EQ(updates[1].event, FlowEvent::kEnded) << "both ends closed within the recording";
  const Flow& flow = updates[0].flow;
  EXPECT_EQ(flow.protocol, kProtocolTcp);
  EXPECT_EQ(flow.initiator, (std::array<std::uint8_t, 16>{10, 0, 0, 5}));
  EXPECT_EQ(flow.initiator_port, 49200);
  EXPECT_EQ(flow.responder, (std::array<std::uint8_t, 16>{203, 0, 113, 9}));
  EXPECT_EQ(flow.responder_port, 443);
  // The closed flow has left the table, so no idle timeout is needed to end it.
  EXPECT_EQ(flows.size(), 0u);
}

// The headers' checksums are those a real stack writes: the Internet
// checksum of each IPv4 header and of each TCP segment with its pseudo header
// comes out as zero when summed again with the checksum in place.
TEST(RecordingBytesTest, CarriesValidChecksums) {
  const std::string bytes =
      TcpConnectionRecording({{10, 0, 0, 5}, 49200}, {{203, 0, 113, 9}, 443}, 0);
  // Adds big-endian 16-bit words and folds the carries back in. The final complement is left out,
  // so a valid checksum gives 0xFFFF here, whose complement is zero. An odd last byte would be
  // skipped, but the inputs are 20 and 32 bytes long.
  auto sum = [](const std::string& data) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
      s += static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i]) << 8 |
                                      static_cast<std::uint8_t>(data[i + 1]));
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
  };
  std::size_t at = 24;  // after the file header
  int packets = 0;
  while (at < bytes.size()) {
    const auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The captured length is at offset 8 of the 16-byte record header, lowest byte first. The top
    // byte is widened before its shift so that it cannot reach the sign bit of an int.
    const std::uint32_t length = u8(at + 8) | u8(at + 9) << 8 | u8(at + 10) << 16 |
                                 static_cast<std::uint32_t>(u8(at + 11)) << 24;
    const std::string packet = bytes.substr(at + 16, length);
    ASSERT_EQ(packet.size(), 40u);
    EXPECT_EQ(sum(packet.substr(0, 20)), 0xFFFFu) << "IPv4 header of packet " << packets;
    // The pseudo header starts with the source and destination addresses, bytes 12 to 19 of the
    // IPv4 header.
    std::string pseudo = packet.substr(12, 8);
    // A zero byte, protocol 6 and the TCP length 0x0014, which is 20. The explicit count of 4 is
    // needed because the text starts with a zero byte and would otherwise be taken as empty.
    pseudo += std::string("\0\x06\0\x14", 4);
    EXPECT_EQ(sum(pseudo + packet.substr(20)), 0xFFFFu) << "TCP segment of packet " << packets;
    at += 16 + length;
    ++packets;
  }
  EXPECT_EQ(packets, 7);
  // The walk ends exactly at the last byte: 24 + 7 * (16 + 40) = 416.
  EXPECT_EQ(at, bytes.size());
}

}  // namespace
}  // namespace platform::wfp::capture
