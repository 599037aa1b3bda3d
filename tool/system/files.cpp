#include "tool/system/files.h"

#include <new>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "platform/fs/transaction.h"
#include "platform/module/ansi_files.h"
#include "platform/module/module.h"
#include "tool/system/error.h"
#include "tool/system/winapi.h"

namespace files {

namespace {

constexpr const char* kFilesSource = "tool/system/files";

bool BeforeVista() {
  return platform::GetOsIdentity().major_version < 6;
}

void RequireExport(const char* name, int line, const char* message) {
  if (!platform::GetProcAddress(platform::GetModuleHandle(L"kernel32.dll"), name)) {
    error::throw_win32_error(platform::GetLastError(), kFilesSource, line, message);
  }
}

struct Entry {
  std::wstring path;
  int kind;  // 0 file, 1 directory
};

void ListTree(const std::wstring& directory, std::vector<Entry>* entries) {
  for (winapi::find_file_iterator it(directory); !it.end(); it.next()) {
    const DWORD attributes = it->dwFileAttributes;
    const bool is_dir = (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries->push_back({it.full_path(), is_dir ? 1 : 0});
    // A link or junction is removed as itself; what it points to is outside the tree.
    if (is_dir && !(attributes & platform::fs::FILE_ATTRIBUTE_REPARSE_POINT))
      ListTree(it.full_path(), entries);
  }
}

}  // namespace

bool delete_file(std::wstring_view path, HANDLE transaction) {
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) return false;
  const bool transacted = !BeforeVista() && transaction != nullptr;
  if (attributes & platform::fs::FILE_ATTRIBUTE_READONLY) {
    const DWORD cleared = attributes & ~platform::fs::FILE_ATTRIBUTE_READONLY;
    // Inside a transaction the change is undone if the transaction never commits.
    const DWORD e = transacted
                        ? platform::fs::SetFileAttributesTransacted(path, cleared, transaction)
                        : platform::fs::SetFileAttributes(path, cleared);
    if (e != ERROR_SUCCESS) return false;
  }
  if (BeforeVista()) return platform::fs::DeleteFile(path) == ERROR_SUCCESS;
  RequireExport("DeleteFileTransactedW", 250, "Unable to find DeleteFileTransactedW entry point");
  return platform::fs::DeleteFileTransacted(path, transaction) == ERROR_SUCCESS;
}

bool remove_directory(std::wstring_view path, HANDLE transaction) {
  if (BeforeVista()) return platform::fs::RemoveDirectory(path) == ERROR_SUCCESS;
  RequireExport("RemoveDirectoryTransactedW", 71,
                "Unable to find RemoveDirectoryTransactedW entry point");
  return platform::fs::RemoveDirectoryTransacted(path, transaction) == ERROR_SUCCESS;
}

DWORD remove_directory_tree(std::wstring_view directory, HANDLE transaction) {
  if (directory.empty()) return ERROR_INVALID_PARAMETER;
  std::vector<Entry> entries;
  try {
    entries.push_back({std::wstring(directory), 1});
    // A folder given as a link is removed as the link: what it points to is not the tree.
    const DWORD top = platform::fs::GetFileAttributes(directory);
    if (top == platform::fs::INVALID_FILE_ATTRIBUTES ||
        !(top & platform::fs::FILE_ATTRIBUTE_REPARSE_POINT)) {
      ListTree(std::wstring(directory), &entries);
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const bool transacted = transaction != nullptr && transaction != INVALID_HANDLE_VALUE;
  DWORD result = ERROR_SUCCESS;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND)
      break;
    bool ok = false;
    if (it->kind == 0) {
      ok = transacted ? delete_file(it->path, transaction) : winapi::delete_file_force(it->path);
    } else if (it->kind == 1) {
      ok = transacted ? remove_directory(it->path, transaction)
                      : platform::fs::RemoveDirectory(it->path) == ERROR_SUCCESS;
    } else {
      result = ERROR_INVALID_DATA;
      continue;
    }
    if (!ok) result = platform::GetLastError();
  }
  return result;
}

namespace {

bool DeleteFileByName(const std::string& path, HANDLE transaction) {
  namespace k32 = platform::kernel32;
  const DWORD attributes = k32::GetFileAttributesA(path.c_str());
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & platform::fs::FILE_ATTRIBUTE_READONLY) &&
      !k32::SetFileAttributesA(path.c_str(), attributes & ~platform::fs::FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  if (!transaction || BeforeVista()) return k32::DeleteFileA(path.c_str()) != 0;
  const auto delete_transacted = platform::GetProcAddressAs<k32::DeleteFileTransactedAFn>(
      platform::GetModuleHandle(L"kernel32.dll"), "DeleteFileTransactedA");
  if (!delete_transacted) {
    error::throw_win32_error(platform::GetLastError(), kFilesSource, 211,
                             "Unable to find DeleteFileTransactedA entry point");
  }
  return delete_transacted(path.c_str(), transaction) != 0;
}

}  // namespace

DWORD delete_files_by_mask(const std::string& folder, const std::string& mask, HANDLE transaction) {
  if (folder.empty() || mask.empty()) return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_SUCCESS;
  try {
    const std::string base = folder.back() == '\\' ? folder : folder + "\\";
    platform::kernel32::WIN32_FIND_DATAA data;
    platform::fs::FindHandle find =
        platform::kernel32::FindFirstFileA((base + mask).c_str(), &data);
    if (!find) return ERROR_SUCCESS;
    do {
      if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND &&
          result != ERROR_PATH_NOT_FOUND)
        break;
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      if (data.dwFileAttributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) continue;
      if (!DeleteFileByName(base + name, transaction)) result = platform::GetLastError();
    } while (platform::kernel32::FindNextFileA(find, &data));
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return result;
}

}  // namespace files
