#include "tool/system_audit/address_text.h"

#include "platform/net/winsock.h"
#include "tool/system/network_address.h"

namespace system_audit {

bool ipv4_address_text(std::uint32_t address, std::wstring& text) {
  platform::net::SOCKADDR_IN socket_address{};
  socket_address.sin_family = platform::net::AF_INET_WS;
  socket_address.sin_addr.S_addr = address;
  return network::address_to_string(&socket_address, sizeof(socket_address), text);
}

std::wstring physical_address_text(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return L"00-00-00-00-00-00";
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) text += L'-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace system_audit
