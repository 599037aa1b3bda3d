#include "platform/base/locale.h"

#include <cwchar>

#include "platform/base/error.h"

namespace platform {

namespace {

struct Locale {
  LCID id;
  const wchar_t* language;
  const wchar_t* country;
};

constexpr Locale kLocales[] = {
    {0x0401, L"ar", L"SA"}, {0x0402, L"bg", L"BG"}, {0x0403, L"ca", L"ES"}, {0x0404, L"zh", L"TW"},
    {0x0405, L"cs", L"CZ"}, {0x0406, L"da", L"DK"}, {0x0407, L"de", L"DE"}, {0x0408, L"el", L"GR"},
    {0x0409, L"en", L"US"}, {0x040B, L"fi", L"FI"}, {0x040C, L"fr", L"FR"}, {0x040D, L"he", L"IL"},
    {0x040E, L"hu", L"HU"}, {0x0410, L"it", L"IT"}, {0x0411, L"ja", L"JP"}, {0x0412, L"ko", L"KR"},
    {0x0413, L"nl", L"NL"}, {0x0414, L"nb", L"NO"}, {0x0415, L"pl", L"PL"}, {0x0416, L"pt", L"BR"},
    {0x0418, L"ro", L"RO"}, {0x0419, L"ru", L"RU"}, {0x041A, L"hr", L"HR"}, {0x041B, L"sk", L"SK"},
    {0x041D, L"sv", L"SE"}, {0x041E, L"th", L"TH"}, {0x041F, L"tr", L"TR"}, {0x0422, L"uk", L"UA"},
    {0x0423, L"be", L"BY"}, {0x0424, L"sl", L"SI"}, {0x0425, L"et", L"EE"}, {0x0426, L"lv", L"LV"},
    {0x0427, L"lt", L"LT"}, {0x042A, L"vi", L"VN"}, {0x043F, L"kk", L"KZ"}, {0x0804, L"zh", L"CN"},
    {0x0807, L"de", L"CH"}, {0x0809, L"en", L"GB"}, {0x080A, L"es", L"MX"}, {0x080C, L"fr", L"BE"},
    {0x0816, L"pt", L"PT"}, {0x0C07, L"de", L"AT"}, {0x0C09, L"en", L"AU"}, {0x0C0A, L"es", L"ES"},
    {0x0C0C, L"fr", L"CA"}, {0x1009, L"en", L"CA"},
};

}  // namespace

int GetLocaleInfo(LCID locale, LCTYPE type, wchar_t* buffer, int size) {
  const wchar_t* text = nullptr;
  for (const auto& entry : kLocales) {
    if (entry.id != locale) continue;
    if (type == LOCALE_SISO639LANGNAME) text = entry.language;
    if (type == LOCALE_SISO3166CTRYNAME) text = entry.country;
  }
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(std::wcslen(text)) + 1;
  if (size == 0) return needed;
  if (buffer == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(buffer, text, needed);
  return needed;
}

}  // namespace platform
