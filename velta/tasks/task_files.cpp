#include "velta/tasks/task_files.h"

#include <cwctype>
#include <utility>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/image_info_provider.h"

namespace VELTA::BL {

namespace {

constexpr const char* kTaskFilesSource = "velta/taskfiles";

[[noreturn]] void InvalidPath(const std::wstring& path) {
  throw error::win32exception(ERROR_INVALID_PARAMETER, kTaskFilesSource, __LINE__,
                              "invalid path: " + platform::WideToUtf8(path));
}

bool StartsWithNoCase(const std::wstring& text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
  return true;
}

bool IsDriveRoot(std::wstring_view p) {
  return p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
}

}  // namespace

std::string LogText(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

bool IsFolderAttributes(DWORD attributes) {
  return (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void ThrowSchemaViolation(const char* text, const char* source, int line) {
  throw ProductError(5, 111, text, source, line);
}

void CheckTaskPath(const std::wstring& path) {
  if (path.empty() || path.size() >= 32767) InvalidPath(path);
  if (StartsWithNoCase(path, L"\\??\\") || StartsWithNoCase(path, L"\\\\.\\") ||
      StartsWithNoCase(path, L"\\\\?\\GLOBALROOT"))
    InvalidPath(path);
  std::wstring_view rest = path;
  if (StartsWithNoCase(path, L"\\\\?\\UNC\\")) {
    rest.remove_prefix(8);
  } else if (StartsWithNoCase(path, L"\\\\?\\")) {
    rest.remove_prefix(4);
    if (!IsDriveRoot(rest)) InvalidPath(path);
    rest.remove_prefix(3);
  } else if (IsDriveRoot(rest)) {
    rest.remove_prefix(3);
  } else if (rest.starts_with(L"\\\\")) {
    rest.remove_prefix(2);
  } else {
    InvalidPath(path);
  }
  // What is left: components separated by "\" or "/", none "." or "..", no
  // stream colon, no empty one but a trailing separator's.
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = rest.size();
    const std::wstring_view component = rest.substr(start, end - start);
    if (component == L"." || component == L"..") InvalidPath(path);
    if (component.find(L':') != std::wstring_view::npos) InvalidPath(path);
    if (component.empty() && end != rest.size()) InvalidPath(path);
    start = end + 1;
  }
}

bool IsNetworkPath(const std::wstring& path) {
  if (!path.starts_with(L"\\\\")) return false;
  if (path.size() > 2 && path[2] == L'?') return path.starts_with(L"\\\\?\\UNC\\");
  return true;
}

bool IsUuidText(const std::wstring& uuid) {
  const std::size_t n = uuid.size();
  const bool braces = n == 38 && uuid.front() == L'{' && uuid.back() == L'}';
  if (n != 36 && !braces) return false;
  return platform::ParseGuid(uuid).has_value();
}

void CheckTaskUuid(const std::wstring& uuid) {
  if (!IsUuidText(uuid))
    throw error::win32exception(ERROR_NOT_FOUND, kTaskFilesSource, __LINE__,
                                "object not found: invalid uuid");
}

std::wstring FileHash(const std::wstring& path, std::int32_t algorithm) {
  const auto digest = algorithm == 1 ? system_audit::image_info_provider::get_file_md5(path)
                                     : system_audit::image_info_provider::get_file_sha256(path);
  return platform::Utf8ToWide(tool::to_hex_string(digest));
}

bool SameHash(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

std::wstring MakeQuarantineTempPath() {
  return winapi::get_temp_path() + winapi::make_unique_name() + L".quarantine";
}

TemporaryFileGuard::~TemporaryFileGuard() {
  winapi::delete_file_or_on_reboot(path_);
}

}  // namespace VELTA::BL
