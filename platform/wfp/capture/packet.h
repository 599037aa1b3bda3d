// Packets of a capture file as the capture stand-in reads them: Ethernet II
// (with up to two VLAN tags), Linux cooked and raw IP link layers, IPv4 and
// IPv6, TCP and UDP. Capture files are outside input: every header length is
// checked against the bytes captured, and a packet that does not hold what
// its headers say is malformed and counted, never read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::wfp::capture {

// The link types of libpcap (DLT_*/LINKTYPE_*) the reader takes.
enum class LinkType : int {
  kEthernet = 1,
  kRaw = 101,  // LINKTYPE_RAW; DLT_RAW (12 or 14) maps to it
  kLinuxCooked = 113,
};

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;
// An IPv6 packet may chain at most this many extension headers.
inline constexpr int kMaxIpv6ExtensionHeaders = 8;

struct Packet {
  int ip_version = 0;  // 4 or 6
  // IPv4 addresses fill the first four bytes.
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::uint8_t protocol = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint8_t tcp_flags = 0;
  const std::uint8_t* payload = nullptr;  // inside the parsed bytes
  std::size_t payload_size = 0;
};

enum class ParseResult {
  kPacket,     // a TCP or UDP packet
  kIgnored,    // another link or IP protocol, or a later IP fragment
  kMalformed,  // a header the captured bytes do not hold
};

ParseResult ParsePacket(LinkType link, const std::uint8_t* data, std::size_t size, Packet* packet);

// Counts of a replay, per result.
struct ParseCounters {
  std::uint64_t packets = 0;
  std::uint64_t ignored = 0;
  std::uint64_t malformed = 0;
  void Count(ParseResult result);
};

}  // namespace platform::wfp::capture
