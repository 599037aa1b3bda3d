// Registry value helpers of the business logic.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"
#include "platform/registry/registry.h"

namespace winreg {

// RegSetValueExW of a REG_DWORD (4 bytes, little-endian) under an open key;
// true when it was stored.
bool set_dword_value(HKEY key, std::wstring_view name, DWORD value);

}  // namespace winreg
