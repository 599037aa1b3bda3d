// File and folder removal, optionally inside a Kernel Transaction Manager
// transaction (a HANDLE from platform::fs::CreateTransaction).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace files {

// Clears the read-only attribute (within the transaction when there is one),
// then deletes: DeleteFileW below Windows 6, else DeleteFileTransactedW.
// False on failure (GetLastError tells why); throws error::win32exception when
// the transacted entry point is missing.
bool delete_file(std::wstring_view path, HANDLE transaction);
// RemoveDirectoryW below Windows 6, else RemoveDirectoryTransactedW.
bool remove_directory(std::wstring_view path, HANDLE transaction);
// Removes the folder with everything below it, deepest entries first; never
// descends into a symbolic link or junction (the link itself goes). Returns
// ERROR_SUCCESS or the Win32 code that stopped it (87 for an empty path,
// 8 when listing the tree ran out of memory). With a transaction nothing
// changes on disk until the caller commits it.
DWORD remove_directory_tree(std::wstring_view directory, HANDLE transaction = nullptr);

// Deletes every file (never a folder) of `folder` whose name matches `mask`
// (narrow find, Windows wildcards), clearing read-only first; with a
// transaction on Windows 6.0 and later through DeleteFileTransactedA, looked up
// in kernel32.dll at the call (missing: error::win32exception). Returns 87 for
// an empty folder or mask, 0 when every match went or there was none, else the
// Win32 code of the failure that stopped it (a not-found one does not stop it).
DWORD delete_files_by_mask(const std::string& folder, const std::string& mask,
                           HANDLE transaction = nullptr);

}  // namespace files
