/*
 * Checks ParsePacket on packets put together byte by byte, from link header to payload. Each
 * builder returns one header, and operator+ joins them in wire order. The length fields are
 * arguments and not derived from what follows, so a case can claim more or less than it holds. The
 * main test runs a table of such packets through the parser, and the two after it check the
 * decoded fields and the counters.
 */
#include "platform/wfp/capture/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::wfp::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The left side is taken by value and extended, so the shared constants and the headers already
// built stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Twelve address bytes, then the EtherType with its high byte first.
Bytes Ethernet(std::uint16_t type) {
  return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, std::uint8_t(type >> 8), std::uint8_t(type)};
}

// The cooked header is 16 bytes long and holds the protocol in its last two, so the 15 zero bytes
// of a case below are one short.
Bytes Cooked(std::uint16_t type) {
  return {0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, std::uint8_t(type >> 8), std::uint8_t(type)};
}

// An IPv4 header of `ihl` words (options zero) for a transport part of `body` bytes.
Bytes Ipv4(std::uint8_t protocol, std::size_t body, std::uint8_t ihl = 5,
           std::uint16_t fragment = 0) {
  // The total length is what the header claims; no body is appended here. A body of 120 followed
  // by 23 bytes therefore looks like a packet cut while it was recorded.
  const std::size_t total = ihl * 4 + body;
  Bytes h = {std::uint8_t(0x40 | ihl),
             0,
             std::uint8_t(total >> 8),
             std::uint8_t(total),
             0,
             1,
             std::uint8_t(fragment >> 8),
             std::uint8_t(fragment),
             64,
             protocol,
             0,
             0,
             10,
             0,
             0,
             1,
             93,
             184,
             216,
             34};
  // Never shorter than the 20 fixed bytes: with an ihl of 4 the header states 16 bytes but still
  // holds 20, so the stated value is what must be refused, not a lack of data.
  h.resize(std::max<std::size_t>(h.size(), ihl * 4u), 0);
  return h;
}

// The payload length leaves out the 40 bytes of this header but has to include any extension
// headers. Source and destination differ in their last byte, 1 and 2, so a swap would show.
Bytes Ipv6(std::uint8_t next, std::size_t payload) {
  Bytes h = {0x60, 0, 0, 0, std::uint8_t(payload >> 8), std::uint8_t(payload), next, 64};
  for (int i = 0; i < 16; ++i) h.push_back(i == 15 ? 1 : (i == 0 ? 0xfe : 0));
  for (int i = 0; i < 16; ++i) h.push_back(i == 15 ? 2 : (i == 0 ? 0xfe : 0));
  return h;
}

// An extension header of 8 bytes.
Bytes Extension(std::uint8_t next) {
  return {next, 0, 0, 0, 0, 0, 0, 0};
}

// The data offset sits in the upper half of its byte, in words of four bytes. The source port
// 0x9c40 is 40000. As with Ipv4, an offset below 5 still yields 20 bytes.
Bytes Tcp(std::uint8_t flags, std::uint8_t offset_words = 5) {
  Bytes h = {0x9c,  0x40, 0,    80, 0, 0, 0, 1, 0, 0, 0, 0, std::uint8_t(offset_words << 4),
             flags, 0xff, 0xff, 0,  0, 0, 0};
  h.resize(std::max<std::size_t>(h.size(), offset_words * 4u), 0);
  return h;
}

// The length covers these 8 bytes too, so a payload of 3 needs Udp(11). The source port 0xc000 is
// 49152.
Bytes Udp(std::uint16_t length) {
  return {0xc0, 0x00, 0, 53, std::uint8_t(length >> 8), std::uint8_t(length), 0, 0};
}

const Bytes kGet = {'G', 'E', 'T'};

// One packet and its expected outcome; protocol and payload are compared just for kPacket, so the
// refused and ignored cases leave them at zero.
struct Case {
  const char* what;
  LinkType link;
  Bytes bytes;
  ParseResult result;
  std::uint8_t protocol = 0;
  std::size_t payload = 0;
};

