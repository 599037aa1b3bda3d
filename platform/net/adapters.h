// The host's network interfaces as Windows adapters: one per interface, in
// interface-index order, with its hardware address, flags, MTU and unicast
// addresses (prefix length and lifetimes). GetAdaptersAddresses and the WMI
// adapter class both read them, so an interface has one adapter name (its
// GUID) everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

struct HostAddress {
  int family = 0;  // AF_INET or AF_INET6 of the host
  std::uint8_t bytes[16] = {};
  unsigned prefix_length = 0;
  // Seconds; 0xFFFFFFFF is "forever" here as on Windows.
  std::uint32_t valid_lifetime = 0xFFFFFFFFu;
  std::uint32_t preferred_lifetime = 0xFFFFFFFFu;
};

struct HostAdapter {
  std::string name;  // the interface name, "eth0"
  unsigned index = 0;
  unsigned flags = 0;                  // IFF_*
  std::vector<std::uint8_t> hardware;  // empty when the interface has none (or all zero)
  std::uint32_t mtu = 0;
  std::vector<HostAddress> addresses;  // IPv4 and IPv6 as the kernel lists them
};

std::vector<HostAdapter> ReadHostAdapters();

// The adapter's GUID text ("{...}", upper case), stable for an interface name.
std::wstring AdapterGuidText(const std::string& interface_name);

// Dotted IPv4 (4 bytes) or RFC 5952 IPv6 (16 bytes) text; empty otherwise.
std::wstring AddressBytesText(const std::uint8_t* bytes, std::size_t size);

}  // namespace platform::net
