/*
 * Builds in memory the pcap file of a TCP connection that never took place. TcpConnectionRecording
 * writes the file header, then walks a fixed table of steps while it tracks both ends' sequence
 * numbers, and has Segment make the packet for each step. Packet fields go out in network order
 * through Put16 and Put32, file fields in little-endian order through PutLe16 and PutLe32, and the
 * two must not be mixed. ParseIpv4Endpoint turns text into the endpoints the builder takes.
 */
#include "platform/wfp/capture/recording.h"

#include <charconv>
#include <vector>

#include "platform/wfp/capture/packet.h"

namespace platform::wfp::capture {

namespace {

constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr std::uint32_t kLinkTypeRaw = 101;

void Put16(std::string* out, std::uint16_t v) {  // network order
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}
void Put32(std::string* out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
void PutLe32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void PutLe16(std::string* out, std::uint16_t v) {
  out->push_back(static_cast<char>(v));
  out->push_back(static_cast<char>(v >> 8));
}

// The Internet checksum of the bytes (RFC 1071).
std::uint16_t Checksum(const std::string& bytes) {
  // Sums big-endian words and folds the carries back into the low half: 0xFFFF + 0x0001 = 0x10000
  // folds to 0x0001, whose complement is 0xFFFE. An odd last byte counts as the high half of a
  // word.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i]) << 8 |
                                      static_cast<std::uint8_t>(bytes[i + 1]));
  if (bytes.size() % 2)
    sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.back())) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void PutAddress(std::string* out, const std::array<std::uint8_t, 4>& address) {
  for (std::uint8_t b : address) out->push_back(static_cast<char>(b));
}

// One IPv4 packet holding a TCP segment without payload or options.
std::string Segment(const Ipv4Endpoint& from, const Ipv4Endpoint& to, std::uint32_t seq,
                    std::uint32_t ack, std::uint8_t flags, std::uint16_t ip_id) {
  std::string tcp;
  Put16(&tcp, from.port);
  Put16(&tcp, to.port);
  Put32(&tcp, seq);
  Put32(&tcp, ack);
  tcp.push_back(static_cast<char>(5 << 4));  // data offset: 20 bytes
  tcp.push_back(static_cast<char>(flags));
  Put16(&tcp, 64240);  // window
  Put16(&tcp, 0);      // checksum, below
  Put16(&tcp, 0);      // urgent pointer
  // The TCP checksum also covers both addresses, the protocol and the TCP length. These bytes are
  // summed but not written to the packet. The checksum field must still be zero while the sum is
  // taken.
  std::string pseudo;
  PutAddress(&pseudo, from.address);
  PutAddress(&pseudo, to.address);
  pseudo.push_back(0);
  pseudo.push_back(static_cast<char>(kProtocolTcp));
  Put16(&pseudo, static_cast<std::uint16_t>(tcp.size()));
  const std::uint16_t tcp_sum = Checksum(pseudo + tcp);
  tcp[16] = static_cast<char>(tcp_sum >> 8);
  tcp[17] = static_cast<char>(tcp_sum);

  std::string ip;
  ip.push_back(0x45);  // version 4, 20-byte header
  ip.push_back(0);
  Put16(&ip, static_cast<std::uint16_t>(20 + tcp.size()));
  Put16(&ip, ip_id);
  Put16(&ip, 0x4000);  // don't fragment
  ip.push_back(64);    // TTL
  ip.push_back(static_cast<char>(kProtocolTcp));
  Put16(&ip, 0);  // checksum, below
  PutAddress(&ip, from.address);
  PutAddress(&ip, to.address);
  // Covers the IP header alone, so it is taken before the TCP bytes are joined on and while bytes
  // 10 and 11 are zero.
  const std::uint16_t ip_sum = Checksum(ip);
  ip[10] = static_cast<char>(ip_sum >> 8);
  ip[11] = static_cast<char>(ip_sum);
  return ip + tcp;
}

}  // namespace

// The address is stored part by part, so after a false return the endpoint may hold some of the
// new bytes.
bool ParseIpv4Endpoint(const std::string& text, Ipv4Endpoint* endpoint) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const char* p = text.data();
  const char* end = text.data() + colon;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    unsigned part = 256;
    auto [next, ec] = std::from_chars(p, end, part);
    // The digit limit refuses 0010 although its value would fit, while 010 passes as 10. A sign or
    // a space fails in from_chars.
    if (ec != std::errc() || next == p || next - p > 3 || part > 255) return false;
    endpoint->address[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(part);
    p = next;
  }
  // Refuses what is left before the colon, such as the fifth part of 1.2.3.4.5:80.
  if (p != end) return false;
  const char* port_begin = text.data() + colon + 1;
  const char* port_end = text.data() + text.size();
  unsigned port = 0;
  auto [next, ec] = std::from_chars(port_begin, port_end, port);
  if (ec != std::errc() || next != port_end || port_begin == port_end || port == 0 || port > 65535)
    return false;
  endpoint->port = static_cast<std::uint16_t>(port);
  return true;
}

std::string TcpConnectionRecording(const Ipv4Endpoint& local, const Ipv4Endpoint& remote,
                                   std::uint64_t start_us) {
  struct Step {
    bool from_local;
    std::uint8_t flags;
  };
  // The handshake, the local end's close and the remote end's.
  constexpr Step kSteps[] = {
      {true, kTcpSyn},  {false, kTcpSyn | kTcpAck}, {true, kTcpAck}, {true, kTcpFin | kTcpAck},
      {false, kTcpAck}, {false, kTcpFin | kTcpAck}, {true, kTcpAck}};
  // The local SYN goes out with 0x1000, the local FIN with 0x1001 and the last ACK with 0x1002.
  // Each number moves on only after its segment is built.
  std::uint32_t local_seq = 0x1000;
  std::uint32_t remote_seq = 0x8000;
  std::string out;
  PutLe32(&out, kPcapMagic);
  PutLe16(&out, 2);
  PutLe16(&out, 4);
  PutLe32(&out, 0);      // time zone
  PutLe32(&out, 0);      // accuracy
  PutLe32(&out, 65535);  // snapshot length
  PutLe32(&out, kLinkTypeRaw);
  std::uint16_t ip_id = 1;
  std::uint64_t time_us = start_us;
  for (const Step& step : kSteps) {
    const bool ack = (step.flags & kTcpAck) != 0;
    std::string packet =
        step.from_local
            ? Segment(local, remote, local_seq, ack ? remote_seq : 0, step.flags, ip_id++)
            : Segment(remote, local, remote_seq, ack ? local_seq : 0, step.flags, ip_id++);
    // SYN and FIN take one sequence number each.
    if (step.flags & (kTcpSyn | kTcpFin)) ++(step.from_local ? local_seq : remote_seq);
    // The record header holds seconds, microseconds, then captured and original length, which are
    // equal because nothing is cut. A start_us of 1500000 gives 1 and 500000. The whole file takes
    // 24 + 7 * (16 + 40) = 416 bytes.
    PutLe32(&out, static_cast<std::uint32_t>(time_us / 1000000));
    PutLe32(&out, static_cast<std::uint32_t>(time_us % 1000000));
    PutLe32(&out, static_cast<std::uint32_t>(packet.size()));
    PutLe32(&out, static_cast<std::uint32_t>(packet.size()));
    out += packet;
    time_us += 1000;
  }
  return out;
}

}  // namespace platform::wfp::capture
