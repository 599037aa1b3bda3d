// VerLanguageNameW: the display name of a language id as the version
// resource APIs give it ("English (United States)" for 0x0409).
#pragma once

#include "platform/base/win_types.h"

namespace platform::pe {

// Writes the name of `language` (its low 16 bits), cut to `size` - 1
// characters and terminated, and returns the characters written without the
// NUL; ids the table does not know, and 0, are "Language Neutral". A null
// buffer or size 0 writes nothing and returns 0.
DWORD VerLanguageNameW(DWORD language, wchar_t* buffer, DWORD size);

}  // namespace platform::pe
