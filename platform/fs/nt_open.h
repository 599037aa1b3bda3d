// Native opens by NT path: DOS-to-NT path conversion, NtOpenFile with the open
// options product code uses (FILE_OPEN_REQUIRING_OPLOCK included), the oplock
// request of NtFsControlFile and the folder scan of NtQueryDirectoryFile.
//
// Oplocks are Linux leases: FSCTL_REQUEST_OPLOCK takes a read lease on the
// open where the host grants one (the handle must be read-only and nobody may
// hold the file open for writing), so another opener that wants to write waits
// until the handle closes (at most the host's lease-break time,
// /proc/sys/fs/lease-break-time). Where no lease is granted the request is
// still accepted and pends, blocking no one. Either way the request answers
// STATUS_PENDING; a break completes it (status block, 24-byte output, event)
// and so does closing the handle (STATUS_OPLOCK_HANDLE_CLOSED). The break
// notification is the host's SIGIO, which this layer handles for the process.
#pragma once

#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/nt_file.h"

namespace platform::fs {

// A counted string of the native API. Length and MaximumLength count two
// bytes per character, as on Windows, whatever the width of wchar_t; the
// buffer is terminated.
struct UNICODE_STRING {
  USHORT Length = 0;
  USHORT MaximumLength = 0;
  wchar_t* Buffer = nullptr;
};

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;

struct OBJECT_ATTRIBUTES {
  ULONG Length = sizeof(OBJECT_ATTRIBUTES);
  HANDLE RootDirectory = nullptr;
  const UNICODE_STRING* ObjectName = nullptr;
  ULONG Attributes = 0;
  void* SecurityDescriptor = nullptr;
  void* SecurityQualityOfService = nullptr;
};

// Open options.
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
inline constexpr ULONG FILE_OPEN_REQUIRING_OPLOCK = 0x00010000;

inline constexpr DWORD SYNCHRONIZE = 0x00100000;

inline constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006u);
inline constexpr NTSTATUS STATUS_OPLOCK_HANDLE_CLOSED = 0x00000216;
inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = static_cast<NTSTATUS>(0xC000003Bu);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BAu);
inline constexpr NTSTATUS STATUS_BAD_NETWORK_PATH = static_cast<NTSTATUS>(0xC00000BEu);
inline constexpr NTSTATUS STATUS_OPLOCK_NOT_GRANTED = static_cast<NTSTATUS>(0xC00000E2u);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103u);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = static_cast<NTSTATUS>(0xC0000106u);
inline constexpr NTSTATUS STATUS_CANNOT_BREAK_OPLOCK = static_cast<NTSTATUS>(0xC0000909u);

// RtlDosPathNameToNtPathName_U_WithStatus: "C:\x" and relative paths (taken
// from C:\, "." and ".." collapsed) become "\??\C:\x", "\\?\X" becomes
// "\??\X" unchanged, "\\.\X" becomes "\??\X", "\\server\share\x" becomes
// "\??\UNC\server\share\x". The string is allocated: free it with
// RtlFreeUnicodeString. `file_part` (optional) gets the last component
// inside the new buffer; the relative-name argument must be null.
// STATUS_OBJECT_NAME_INVALID for an empty or invalid path, STATUS_NAME_TOO_LONG
// past 32767 characters.
NTSTATUS RtlDosPathNameToNtPathName_U_WithStatus(const wchar_t* dos_path, UNICODE_STRING* nt_path,
                                                 wchar_t** file_part, void* relative_name);
// The older form: false where the other fails.
BOOLEAN RtlDosPathNameToNtPathName_U(const wchar_t* dos_path, UNICODE_STRING* nt_path,
                                     wchar_t** file_part, void* relative_name);
void RtlFreeUnicodeString(UNICODE_STRING* string);

// NtOpenFile of an existing file or folder by NT path ("\??\C:\x" or
// "\Device\HarddiskVolumeN\x"; a root directory handle is not supported:
// STATUS_INVALID_PARAMETER). Without OBJ_CASE_INSENSITIVE every component
// must match the stored name's case (else STATUS_OBJECT_NAME_NOT_FOUND).
// FILE_NON_DIRECTORY_FILE refuses a folder (STATUS_FILE_IS_A_DIRECTORY),
// FILE_DIRECTORY_FILE a file (STATUS_NOT_A_DIRECTORY). Sharing is checked
// against every other open (STATUS_SHARING_VIOLATION). With
// FILE_OPEN_REQUIRING_OPLOCK the open never waits for another open's lease:
// STATUS_CANNOT_BREAK_OPLOCK instead.
NTSTATUS NtOpenFile(HANDLE* handle, DWORD access, const OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* status, ULONG share_access, ULONG open_options);
NTSTATUS NtClose(HANDLE handle);