TEST(CapturePacket, ParsesWhatItsHeadersHoldAndRefusesTheRest) {
  // Eight headers that name another one and a ninth that names UDP, 72 bytes in all, plus 8 of
  // UDP. The lengths agree, so the number of headers is what makes this malformed.
  Bytes hop_chain = Ipv6(0, 9 * 8 + 8);
  for (int i = 0; i < 8; ++i) hop_chain = hop_chain + Extension(0);
  hop_chain = hop_chain + Extension(17) + Udp(8);
  // The payload length of 27 is two extension headers of 8, the UDP header of 8 and 3 bytes of
  // payload.
  Bytes two_extensions = Ipv6(0, 16 + 8 + 3) + Extension(60) + Extension(17) + Udp(11) + kGet;
  const Bytes full_header = Ipv4(6, 0, 15);
  // The header states 15 words, which is 60 bytes, but 24 are left: past the fixed part, yet short
  // of the stated end.
  const Bytes long_header(full_header.begin(), full_header.begin() + 24);
  // The fragment field 0x0008 holds the offset in its upper 13 bits, giving 1 unit of 8 bytes. The
  // data therefore starts inside the segment, and its bytes must not be read as a TCP header.
  Bytes ipv6_fragment = Ipv6(44, 8 + 8) + Bytes{6, 0, 0, 8, 0, 0, 0, 1} + Tcp(kTcpAck);
  // In IPv4 the fragment field 0x0010 is an offset of 16 units, or 128 bytes, with no transport
  // header to read, while 0x2000 is the more-fragments flag at offset zero, where the TCP header
  // is present. The data offset of 15 words does have its 60 bytes in the buffer, but the IPv4
  // total length leaves 20 for TCP, so that length is the bound that counts.
  const Case cases[] = {
      {"TCP over Ethernet", LinkType::kEthernet,
       Ethernet(0x0800) + Ipv4(6, 23) + Tcp(kTcpSyn) + kGet, ParseResult::kPacket, 6, 3},
      {"UDP under a VLAN tag", LinkType::kEthernet,
       Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x81, 0, 0, 5, 0x08, 0} + Ipv4(17, 11) +
           Udp(11) + kGet,
       ParseResult::kPacket, 17, 3},
      {"IPv6 TCP over Linux cooked", LinkType::kLinuxCooked,
       Cooked(0x86DD) + Ipv6(6, 20) + Tcp(kTcpFin | kTcpAck), ParseResult::kPacket, 6, 0},
      {"raw IPv6 through two extension headers", LinkType::kRaw, two_extensions,
       ParseResult::kPacket, 17, 3},
      {"options in the IPv4 header", LinkType::kRaw, Ipv4(6, 20, 7) + Tcp(kTcpAck),
       ParseResult::kPacket, 6, 0},
      {"a payload cut by the snap length", LinkType::kRaw, Ipv4(6, 120) + Tcp(kTcpAck) + kGet,
       ParseResult::kPacket, 6, 3},
      {"nine extension headers", LinkType::kRaw, hop_chain, ParseResult::kMalformed},
      {"an IPv4 header of four words", LinkType::kRaw, Ipv4(6, 20, 4) + Tcp(kTcpAck),
       ParseResult::kMalformed},
      {"an IPv4 header longer than the packet", LinkType::kRaw, long_header,
       ParseResult::kMalformed},
      {"a TCP data offset of four words", LinkType::kRaw, Ipv4(6, 20) + Tcp(kTcpAck, 4),
       ParseResult::kMalformed},
      {"a TCP data offset past the packet", LinkType::kRaw, Ipv4(6, 20) + Tcp(kTcpAck, 15),
       ParseResult::kMalformed},
      {"a TCP header cut short", LinkType::kRaw, Ipv4(6, 12) + Bytes(12, 0),
       ParseResult::kMalformed},
      {"a UDP length below its header", LinkType::kRaw, Ipv4(17, 8) + Udp(4),
       ParseResult::kMalformed},
      {"a later IPv4 fragment", LinkType::kRaw, Ipv4(6, 8, 5, 0x0010) + Bytes(8, 0),
       ParseResult::kIgnored},
      {"a first IPv4 fragment", LinkType::kRaw, Ipv4(6, 20, 5, 0x2000) + Tcp(kTcpAck),
       ParseResult::kPacket, 6, 0},
      {"a later IPv6 fragment", LinkType::kRaw, ipv6_fragment, ParseResult::kIgnored},
      {"ICMP", LinkType::kRaw, Ipv4(1, 8) + Bytes(8, 0), ParseResult::kIgnored},
      {"ARP", LinkType::kEthernet, Ethernet(0x0806) + Bytes(28, 0), ParseResult::kIgnored},
      {"a short Ethernet header", LinkType::kEthernet, Bytes(10, 0), ParseResult::kMalformed},
      {"a short cooked header", LinkType::kLinuxCooked, Bytes(15, 0), ParseResult::kMalformed},
      {"neither IPv4 nor IPv6", LinkType::kRaw, Bytes{0x50, 0, 0, 0}, ParseResult::kMalformed},
      {"an empty packet", LinkType::kRaw, Bytes{}, ParseResult::kMalformed},
  };
  for (const Case& c : cases) {
    Packet packet;
    // A copy of exactly the packet's size, so that ASan sees any read past it.
    std::vector<std::uint8_t> exact(c.bytes);
    const ParseResult result = ParsePacket(c.link, exact.data(), exact.size(), &packet);
    EXPECT_EQ(result, c.result) << c.what;
    // The packet's fields are compared only after a successful parse.
    if (result != ParseResult::kPacket) continue;
    EXPECT_EQ(packet.protocol, c.protocol) << c.what;
    EXPECT_EQ(packet.payload_size, c.payload) << c.what;
  }
}

