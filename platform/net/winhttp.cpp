/*
 * Answers two proxy questions from the registry and hands the strings out as allocated copies. The
 * machine-wide query decodes one binary record through the bounds-checked readers below, while the
 * per-user query first finds the caller's SID and then reads separate values from that user's
 * hive. Both fill the caller's structure with a no-proxy answer before they touch the registry, so
 * a missing key is a success and a later failure leaves no half-filled result. The encoder and the
 * testing writers produce the layouts that the queries read.
 */
#include "platform/net/winhttp.h"

#include <cstring>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::net {
namespace {

constexpr DWORD kSettingsMagic = 0x18;
constexpr DWORD kFlagProxy = 0x2;
constexpr std::wstring_view kConnectionsKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr std::wstring_view kUserSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// No proxy list or bypass list of netsh comes near this; a longer field is damage.
constexpr DWORD kMaxField = 64 * 1024;

// Assembles the value from single bytes, low byte first, so neither alignment nor host byte order
// matters: 18 00 00 00 gives 0x18. *at must not exceed size, or the subtraction would wrap; it
// moves only on success.
bool ReadDword(const std::uint8_t* data, std::size_t size, std::size_t* at, DWORD* value) {
  if (size - *at < sizeof(DWORD)) return false;
  *value = static_cast<DWORD>(data[*at]) | static_cast<DWORD>(data[*at + 1]) << 8 |
           static_cast<DWORD>(data[*at + 2]) << 16 | static_cast<DWORD>(data[*at + 3]) << 24;
  *at += sizeof(DWORD);
  return true;
}

// Reads a byte count and then that many bytes. On failure *at may already be past the count, so
// the caller has to give up on the whole record.
bool ReadField(const std::uint8_t* data, std::size_t size, std::size_t* at, std::string* text) {
  DWORD length = 0;
  // The length is compared with the bytes left rather than added to *at, so a huge count cannot
  // wrap round and pass.
  if (!ReadDword(data, size, at, &length) || length > kMaxField || size - *at < length)
    return false;
  text->assign(reinterpret_cast<const char*>(data) + *at, length);
  *at += length;
  return true;
}

void AppendDword(std::string* out, DWORD value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The SID text of the calling thread's user: the impersonated account, else the process's.
std::wstring CurrentUserSidText() {
  security::Token token;
  // The process token is tried only when the thread's cannot be opened, as when the thread is not
  // impersonating. Both failures below come out as an empty string, which the caller treats as an
  // error.
  if (security::OpenThreadToken(security::TOKEN_QUERY, true, &token) != ERROR_SUCCESS &&
      security::OpenCurrentProcessToken(security::TOKEN_QUERY, &token) != ERROR_SUCCESS) {
    return {};
  }
  security::Sid user;
  if (security::GetTokenUser(token, &user) != ERROR_SUCCESS) return {};
  return security::ConvertSidToStringSid(user);
}

// A GlobalAlloc copy of a non-empty text; null for an empty one.
bool CopyOut(const std::wstring& text, wchar_t** out) {
  *out = nullptr;
  if (text.empty()) return true;
  *out = GlobalAllocString(text);
  return *out != nullptr;
}

}  // namespace

namespace detail {

std::optional<WinHttpSettings> ParseWinHttpSettings(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  DWORD magic = 0;
  WinHttpSettings settings;
  // The reads run in record order and stop at the first failure. For the proxy "a:80" and no
  // bypass list, the position goes 4, 8, 12, then 16 and 20 through the proxy field, and 24 after
  // the bypass count.
  if (data == nullptr || !ReadDword(data, size, &at, &magic) || magic != kSettingsMagic ||
      !ReadDword(data, size, &at, &settings.counter) ||
      !ReadDword(data, size, &at, &settings.flags) ||
      !ReadField(data, size, &at, &settings.proxy)) {
    return std::nullopt;
  }
  // netsh always writes the bypass list's count; an older record may end before it.
  if (at < size && !ReadField(data, size, &at, &settings.bypass)) return std::nullopt;
  return settings;
}

std::string EncodeWinHttpSettings(const WinHttpSettings& settings) {
  std::string out;
  AppendDword(&out, kSettingsMagic);
  AppendDword(&out, settings.counter);
  AppendDword(&out, settings.flags);
  AppendDword(&out, static_cast<DWORD>(settings.proxy.size()));
  out += settings.proxy;
  AppendDword(&out, static_cast<DWORD>(settings.bypass.size()));
  out += settings.bypass;
  return out;
}

}  // namespace detail

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  HKEY key = nullptr;
  if (registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConnectionsKey, 0, registry::KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return TRUE;  // nothing configured: direct access
  }
  std::vector<BYTE> blob;
  const LONG read = registry::QueryBinaryValue(key, L"WinHttpSettings", &blob);
  registry::RegCloseKey(key);
  // A missing value means no proxy, but another read error joins a malformed record in the failure
  // below.
  if (read == ERROR_FILE_NOT_FOUND) return TRUE;
  const auto settings =
      read == ERROR_SUCCESS ? detail::ParseWinHttpSettings(blob.data(), blob.size()) : std::nullopt;
  if (!settings) {
    SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    return FALSE;
  }
  // Flags 1 gives direct access and 3 a named proxy. A record with the proxy flag but an empty
  // list also counts as direct, and its bypass list is dropped.
  if (!(settings->flags & kFlagProxy) || settings->proxy.empty()) return TRUE;
  if (!CopyOut(AnsiToWide(settings->proxy), &info->lpszProxy) ||
      !CopyOut(AnsiToWide(settings->bypass), &info->lpszProxyBypass)) {
    GlobalFree(info->lpszProxy);
    *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  return TRUE;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (config == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{FALSE, nullptr, nullptr, nullptr};
  const std::wstring sid = CurrentUserSidText();
  if (sid.empty()) {
    SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    return FALSE;
  }
  HKEY key = nullptr;
  // The hive is named by SID under HKEY_USERS so that an impersonating thread gets the settings of
  // the account it acts for.
  if (registry::RegOpenKeyEx(HKEY_USERS, sid + L"\\" + std::wstring(kUserSettingsKey), 0,
                             registry::KEY_READ, &key) != ERROR_SUCCESS) {
    return TRUE;  // a user who never set anything: no proxy, no detection
  }
  DWORD enable = 0;
  DWORD detect = 0;
  std::wstring proxy;
  std::wstring bypass;
  std::wstring script;
  registry::QueryDwordValue(key, L"ProxyEnable", &enable);
  registry::QueryDwordValue(key, L"AutoDetect", &detect);
  // A server that is still stored while ProxyEnable is 0 is not read, so lpszProxy stays null.
  if (enable != 0) {
    registry::QueryStringValue(key, L"ProxyServer", &proxy);
    registry::QueryStringValue(key, L"ProxyOverride", &bypass);
  }
  registry::QueryStringValue(key, L"AutoConfigURL", &script);
  registry::RegCloseKey(key);
  config->fAutoDetect = detect != 0;
  // The copies stop at the first failed allocation. The pointers not reached are still null from
  // the initial assignment.
  if (!CopyOut(proxy, &config->lpszProxy) || !CopyOut(bypass, &config->lpszProxyBypass) ||
      !CopyOut(script, &config->lpszAutoConfigUrl)) {
    GlobalFree(config->lpszProxy);
    GlobalFree(config->lpszProxyBypass);
    GlobalFree(config->lpszAutoConfigUrl);
    *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{FALSE, nullptr, nullptr, nullptr};
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

namespace testing {

void WriteWinHttpSettings(const std::string& proxy, const std::string& bypass) {
  HKEY key = nullptr;
  if (registry::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kConnectionsKey, 0, registry::KEY_ALL_ACCESS,
                               &key) != ERROR_SUCCESS) {
    return;
  }
  detail::WinHttpSettings settings;
  // Gives 1 for an empty proxy and 1 | 2 = 3 otherwise, since | binds tighter than the
  // conditional.
  settings.flags = proxy.empty() ? 1 : 1 | kFlagProxy;
  settings.proxy = proxy;
  settings.bypass = bypass;
  const std::string blob = detail::EncodeWinHttpSettings(settings);
  registry::SetBinaryValue(key, L"WinHttpSettings", std::vector<BYTE>(blob.begin(), blob.end()));
  registry::RegCloseKey(key);
}

void WriteIeSettings(const std::wstring& sid, const IeSettings& settings) {
  HKEY key = nullptr;
  if (registry::RegCreateKeyEx(HKEY_USERS, sid + L"\\" + std::wstring(kUserSettingsKey), 0,
                               registry::KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return;
  }
  registry::SetDwordValue(key, L"ProxyEnable", settings.proxy_enable);
  registry::SetStringValue(key, L"ProxyServer", settings.proxy_server);
  registry::SetStringValue(key, L"ProxyOverride", settings.proxy_override);
  if (!settings.auto_config_url.empty())
    registry::SetStringValue(key, L"AutoConfigURL", settings.auto_config_url);
  registry::SetDwordValue(key, L"AutoDetect", settings.auto_detect);
  registry::RegCloseKey(key);
}

}  // namespace testing

}  // namespace platform::net
