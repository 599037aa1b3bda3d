// File and folder operations by Windows path with the outcomes Windows gives:
// read-only files refuse deletion, open files without delete sharing give
// ERROR_SHARING_VIOLATION, copies and moves reach the disk before they return.
// Each returns ERROR_SUCCESS or the Win32 code, which is also the last error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/fs/security_attributes.h"

namespace platform::fs {

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

inline constexpr DWORD REPLACEFILE_WRITE_THROUGH = 0x1;

// DeleteFileW. A symbolic link is removed itself, never its target.
DWORD DeleteFile(std::wstring_view path);
// RemoveDirectoryW: the folder must be empty (ERROR_DIR_NOT_EMPTY); a symbolic
// link to a folder is removed as the link.
DWORD RemoveDirectory(std::wstring_view path);
// CreateDirectoryW: the parent must exist (ERROR_PATH_NOT_FOUND); an existing
// entry gives ERROR_ALREADY_EXISTS.
DWORD CreateDirectory(std::wstring_view path);
// CreateDirectoryW with SECURITY_ATTRIBUTES (null: as above): the descriptor
// in them gives the new folder its owner and exactly the permission bits its
// DACL grants, as CreateFileW gives a new file; one that does not parse is
// ERROR_INVALID_SECURITY_DESCR and nothing is created.
DWORD CreateDirectory(std::wstring_view path, const SECURITY_ATTRIBUTES* security);
// CreateDirectoryW with a security descriptor granting only its creator:
// the new folder is its owner's alone (mode 0700, whatever the umask). An
// existing entry, a link included, gives ERROR_ALREADY_EXISTS and is left
// as it is. For working folders of data that comes from outside.
DWORD CreateOwnerOnlyDirectory(std::wstring_view path);
// CopyFileW: contents and attributes; fail_if_exists makes an existing target
// ERROR_FILE_EXISTS. The copy is flushed to disk.
DWORD CopyFile(std::wstring_view existing, std::wstring_view new_name, bool fail_if_exists);
// MoveFileExW. With MOVEFILE_DELAY_UNTIL_REBOOT the pair is put on the
// move-at-reboot list instead (an empty new name deletes at restart).
DWORD MoveFileEx(std::wstring_view existing, std::wstring_view new_name, DWORD flags);
// FSCTL_GET_REPARSE_POINT on the entry itself (opened with
// FILE_FLAG_OPEN_REPARSE_POINT): a symbolic link of the host gives
// IO_REPARSE_TAG_SYMLINK and its target as the substitute name in the NT form
// ("\??\C:\target"); a target outside the host's drives gives an empty
// name. ERROR_NOT_A_REPARSE_POINT (4390) for any other entry, the lookup's
// error for a missing one.
DWORD GetReparsePoint(std::wstring_view windows_path, DWORD* tag, std::wstring* substitute_name);

// ReplaceFileW: the replacement takes the replaced file's name (and its
// attributes); the old file is kept under backup_name when one is given.
DWORD ReplaceFile(std::wstring_view replaced, std::wstring_view replacement,
                  std::wstring_view backup_name, DWORD flags = REPLACEFILE_WRITE_THROUGH);

// Same on host paths, for the platform's own files.
DWORD DeleteHostFile(const std::filesystem::path& host_path);
DWORD RemoveHostDirectory(const std::filesystem::path& host_path);

// The move-at-reboot list ("PendingFileRenameOperations"): a file below the host
// root, shared by every process. A restart of the machine is played by
// RunPendingFileRenameOperations.
struct PendingRename {
  std::wstring source;
  std::wstring target;  // empty: delete
};
std::vector<PendingRename> GetPendingFileRenameOperations();
// Performs and clears the list; returns the first failure (the rest still run).
DWORD RunPendingFileRenameOperations();

// GetTempPathW: %TMP%, %TEMP%, %USERPROFILE% or the Windows folder, ending with
// a backslash. The folder is created below the host root when missing.
std::wstring GetTempPath();

// Folders of SHGetFolderPathW, as CSIDL values.
inline constexpr int CSIDL_APPDATA = 0x001a;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
inline constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_SYSTEMX86 = 0x0029;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002b;
inline constexpr int CSIDL_COMMON_DOCUMENTS = 0x002e;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
// SHGetFolderPathW: the path without a trailing backslash; S_OK, or E_INVALIDARG
// for an unknown folder. With CSIDL_FLAG_CREATE the folder is created.
HRESULT SHGetFolderPath(int csidl, std::wstring* path);

}  // namespace platform::fs
