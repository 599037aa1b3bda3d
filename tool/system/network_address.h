// The text form of a socket address, as the product writes the ends of a
// connection.
#pragma once

#include <cstddef>
#include <string>

namespace network {

// WSAAddressToStringW into 32 characters, once more into the length it asks
// for when that was too small. False on any other failure, `text` unchanged.
bool address_to_string(const void* address, std::size_t length, std::wstring& text);

}  // namespace network
