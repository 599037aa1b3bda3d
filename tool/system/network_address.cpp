#include "tool/system/network_address.h"

#include <vector>

#include "platform/net/winsock.h"

namespace network {

bool address_to_string(const void* address, std::size_t length, std::wstring& text) {
  if (address == nullptr || length > 0xFFFFFFFFu) return false;
  const auto* socket_address = static_cast<const platform::net::SOCKADDR*>(address);
  std::vector<wchar_t> buffer(32);
  DWORD size = static_cast<DWORD>(buffer.size());
  int result = platform::net::WSAAddressToStringW(socket_address, static_cast<DWORD>(length),
                                                  nullptr, buffer.data(), &size);
  if (result != 0 && platform::net::WSAGetLastError() == platform::WSAEFAULT &&
      size > buffer.size()) {
    buffer.resize(size);
    result = platform::net::WSAAddressToStringW(socket_address, static_cast<DWORD>(length), nullptr,
                                                buffer.data(), &size);
  }
  if (result != 0) return false;
  text.assign(buffer.data());
  return true;
}

}  // namespace network
