// Address texts to addresses, as IP Helper's ParseNetworkString and ntdll's
// RtlIpv4StringToAddressExW / RtlIpv6StringToAddressExW parse them. Only the
// numeric forms exist here: named addresses and services are refused.
#pragma once

#include "platform/base/win_types.h"
#include "platform/net/winsock.h"

namespace platform::net {

inline constexpr DWORD NET_STRING_IPV4_ADDRESS = 0x00000001;
inline constexpr DWORD NET_STRING_IPV4_SERVICE = 0x00000002;
inline constexpr DWORD NET_STRING_IPV4_NETWORK = 0x00000004;
inline constexpr DWORD NET_STRING_IPV6_ADDRESS = 0x00000008;
inline constexpr DWORD NET_STRING_IPV6_ADDRESS_NO_SCOPE = 0x00000010;
inline constexpr DWORD NET_STRING_IPV6_SERVICE = 0x00000020;
inline constexpr DWORD NET_STRING_IPV6_SERVICE_NO_SCOPE = 0x00000040;
inline constexpr DWORD NET_STRING_IPV6_NETWORK = 0x00000080;

enum NET_ADDRESS_FORMAT : DWORD {
  NET_ADDRESS_FORMAT_UNSPECIFIED = 0,
  NET_ADDRESS_DNS_NAME = 1,
  NET_ADDRESS_IPV4 = 2,
  NET_ADDRESS_IPV6 = 3,
};

struct NET_ADDRESS_INFO {
  NET_ADDRESS_FORMAT Format = NET_ADDRESS_FORMAT_UNSPECIFIED;
  union {
    struct {
      wchar_t Address[256];
      wchar_t Port[6];
    } NamedAddress;
    SOCKADDR_IN Ipv4Address;
    SOCKADDR_IN6 Ipv6Address;
    SOCKADDR IpAddress;
  };
  NET_ADDRESS_INFO() : NamedAddress{} {}
};

// ParseNetworkString: the text in one of the accepted forms (`types`).
// Addresses are "a.b.c.d" (dotted decimal, four parts) or an IPv6 text with
// an optional "%scope"; networks add "/prefix" (0-32 or 0-128) and address
// forms may not carry one. Services ("a.b.c.d:port", "[v6]:port") are
// accepted when their type is. Fills what is given: the address (with family
// 2 or 23 and the port in network order), the port (host order, 0 without)
// and the prefix length (255 when none was written). ERROR_INVALID_PARAMETER
// for any other text or a null string.
DWORD ParseNetworkString(const wchar_t* network_string, DWORD types, NET_ADDRESS_INFO* address_info,
                         USHORT* port_number, BYTE* prefix_length);

// RtlIpv4StringToAddressExW: "a.b.c.d" with an optional ":port"; strict
// takes only four decimal parts, otherwise fewer parts and octal or
// hexadecimal parts are read as inet_aton does. Address and port in network
// order. STATUS_INVALID_PARAMETER for anything else.
NTSTATUS RtlIpv4StringToAddressExW(const wchar_t* address_string, BOOLEAN strict, IN_ADDR* address,
                                   USHORT* port);
// RtlIpv6StringToAddressExW: an IPv6 text with an optional "%scope", or
// "[text%scope]:port". STATUS_INVALID_PARAMETER for anything else.
NTSTATUS RtlIpv6StringToAddressExW(const wchar_t* address_string, IN6_ADDR* address,
                                   ULONG* scope_id, USHORT* port);

}  // namespace platform::net
