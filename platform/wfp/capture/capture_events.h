// The events the capture driver writes as the network capture provider
// ("Lumetrica-Security-NetworkCapture", platform/etw/manifests/network-capture.man):
// their payloads in the manifest's field order, little-endian, with socket
// addresses as their length and the SOCKADDR_IN (16 bytes) or SOCKADDR_IN6
// (28 bytes) structure, port in network order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/base/guid.h"

namespace platform::wfp::capture {

extern const GUID kNetworkCaptureProvider;

inline constexpr std::uint16_t kConnectionStartEvent = 1000;
inline constexpr std::uint16_t kConnectionEndEvent = 1001;
inline constexpr std::uint16_t kOutboundDataEvent = 1010;
inline constexpr std::uint16_t kInboundDataEvent = 1011;
inline constexpr std::uint16_t kOutboundLengthEvent = 1012;
inline constexpr std::uint16_t kInboundLengthEvent = 1013;
inline constexpr std::uint16_t kListenPortEvent = 1020;

// The manifest's keywords of those events.
inline constexpr std::uint64_t kConnectionKeyword = 0x1;
inline constexpr std::uint64_t kOutboundDataKeyword = 0x4;
inline constexpr std::uint64_t kInboundDataKeyword = 0x8;
inline constexpr std::uint64_t kOutboundLengthKeyword = 0x10;
inline constexpr std::uint64_t kInboundLengthKeyword = 0x20;
inline constexpr std::uint64_t kListenKeyword = 0x40;

using Payload = std::vector<std::uint8_t>;

// SOCKADDR_IN or SOCKADDR_IN6 of an address (IPv4 in the first four bytes).
Payload SocketAddress(int ip_version, const std::array<std::uint8_t, 16>& address,
                      std::uint16_t port);

Payload ConnectionStartPayload(std::uint64_t pid, std::uint64_t unique_pid,
                               std::uint64_t connection, const Payload& local,
                               const Payload& remote, std::uint8_t protocol, bool inbound);
Payload ConnectionEndPayload(std::uint64_t connection);
Payload DataChunkPayload(std::uint64_t connection, const std::uint8_t* data, std::uint32_t size);
Payload DataLengthPayload(std::uint64_t connection, std::uint32_t size);
Payload ListenPortPayload(std::uint64_t pid, std::uint64_t unique_pid, const Payload& local,
                          const GUID& interface_guid);

}  // namespace platform::wfp::capture
