// Image names of processes: kernel32's QueryFullProcessImageNameW and
// "psapi.dll"'s GetProcessImageFileNameW and GetModuleFileNameExW, over a
// process opened with platform::security::OpenProcess and the host's
// /proc/<pid>/exe. An image on a host-root drive has its Windows path
// ("C:\...") or its native path ("\Device\HarddiskVolumeN\..."); any other
// image keeps its host path, in both forms. Another account's process gives
// ERROR_ACCESS_DENIED where the host will not show its image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/win_types.h"
#include "platform/module/module.h"
#include "platform/security/process.h"

namespace platform {

inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_NAME_WIN32 = 0;
inline constexpr DWORD PROCESS_NAME_NATIVE = 1;

namespace kernel32 {
// Needs PROCESS_QUERY_LIMITED_INFORMATION or PROCESS_QUERY_INFORMATION.
// *size is the buffer's characters on entry and the path's (without its NUL)
// on success; a short buffer gives ERROR_INSUFFICIENT_BUFFER with *size set
// to the characters needed, NUL included, and nothing written.
BOOL QueryFullProcessImageNameW(const security::ProcessHandle& process, DWORD flags, wchar_t* name,
                                DWORD* size);
}  // namespace kernel32

namespace psapi {
// The native path; needs PROCESS_QUERY_INFORMATION or
// PROCESS_QUERY_LIMITED_INFORMATION. Returns its length, or 0 with
// ERROR_INSUFFICIENT_BUFFER when it does not fit with its NUL.
DWORD GetProcessImageFileNameW(const security::ProcessHandle& process, wchar_t* name, DWORD size);
// The main module's (null module) Windows path; needs
// PROCESS_QUERY_INFORMATION and PROCESS_VM_READ. A path that does not fit is
// cut to size - 1 characters and its NUL, returning size - 1 with
// ERROR_INSUFFICIENT_BUFFER. Another module gives ERROR_INVALID_HANDLE: the
// host keeps no module list of other processes.
DWORD GetModuleFileNameExW(const security::ProcessHandle& process, HMODULE module, wchar_t* name,
                           DWORD size);
}  // namespace psapi

// The Windows path of a host file on a host-root drive or share, also when
// the root is named through a symbolic link the kernel's path has resolved;
// nullopt for a file outside them.
std::optional<std::wstring> WindowsPathOfHostFile(const std::filesystem::path& host);

// The image path of the process in the Win32 or native form; an error code
// when it cannot be read.
DWORD ProcessImagePath(const security::ProcessHandle& process, DWORD form, std::wstring* path);

}  // namespace platform
