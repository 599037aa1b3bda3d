#include "tool/system_audit/convertor.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/base/win_types.h"
#include "platform/crypto/string_encoding.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "tool/system/error.h"

namespace system_audit::convertor {

namespace {

constexpr char kSource[] = "tool\\system_audit\\convertor";
constexpr std::uint64_t kEpochDifference = 116444736000000000ull;
constexpr std::int64_t kEpochSeconds = 11644473600;
constexpr std::uint64_t kTicksPerSecond = 10000000ull;
constexpr std::uint64_t kTicksPerMillisecond = 10000ull;

std::wstring Widen(std::string_view text) {
  return std::wstring(text.begin(), text.end());
}

// CryptBinaryToString: a size query, then the text (its length without the
// terminator comes back in the second call).
template <class Char, class Encode>
std::basic_string<Char> EncodeText(Encode encode, const std::uint8_t* data, std::size_t size,
                                   DWORD flags) {
  if (data == nullptr || size == 0) return {};
  DWORD length = 0;
  encode(data, static_cast<DWORD>(size), flags, nullptr, &length);
  std::basic_string<Char> text(length, Char{});
  if (length == 0 || !encode(data, static_cast<DWORD>(size), flags, text.data(), &length))
    return {};
  text.resize(length);
  return text;
}

// CryptStringToBinary: a size query, then the bytes; a text the decoder
// refuses gives no bytes.
template <class Char, class Decode>
byte_list DecodeText(Decode decode, std::basic_string_view<Char> text, DWORD flags) {
  if (text.empty()) return {};
  DWORD size = 0;
  decode(text.data(), static_cast<DWORD>(text.size()), flags, nullptr, &size, nullptr, nullptr);
  byte_list bytes(size);
  if (size == 0 || !decode(text.data(), static_cast<DWORD>(text.size()), flags, bytes.data(), &size,
                           nullptr, nullptr)) {
    return {};
  }
  bytes.resize(size);
  return bytes;
}

constexpr DWORD kHexRaw =
    platform::crypto::CRYPT_STRING_NOCRLF | platform::crypto::CRYPT_STRING_HEXRAW;
constexpr DWORD kBase64 =
    platform::crypto::CRYPT_STRING_NOCRLF | platform::crypto::CRYPT_STRING_BASE64;

platform::security::Sid ParseBinarySid(const byte_list& sid, int line) {
  platform::security::Sid parsed;
  // The whole buffer must be the SID: trailing bytes mean a damaged part.
  if (platform::security::SidFromBinary(sid.data(), sid.size(), &parsed) != ERROR_SUCCESS ||
      platform::security::SidToBinary(parsed).size() != sid.size())
    throw error::win32exception(ERROR_INVALID_SID, kSource, line);
  return parsed;
}

// Seconds (or another unit) since 1970, rounded down, without wrapping.
std::int64_t TicksSince1970(std::uint64_t filetime, std::uint64_t unit) {
  if (filetime >= kEpochDifference)
    return static_cast<std::int64_t>((filetime - kEpochDifference) / unit);
  return -static_cast<std::int64_t>((kEpochDifference - filetime + unit - 1) / unit);
}

// FileTimeToSystemTime into a zeroed record: a FILETIME it refuses keeps the
// zeros instead of whatever the stack held.
std::string DateText(std::uint64_t filetime, bool precise) {
  SYSTEMTIME st{};
  unsigned nanoseconds = 0;
  if (const auto split = platform::FileTimeToSystemTime(filetime)) {
    st = *split;
    nanoseconds = static_cast<unsigned>(filetime % kTicksPerSecond) * 100u;
  }
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u",
                              unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay},
                              unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
  std::string out(text, static_cast<std::size_t>(n));
  if (precise) {
    std::snprintf(text, sizeof text, ".%09u", nanoseconds);
    out += text;
  }
  out += 'Z';
  return out;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The runtime's UTC conversion: years 1970 to 3000, -1 outside them.
// Seconds since 1970 of a UTC calendar time, an overflowing day carried into
// the next month as the runtime's conversion does. The whole FILETIME range is
// served, from 1601 on: the runtime's own conversion stops at 1970 and 3000 and
// answers -1 there, which would read as a real time one second before 1970.
std::optional<std::int64_t> GmSeconds(int year, int month, int day, int hour, int minute,
                                      int second) {
  constexpr std::int64_t kFirstFileTimeSecond = -11644473600;  // 1601-01-01T00:00:00Z
  if (year < 1601) return std::nullopt;
  const std::int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), 1) * 86400 +
                               (day - 1) * 86400LL + hour * 3600LL + minute * 60LL + second;
  if (seconds < kFirstFileTimeSecond) return std::nullopt;
  return seconds;
}

