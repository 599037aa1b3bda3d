#include "tool/system/module_info.h"

#include <cstdio>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/pe/version_info.h"
#include "tool/system/error.h"

namespace winapi {

namespace {

constexpr const char* kModuleInfoSource = "tool/system/module_info_provider";
// The lines the raised errors name.
constexpr int kReadBlockLine = 65;
constexpr int kFixedInfoLine = 158;
constexpr int kTranslationLine = 173;
constexpr int kStringValueLine = 207;

constexpr wchar_t kNoVersion[] = L"0.0.0.0";

// The name and extension parts as the C runtime's splitter gives them: what
// follows the last separator, or the drive's ':' when there is none. Kept
// whole whatever its length.
std::wstring FileNameOf(const std::wstring& path) {
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == L':') start = 2;
  const auto slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash + 1 > start) start = slash + 1;
  return path.substr(start);
}

std::wstring FolderOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

module_info NamedRecord(const std::wstring& path) {
  module_info record;
  record.file_name = FileNameOf(path);
  record.folder = FolderOf(path);
  return record;
}

}  // namespace

std::wstring module_info_provider::query_string_value(const void* block,
                                                      version_translation translation,
                                                      const std::wstring& key,
                                                      const std::wstring& fallback) {
  wchar_t prefix[32];
  std::swprintf(prefix, 32, L"\\StringFileInfo\\%04x%04x\\", translation.language,
                translation.code_page);
  const void* value = nullptr;
  UINT length = 0;
  if (!platform::pe::VerQueryValueW(block, prefix + key, &value, &length)) {
    const DWORD code = platform::GetLastError();
    if (code == platform::pe::ERROR_RESOURCE_TYPE_NOT_FOUND) return fallback;
    throw error::win32exception(code, kModuleInfoSource, kStringValueLine,
                                "Unable to query resource value");
  }
  // The length counts characters with the NUL; the text ends at the first NUL.
  std::u16string units;
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  for (UINT i = 0; value && i < length; ++i) {
    const char16_t c = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (c == u'\0') break;
    units += c;
  }
  std::wstring text = platform::FromUtf16(units);
  return text;
}

void module_info_provider::read_version_info(const void* block, module_info& record) {
  const void* value = nullptr;
  UINT length = 0;
  if (!platform::pe::VerQueryValueW(block, L"\\", &value, &length))
    throw error::win32exception(platform::GetLastError(), kModuleInfoSource, kFixedInfoLine);
  if (value && length >= sizeof(platform::pe::VS_FIXEDFILEINFO)) {
    platform::pe::VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof(fixed));
    record.file_version = std::uint64_t{fixed.dwFileVersionMS} << 32 | fixed.dwFileVersionLS;
    record.product_version =
        std::uint64_t{fixed.dwProductVersionMS} << 32 | fixed.dwProductVersionLS;
  }
  value = nullptr;
  length = 0;
  if (!platform::pe::VerQueryValueW(block, L"\\VarFileInfo\\Translation", &value, &length)) {
    const DWORD code = platform::GetLastError();
    if (code != platform::pe::ERROR_RESOURCE_TYPE_NOT_FOUND)
      throw error::win32exception(code, kModuleInfoSource, kTranslationLine);
    value = nullptr;
    length = 0;
  }
  // The length is in bytes: one entry is a u16 language and a u16 code page.
  if (!value || length < 4) {
    record.product_name = record.file_name;
    record.company_name.clear();
    record.file_version_string = kNoVersion;
    record.product_version_string = kNoVersion;
    return;
  }
  version_translation translation;
  std::memcpy(&translation.language, value, 2);
  std::memcpy(&translation.code_page, static_cast<const std::uint8_t*>(value) + 2, 2);
  record.product_name = query_string_value(block, translation, L"ProductName", record.file_name);
  record.company_name = query_string_value(block, translation, L"CompanyName", {});
  record.file_version_string = query_string_value(block, translation, L"FileVersion", kNoVersion);
  record.product_version_string =
      query_string_value(block, translation, L"ProductVersion", kNoVersion);
  record.file_description = query_string_value(block, translation, L"FileDescription", {});
  record.original_filename = query_string_value(block, translation, L"OriginalFilename", {});
}

std::shared_ptr<module_info> module_info_provider::get_module_info(const std::wstring& path) {
  auto record = std::make_shared<module_info>(NamedRecord(path));
  DWORD handle = 0;
  const DWORD size = platform::pe::GetFileVersionInfoSizeW(path, &handle);
  record->no_version_information = size == 0;
  if (size == 0) return record;
  std::vector<std::uint8_t> block(size);
  if (!platform::pe::GetFileVersionInfoW(path, handle, size, block.data()))
    throw error::win32exception(platform::GetLastError(), kModuleInfoSource, kReadBlockLine);
  read_version_info(block.data(), *record);
  return record;
}

module_info module_info_provider::from_block(const std::vector<std::uint8_t>& block,
                                             const std::wstring& path) {
  module_info record = NamedRecord(path);
  record.no_version_information = block.empty();
  if (block.empty()) {
    record.product_name = record.file_name;
    record.file_version_string = kNoVersion;
    record.product_version_string = kNoVersion;
    return record;
  }
  read_version_info(block.data(), record);
  return record;
}

module_info module_info_provider::get_module_info(HANDLE file, const std::wstring& path,
                                                  const version_reader& reader) {
  return from_block(reader ? reader(file) : std::vector<std::uint8_t>{}, path);
}

}  // namespace winapi
