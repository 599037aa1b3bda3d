#include "qb/qbapi.h"

#include <array>
#include <cstdio>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/operations.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace VELTA::QB {

namespace {

namespace fs = platform::fs;
namespace sec = platform::security;

constexpr const char* kSource = "qb/qbapi";
constexpr std::size_t kMaxPath = 260;

// The store's scrambling key: keeps scanners from recognising stored malware;
// not a secret. Every byte is non-zero so no byte passes unchanged.
constexpr std::array<std::uint8_t, 8> kScrambleKey = {0x5A, 0xC3, 0x17, 0x9E,
                                                      0x64, 0xB1, 0x2D, 0xF8};

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

std::string Narrow(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

[[noreturn]] void Raise(DWORD code, const char* message) {
  throw error::win32exception(code, kSource, __LINE__, message);
}

}  // namespace

void EnableBackupRestorePrivileges() {
  sec::Token token;
  if (DWORD err =
          sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token);
      err != ERROR_SUCCESS) {
    BL::Log(100, "could not retreive security token: win32 error 0x" + Hex(err));
  }
  std::vector<sec::LuidAndAttributes> changes(2);
  DWORD err = sec::LookupPrivilegeValue(L"SeBackupPrivilege", &changes[0].luid);
  if (err == ERROR_SUCCESS)
    err = sec::LookupPrivilegeValue(L"SeRestorePrivilege", &changes[1].luid);
  changes[0].attributes = changes[1].attributes = sec::SE_PRIVILEGE_ENABLED;
  if (err == ERROR_SUCCESS) {
    bool not_all_assigned = false;
    err = token ? sec::AdjustTokenPrivileges(token, changes, &not_all_assigned)
                : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    // Windows reports a token lacking a privilege through the last error of a
    // call that succeeded; the service must see that it cannot copy.
    if (err == ERROR_SUCCESS && not_all_assigned) err = ERROR_NOT_ALL_ASSIGNED;
  }
  if (err != ERROR_SUCCESS)
    BL::Log(100, "could not adjust backup/restore privileges: win32 error 0x" + Hex(err));
}

HANDLE OpenForBackup(std::wstring_view path) {
  HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                fs::OPEN_EXISTING, fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) Raise(platform::GetLastError(), "cannot open file for backup");
  return file;
}

std::wstring ToExtendedPath(std::wstring_view path) {
  if (path.size() < kMaxPath || path.starts_with(L"\\\\?\\")) return std::wstring(path);
  if (path.size() > 1 && path[1] == L':') return L"\\\\?\\" + std::wstring(path);
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
  return std::wstring(path);
}

void CheckNoReparsePoint(std::wstring_view path) {
  std::wstring_view parent = path;
  for (;;) {
    const std::size_t cut = parent.find_last_of(L"\\/");
    if (cut == std::wstring_view::npos || cut == 0) return;
    parent = parent.substr(0, cut);
    const DWORD attributes = fs::GetFileAttributes(parent);
    if (attributes != fs::INVALID_FILE_ATTRIBUTES &&
        (attributes & fs::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      BL::Log(200, "could not restored to reparse point: '" + Narrow(path) + "'");
      Raise(ERROR_INVALID_NAME, "cannot create file to restore: reparse point");
    }
  }
}

void Scramble(std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) data[i] ^= kScrambleKey[i % kScrambleKey.size()];
}

void DiscardFile(HANDLE file, std::wstring_view path) {
  if (auto open = fs::FileFromHandle(file)) {
    (void)open->Seek(0, fs::FILE_BEGIN);
    (void)open->SetEndOfFile();
  }
  platform::CloseHandle(file);
  (void)fs::DeleteFile(path);
}

}  // namespace VELTA::QB
