// Windows paths on the host. Drive X: is the folder "x" under the host root;
// names compare without regard to case, as on NTFS, so a component resolves to
// an existing entry of any case before a new one is made.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::fs {

// Collapses separators ('/' becomes '\'), "." and ".." (never above the drive),
// strips the "\\?\" and "\??\" prefixes, upper-cases the drive letter and maps
// "\Device\HarddiskVolumeN" to its drive. Relative paths are taken from C:\.
// Fails with ERROR_INVALID_NAME for names Windows rejects (<>:"|?* and control
// characters in a component) and ERROR_BAD_NETPATH for UNC paths.
std::optional<std::wstring> NormalizeWindowsPath(std::wstring_view path, DWORD* error = nullptr);

// The host file for a Windows path; components match existing entries without
// regard to case. Throws platform::Win32Exception on an invalid path. Answers
// for drive paths that existed in the case they were written are remembered
// until ForgetResolvedPaths.
std::filesystem::path ToHostPath(std::wstring_view windows_path);
// With `name_unchecked`, a drive path whose folder matched in another case may
// come back as that folder and the name as written, without asking whether
// the name is there (*name_unchecked then true): for an open of an existing
// entry, which finds that out itself and, finding nothing, asks again
// without it; such an answer is remembered for the next caller that takes
// one, as long as the folder's is. *folder_missing tells that a drive path's
// folder was not found, so that no entry can be there.
std::optional<std::filesystem::path> TryToHostPath(std::wstring_view windows_path,
                                                   DWORD* error = nullptr,
                                                   bool* name_unchecked = nullptr,
                                                   bool* folder_missing = nullptr);

// Drops every remembered resolution of a drive path (see TryToHostPath): the
// operations of this library that add, remove or rename entries call it.
void ForgetResolvedPaths();
// Forgets them when it goes out of scope: after the change, on every way out.
struct ForgetResolvedPathsAfter {
  ForgetResolvedPathsAfter() = default;
  ForgetResolvedPathsAfter(const ForgetResolvedPathsAfter&) = delete;
  ForgetResolvedPathsAfter& operator=(const ForgetResolvedPathsAfter&) = delete;
  ~ForgetResolvedPathsAfter() { ForgetResolvedPaths(); }
};

// The Windows path of a host file below the host root ("C:\ProgramData\x");
// nullopt for a file outside every drive.
std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& host_path);

// Volume table: "\Device\HarddiskVolume1" is C: by default; tests add more
// (drive letter 0: a volume without a letter).
std::wstring DeviceNameForDrive(wchar_t drive_letter);
std::optional<wchar_t> DriveForDeviceName(std::wstring_view device_name);
void MapVolume(std::wstring_view device_name, wchar_t drive_letter);

// The file system each volume carries (NTFS unless a test sets another); the
// Filter Manager attaches by it and FAT-like volumes lack stream contexts.
enum class FileSystemKind { kNtfs, kRefs, kFat32, kRaw };
void MapVolume(std::wstring_view device_name, wchar_t drive_letter, FileSystemKind kind);
bool SetVolumeFileSystem(std::wstring_view device_name, FileSystemKind kind);
struct VolumeEntry {
  std::wstring device_name;
  wchar_t drive;
  FileSystemKind kind;
};
// Every volume, ordered by upper-cased device name.
std::vector<VolumeEntry> ListVolumes();
// The file system of the first volume (in that order) with the drive letter,
// either case; nullopt when no volume has it.
std::optional<FileSystemKind> DriveFileSystem(wchar_t drive_letter);
// Back to the single C: volume (NTFS).
void ResetVolumesForTesting();

// How long a folder must have stood unchanged before the listing read for a
// case-insensitive look-up is kept (two seconds, beyond any file system's
// time step); tests shorten it to see kept listings followed.
void SetFolderListingSettleTimeForTesting(std::chrono::nanoseconds settle);

}  // namespace platform::fs
