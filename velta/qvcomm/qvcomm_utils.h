// File and system utilities of the QVCOMM library that need no driver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/nt_open.h"

struct QvcommClient;

// CRC-64/NVME (polynomial 0xAD93D23594C93659, reflected, initial value and
// final XOR all ones). Passing the previous result continues a running CRC
// over the next piece of data; 0 starts a new one.
std::uint64_t QvcommCrc64(const void* data, std::size_t length, std::uint64_t previous);

inline constexpr HRESULT QVCOMM_E_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
inline constexpr HRESULT QVCOMM_E_INVALID_EA_NAME = static_cast<HRESULT>(0x800700FEu);

// One extended attribute of an open file (`name` in narrow characters, below
// 256 of them) into `buffer` of 1..0xFFFF bytes: E_HANDLE for a null or -1
// handle, E_INVALIDARG for an empty name, null buffer or bad size,
// QVCOMM_E_NOT_FOUND when the file lacks it, ERROR_INSUFFICIENT_BUFFER when
// the value is longer than `size`.
HRESULT QvcommQueryFileEa(HANDLE file, const char* name, void* buffer, DWORD size, DWORD* length);

// A file's data streams: u32 count, `count` entries of {u32 name length in
// bytes, u32 offset of the name from the block start}, then the UTF-16 names
// without terminators; exactly 4 + 8 * count + the name bytes long.
struct QvcommStreamList {
  std::uint32_t count;
};

// The stream list of an open file (FileStreamInformation read with a growing
// buffer); QvcommFreeFileStreams frees it.
HRESULT QvcommQueryFileStreamsOfHandle(HANDLE file, QvcommStreamList** list);
HRESULT QvcommFreeFileStreams(QvcommStreamList* list);
// The stream list of a file by path: flags 0..3 (E_INVALIDARG otherwise or
// for a null out pointer). The file is opened for FILE_READ_ATTRIBUTES with no
// sharing: with QvcommOpenFile (case flag = flags) when bit 0x2 is set,
// otherwise oplocked (case flag = bit 0x1), and closed again.
HRESULT QvcommQueryFileStreams(const wchar_t* path, DWORD flags, QvcommStreamList** list);

// An exported routine of a loaded module when the build is at least
// `minimum_build` and the module exports it, else `fallback`; stored once in
// `cache` and taken from there afterwards.
void* QvcommResolveNtdllFunction(std::atomic<void*>* cache, const wchar_t* module,
                                 const char* function, void* fallback, DWORD minimum_build);

// A DOS path as an NT path: one that begins with "\??\" or "\Device\" (any
// case) is used as it stands (`allocated` false, the string points into
// `path`); others are converted into an allocated string (free it with
// platform::fs::RtlFreeUnicodeString). STATUS_OBJECT_NAME_INVALID when the path
// does not end within 0x8000 characters; STATUS_UNSUCCESSFUL when the older
// conversion (builds before 3790 or no status form exported) refuses it.
NTSTATUS QvcommDosPathToNtPath(const wchar_t* path, platform::fs::UNICODE_STRING* nt_path,
                               bool* allocated);

// Opens an existing file by path for `access` with `sharing`; case flag bit
// 0x1 asks for case-sensitive lookup (flag 4 or more: STATUS_INVALID_PARAMETER_4,
// empty path STATUS_INVALID_PARAMETER_1, both converted). Options
// FILE_NON_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, synchronous I/O when
// the access includes SYNCHRONIZE. The handle is stored only on success.
HRESULT QvcommOpenFile(HANDLE* handle, const wchar_t* path, DWORD access, DWORD sharing,
                       DWORD case_flag);

// Opens a file without holding up other openers: on build 7600 and later the
// open requires an oplock and a read-and-handle oplock is requested on the
// handle (STATUS_PENDING is success; the break completes the request with
// `event` signalled). The access must not include write rights, DELETE,
// WRITE_DAC, WRITE_OWNER, SYNCHRONIZE, GENERIC_ALL or GENERIC_WRITE
// (STATUS_INVALID_PARAMETER_2); case flag 0 or 1 (STATUS_INVALID_PARAMETER_4).
// Closing the handle releases the oplock.
HRESULT QvcommOpenFileOplocked(HANDLE* handle, const wchar_t* path, DWORD access, DWORD sharing,
                               DWORD case_flag, HANDLE event);

