// The helpers of the endpoint-protection product's events: its file ids, its
// addresses, hexadecimal hash texts and binary security identifiers, all
// read from another product's payloads and so checked before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VELTA::kill_chain {

// The unique_id of a file the product names: the SHA-256 of the path's
// UTF-16LE bytes (no terminator) by the process-wide hash provider.
std::vector<std::uint8_t> MakeEppFileId(const std::wstring& path);

// A hexadecimal text as raw bytes; a text of odd length or with any other
// character gives no bytes.
std::vector<std::uint8_t> EppHexBytes(std::string_view text);

// The "S-1-..." text of a binary security identifier; empty unless its
// revision is 1 and its length is exactly that of its sub-authority count.
std::string EppSidText(const std::vector<std::uint8_t>& sid);

// The text of an address: IPv6 from at most the first 16 bytes (zero-padded),
// "<invalid IPv6>" when it cannot be formatted; IPv4 from the 32-bit value
// in network order, "<invalid IPv4>" likewise. ws2_32's inet_ntop, or
// WSAAddressToStringA where it is missing.
std::string EppIpv6Text(const std::vector<std::uint8_t>& address);
std::string EppIpv4Text(std::uint32_t address);

}  // namespace VELTA::kill_chain
