// Small utilities of the component environments: a GUID text read as raw
// bytes in text order and the ISO name of a Windows locale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace ozu_utils {

// The hexadecimal digits of the UTF-16 text, in their order, as 16 bytes;
// anything else in the text is skipped, so braces and dashes do not matter.
// "{00112233-4455-...}" gives 00 11 22 33 44 55 ..., not the field order of a
// GUID structure. Raises std::runtime_error "Invalid GUID. Too much hexes" or
// "Invalid GUID. Not enough hexes".
std::array<std::uint8_t, 16> ParseHexGuid(const char16_t* text, std::size_t length);

}  // namespace ozu_utils

namespace VELTA {

// "en-US" for 1033; empty for 0 and for a locale the system does not know.
std::wstring GetLocaleName(DWORD locale_id);

}  // namespace VELTA