// Data-file records: a file opened for the driver to map its data (commands
// 35 and 36).
inline constexpr std::uint32_t kQvcommDataFileTag = 0x73734446;  // "FDss"
inline constexpr std::uint32_t kQvcommDataFileOplocked = 0x1;
inline constexpr std::uint32_t kQvcommDataFileSectionQueried = 0x2;
inline constexpr std::uint32_t kQvcommDataFileSectionMapped = 0x4;
inline constexpr std::uint32_t kQvcommDataFileClosing = 0x40000000;
inline constexpr std::uint32_t kQvcommDataFileClosed = 0x80000000;

struct QvcommDataFile {
  std::uint32_t tag = 0;
  std::atomic<std::uint32_t> state{0};
  HANDLE file = nullptr;
};

// E_INVALIDARG for null, E_HANDLE for a wrong tag or no handle.
HRESULT QvcommValidateDataFile(const QvcommDataFile* file);
// Flags as for QvcommQueryFileStreams.
HRESULT QvcommOpenDataFile(QvcommDataFile** file, const wchar_t* path, DWORD flags);
// Closes once (a second close: QVCOMM_E_DELETING_OBJECT) and frees the record.
HRESULT QvcommCloseDataFile(QvcommDataFile* file);
// Command 36: the 48-byte section information into `buffer` (size at least 48).
HRESULT QvcommQueryDataSectionInformation(QvcommClient* client, QvcommDataFile* file, void* buffer,
                                          DWORD size, DWORD* length);
// Command 35 with `value`; the reply (up to `size` bytes) into `buffer`. A
// size of 0 sends nothing and hands back length 0.
HRESULT QvcommMapDataSection(QvcommClient* client, QvcommDataFile* file, const std::uint64_t* value,
                             DWORD size, void* buffer, DWORD* length);

// The same calls under the names the response tasks use: a data section is a
// data-file record, read through command 35 at a file offset.
// Options below 4 as for QvcommOpenDataFile (E_INVALIDARG otherwise or for a
// null out pointer; QVCOMM_E_OUTOFMEMORY without memory).
HRESULT QvcommOpenDataSection(const wchar_t* path, DWORD options, QvcommDataFile** section);
HRESULT QvcommCloseDataSection(QvcommDataFile* section);
// Up to `length` bytes at `offset` into `buffer`, the count read in `*read`;
// a zero length reads 0 bytes. Near the end a read returns fewer bytes; at or
// past it the driver answers end of file (38 in the low 16 bits).
HRESULT QvcommReadDataSection(QvcommClient* client, QvcommDataFile* section, std::uint64_t offset,
                              void* buffer, DWORD length, DWORD* read);
// QvcommQueryFileStreams with an option word below 4 (bit 0: the name is
// looked up case-sensitively); free the list with QvcommFreeList.
HRESULT QvcommGetStreamNames(const wchar_t* path, DWORD options, QvcommStreamList** list);
// E_INVALIDARG for a null list.
HRESULT QvcommFreeList(QvcommStreamList* list);

// Code integrity options of the system (bit 0x4: user-mode code integrity).
HRESULT QvcommQueryCodeIntegrityOptions(DWORD* options);
// False when the query fails.
HRESULT QvcommIsUserModeCodeIntegrityEnabled(bool* enabled);

// The I/O priority (0 very low, 1 low, 2 normal) of the calling thread: null
// or the current-thread pseudo handle (other threads' I/O priority is not
// reachable through a handle here: STATUS_INVALID_HANDLE converted). A
// priority above 2 gives STATUS_INVALID_PARAMETER_1 converted; the previous
// priority is handed back when asked for.
HRESULT QvcommSetThreadIoPriority(HANDLE thread, DWORD priority, DWORD* previous);
