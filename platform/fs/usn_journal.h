// The NTFS change journal of each volume: a journal per drive in
// <root>/fs/usn/<drive>.db, appended by the file operations of this library
// (opens by Windows path, writes, truncation, close, delete, rename) and by
// test control. Outside processes and the platform's own files are not
// journaled. The control codes answer with the record layouts Windows writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/file.h"

namespace platform::fs {

struct OVERLAPPED;

using USN = std::int64_t;

inline constexpr DWORD FSCTL_ENUM_USN_DATA = 0x000900B3;
inline constexpr DWORD FSCTL_READ_USN_JOURNAL = 0x000900BB;
inline constexpr DWORD FSCTL_READ_FILE_USN_DATA = 0x000900EB;
inline constexpr DWORD FSCTL_WRITE_USN_CLOSE_RECORD = 0x000900EF;
inline constexpr DWORD FSCTL_QUERY_USN_JOURNAL = 0x000900F4;
// Input: a USHORT format. NONE clears FILE_ATTRIBUTE_COMPRESSED, the others
// set it (attributes.h); the contents stay as they are on disk.
inline constexpr DWORD FSCTL_SET_COMPRESSION = 0x0009C040;
inline constexpr USHORT COMPRESSION_FORMAT_NONE = 0;
inline constexpr USHORT COMPRESSION_FORMAT_DEFAULT = 1;
inline constexpr USHORT COMPRESSION_FORMAT_LZNT1 = 2;

inline constexpr DWORD ERROR_JOURNAL_NOT_ACTIVE = 1179;
inline constexpr DWORD ERROR_JOURNAL_ENTRY_DELETED = 1181;

inline constexpr DWORD USN_REASON_DATA_OVERWRITE = 0x00000001;
inline constexpr DWORD USN_REASON_DATA_EXTEND = 0x00000002;
inline constexpr DWORD USN_REASON_DATA_TRUNCATION = 0x00000004;
inline constexpr DWORD USN_REASON_NAMED_DATA_OVERWRITE = 0x00000010;
inline constexpr DWORD USN_REASON_NAMED_DATA_EXTEND = 0x00000020;
inline constexpr DWORD USN_REASON_NAMED_DATA_TRUNCATION = 0x00000040;
inline constexpr DWORD USN_REASON_FILE_CREATE = 0x00000100;
inline constexpr DWORD USN_REASON_FILE_DELETE = 0x00000200;
inline constexpr DWORD USN_REASON_RENAME_OLD_NAME = 0x00001000;
inline constexpr DWORD USN_REASON_RENAME_NEW_NAME = 0x00002000;
inline constexpr DWORD USN_REASON_BASIC_INFO_CHANGE = 0x00008000;
inline constexpr DWORD USN_REASON_STREAM_CHANGE = 0x00200000;
inline constexpr DWORD USN_REASON_CLOSE = 0x80000000;

// The reference of the root folder of a volume (record 5, sequence 5).
inline constexpr std::uint64_t kRootFileReference = 0x0005000000000005ull;

struct USN_JOURNAL_DATA_V0 {
  std::uint64_t UsnJournalID;
  USN FirstUsn;
  USN NextUsn;
  USN LowestValidUsn;
  USN MaxUsn;
  std::uint64_t MaximumSize;
  std::uint64_t AllocationDelta;
};
static_assert(sizeof(USN_JOURNAL_DATA_V0) == 56);

struct READ_USN_JOURNAL_DATA_V0 {
  USN StartUsn;
  DWORD ReasonMask;
  DWORD ReturnOnlyOnClose;
  std::uint64_t Timeout;
  std::uint64_t BytesToWaitFor;
  std::uint64_t UsnJournalID;
};
static_assert(sizeof(READ_USN_JOURNAL_DATA_V0) == 40);

struct READ_USN_JOURNAL_DATA_V1 {
  USN StartUsn;
  DWORD ReasonMask;
  DWORD ReturnOnlyOnClose;
  std::uint64_t Timeout;
  std::uint64_t BytesToWaitFor;
  std::uint64_t UsnJournalID;
  WORD MinMajorVersion;
  WORD MaxMajorVersion;
};
static_assert(sizeof(READ_USN_JOURNAL_DATA_V1) == 48);

struct MFT_ENUM_DATA_V0 {
  std::uint64_t StartFileReferenceNumber;
  USN LowUsn;
  USN HighUsn;
};
static_assert(sizeof(MFT_ENUM_DATA_V0) == 24);

struct MFT_ENUM_DATA_V1 {
  std::uint64_t StartFileReferenceNumber;
  USN LowUsn;
  USN HighUsn;
  WORD MinMajorVersion;
  WORD MaxMajorVersion;
};
static_assert(sizeof(MFT_ENUM_DATA_V1) == 32);

// Fixed sizes of the record layouts before the file name.
inline constexpr std::size_t kUsnRecordV2HeaderSize = 60;
inline constexpr std::size_t kUsnRecordV3HeaderSize = 76;
inline constexpr std::size_t kUsnRecordV4HeaderSize = 64;

// The file reference of a file on a drive: inode (48 bits) and generation (16
// bits); the drive's root folder is kRootFileReference. 0 when it is missing.
std::uint64_t FileReferenceOf(const std::filesystem::path& host_path);

// The journal of a drive: ERROR_JOURNAL_NOT_ACTIVE when it has none (deleted,
// or a file system without journals), ERROR_INVALID_FUNCTION on a RAW volume.
DWORD QueryUsnJournal(wchar_t drive, USN_JOURNAL_DATA_V0* data);

// The FSCTL requests on a volume or file handle, with the buffers as sent.
// Handles of CreateFileW("\\?\C:") (the volume) and of files both take them;
// a volume handle cannot read a file's own USN data and a file handle cannot
// enumerate. ERROR_INVALID_FUNCTION for other codes.
BOOL DeviceIoControl(HANDLE device, DWORD control_code, const void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned, OVERLAPPED* overlapped);

// FSCTL_WRITE_USN_CLOSE_RECORD on an open file: a close record with the
// reasons gathered by this open so far; *usn is its USN.
DWORD WriteUsnCloseRecord(File& file, USN* usn);

// FSCTL_READ_FILE_USN_DATA on an open file: its latest record (version 2,
// or the version the optional 4-byte request asks for) into `out`.
DWORD ReadFileUsnData(File& file, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned);

namespace usn_testing {
// Deletes the drive's journal (1179 until it is created again).
void DeleteJournal(wchar_t drive);
// Creates the journal afresh with a new id, keeping no records.
void CreateJournal(wchar_t drive);
// Appends a record as the file system would for a change of a file not made
// through this library; returns its USN (0 without a journal).
USN AppendRecord(std::wstring_view windows_path, DWORD reason);
// Drops the records below `usn`, as a full journal does; FirstUsn moves up.
void DropRecordsBefore(wchar_t drive, USN usn);
}  // namespace usn_testing

}  // namespace platform::fs