// A number of at most `width` digits within [low, high].
bool ReadNumber(const std::wstring& text, std::size_t& at, int width, int low, int high,
                int& value) {
  int digits = 0;
  value = 0;
  while (digits < width && at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
    value = value * 10 + (text[at++] - L'0');
    ++digits;
  }
  return digits > 0 && value >= low && value <= high;
}

}  // namespace

std::string to_hex_string(const std::uint8_t* data, std::size_t size) {
  return EncodeText<char>(platform::crypto::CryptBinaryToStringA, data, size, kHexRaw);
}
std::string to_hex_string(const byte_list& data) {
  return to_hex_string(data.data(), data.size());
}
std::wstring to_hex_wstring(const std::uint8_t* data, std::size_t size) {
  return EncodeText<wchar_t>(platform::crypto::CryptBinaryToStringW, data, size, kHexRaw);
}
std::wstring to_hex_wstring(const byte_list& data) {
  return to_hex_wstring(data.data(), data.size());
}
byte_list from_hex_string(std::string_view text) {
  return DecodeText(platform::crypto::CryptStringToBinaryA, text,
                    platform::crypto::CRYPT_STRING_HEXRAW);
}
byte_list from_hex_wstring(std::wstring_view text) {
  return DecodeText(platform::crypto::CryptStringToBinaryW, text,
                    platform::crypto::CRYPT_STRING_HEXRAW);
}

std::string to_base64_string(const byte_list& data, std::size_t limit) {
  return EncodeText<char>(platform::crypto::CryptBinaryToStringA, data.data(),
                          std::min(data.size(), limit), kBase64);
}
std::wstring to_base64_wstring(const byte_list& data, std::size_t limit) {
  return to_base64_wstring(data.data(), data.size(), limit);
}
std::wstring to_base64_wstring(const std::uint8_t* data, std::size_t size, std::size_t limit) {
  return EncodeText<wchar_t>(platform::crypto::CryptBinaryToStringW, data, std::min(size, limit),
                             kBase64);
}

byte_list from_base64_string(std::string_view text) {
  return DecodeText(platform::crypto::CryptStringToBinaryA, text,
                    platform::crypto::CRYPT_STRING_BASE64);
}

std::wstring sid_to_string(const byte_list& sid) {
  return platform::security::ConvertSidToStringSid(ParseBinarySid(sid, 515));
}

std::string sid_to_string_a(const byte_list& sid) {
  return platform::WideToAnsi(platform::security::ConvertSidToStringSid(ParseBinarySid(sid, 526)));
}

byte_list string_sid_to_sid(const std::wstring& sid) {
  if (sid.empty()) return {};
  platform::security::Sid parsed;
  if (const DWORD code = platform::security::ConvertStringSidToSid(sid, &parsed);
      code != ERROR_SUCCESS) {
    throw error::win32exception(code, kSource, 90, "Unable to convert string sid to binary");
  }
  const auto binary = platform::security::SidToBinary(parsed);
  return byte_list(binary.begin(), binary.end());
}

std::wstring sid_type_to_string(int sid_type) {
  switch (sid_type) {
    case 1:
      return L"SidTypeUser";
    case 2:
      return L"SidTypeGroup";
    case 3:
      return L"SidTypeDomain";
    case 4:
      return L"SidTypeAlias";
    case 5:
      return L"SidTypeWellKnownGroup";
    case 6:
      return L"SidTypeDeletedAccount";
    case 7:
      return L"SidTypeInvalid";
    case 9:
      return L"SidTypeComputer";
    case 10:
      return L"SidTypeLabel";
    default:
      return L"SidTypeUnknown";
  }
}

std::uint64_t unix_time_to_filetime(std::int64_t unix_time) {
  return (static_cast<std::uint64_t>(unix_time) + static_cast<std::uint64_t>(kEpochSeconds)) *
         kTicksPerSecond;
}

