// Date and time pictures of the user's locale (GetLocaleInfo LOCALE_SSHORTDATE
// and LOCALE_STIMEFORMAT) and the formatting of GetDateFormat/GetTimeFormat.
// The host plays an English (United States) locale unless told otherwise.
#pragma once

#include <string>

#include "platform/base/time.h"

namespace tool::date_format {

std::wstring GetLocaleShortDateFormat();  // "M/d/yyyy"
std::wstring GetLocaleTimeFormat();       // "h:mm:ss tt"

// Pictures: d dd ddd dddd M MM MMM MMMM y yy yyyy, h hh H HH m mm s ss t tt,
// text in single quotes ('' is one quote); other characters are copied.
std::wstring FormatDate(const std::wstring& picture, const SYSTEMTIME& time);
std::wstring FormatTime(const std::wstring& picture, const SYSTEMTIME& time);

namespace testing {
// Replaces the locale's pictures; empty texts make the look-ups come back empty.
void SetLocaleFormats(std::wstring short_date, std::wstring time);
void ResetLocaleFormats();
}  // namespace testing

}  // namespace tool::date_format