TEST(CapturePacket, ReadsAddressesPortsAndFlags) {
  const Bytes bytes = Ethernet(0x0800) + Ipv4(6, 23) + Tcp(kTcpSyn) + kGet;
  Packet packet;
  ASSERT_EQ(ParsePacket(LinkType::kEthernet, bytes.data(), bytes.size(), &packet),
            ParseResult::kPacket);
  EXPECT_EQ(packet.ip_version, 4);
  EXPECT_EQ((std::vector<std::uint8_t>(packet.source.begin(), packet.source.begin() + 4)),
            (std::vector<std::uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(packet.destination[0], 93);
  EXPECT_EQ(packet.source_port, 40000);
  EXPECT_EQ(packet.destination_port, 80);
  EXPECT_EQ(packet.tcp_flags, kTcpSyn);
  EXPECT_EQ(std::string(packet.payload, packet.payload + packet.payload_size), "GET");

  // The same Packet is filled a second time, so the parser has to replace what the IPv4 packet
  // left in it.
  const Bytes v6 = Ipv6(17, 8) + Udp(8);
  ASSERT_EQ(ParsePacket(LinkType::kRaw, v6.data(), v6.size(), &packet), ParseResult::kPacket);
  EXPECT_EQ(packet.ip_version, 6);
  EXPECT_EQ(packet.source[15], 1);
  EXPECT_EQ(packet.destination[15], 2);
  EXPECT_EQ(packet.source_port, 49152);
  EXPECT_EQ(packet.destination_port, 53);
}

TEST(CapturePacket, CountersCountEachResult) {
  ParseCounters counters;
  for (ParseResult r : {ParseResult::kPacket, ParseResult::kMalformed, ParseResult::kMalformed,
                        ParseResult::kIgnored})
    counters.Count(r);
  EXPECT_EQ(counters.packets, 1u);
  EXPECT_EQ(counters.malformed, 2u);
  EXPECT_EQ(counters.ignored, 1u);
}

}  // namespace
}  // namespace platform::wfp::capture
