// BackupRead, BackupWrite and BackupSeek: every stream of a file as one byte
// sequence, each stream a WIN32_STREAM_ID header, its UTF-16 name and its data.
// A file gives, in order: its security descriptor (when security is asked;
// the self-relative one of "user.velta.security", else the one its owner,
// group and mode stand for), its extended attributes (the FILE_FULL_EA_INFORMATION
// list NtQueryEaFile gives), its contents, then each named stream
// ":NAME:$DATA" (the xattr "user.velta.stream.NAME"). A read never runs past
// the end of the stream it is in. A call sequence keeps its state in
// `*context` (null at the start); the call with `abort` set frees it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::fs {

inline constexpr DWORD BACKUP_DATA = 1;
inline constexpr DWORD BACKUP_EA_DATA = 2;
inline constexpr DWORD BACKUP_SECURITY_DATA = 3;
inline constexpr DWORD BACKUP_ALTERNATE_DATA = 4;
// The other kinds the format defines; this platform's files yield none of
// them, and a write passes over their data.
inline constexpr DWORD BACKUP_LINK = 5;
inline constexpr DWORD BACKUP_PROPERTY_DATA = 6;
inline constexpr DWORD BACKUP_OBJECT_ID = 7;
inline constexpr DWORD BACKUP_REPARSE_DATA = 8;
inline constexpr DWORD BACKUP_SPARSE_BLOCK = 9;
inline constexpr DWORD BACKUP_TXFS_DATA = 10;
inline constexpr DWORD BACKUP_GHOSTED_FILE_EXTENTS = 11;
inline constexpr DWORD ERROR_SEEK = 25;

#pragma pack(push, 4)
// The stream header; the name (dwStreamNameSize bytes of UTF-16, no NUL)
// follows it, then Size bytes of data.
struct WIN32_STREAM_ID {
  DWORD dwStreamId = 0;
  DWORD dwStreamAttributes = 0;
  std::int64_t Size = 0;
  DWORD dwStreamNameSize = 0;
};
#pragma pack(pop)
inline constexpr std::size_t kStreamHeaderSize = 20;
static_assert(sizeof(WIN32_STREAM_ID) == kStreamHeaderSize);

// Both need a handle of a file (ERROR_INVALID_HANDLE otherwise). At the end of
// the streams a read succeeds with 0 bytes.
BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD count, DWORD* read, BOOL abort,
                BOOL process_security, void** context);
// Rebuilds each stream as its bytes arrive: contents at their offset, the
// extended attributes, named streams and (with `process_security`) the
// descriptor when their stream is complete. A damaged header or list gives
// ERROR_INVALID_DATA, a damaged descriptor ERROR_INVALID_SECURITY_DESCR, an
// owner other than the file's or the caller's without SeRestorePrivilege
// enabled in the caller's token ERROR_INVALID_OWNER, a
// named stream or attribute too large for the host ERROR_DISK_FULL.
BOOL BackupWrite(HANDLE file, const BYTE* buffer, DWORD count, DWORD* written, BOOL abort,
                 BOOL process_security, void** context);
// Skips forward inside the current stream's data, never into the next stream:
// a shorter move than asked fails with ERROR_SEEK after moving to the end.
BOOL BackupSeek(HANDLE file, DWORD low, DWORD high, DWORD* low_moved, DWORD* high_moved,
                void** context);

// SetFileValidData: needs SeManageVolumePrivilege enabled in the caller's
// token (ERROR_PRIVILEGE_NOT_HELD) and a length within the file
// (ERROR_INVALID_PARAMETER). Linux keeps no valid data length: nothing changes.
BOOL SetFileValidData(HANDLE file, std::int64_t valid_data_length);

namespace backup_testing {
// The next BackupRead delivers at most `after_bytes` and fails with `code`.
void FailNextRead(DWORD after_bytes, DWORD code);
// The next contents write of BackupWrite to this file fails with ERROR_DISK_FULL.
void FailNextWrite(std::wstring_view windows_path);
// The next BackupRead sequence of this (existing) file yields `bytes` instead
// of the streams the file holds: what a damaged or altered file would yield.
// Reads still stop at the end of each stream as its header gives it; a
// header, name or data the bytes cut short ends where they end. False when
// the file does not exist.
bool YieldRawStreams(std::wstring_view windows_path, std::string_view bytes);
void Reset();
}  // namespace backup_testing

}  // namespace platform::fs
