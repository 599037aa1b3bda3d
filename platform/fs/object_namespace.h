// The object-manager namespace as the directory-object calls of ntdll show it,
// a view over the host's own tables rather than a store of its own:
//   \                               Directory "GLOBAL??", Directory "Sessions"
//   \GLOBAL??                       SymbolicLink per drive of the volume table,
//                                   per volume ("Volume{...}", "HarddiskVolumeN")
//                                   and the fixed device links
//   \Sessions                       Directory per WTS session ("0", "1", ...)
//   \Sessions\<s>                   Directory "DosDevices"
//   \Sessions\<s>\DosDevices        Directory per logon of the session in the
//                                   LSA table ("00000000-000003e7")
//   \Sessions\<s>\DosDevices\<luid> SymbolicLink per drive mapped for that logon
// Names compare without regard to case, as the object manager's do by default.
// A directory that is missing, at any level, gives STATUS_OBJECT_NAME_NOT_FOUND.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/fs/nt_open.h"
#include "platform/security/token.h"

namespace platform::fs {

inline constexpr DWORD DIRECTORY_QUERY = 0x0001;
inline constexpr DWORD DIRECTORY_TRAVERSE = 0x0002;

inline constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;

static_assert(sizeof(UNICODE_STRING) == 16);

// One record of the listing. The names' characters follow the records (and
// the zero record that ends them) inside the caller's buffer, terminated.
struct OBJECT_DIRECTORY_INFORMATION {
  UNICODE_STRING Name;
  UNICODE_STRING TypeName;
};
static_assert(sizeof(OBJECT_DIRECTORY_INFORMATION) == 32);

// Opens a directory of the view by its path (absolute, or relative to
// RootDirectory, a handle of this call). STATUS_OBJECT_NAME_NOT_FOUND for a
// missing directory, STATUS_OBJECT_TYPE_MISMATCH for a link,
// STATUS_OBJECT_PATH_SYNTAX_BAD for a path without the leading backslash,
// STATUS_OBJECT_NAME_INVALID for an empty component. Close with NtClose.
NTSTATUS NtOpenDirectoryObject(HANDLE* handle, DWORD access, const OBJECT_ATTRIBUTES* attributes);

// Lists the directory from entry `*context` (0 with `restart_scan`): as many
// records as the buffer holds, a zero record after them, then the names.
// `*context` becomes the index of the next entry. STATUS_MORE_ENTRIES while
// entries remain, STATUS_SUCCESS when the last was returned,
// STATUS_NO_MORE_ENTRIES when none was left; STATUS_BUFFER_TOO_SMALL (with the
// bytes one entry needs in `*return_length`) when not even one fits, and then
// nothing is written. The handle needs DIRECTORY_QUERY (STATUS_ACCESS_DENIED).
// The view is read at each call: a directory whose source went away is empty.
NTSTATUS NtQueryDirectoryObject(HANDLE directory, void* buffer, ULONG length,
                                BOOLEAN return_single_entry, BOOLEAN restart_scan, ULONG* context,
                                ULONG* return_length);

namespace object_namespace_testing {
// Maps a drive letter inside one logon's DOS devices (the logon's session
// comes from the LSA table); unmapping removes it. Kept by this process.
void MapLogonDrive(const security::LUID& logon, wchar_t drive);
void UnmapLogonDrive(const security::LUID& logon, wchar_t drive);
void ResetLogonDrives();
}  // namespace object_namespace_testing

}  // namespace platform::fs
