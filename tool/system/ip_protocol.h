// The names of IP protocol numbers, as connections are reported to the IOC
// scanner.
#pragma once

#include <cstdint>
#include <string>

namespace winapi {

// "TCP" for 6, "UDP" for 17, ...; "OTHER" for a number without a name.
std::wstring ip_protocol_name(std::uint32_t protocol);

}  // namespace winapi
