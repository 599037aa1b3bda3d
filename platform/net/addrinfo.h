// Name resolution as GetAddrInfoW answers it, for IPv4 and IPv6. The name
// "..localmachine" gives the host's own addresses (every interface that is
// up, loopback excluded, in the order the kernel lists them); numeric
// addresses parse; other names go to the system resolver. Tests can make the
// next resolutions fail with a Winsock code (WSATRY_AGAIN, say).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/base/wsa_error.h"

namespace platform::net {

inline constexpr int AF_UNSPEC_W = 0;
inline constexpr int AF_INET_W = 2;
inline constexpr int AF_INET6_W = 23;
inline constexpr int SOCK_STREAM_W = 1;
inline constexpr int IPPROTO_TCP_W = 6;

using platform::WSAEAFNOSUPPORT;
using platform::WSAHOST_NOT_FOUND;
using platform::WSANO_DATA;
using platform::WSATRY_AGAIN;

struct AddrInfoHints {
  int family = AF_UNSPEC_W;
  int socktype = 0;
  int protocol = 0;
};

// One answer: the family and the address bytes (4 for IPv4, 16 for IPv6), in
// network order.
struct AddrInfo {
  int family = AF_INET_W;
  int socktype = 0;
  int protocol = 0;
  std::vector<std::uint8_t> address;
};

// 0 with the answers, or a Winsock error code.
int GetAddrInfoW(std::wstring_view node, const AddrInfoHints& hints, std::vector<AddrInfo>* out);

// GetNameInfoW with NI_NAMEREQD for an IPv4 address (4 bytes, network
// order): 0 with the host name the system resolver gives, or a Winsock code
// (WSAHOST_NOT_FOUND when the address has no name).
int GetNameInfoW(const std::uint8_t (&ipv4)[4], std::wstring* host);

// The dotted (IPv4) or RFC 5952 (IPv6) text of an answer's address.
std::wstring AddressToString(const AddrInfo& info);

namespace testing {
// The next `count` resolutions fail with `error`; 0 clears it.
void FailNextResolutions(int count, int error);
// The name resolves to these answers (of the family asked for), as a hosts
// file entry would make it; no answers forget the name again.
void AnswerName(std::wstring_view name, std::vector<AddrInfo> answers);
}  // namespace testing

}  // namespace platform::net
