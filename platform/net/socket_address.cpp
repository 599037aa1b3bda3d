/*
 * Converts socket addresses between the Windows layouts and the host's, and between both and text.
 * ToHostAddress and FromHostAddress report errors as return values, while the functions shaped
 * like Winsock calls return SOCKET_ERROR or null and leave the code in WSASetLastError. Both
 * printing entry points share one template fed by AddressText; parsing splits off port and scope
 * before the host's inet_pton reads the rest. Ports stay in network byte order inside the
 * structures and are swapped only when they become text or come from it.
 */
#include "platform/net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace platform::net {
namespace detail {

int ToHostAddress(const SOCKADDR* address, int length, sockaddr_storage* host,
                  socklen_t* host_length) {
  if (address == nullptr || length < static_cast<int>(sizeof(ADDRESS_FAMILY))) return WSAEFAULT;
  // Clears the whole storage, so the bytes that the branches below leave unset, such as IPv4
  // padding, are zero instead of leftovers.
  std::memset(host, 0, sizeof(*host));
  ADDRESS_FAMILY family = 0;
  // The family is copied out before the layout is known. Copying into locals, here and below, also
  // means the caller's pointer needs no particular alignment.
  std::memcpy(&family, address, sizeof(family));
  if (family == AF_INET_WS) {
    if (length < static_cast<int>(sizeof(SOCKADDR_IN))) return WSAEFAULT;
    SOCKADDR_IN in{};
    std::memcpy(&in, address, sizeof(in));
    auto* out = reinterpret_cast<sockaddr_in*>(host);
    out->sin_family = AF_INET;
    // Port and address are already in network byte order on both sides, so they move unchanged;
    // swapping here would turn port 80 into 20480.
    out->sin_port = in.sin_port;
    out->sin_addr.s_addr = in.sin_addr.S_addr;
    *host_length = sizeof(sockaddr_in);
    return 0;
  }
  if (family == AF_INET6_WS) {
    if (length < static_cast<int>(sizeof(SOCKADDR_IN6))) return WSAEFAULT;
    SOCKADDR_IN6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    auto* out = reinterpret_cast<sockaddr_in6*>(host);
    out->sin6_family = AF_INET6;
    out->sin6_port = in6.sin6_port;
    out->sin6_flowinfo = in6.sin6_flowinfo;
    std::memcpy(&out->sin6_addr, in6.sin6_addr.Byte, 16);
    out->sin6_scope_id = in6.sin6_scope_id;
    *host_length = sizeof(sockaddr_in6);
    return 0;
  }
  return WSAEAFNOSUPPORT;
}

// `host` is read without a null check, so callers must pass a real address. `length` goes in as
// the capacity of `address` and comes out as the size used or needed.
int FromHostAddress(const sockaddr* host, socklen_t host_length, SOCKADDR* address, int* length) {
  if (length == nullptr) return WSAEFAULT;
  if (host->sa_family == AF_INET && host_length >= sizeof(sockaddr_in)) {
    // A null `address` is handled like a short buffer, so a caller can ask for the size first and
    // call again.
    if (address == nullptr || *length < static_cast<int>(sizeof(SOCKADDR_IN))) {
      *length = sizeof(SOCKADDR_IN);
      return WSAEFAULT;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(host);
    SOCKADDR_IN out{};
    out.sin_family = AF_INET_WS;
    out.sin_port = in->sin_port;
    out.sin_addr.S_addr = in->sin_addr.s_addr;
    std::memcpy(address, &out, sizeof(out));
    *length = sizeof(out);
    return 0;
  }
  if (host->sa_family == AF_INET6 && host_length >= sizeof(sockaddr_in6)) {
    if (address == nullptr || *length < static_cast<int>(sizeof(SOCKADDR_IN6))) {
      *length = sizeof(SOCKADDR_IN6);
      return WSAEFAULT;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(host);
    SOCKADDR_IN6 out{};
    out.sin6_family = AF_INET6_WS;
    out.sin6_port = in6->sin6_port;
    out.sin6_flowinfo = in6->sin6_flowinfo;
    std::memcpy(out.sin6_addr.Byte, &in6->sin6_addr, 16);
    out.sin6_scope_id = in6->sin6_scope_id;
    std::memcpy(address, &out, sizeof(out));
    *length = sizeof(out);
    return 0;
  }
  return WSAEAFNOSUPPORT;
}

}  // namespace detail

namespace {

// Widens one char at a time, which is right only for ASCII. Its input here is inet_ntop output,
// which stays within that range.
std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// The text of an address, or empty for an address that is not one.
std::wstring AddressText(const SOCKADDR* address, DWORD length) {
  if (address == nullptr || length < sizeof(ADDRESS_FAMILY)) return {};
  ADDRESS_FAMILY family = 0;
  std::memcpy(&family, address, sizeof(family));
  // The IPv6 limit is the larger of the two, so one buffer serves both families.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET_WS && length >= sizeof(SOCKADDR_IN)) {
    SOCKADDR_IN in{};
    std::memcpy(&in, address, sizeof(in));
    ::inet_ntop(AF_INET, &in.sin_addr.S_addr, buffer, sizeof(buffer));
    std::wstring text = Widen(buffer);
    if (in.sin_port != 0) text += L":" + std::to_wstring(ntohs(in.sin_port));
    return text;
  }
  if (family == AF_INET6_WS && length >= sizeof(SOCKADDR_IN6)) {
    SOCKADDR_IN6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    ::inet_ntop(AF_INET6, in6.sin6_addr.Byte, buffer, sizeof(buffer));
    std::wstring text = Widen(buffer);
    // The scope is appended before the brackets go on, so it ends up inside them: fe80::1 with
    // scope 3 and port 80 gives "[fe80::1%3]:80".
    if (in6.sin6_scope_id != 0) text += L"%" + std::to_wstring(in6.sin6_scope_id);
    if (in6.sin6_port != 0) text = L"[" + text + L"]:" + std::to_wstring(ntohs(in6.sin6_port));
    return text;
  }
  return {};
}

// A decimal number of at most `max`, the whole of `text`.
bool ParseNumber(const std::wstring& text, unsigned long max, unsigned long* value) {
  // Ten digits are enough for 4294967295, the largest limit used here. Leading zeros count towards
  // the ten.
  if (text.empty() || text.size() > 10) return false;
  unsigned long result = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    result = result * 10 + static_cast<unsigned long>(c - L'0');
    // Checked after each digit, so with a limit of 65535 the text "70000" is refused at its fifth
    // digit.
    if (result > max) return false;
  }
  *value = result;
  return true;
}

bool ParseHostText(int family, const std::wstring& text, void* bytes) {
  std::string narrow;
  for (wchar_t c : text) {
    // A zero character must be refused too: inet_pton stops at the first one and would accept the
    // text before it.
    if (c <= 0 || c > 0x7E) return false;
    narrow.push_back(static_cast<char>(c));
  }
  return ::inet_pton(family, narrow.c_str(), bytes) == 1;
}

}  // namespace

