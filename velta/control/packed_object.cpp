// The system information and object description files of a packed object.
//
// Values come from store rows and the host (threat names, paths): a CR, LF
// or NUL in one is written as a space, so that no value can start a key or
// a section of its own.
#include "velta/control/packed_object.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/ini.h"
#include "platform/msi/products.h"
#include "qb/qb_records.h"
#include "settings/status/installed_patches.h"
#include "tool/system/error.h"
#include "tool/system/system_version.h"

namespace VELTA::BL {

namespace {

constexpr const char* kPackedSource = "velta\\control\\packed_object";

std::wstring OneLine(std::wstring_view value) {
  std::wstring line(value);
  std::replace_if(
      line.begin(), line.end(), [](wchar_t c) { return c == L'\r' || c == L'\n' || c == L'\0'; },
      L' ');
  return line;
}

void WriteKey(const std::wstring& path, const wchar_t* section, const wchar_t* key,
              std::wstring_view value) {
  if (!platform::fs::WritePrivateProfileStringW(section, key, OneLine(value).c_str(), path.c_str()))
    throw error::win32exception(platform::GetLastError(), kPackedSource, __LINE__,
                                "cannot write " + platform::WideToUtf8(path));
}

// A property of the installed package, empty when it is not installed or the
// property cannot be read.
std::wstring ProductInfo(const wchar_t* property) {
  DWORD size = 0;
  if (platform::msi::MsiGetProductInfoW(Settings::kProductCode, property, nullptr, &size) !=
      ERROR_SUCCESS)
    return {};
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<wchar_t> buffer(size + 1);
    DWORD length = size + 1;
    const UINT status =
        platform::msi::MsiGetProductInfoW(Settings::kProductCode, property, buffer.data(), &length);
    if (status == ERROR_SUCCESS) return std::wstring(buffer.data(), length);
    if (status != ERROR_MORE_DATA) return {};
    size = length;  // grew meanwhile
  }
  return {};
}

}  // namespace

std::wstring QBObjectStatusName(std::int32_t status) {
  switch (status) {
    case 1:
      return L"Infected";
    case 2:
      return L"Warning";
    case 3:
      return L"Suspicious";
    case 4:
      return L"ByUser";
    case 5:
      return L"FalseAlarm";
    case 6:
      return L"Cured";
    default:
      return L"Unknown";
  }
}

void WriteSysInfoFile(const std::wstring& path) {
  const SystemVersionInfo version;
  const std::wstring os = winapi::os_version::to_full_string(version);
  const std::wstring name = ProductInfo(platform::msi::INSTALLPROPERTY_INSTALLEDPRODUCTNAME);
  const std::wstring product_version = ProductInfo(platform::msi::INSTALLPROPERTY_VERSIONSTRING);
  WriteKey(path, L"Info", L"OsVersion", os);
  WriteKey(path, L"Info", L"ProductName", name);
  WriteKey(path, L"Info", L"ProductVersion", product_version);
  WriteKey(path, L"Info", L"AVBasesDate", L"");
}

void WriteObjectDescriptionFile(const std::wstring& path, const qb::object& row) {
  std::wstring object_name = row.path;
  if (!object_name.empty() && object_name.back() != L'\\') object_name += L'\\';
  object_name += row.name;
  WriteKey(path, L"General", L"ObjectName", object_name);
  WriteKey(path, L"General", L"ThreatName", row.virname);
  WriteKey(path, L"General", L"ObjectStatus", QBObjectStatusName(row.status));
}

}  // namespace VELTA::BL