std::int64_t filetime_to_unix_time(std::uint64_t filetime) {
  return filetime == 0 ? 0 : TicksSince1970(filetime, kTicksPerSecond);
}

std::int64_t filetime_to_unix_time_ms(std::uint64_t filetime) {
  return filetime == 0 ? 0 : TicksSince1970(filetime, kTicksPerMillisecond);
}

std::int64_t filetime_to_unix_time_100ns(std::uint64_t filetime) {
  return static_cast<std::int64_t>(filetime - kEpochDifference);
}

std::uint64_t unix_time_100ns_to_filetime(std::int64_t time_100ns) {
  return static_cast<std::uint64_t>(time_100ns) + kEpochDifference;
}

std::string filetime_to_string(std::uint64_t filetime) {
  return DateText(filetime, false);
}
std::wstring filetime_to_wstring(std::uint64_t filetime) {
  return Widen(DateText(filetime, false));
}
std::string unix_time_to_string(std::int64_t unix_time) {
  return filetime_to_string(unix_time_to_filetime(unix_time));
}
std::wstring unix_time_to_wstring(std::int64_t unix_time) {
  return filetime_to_wstring(unix_time_to_filetime(unix_time));
}
std::string filetime_to_precise_string(std::uint64_t filetime) {
  return DateText(filetime, true);
}
std::wstring filetime_to_precise_wstring(std::uint64_t filetime) {
  return Widen(DateText(filetime, true));
}
std::string unix_time_100ns_to_precise_string(std::int64_t time_100ns) {
  return filetime_to_precise_string(unix_time_100ns_to_filetime(time_100ns));
}
std::wstring unix_time_100ns_to_precise_wstring(std::int64_t time_100ns) {
  return filetime_to_precise_wstring(unix_time_100ns_to_filetime(time_100ns));
}

bool string_to_filetime(const std::wstring& text, const std::wstring& format,
                        std::uint64_t& filetime) {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  const struct {
    wchar_t conversion;
    int width, low, high;
    int* field;
  } fields[] = {{L'Y', 4, 0, 9999, &year}, {L'm', 2, 1, 12, &month},  {L'd', 2, 1, 31, &day},
                {L'H', 2, 0, 23, &hour},   {L'M', 2, 0, 59, &minute}, {L'S', 2, 0, 60, &second}};
  std::size_t at = 0;
  for (std::size_t f = 0; f < format.size(); ++f) {
    if (format[f] != L'%' || f + 1 == format.size() || format[f + 1] == L'%') {
      // A literal character (or "%%") must stand in the text as it is.
      if (format[f] == L'%') ++f;
      if (at == text.size() || text[at] != format[f]) return false;
      ++at;
      continue;
    }
    const wchar_t conversion = format[++f];
    const auto* spec = std::find_if(std::begin(fields), std::end(fields), [&](const auto& field) {
      return field.conversion == conversion;
    });
    if (spec == std::end(fields) ||
        !ReadNumber(text, at, spec->width, spec->low, spec->high, *spec->field)) {
      return false;
    }
  }
  // A time no FILETIME carries is refused, not turned into another time.
  const auto unix_time = GmSeconds(year, month, day, hour, minute, second);
  if (!unix_time) return false;
  filetime = unix_time_to_filetime(*unix_time);
  return true;
}

bool iso8601_to_filetime(const std::wstring& text, std::uint64_t& filetime) {
  return string_to_filetime(text, L"%Y-%m-%dt%H:%M:%Sz", filetime) ||
         string_to_filetime(text, L"%Y-%m-%dT%H:%M:%SZ", filetime);
}

std::string version_to_string(std::uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF),
                static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

std::wstring version_to_wstring(std::uint64_t version) {
  return Widen(version_to_string(version));
}

std::string uint64_to_hex_string(std::uint64_t value) {
  if (value == 0) return "0";
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::wstring luid_to_wstring(const platform::security::LUID& luid) {
  char text[24];
  std::snprintf(text, sizeof text, "%08x:%08x", static_cast<unsigned>(luid.HighPart),
                static_cast<unsigned>(luid.LowPart));
  return Widen(text);
}

}  // namespace system_audit::convertor
