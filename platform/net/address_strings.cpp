/*
 * Parses IPv4 and IPv6 address text, with optional port, prefix or scope, into Windows address
 * structures. The three public functions first narrow the wide text to ASCII and then share the
 * small parsers: StrictIpv4, Ipv6, SplitPort and, below them, Decimal for every number outside the
 * address proper. ParseNetworkString tries the forms its caller allows in a fixed order, while the
 * two Rtl functions handle one family each. Outputs are written only after the whole text has been
 * accepted, so a failed call leaves the caller's variables alone.
 */
#include "platform/net/address_strings.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

namespace platform::net {

namespace {

// Only ASCII can form an address: anything else fails the parse.
std::optional<std::string> Ascii(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    // wchar_t is signed on some hosts, so a negative value has to be caught as well as a large
    // one.
    if (*text <= 0 || *text > 0x7E) return std::nullopt;
    out.push_back(static_cast<char>(*text));
  }
  return out;
}

// Digits only: a sign, a space or an empty text fails. Ten digits are enough for 4294967295, and
// the largest such number still fits a 64-bit unsigned long, so the sum cannot wrap there before
// it is compared with max. On failure *value is not touched.
bool Decimal(const std::string& text, unsigned long max, unsigned long* value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// Four decimal parts of 0-255, no leading signs or spaces.
bool StrictIpv4(const std::string& text, std::uint32_t* network_order) {
  std::uint32_t host = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.', at);
    const bool last = part == 3;
    // The first three parts need a dot after them and the fourth must have none. So "1.2.3" fails
    // at its third part, and "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string::npos)) return false;
    const std::string digits = text.substr(at, last ? std::string::npos : dot - at);
    unsigned long value = 0;
    if (digits.size() > 3 || !Decimal(digits, 255, &value)) return false;
    host = host << 8 | static_cast<std::uint32_t>(value);
    // After the last part dot is npos and this wraps to 0, which does no harm because the loop
    // ends there.
    at = dot + 1;
  }
  *network_order = htonl(host);
  return true;
}

bool Ipv6(const std::string& text, IN6_ADDR* address, ULONG* scope) {
  std::string body = text;
  ULONG scope_id = 0;
  if (const std::size_t percent = text.find('%'); percent != std::string::npos) {
    unsigned long value = 0;
    // The scope has to be a number: "fe80::1%3" gives scope 3, while "fe80::1%eth0" fails.
    if (!Decimal(text.substr(percent + 1), 0xFFFFFFFFul, &value)) return false;
    scope_id = static_cast<ULONG>(value);
    body = text.substr(0, percent);
  }
  in6_addr parsed{};
  if (body.empty() || inet_pton(AF_INET6, body.c_str(), &parsed) != 1) return false;
  std::memcpy(address->Byte, &parsed, 16);
  // A null scope means the caller has no use for it; the parse is the same.
  if (scope) *scope = scope_id;
  return true;
}

// "text:port" split; false when the port is not a decimal 0-65535.
bool SplitPort(const std::string& text, std::string* address, USHORT* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned long value = 0;
  if (!Decimal(text.substr(colon + 1), 0xFFFF, &value)) return false;
  *address = text.substr(0, colon);
  *port = static_cast<USHORT>(value);
  return true;
}

}  // namespace

