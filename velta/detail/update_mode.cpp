#include "velta/detail/update_mode.h"

#include <cwctype>
#include <exception>

#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace {

constexpr wchar_t kEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

// An unsigned decimal number and nothing else.
bool IsOne(const std::wstring& text) {
  if (text.empty()) return false;
  unsigned long long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
    if (value > 0xFFFFFFFFull) return false;
  }
  return value == 1;
}

}  // namespace

bool ReadSvmUpdateMode() {
  try {
    if (!winapi::reg_key_exists(HKEY_LOCAL_MACHINE, kEnvironmentKey)) return false;
    winapi::scoped_reg_key key(winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, kEnvironmentKey,
                                                            platform::registry::KEY_READ));
    bool found = false;
    const std::wstring value = winapi::reg_query_string(key, L"SvmUpdateMode", found);
    if (!found) return false;
    VELTA_BL_LOG(400) << "SvmUpdateMode value:" << value;
    return IsOne(value);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read SvmUpdateMode value: " << e.what();
    return false;
  }
}

}  // namespace VELTA::BL