inline constexpr ULONG FSCTL_REQUEST_OPLOCK = 0x00090240;
inline constexpr ULONG OPLOCK_LEVEL_CACHE_READ = 0x1;
inline constexpr ULONG OPLOCK_LEVEL_CACHE_HANDLE = 0x2;
inline constexpr ULONG OPLOCK_LEVEL_CACHE_WRITE = 0x4;
inline constexpr ULONG REQUEST_OPLOCK_INPUT_FLAG_REQUEST = 0x1;
inline constexpr ULONG REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED = 0x1;

struct REQUEST_OPLOCK_INPUT_BUFFER {
  USHORT StructureVersion;  // 1
  USHORT StructureLength;   // 12
  ULONG RequestedOplockLevel;
  ULONG Flags;
};
static_assert(sizeof(REQUEST_OPLOCK_INPUT_BUFFER) == 12);

struct REQUEST_OPLOCK_OUTPUT_BUFFER {
  USHORT StructureVersion;
  USHORT StructureLength;
  ULONG OriginalOplockLevel;
  ULONG NewOplockLevel;
  ULONG Flags;
  DWORD AccessMode;
  USHORT ShareMode;
};
static_assert(sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) == 24);

// NtFsControlFile: FSCTL_REQUEST_OPLOCK only (others
// STATUS_INVALID_DEVICE_REQUEST). The input must be version 1, length 12 and
// ask for a read oplock (with or without handle caching; write caching:
// STATUS_OPLOCK_NOT_GRANTED) with the request flag; the output must hold 24
// bytes (STATUS_BUFFER_TOO_SMALL). A handle opened for synchronous I/O, a
// folder or a second request on one handle get STATUS_OPLOCK_NOT_GRANTED.
// Accepted: STATUS_PENDING; status, output and event stay in use until the
// request completes.
NTSTATUS NtFsControlFile(HANDLE handle, HANDLE event, void* apc_routine, void* apc_context,
                         IO_STATUS_BLOCK* status, ULONG control_code, const void* input,
                         ULONG input_length, void* output, ULONG output_length);

inline constexpr ULONG FileDirectoryInformation = 1;

// FILE_DIRECTORY_INFORMATION: u32 next entry offset (0 for the last), u32
// file index, creation, last access, last write and change times, end of
// file and allocation size (i64 each), u32 attributes, u32 name length in
// bytes (two per character) and the UTF-16 name from byte 64; entries start
// at multiples of 8.
inline constexpr std::size_t kFileDirectoryInformationHeader = 64;

// NtQueryDirectoryFile on a folder handle, FileDirectoryInformation only
// (others STATUS_INVALID_INFO_CLASS). The first query (or a restart) reads
// the folder: "." and "..", then the entries in upper-cased name order; the
// name pattern of the first query (null or "*": all; '*' and '?' wildcards,
// case-insensitive) holds for the scan. Entries that fit are handed out (one
// with return_single_entry); a first entry whose name does not fit is handed
// out cut with STATUS_BUFFER_OVERFLOW; a buffer below the 64-byte header gives
// STATUS_INFO_LENGTH_MISMATCH. The end is STATUS_NO_MORE_FILES (a first query
// that matches nothing: STATUS_NO_SUCH_FILE). Completes at once; the event,
// when given, is signalled.
NTSTATUS NtQueryDirectoryFile(HANDLE handle, HANDLE event, void* apc_routine, void* apc_context,
                              IO_STATUS_BLOCK* status, void* buffer, ULONG length,
                              ULONG information_class, BOOLEAN return_single_entry,
                              const UNICODE_STRING* file_name, BOOLEAN restart_scan);

namespace nt_open_testing {
// Opens with FILE_OPEN_REQUIRING_OPLOCK fail with this status, as a file
// system that refuses the option or the oplock does (0: they open).
void SetOplockOpenAnswer(NTSTATUS status);
// Oplock requests accepted since the last reset.
int OplockRequestCount();
void Reset();
}  // namespace nt_open_testing

}  // namespace platform::fs
