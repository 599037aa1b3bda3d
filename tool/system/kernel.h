// Object-manager directories and the drive names found in them: the DOS
// device directories of every logon session and the global one, so a scan of
// "all drives" also sees drives mapped inside one session only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winapi {

// The source reported by the listing's exceptions.
inline constexpr const char* kKernelSource = "tool/system/kernel";

// The names of the objects of `directory` whose type name is exactly `type`
// ("Directory", "SymbolicLink"), in the order the object manager reports them.
// A directory that does not exist gives an empty list; other failures raise
// error::win32exception with the NTSTATUS or the last error.
std::vector<std::wstring> list_object_directory(const std::wstring& directory,
                                                const std::wstring& type);

// Two characters, the second ':'.
bool is_drive_name(std::wstring_view name);

// The drive names of every session's logon DOS devices, then those of
// \GLOBAL??; a drive present in both is listed twice, the session's first.
std::vector<std::wstring> get_dos_drives();

}  // namespace winapi

namespace VELTA::BL {
// The same list under the name the task library knows it by.
inline std::vector<std::wstring> EnumerateDriveNames() { return winapi::get_dos_drives(); }
}  // namespace VELTA::BL

namespace device_path_resolver {
// The drive ("C:") among GetLogicalDriveStringsW's roots whose DOS device
// (QueryDosDeviceW) equals `volume` ignoring case; "" when none does.
std::wstring find_drive_letter(std::wstring_view volume);
}  // namespace device_path_resolver
