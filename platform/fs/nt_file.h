// Native file queries on handles: NtQueryEaFile over the host file's "user."
// extended attributes (an attribute "NAME" is the xattr "user.NAME", as
// `setfattr -n user.NAME` writes it; the platform's own "user.velta." ones are
// none) and NtQueryInformationFile for the data streams of a file: a file's
// unnamed stream "::$DATA" (a folder has none), then its named streams, each
// kept in the xattr "user.velta.stream.NAME" and listed as ":NAME:$DATA".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::fs {

struct IO_STATUS_BLOCK {
  NTSTATUS Status = 0;
  ULONG_PTR Information = 0;
};

inline constexpr ULONG FileStreamInformation = 22;
// FILE_INTERNAL_INFORMATION: the 64-bit file index (the change journal's file
// reference of the file).
inline constexpr ULONG FileInternalInformation = 6;

inline constexpr NTSTATUS STATUS_NO_EAS_ON_FILE = static_cast<NTSTATUS>(0xC0000052u);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);

// FILE_GET_EA_INFORMATION: u32 next entry offset, u8 name length, the name
// and its NUL. FILE_FULL_EA_INFORMATION: u32 next entry offset, u8 flags,
// u8 name length, u16 value length, the name, its NUL and the value; entries
// start at multiples of 4. With a query list, every listed name gets an
// entry (value length 0 when the file lacks it); without one, every
// attribute the file has. A buffer too small for the first entry gives
// STATUS_BUFFER_TOO_SMALL, for a later one STATUS_BUFFER_OVERFLOW with the
// entries that fit.
NTSTATUS NtQueryEaFile(HANDLE file, IO_STATUS_BLOCK* status, void* buffer, ULONG length,
                       BOOLEAN return_single_entry, const void* ea_list, ULONG ea_list_length,
                       const ULONG* ea_index, BOOLEAN restart_scan);

// NtSetEaFile: FILE_FULL_EA_INFORMATION entries as above; an entry with a
// value sets the attribute (an existing name of another case is replaced),
// one with a value length of 0 removes it. Nothing is written unless every
// entry lies within the buffer, has a name (none of the platform's own) and
// its NUL (STATUS_INVALID_PARAMETER otherwise); a handle without write
// access sets nothing (STATUS_ACCESS_DENIED).
NTSTATUS NtSetEaFile(HANDLE file, IO_STATUS_BLOCK* status, const void* buffer, ULONG length);

// FileStreamInformation and FileInternalInformation (others:
// STATUS_INVALID_INFO_CLASS). Records of
// u32 next entry offset, u32 name length in bytes, i64 stream size, i64
// allocation size and the UTF-16 name from byte 24, each at a multiple of 8.
// When not all fit: STATUS_BUFFER_OVERFLOW with the records that do.
NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* buffer, ULONG length,
                                ULONG information_class);
// The stream records of a file open on the host (its descriptor), as above.
NTSTATUS QueryStreamInformation(int descriptor, IO_STATUS_BLOCK* status, void* buffer,
                                ULONG length);

// Every extended attribute name of a host file (its descriptor), the
// platform's own included.
std::vector<std::string> ListHostAttributeNames(int fd);

}  // namespace platform::fs
