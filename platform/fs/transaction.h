// Kernel Transaction Manager as far as file removal needs it: deletions and
// folder removals made in a transaction are checked when they are asked for and
// take effect together at commit, all or none. Closing the last handle of an
// uncommitted transaction rolls it back, which leaves everything in place.
#pragma once

#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::fs {

// CreateTransaction: a handle for CloseHandle, or null.
HANDLE CreateTransaction();
// Each returns ERROR_SUCCESS or the Win32 code (also the last error).
DWORD CommitTransaction(HANDLE transaction);
DWORD RollbackTransaction(HANDLE transaction);

// DeleteFileTransactedW and RemoveDirectoryTransactedW. The checks of the
// plain calls apply now (missing entry, read-only, sharing, non-empty folder,
// where entries deleted in the same transaction count as gone).
DWORD DeleteFileTransacted(std::wstring_view path, HANDLE transaction);
DWORD RemoveDirectoryTransacted(std::wstring_view path, HANDLE transaction);
// CopyFileTransactedW (no progress routine, no cancel flag): the copy is made
// at once, so that the transaction's own later requests see it, and removed
// again when the transaction does not commit. fail_if_exists is
// COPY_FILE_FAIL_IF_EXISTS.
DWORD CopyFileTransacted(std::wstring_view existing, std::wstring_view new_name,
                         bool fail_if_exists, HANDLE transaction);
// SetFileAttributesTransactedW: takes effect at once (so that the transaction's
// own later requests see it) and is undone when the transaction does not commit.
DWORD SetFileAttributesTransacted(std::wstring_view path, DWORD attributes, HANDLE transaction);

}  // namespace platform::fs
