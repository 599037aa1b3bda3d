// GetLocaleInfoW for the ISO names of a Windows locale id, from a table of the
// locales Windows defines (the common ones; others are unknown here).
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace platform {

using LCID = DWORD;
using LCTYPE = DWORD;
inline constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x59;
inline constexpr LCTYPE LOCALE_SISO3166CTRYNAME = 0x5A;

// The characters written, the terminating NUL included; with no buffer (size
// 0) the characters needed. 0 with ERROR_INVALID_PARAMETER for an unknown
// locale or type, ERROR_INSUFFICIENT_BUFFER when the buffer is too small.
int GetLocaleInfo(LCID locale, LCTYPE type, wchar_t* buffer, int size);

}  // namespace platform
