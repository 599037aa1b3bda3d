// Recordings made rather than captured: one TCP connection of the simulated
// machine as a pcap file of raw IPv4 packets (the handshake, then both ends'
// FIN), for the capture stand-in to replay as if its driver had seen it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform::wfp::capture {

struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
};

// "a.b.c.d:port" with a port of 1-65535; false for anything else.
bool ParseIpv4Endpoint(const std::string& text, Ipv4Endpoint* endpoint);

// The pcap file's bytes of a connection the local end opens to the remote
// one and both close, its packets a millisecond apart from start_us (Unix
// microseconds).
std::string TcpConnectionRecording(const Ipv4Endpoint& local, const Ipv4Endpoint& remote,
                                   std::uint64_t start_us);

}  // namespace platform::wfp::capture
