// The volumes of the host as Windows names them: each entry of the volume
// table has a stable GUID path ("\\?\Volume{...}\", name-based on the host
// root and its device name), a device name, an optional drive letter and a
// file-system kind. Sizes come from statvfs of the drive's host folder (the
// host root for a volume without a letter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/nt_file.h"

namespace platform::fs {

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// Accepted on volume opens; the host's own caching stays in place.
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;

// FS_INFORMATION_CLASS values served by NtQueryVolumeInformationFile.
inline constexpr ULONG FileFsVolumeInformation = 1;
inline constexpr ULONG FileFsSizeInformation = 3;
inline constexpr ULONG FileFsAttributeInformation = 5;
// The volume object id (16 bytes) and 48 bytes of extended information; NTFS
// volumes only (others: STATUS_INVALID_PARAMETER).
inline constexpr ULONG FileFsObjectIdInformation = 8;
inline constexpr std::size_t kFsObjectIdInformationSize = 64;

// Layouts of the three classes (the name and label follow the fixed part).
inline constexpr std::size_t kFsVolumeInformationHeader =
    18;  // time, serial, label length, objects
inline constexpr std::size_t kFsSizeInformationSize =
    24;  // total, available, sectors/unit, bytes/sector
inline constexpr std::size_t kFsAttributeInformationHeader =
    12;  // flags, max component, name length

// The GUID path of a volume of the table, with its trailing backslash.
std::wstring VolumeGuidPath(std::wstring_view device_name);
// The device name of "\\?\Volume{...}" (with or without the trailing
// backslash), or nullopt when no volume of the table has that GUID.
std::optional<std::wstring> DeviceOfVolumeGuidPath(std::wstring_view path);

// FindFirstVolumeW / FindNextVolumeW / FindVolumeClose: the table's GUID
// paths in table order. A name longer than `length` characters (with its NUL)
// gives ERROR_FILENAME_EXCED_RANGE; the end gives ERROR_NO_MORE_FILES.
HANDLE FindFirstVolumeW(wchar_t* name, DWORD length);
BOOL FindNextVolumeW(HANDLE find, wchar_t* name, DWORD length);
BOOL FindVolumeClose(HANDLE find);

// QueryDosDeviceW: "C:" gives its device name; a volume GUID name
// ("Volume{...}", the GUID path without "\\?\") gives the volume's device.
// The result is a multi-string (the name, NUL, NUL); returns the characters
// stored, or 0 with ERROR_FILE_NOT_FOUND / ERROR_INSUFFICIENT_BUFFER.
DWORD QueryDosDeviceW(const wchar_t* device_name, wchar_t* target, DWORD max);

// The drive letters of the volume table, upper case, in letter order.
std::vector<wchar_t> DriveLetters();

// GetLogicalDriveStringsW: the roots of the table's drives in letter order
// ("C:\", NUL, "D:\", NUL, ..., NUL). Returns the characters stored without
// the closing NUL; when `length` (characters) cannot hold them all with it,
// nothing is written and the answer is the length needed, closing NUL included.
DWORD GetLogicalDriveStringsW(DWORD length, wchar_t* buffer);

// GetDriveTypeW of a root ("C:\", "C:" or a GUID path): DRIVE_FIXED for the
// table's disks, DRIVE_CDROM for "\Device\CdRomN", DRIVE_NO_ROOT_DIR otherwise.
UINT GetDriveTypeW(const wchar_t* root_path);

// FilterGetDosName: "C:" for a volume's device name (or GUID path); a volume
// without a letter gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), a buffer of
// fewer than 3 characters HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
HRESULT FilterGetDosName(const wchar_t* volume_name, wchar_t* dos_name, DWORD size);

// NtQueryVolumeInformationFile on a volume handle (CreateFileW of "\\?\C:" or
// of a GUID path without its backslash) or a file handle opened by Windows
// path. A buffer below the fixed part gives STATUS_INFO_LENGTH_MISMATCH; a
// name or label cut short STATUS_BUFFER_OVERFLOW with the bytes that fit.
NTSTATUS NtQueryVolumeInformationFile(HANDLE handle, IO_STATUS_BLOCK* status, void* buffer,
                                      ULONG length, ULONG information_class);

// FILE_ID_DESCRIPTOR: size 24; type 0 a 64-bit id, 2 a 128-bit one (ours
// in its low half).
struct FILE_ID_DESCRIPTOR {
  DWORD dwSize;
  DWORD Type;
  std::uint8_t Id[16];
};
static_assert(sizeof(FILE_ID_DESCRIPTOR) == 24);
inline constexpr DWORD FileIdType = 0;
inline constexpr DWORD ExtendedFileIdType = 2;

// OpenFileById: the file or folder of the volume whose file reference is the
// id (ERROR_INVALID_PARAMETER for an unknown id or a bad descriptor); the open
// behaves as CreateFileW of its path with OPEN_EXISTING.
HANDLE OpenFileById(HANDLE volume, const FILE_ID_DESCRIPTOR* id, DWORD access, DWORD share_mode,
                    void* security, DWORD flags);

// The drive of a volume handle (0 for a volume without a letter), or nullopt
// when the handle is not a volume's.
std::optional<wchar_t> DriveOfVolumeHandle(HANDLE handle);

}  // namespace platform::fs
