// WinHTTP's proxy configuration reads. The machine-wide setting is the binary
// value "WinHttpSettings" of the HKLM key
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Connections",
// where netsh keeps it (absent: no proxy). A user's Internet settings are the values
// of the key "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
// of that user's hive (ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL,
// AutoDetect). Strings are handed out in GlobalAlloc blocks that the caller
// frees with GlobalFree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/win_types.h"

namespace platform::net {

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  wchar_t* lpszProxy;
  wchar_t* lpszProxyBypass;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  wchar_t* lpszAutoConfigUrl;
  wchar_t* lpszProxy;
  wchar_t* lpszProxyBypass;
};

// The machine's default proxy: NAMED_PROXY with the proxy list and bypass
// list, or NO_PROXY with null strings when none is set. A stored value that
// is not a well-formed settings record gives FALSE with
// ERROR_WINHTTP_INTERNAL_ERROR.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info);
// The Internet settings of the calling thread's user (the impersonated one,
// else the process's): the proxy and its bypass list only while ProxyEnable
// is set, the configuration script URL when present, AutoDetect as the flag.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);

namespace detail {
// What a "WinHttpSettings" record holds: a DWORD 0x18, a change counter, the
// connection flags (1 direct, 2 proxy), then the proxy list and the bypass
// list, each a DWORD byte count and that many ANSI bytes.
struct WinHttpSettings {
  DWORD counter = 0;
  DWORD flags = 0;
  std::string proxy;
  std::string bypass;
};
std::optional<WinHttpSettings> ParseWinHttpSettings(const std::uint8_t* data, std::size_t size);
std::string EncodeWinHttpSettings(const WinHttpSettings& settings);
}  // namespace detail

namespace testing {
// Writes the machine setting as netsh would (an empty proxy: direct access).
void WriteWinHttpSettings(const std::string& proxy, const std::string& bypass);
// Writes one user's Internet settings under HKEY_USERS\<sid>.
struct IeSettings {
  DWORD proxy_enable = 0;
  std::wstring proxy_server;
  std::wstring proxy_override;
  std::wstring auto_config_url;  // empty: no value
  DWORD auto_detect = 0;
};
void WriteIeSettings(const std::wstring& sid, const IeSettings& settings);
}  // namespace testing

}  // namespace platform::net
