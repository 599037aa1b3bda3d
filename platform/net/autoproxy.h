// WinHttpGetProxyForUrl: the proxy of one URL from a proxy auto-configuration
// script. The script comes from the configuration URL the options name, or,
// with automatic detection, from WPAD's DNS form: "http://wpad.<domain>/wpad.dat"
// for the machine's primary DNS suffix (the "Domain" value, else "NV Domain",
// of HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters) and each parent
// domain down to two labels. DHCP discovery is not offered by the host and is
// skipped. Scripts are fetched over plain HTTP (at most 1 MiB, 10 s a URL) and
// run by the program velta-pac beside the calling program, ended after 5 s; a
// script cannot reach this process's memory or hold its threads.
//
// The answer maps onto WINHTTP_PROXY_INFO as WinHTTP does: the PROXY (or
// HTTP) entries before the first DIRECT, as a ";" list, give NAMED_PROXY; a
// script that names none, or DIRECT first, gives NO_PROXY. SOCKS entries are
// passed over (WinHTTP has no SOCKS). Errors (GetLastError): 87 for a missing
// argument or no flag, ERROR_WINHTTP_UNRECOGNIZED_SCHEME or
// ERROR_WINHTTP_INVALID_URL for the URL, ERROR_WINHTTP_AUTODETECTION_FAILED
// when detection found no script, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT when
// a configuration URL gave none, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT when the
// script failed, ran too long or gave no answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/net/winhttp.h"

namespace platform::net {

using HINTERNET = void*;

inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags = 0;
  DWORD dwAutoDetectFlags = 0;
  const wchar_t* lpszAutoConfigUrl = nullptr;
  void* lpvReserved = nullptr;
  DWORD dwReserved = 0;
  BOOL fAutoLogonIfChallenged = FALSE;
};

// `session` may be null (no session state is kept). The strings of `info`
// are GlobalAlloc blocks the caller frees with GlobalFree.
BOOL WinHttpGetProxyForUrl(HINTERNET session, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info);

namespace detail {
// The WPAD script URLs of a domain, most specific first.
std::vector<std::wstring> WpadUrls(std::wstring_view domain);
// The proxy list of a script's answer ("" for direct).
std::wstring ProxyListOfAnswer(std::string_view answer);
// The body of an HTTP/1.x response (chunked or not), when its status is 200
// and it is whole.
std::optional<std::string> ResponseBody(std::string_view response);
}  // namespace detail

namespace testing {
// Bounds of the script run and fetch (tests shorten them); zero restores
// the defaults.
void SetAutoProxyTimeLimits(std::chrono::milliseconds fetch, std::chrono::milliseconds run);
}  // namespace testing

}  // namespace platform::net
