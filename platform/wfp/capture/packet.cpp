/*
 * Turns one captured frame into a Packet by peeling headers from the outside in: ParsePacket
 * strips the link layer, the IP parsers check their own header, and ParseTransport sets the ports
 * and payload. Each step hands on a pointer together with the number of bytes left behind it, and
 * the next step checks that number before it reads. The payload is not copied, so a Packet is
 * usable only as long as the caller's bytes live.
 */
#include "platform/wfp/capture/packet.h"

#include <algorithm>
#include <cstring>

namespace platform::wfp::capture {

namespace {

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88A8;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kCookedHeader = 16;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kUdpHeader = 8;

std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The transport header at [data, data + size) of an IP packet of `protocol`.
ParseResult ParseTransport(const std::uint8_t* data, std::size_t size, Packet* packet) {
  if (packet->protocol == kProtocolTcp) {
    if (size < kTcpMinHeader) return ParseResult::kMalformed;
    // The high four bits count 4-byte words: 0x50 gives 5 * 4 = 20, a header without options. An
    // offset beyond size would make the payload_size subtraction wrap.
    const std::size_t offset = static_cast<std::size_t>(data[12] >> 4) * 4;
    if (offset < kTcpMinHeader || offset > size) return ParseResult::kMalformed;
    packet->source_port = Be16(data);
    packet->destination_port = Be16(data + 2);
    packet->tcp_flags = data[13];
    packet->payload = data + offset;
    packet->payload_size = size - offset;
    return ParseResult::kPacket;
  }
  if (packet->protocol == kProtocolUdp) {
    if (size < kUdpHeader) return ParseResult::kMalformed;
    const std::size_t length = Be16(data + 4);
    if (length < kUdpHeader) return ParseResult::kMalformed;
    packet->source_port = Be16(data);
    packet->destination_port = Be16(data + 2);
    packet->payload = data + kUdpHeader;
    // Bytes past the UDP length, such as link padding, are dropped: length 12 with 30 bytes at
    // hand leaves 4. Both operands are at least 8 here, so the subtraction cannot wrap.
    packet->payload_size = std::min(length, size) - kUdpHeader;
    return ParseResult::kPacket;
  }
  return ParseResult::kIgnored;
}

ParseResult ParseIpv4(const std::uint8_t* data, std::size_t size, Packet* packet) {
  if (size < kIpv4MinHeader || (data[0] >> 4) != 4) return ParseResult::kMalformed;
  const std::size_t header = static_cast<std::size_t>(data[0] & 0x0F) * 4;
  const std::size_t total = Be16(data + 2);
  // These checks keep header <= end further down, so end - header cannot wrap.
  if (header < kIpv4MinHeader || header > size || total < header) return ParseResult::kMalformed;
  packet->ip_version = 4;
  packet->protocol = data[9];
  std::memcpy(packet->source.data(), data + 12, 4);
  std::memcpy(packet->destination.data(), data + 16, 4);
  // Only the first fragment carries the transport header.
  if ((Be16(data + 6) & 0x1FFF) != 0) return ParseResult::kIgnored;
  // A capture cut short by its snap length keeps what it has of the payload.
  const std::size_t end = std::min(total, size);
  return ParseTransport(data + header, end - header, packet);
}

bool IsIpv6Extension(std::uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 51 || next == 60;
}

ParseResult ParseIpv6(const std::uint8_t* data, std::size_t size, Packet* packet) {
  if (size < kIpv6Header || (data[0] >> 4) != 6) return ParseResult::kMalformed;
  packet->ip_version = 6;
  std::memcpy(packet->source.data(), data + 8, 16);
  std::memcpy(packet->destination.data(), data + 24, 16);
  // The length field leaves out the fixed header, so it is added back: 20 means 60 bytes in all.
  // The result is never below 40, where the walk starts.
  const std::size_t end = std::min(kIpv6Header + Be16(data + 4), size);
  std::uint8_t next = data[6];
  std::size_t at = kIpv6Header;
  int extensions = 0;
  while (IsIpv6Extension(next)) {
    if (++extensions > kMaxIpv6ExtensionHeaders) return ParseResult::kMalformed;
    // at <= end holds on every pass, so the difference cannot wrap. Eight bytes cover the reads of
    // header[0] to header[3].
    if (end - at < 8) return ParseResult::kMalformed;
    const std::uint8_t* header = data + at;
    std::size_t length = 0;
    if (next == 44) {
      // A fragment header; later fragments carry no transport header.
      length = 8;
      if ((Be16(header + 2) & 0xFFF8) != 0) {
        packet->protocol = header[0];
        return ParseResult::kIgnored;
      }
    } else if (next == 51) {
      // Type 51 counts 4-byte units less two, the types below 8-byte units less one: a length byte
      // of 4 gives 24 here and 40 there.
      length = (static_cast<std::size_t>(header[1]) + 2) * 4;
    } else {
      length = (static_cast<std::size_t>(header[1]) + 1) * 8;
    }
    if (length > end - at) return ParseResult::kMalformed;
    next = header[0];
    at += length;
  }
  packet->protocol = next;
  return ParseTransport(data + at, end - at, packet);
}

ParseResult ParseIp(std::uint16_t ether_type, const std::uint8_t* data, std::size_t size,
                    Packet* packet) {
  if (ether_type == kEtherIpv4) return ParseIpv4(data, size, packet);
  if (ether_type == kEtherIpv6) return ParseIpv6(data, size, packet);
  return ParseResult::kIgnored;
}

}  // namespace

ParseResult ParsePacket(LinkType link, const std::uint8_t* data, std::size_t size, Packet* packet) {
  *packet = Packet{};
  if (data == nullptr) return ParseResult::kMalformed;
  switch (link) {
    case LinkType::kEthernet: {
      if (size < kEthernetHeader) return ParseResult::kMalformed;
      // Offset of the type field. With one tag it moves from 12 to 16, and the IP header starts at
      // 18. The type of a third tag reaches ParseIp, which ignores the frame.
      std::size_t at = 12;
      std::uint16_t type = Be16(data + at);
      // Up to two VLAN tags of four bytes each.
      for (int tags = 0; tags < 2 && (type == kEtherVlan || type == kEtherQinQ); ++tags) {
        at += 4;
        if (size < at + 2) return ParseResult::kMalformed;
        type = Be16(data + at);
      }
      at += 2;
      return ParseIp(type, data + at, size - at, packet);
    }
    case LinkType::kLinuxCooked:
      if (size < kCookedHeader) return ParseResult::kMalformed;
      return ParseIp(Be16(data + 14), data + kCookedHeader, size - kCookedHeader, packet);
    case LinkType::kRaw:
      // Raw packets carry no type field, so the version bits of the first byte choose the parser.
      if (size < 1) return ParseResult::kMalformed;
      if ((data[0] >> 4) == 4) return ParseIpv4(data, size, packet);
      if ((data[0] >> 4) == 6) return ParseIpv6(data, size, packet);
      return ParseResult::kMalformed;
  }
  return ParseResult::kIgnored;
}

void ParseCounters::Count(ParseResult result) {
  switch (result) {
    case ParseResult::kPacket:
      ++packets;
      break;
    case ParseResult::kIgnored:
      ++ignored;
      break;
    case ParseResult::kMalformed:
      ++malformed;
      break;
  }
}

}  // namespace platform::wfp::capture
