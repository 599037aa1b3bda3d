#include "tool/system/module_info.h"

#include <cstdio>
#include <cstring>

#include "platform/base/error.h"
#include "platform/pe/version_info.h"
#include "tool/system/error.h"

namespace winapi {

namespace {

constexpr const char* kModuleInfoSource = "tool/system/module_info";

std::wstring FileNameOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A text of "\StringFileInfo\<lang><cp>\<name>", or nothing.
bool QueryText(const std::vector<std::uint8_t>& block, const std::wstring& prefix,
               const wchar_t* name, std::wstring* out) {
  const void* value = nullptr;
  UINT length = 0;
  if (!platform::pe::VerQueryValueW(block.data(), prefix + name, &value, &length) || !value ||
      length == 0)
    return false;
  // The length counts characters with the NUL; the text ends at the first NUL.
  const auto* units = static_cast<const std::uint8_t*>(value);
  std::wstring text;
  for (UINT i = 0; i < length; ++i) {
    const wchar_t c = static_cast<wchar_t>(units[2 * i] | units[2 * i + 1] << 8);
    if (c == L'\0') break;
    text += c;
  }
  *out = std::move(text);
  return true;
}

}  // namespace

module_info module_info_provider::from_block(const std::vector<std::uint8_t>& block,
                                             const std::wstring& path) {
  module_info info;
  info.product_name = FileNameOf(path);
  if (block.empty()) return info;
  const void* value = nullptr;
  UINT length = 0;
  if (platform::pe::VerQueryValueW(block.data(), L"\\", &value, &length) && value &&
      length >= sizeof(platform::pe::VS_FIXEDFILEINFO)) {
    platform::pe::VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof(fixed));
    info.file_version = std::uint64_t{fixed.dwFileVersionMS} << 32 | fixed.dwFileVersionLS;
    info.product_version = std::uint64_t{fixed.dwProductVersionMS} << 32 | fixed.dwProductVersionLS;
  }
  if (!platform::pe::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
      !value || length < 4)
    return info;
  std::uint16_t language, code_page;
  std::memcpy(&language, value, 2);
  std::memcpy(&code_page, static_cast<const std::uint8_t*>(value) + 2, 2);
  wchar_t key[32];
  std::swprintf(key, 32, L"\\StringFileInfo\\%04x%04x\\", language, code_page);
  const std::wstring prefix = key;
  QueryText(block, prefix, L"ProductName", &info.product_name);
  QueryText(block, prefix, L"CompanyName", &info.company_name);
  QueryText(block, prefix, L"FileVersion", &info.file_version_string);
  QueryText(block, prefix, L"ProductVersion", &info.product_version_string);
  QueryText(block, prefix, L"FileDescription", &info.file_description);
  QueryText(block, prefix, L"OriginalFilename", &info.original_filename);
  return info;
}

module_info module_info_provider::get_module_info(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = platform::pe::GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) throw error::win32exception(platform::GetLastError(), kModuleInfoSource, __LINE__);
  std::vector<std::uint8_t> block(size);
  if (!platform::pe::GetFileVersionInfoW(path, handle, size, block.data()))
    throw error::win32exception(platform::GetLastError(), kModuleInfoSource, __LINE__);
  return from_block(block, path);
}

module_info module_info_provider::get_module_info(HANDLE file, const std::wstring& path,
                                                  const version_reader& reader) {
  return from_block(reader ? reader(file) : std::vector<std::uint8_t>{}, path);
}

}  // namespace winapi
