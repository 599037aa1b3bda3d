// Text forms of the addresses the host-state collectors read: IPv4 addresses
// of the IP Helper tables and hardware addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace system_audit {

// The dotted text of an IPv4 address in network byte order, formatted as a
// socket address with port 0; false (text unchanged) when it cannot be.
bool ipv4_address_text(std::uint32_t address, std::wstring& text);

// The hardware address as two lower-case hex digits a byte joined by "-";
// "00-00-00-00-00-00" when there are no bytes.
std::wstring physical_address_text(const std::uint8_t* bytes, std::size_t length);

}  // namespace system_audit