DWORD ParseNetworkString(const wchar_t* network_string, DWORD types, NET_ADDRESS_INFO* address_info,
                         USHORT* port_number, BYTE* prefix_length) {
  if (network_string == nullptr) return ERROR_INVALID_PARAMETER;
  const std::optional<std::string> text = Ascii(network_string);
  if (!text) return ERROR_INVALID_PARAMETER;
  std::uint32_t v4 = 0;
  IN6_ADDR v6{};
  ULONG scope = 0;
  USHORT port = 0;
  // 255 tells the caller that the text had no prefix, as no written one can be above 128.
  BYTE prefix = 255;
  bool is_v6 = false;
  bool parsed = false;
  const std::size_t slash = text->find('/');
  std::string address = *text;
  std::optional<unsigned long> written_prefix;
  if (slash != std::string::npos) {
    unsigned long value = 0;
    // The limit is the IPv6 one because the family is not known yet; IPv4 adds its own limit of 32
    // below.
    if (!Decimal(text->substr(slash + 1), 128, &value)) return ERROR_INVALID_PARAMETER;
    written_prefix = value;
    address = text->substr(0, slash);
  }
  if (written_prefix) {
    if ((types & NET_STRING_IPV4_NETWORK) && *written_prefix <= 32 && StrictIpv4(address, &v4)) {
      parsed = true;
    } else if ((types & NET_STRING_IPV6_NETWORK) && address.find('%') == std::string::npos &&
               Ipv6(address, &v6, nullptr)) {
      parsed = is_v6 = true;
    }
    if (parsed) prefix = static_cast<BYTE>(*written_prefix);
  } else {
    // The forms are tried from plain address to address with port, and the first match wins. The
    // no-scope types accept the same text as long as it has no '%'.
    if ((types & NET_STRING_IPV4_ADDRESS) && StrictIpv4(address, &v4)) {
      parsed = true;
    } else if ((types & (NET_STRING_IPV6_ADDRESS | NET_STRING_IPV6_ADDRESS_NO_SCOPE)) &&
               Ipv6(address, &v6, &scope) &&
               ((types & NET_STRING_IPV6_ADDRESS) || address.find('%') == std::string::npos)) {
      parsed = is_v6 = true;
    } else if (std::string host; (types & NET_STRING_IPV4_SERVICE) &&
                                 SplitPort(address, &host, &port) && StrictIpv4(host, &v4)) {
      parsed = true;
    } else if ((types & (NET_STRING_IPV6_SERVICE | NET_STRING_IPV6_SERVICE_NO_SCOPE)) &&
               address.size() > 2 && address.front() == '[') {
      // The IPv6 form needs brackets, since its own colons would hide the port. In "[::1]:80" the
      // address is the text between the brackets, and SplitPort is called only for the port.
      const std::size_t close = address.find("]:");
      std::string unused;
      if (close != std::string::npos && SplitPort(address, &unused, &port) &&
          Ipv6(address.substr(1, close - 1), &v6, &scope) &&
          ((types & NET_STRING_IPV6_SERVICE) || address.find('%') == std::string::npos)) {
        parsed = is_v6 = true;
      }
    }
  }
  if (!parsed) return ERROR_INVALID_PARAMETER;
  if (address_info) {
    *address_info = NET_ADDRESS_INFO();
    if (is_v6) {
      address_info->Format = NET_ADDRESS_IPV6;
      address_info->Ipv6Address.sin6_family = 23;
      // The structure holds the port in network order, while port_number below receives it in host
      // order.
      address_info->Ipv6Address.sin6_port = htons(port);
      address_info->Ipv6Address.sin6_addr = v6;
      address_info->Ipv6Address.sin6_scope_id = scope;
    } else {
      address_info->Format = NET_ADDRESS_IPV4;
      address_info->Ipv4Address.sin_family = 2;
      address_info->Ipv4Address.sin_port = htons(port);
      address_info->Ipv4Address.sin_addr.S_addr = v4;
    }
  }
  if (port_number) *port_number = port;
  if (prefix_length) *prefix_length = prefix;
  return ERROR_SUCCESS;
}

NTSTATUS RtlIpv4StringToAddressExW(const wchar_t* address_string, BOOLEAN strict, IN_ADDR* address,
                                   USHORT* port) {
  if (address_string == nullptr || address == nullptr || port == nullptr)
    return STATUS_INVALID_PARAMETER;
  const std::optional<std::string> text = Ascii(address_string);
  if (!text) return STATUS_INVALID_PARAMETER;
  std::string host = *text;
  USHORT port_value = 0;
  // A port is optional and stays 0 without a colon, but once there is a colon a valid number has
  // to follow.
  if (host.find(':') != std::string::npos && !SplitPort(*text, &host, &port_value))
    return STATUS_INVALID_PARAMETER;
  std::uint32_t value = 0;
  if (strict) {
    if (!StrictIpv4(host, &value)) return STATUS_INVALID_PARAMETER;
  } else {
    // The loose form takes what inet_aton takes, including fewer parts: "127.1" is 127.0.0.1. Both
    // branches leave the value in network order.
    in_addr parsed{};
    if (host.empty() || inet_aton(host.c_str(), &parsed) == 0) return STATUS_INVALID_PARAMETER;
    value = parsed.s_addr;
  }
  address->S_addr = value;
  *port = htons(port_value);
  return STATUS_SUCCESS;
}

NTSTATUS RtlIpv6StringToAddressExW(const wchar_t* address_string, IN6_ADDR* address,
                                   ULONG* scope_id, USHORT* port) {
  if (address_string == nullptr || address == nullptr || scope_id == nullptr || port == nullptr)
    return STATUS_INVALID_PARAMETER;
  const std::optional<std::string> text = Ascii(address_string);
  if (!text) return STATUS_INVALID_PARAMETER;
  USHORT port_value = 0;
  std::string body = *text;
  // Only a bracketed address can carry a port; without brackets each colon belongs to the address,
  // so "::1:80" is an address as a whole.
  if (!body.empty() && body.front() == '[') {
    const std::size_t close = body.find(']');
    if (close == std::string::npos) return STATUS_INVALID_PARAMETER;
    const std::string rest = body.substr(close + 1);
    // "[::1]" alone is accepted with port 0. Anything after the bracket has to be a colon and a
    // port, so "[::1]80" fails.
    if (!rest.empty()) {
      std::string unused;
      if (rest.front() != ':' || !SplitPort(rest, &unused, &port_value))
        return STATUS_INVALID_PARAMETER;
    }
    // In "[::1]:443" close is 4, so three characters from position 1 give "::1".
    body = body.substr(1, close - 1);
  }
  // Runs after the port has been checked, because it writes address and scope itself; a bad port
  // therefore leaves both untouched.
  if (!Ipv6(body, address, scope_id)) return STATUS_INVALID_PARAMETER;
  *port = htons(port_value);
  return STATUS_SUCCESS;
}

}  // namespace platform::net
