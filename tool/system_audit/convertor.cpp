#include "tool/system_audit/convertor.h"

#include <cstdio>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/base/win_types.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"
#include "tool/trustee_provider/hash_provider.h"

namespace system_audit::convertor {

namespace {
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
constexpr char kSource[] = "tool/system_audit/convertor";
}  // namespace

std::wstring time_to_iso_wstring(std::uint64_t time_since_1970) {
  const std::uint64_t filetime = time_since_1970 + kFileTimeOf1970;
  const auto st = platform::FileTimeToSystemTime(filetime);
  if (!st) return L"";
  const auto fraction = static_cast<unsigned>(time_since_1970 % 10000000ull) * 100u;
  wchar_t text[48];
  std::swprintf(text, sizeof text / sizeof text[0], L"%04u-%02u-%02uT%02u:%02u:%02u.%09uZ",
                unsigned{st->wYear}, unsigned{st->wMonth}, unsigned{st->wDay}, unsigned{st->wHour},
                unsigned{st->wMinute}, unsigned{st->wSecond}, fraction);
  return text;
}

std::wstring filetime_to_string(std::uint64_t filetime) {
  return time_to_iso_wstring(filetime > kFileTimeOf1970 ? filetime - kFileTimeOf1970 : 0);
}

std::wstring to_hex_wstring(const std::uint8_t* data, std::size_t size) {
  // The hash texts' digits, in the lower case of the raw hexadecimal form.
  return platform::ToLower(tool::crypt::to_hex(data, size));
}

std::wstring to_hex_wstring(const std::vector<std::uint8_t>& data) {
  return to_hex_wstring(data.data(), data.size());
}

std::wstring sid_to_string(const std::vector<std::uint8_t>& sid) {
  platform::security::Sid parsed;
  // The whole buffer must be the SID: trailing bytes mean a damaged part.
  if (platform::security::SidFromBinary(sid.data(), sid.size(), &parsed) != ERROR_SUCCESS ||
      platform::security::SidToBinary(parsed).size() != sid.size())
    throw winapi::last_error(ERROR_INVALID_SID, __LINE__, kSource);
  return platform::security::ConvertSidToStringSid(parsed);
}

std::string version_to_string(std::uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF),
                static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

}  // namespace system_audit::convertor
