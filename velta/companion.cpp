/*
 * Answers three yes-or-no questions about the companion product from keys under
 * HKEY_LOCAL_MACHINE. Each function reads the registry afresh and keeps nothing between calls, so
 * an answer can change while the process runs. A key or value that cannot be read gives false, not
 * an error, and only the version check logs a failure, once its key is open.
 */
#include "velta/companion.h"

#include <cwchar>
#include <sstream>
#include <string>

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"

namespace VELTA {

namespace {

namespace reg = platform::registry;

constexpr wchar_t kWbxData[] = L"SOFTWARE\\LumetricaLab\\protected\\Wbx\\Data";
constexpr wchar_t kWbxEnvironment[] = L"SOFTWARE\\LumetricaLab\\protected\\Wbx\\environment";
constexpr const wchar_t* kDataKeys[] = {
    kWbxData,
    L"SOFTWARE\\LumetricaLab\\protected\\TRMUX5_1\\Data",
    L"SOFTWARE\\LumetricaLab\\protected\\TRMUX5_2\\Data",
};

}  // namespace

bool IsCompanionProductDataPresent() {
  for (const wchar_t* key : kDataKeys) {
    if (winapi::reg_key_exists(HKEY_LOCAL_MACHINE, key)) return true;
  }
  return false;
}

bool IsCompanionMdrFunctionalityPresent() {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kWbxData, 0, reg::KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  winapi::scoped_reg_key holder(key);
  DWORD value = 0;
  return winapi::reg_query_dword(key, L"MdrFunctionality", value) && value != 0;
}

bool IsCompanionProductVersionNewer() {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kWbxEnvironment, 0, reg::KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  winapi::scoped_reg_key holder(key);
  std::wstring version = L"11.0.0.0";
  if (LONG rc = reg::QueryStringValue(key, L"Ins_ProductVersion", &version); rc != ERROR_SUCCESS) {
    std::ostringstream status;
    status << std::hex << static_cast<DWORD>(rc);
    VELTA_BL_LOG(200) << "Unable to read Wbx version: status=0x" << status.str();
    return false;
  }
  VELTA_BL_LOG(400) << "Wbx: version=" << platform::WideToAnsi(version);
  int major = 0;
  int minor = 0;
  const int read = std::swscanf(version.c_str(), L"%d.%d", &major, &minor);
  if (read != 2) {
    VELTA_BL_LOG(200) << "Unable parse Wbx version: result = " << read;
    return false;
  }
  return major > 11 || (major == 11 && minor > 5);
}

}  // namespace VELTA