namespace {

// Both character forms: addresses are ASCII.
template <class Char>
int AddressToString(const SOCKADDR* address, DWORD address_length, const void* protocol_info,
                    Char* text, DWORD* length) {
  if (protocol_info != nullptr || length == nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  const std::wstring value = AddressText(address, address_length);
  // AddressText signals a bad family or a short length by an empty string, since a valid address
  // has at least one character.
  if (value.empty()) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (text == nullptr || *length < needed) {
    *length = needed;
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  for (std::size_t i = 0; i < value.size(); ++i) text[i] = static_cast<Char>(value[i]);
  text[value.size()] = Char();
  *length = needed;
  return 0;
}

}  // namespace

int WSAAddressToStringW(const SOCKADDR* address, DWORD address_length, const void* protocol_info,
                        wchar_t* text, DWORD* length) {
  return AddressToString(address, address_length, protocol_info, text, length);
}

int WSAAddressToStringA(const SOCKADDR* address, DWORD address_length, const void* protocol_info,
                        char* text, DWORD* length) {
  return AddressToString(address, address_length, protocol_info, text, length);
}

const char* inet_ntop(int family, const void* address, char* text, std::size_t size) {
  int host_family = 0;
  if (family == AF_INET_WS) {
    host_family = AF_INET;
  } else if (family == AF_INET6_WS) {
    host_family = AF_INET6;
  } else {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  // The `::` prefix selects the host's function; without it the call would find this one again,
  // with a host family number it may not know.
  if (address == nullptr || text == nullptr ||
      ::inet_ntop(host_family, address, text, static_cast<socklen_t>(size)) == nullptr) {
    WSASetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return text;
}

int WSAStringToAddressW(const wchar_t* text, int family, const void* protocol_info,
                        SOCKADDR* address, int* length) {
  if (text == nullptr || length == nullptr || protocol_info != nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  const std::wstring input(text);
  unsigned long port = 0;
  if (family == AF_INET_WS) {
    std::wstring host = input;
    if (const auto colon = input.find(L':'); colon != std::wstring::npos) {
      host = input.substr(0, colon);
      if (!ParseNumber(input.substr(colon + 1), 0xFFFF, &port)) host.clear();
    }
    SOCKADDR_IN in{};
    if (host.empty() || !ParseHostText(AF_INET, host, &in.sin_addr.S_addr)) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    // Checked after parsing, so malformed text gives WSAEINVAL even when the caller is only asking
    // for the size.
    if (address == nullptr || *length < static_cast<int>(sizeof(in))) {
      *length = sizeof(in);
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    in.sin_family = AF_INET_WS;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(address, &in, sizeof(in));
    *length = sizeof(in);
    return 0;
  }
  if (family == AF_INET6_WS) {
    std::wstring host = input;
    bool valid = true;
    // Only the bracketed form can carry a port, as the colons of a bare address belong to it.
    // "[fe80::1%3]:80" yields host "fe80::1%3" and port 80; anything but a colon and number after
    // the bracket is refused.
    if (!input.empty() && input.front() == L'[') {
      const auto close = input.find(L']');
      valid = close != std::wstring::npos;
      if (valid) {
        host = input.substr(1, close - 1);
        const std::wstring rest = input.substr(close + 1);
        if (!rest.empty())
          valid = rest.front() == L':' && ParseNumber(rest.substr(1), 0xFFFF, &port);
      }
    }
    unsigned long scope = 0;
    if (const auto percent = host.find(L'%'); valid && percent != std::wstring::npos) {
      // The digits are read before the host is cut at the percent sign: "fe80::1%3" becomes scope
      // 3 and host "fe80::1". Names of interfaces are not accepted as scopes.
      valid = ParseNumber(host.substr(percent + 1), 0xFFFFFFFFul, &scope);
      host.resize(percent);
    }
    SOCKADDR_IN6 in6{};
    if (!valid || host.empty() || !ParseHostText(AF_INET6, host, in6.sin6_addr.Byte)) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    if (address == nullptr || *length < static_cast<int>(sizeof(in6))) {
      *length = sizeof(in6);
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    in6.sin6_family = AF_INET6_WS;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    in6.sin6_scope_id = static_cast<ULONG>(scope);
    std::memcpy(address, &in6, sizeof(in6));
    *length = sizeof(in6);
    return 0;
  }
  WSASetLastError(WSAEINVAL);
  return SOCKET_ERROR;
}

}  // namespace platform::net
