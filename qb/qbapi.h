// The privileged file copy of the quarantine & backup store: a file goes into
// an object file with every stream (data, named streams, extended attributes)
// through the backup interface, its security handed back to the caller, and
// comes back out the same way. Failures raise error::win32exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "tool/system/impersonation.h"

namespace VELTA::QB {

// The calling thread acts as the service (the process token, holding the
// backup and restore privileges) until the scope ends, on every way out.
class Unimpersonated {
 public:
  Unimpersonated();

 private:
  winapi::impersonation_guard restore_;
};

// Enables SeBackupPrivilege and SeRestorePrivilege in the process token in
// one adjustment. Never raises; failures are logged at 100.
void EnableBackupRestorePrivileges();

// Opens an existing file for reading with backup semantics, under the calling
// thread's token. Raises "cannot open file for backup".
HANDLE OpenForBackup(std::wstring_view path);

// Copies every stream of `source` (opened with backup semantics) into a new
// object file at `object_path`, data scrambled. The security stream (header
// and descriptor) comes back in `security` instead of going into the file.
// The object file is closed on every way out; a failed copy leaves it for the
// caller to delete.
void BackupToStorage(HANDLE source, std::wstring_view object_path,
                     std::vector<std::uint8_t>& security, DWORD attributes);

// Rebuilds `destination` from an object file (opened for reading with backup
// semantics) and the security stream kept beside it. With `encrypted` the
// data is written as the object file holds it (scrambled).
void RestoreFromStorage(HANDLE object, std::wstring_view destination,
                        const std::vector<std::uint8_t>& security, DWORD attributes, bool encrypted,
                        std::uint64_t creation_time, std::uint64_t access_time,
                        std::uint64_t write_time);

// A path of 260 characters or more in the form without the length limit:
// "\\?\" before a drive path, "\\?\UNC\" for "\\server\share"; others as given.
std::wstring ToExtendedPath(std::wstring_view path);

// Raises 123 "cannot create file to restore: reparse point" when an existing
// parent folder of `path` is a reparse point.
void CheckNoReparsePoint(std::wstring_view path);

// XORs the bytes with the store's key, byte i with key[i % 8]; applying it
// twice gives the bytes back. Chunks start at multiples of 8 in their stream,
// so each chunk is scrambled on its own.
void Scramble(std::uint8_t* data, std::size_t size);

// Truncates a partly written destination, closes its handle and deletes it
// (by `path` as given); failures are ignored.
void DiscardFile(HANDLE file, std::wstring_view path);

}  // namespace VELTA::QB
