// WriteDisableQelProxy and WriteServerProfile: feature switches of the main
// service under its Environment key, which the package creates.
#include <stdexcept>
#include <string>

#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "platform/registry/registry.h"
#include "tool/system/codepage.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"

namespace pindra {

namespace {

constexpr const wchar_t* kEnvironmentKey = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

UINT WriteEnvironmentValue(MSIHANDLE install, const wchar_t* action, const wchar_t* name,
                           DWORD value, int line) {
  namespace reg = platform::registry;
  setup::Session session(install, action);
  try {
    if (!winapi::reg_key_exists(HKEY_LOCAL_MACHINE, kEnvironmentKey))
      throw std::logic_error("Key '" + conv_to_char(kEnvironmentKey) + "' does not exists");
    // The main service is a 64-bit program on a 64-bit system while the
    // installer may run under WOW64: the switch goes into both views, the
    // key made in the view that lacks it.
    for (const REGSAM view : {reg::KEY_WOW64_64KEY, reg::KEY_WOW64_32KEY}) {
      HKEY key = nullptr;
      LONG result = reg::RegCreateKeyEx(
          HKEY_LOCAL_MACHINE, kEnvironmentKey, 0,
          reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE | view, &key);
      if (result == ERROR_SUCCESS) {
        result = reg::SetDwordValue(key, name, value);
        reg::RegCloseKey(key);
      }
      if (result != ERROR_SUCCESS)
        throw error::win32exception(static_cast<DWORD>(result),
                                    "installer\\ca\\pindra\\write_registry", line,
                                    "Unable to set value for '" + conv_to_char(name) + "'");
    }
    return kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return kFailure;
  }
}

}  // namespace

}  // namespace pindra

PINDRA_EXPORT UINT WriteDisableQelProxy(pindra::MSIHANDLE install) {
  return pindra::WriteEnvironmentValue(install, L"WriteDisableQelProxy", L"DisableQelProxy", 1, 70);
}

PINDRA_EXPORT UINT WriteServerProfile(pindra::MSIHANDLE install) {
  return pindra::WriteEnvironmentValue(install, L"WriteServerProfile", L"ServerProfile", 10, 42);
}
