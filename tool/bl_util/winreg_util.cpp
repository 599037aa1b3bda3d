#include "tool/bl_util/winreg_util.h"

namespace winreg {

bool set_dword_value(HKEY key, std::wstring_view name, DWORD value) {
  const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                        static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return platform::registry::RegSetValueEx(key, name, platform::registry::REG_DWORD, data,
                                           sizeof(data)) == ERROR_SUCCESS;
}

}  // namespace winreg
