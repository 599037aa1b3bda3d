// The DLL search-order hijacking check of the image load handler: whether a
// different file of the same name lies in a directory the loader's search
// would have reached after the one the DLL came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VELTA::BL {

namespace Kernel {
class ISensorProcess;
}
class ChangedFileProvider;

// At most this many PATH entries of a monitored process are searched.
inline constexpr std::size_t kMaxSearchPathEntries = 256;

// HKLM\System\CurrentControlSet\Control\Session Manager, DWORD
// SafeDllSearchMode: present and nonzero. Any failure: false.
bool IsSafeDllSearchModeEnabled();

// The system and Windows directories in upper case, computed once.
const std::wstring& UpperSystemDirectory();
const std::wstring& UpperWindowsDirectory();

// A directory the monitored process names (PATH entry, current directory) as
// an upper-case absolute normalised path; nullopt for relative, UNC and device
// paths, which are never searched.
std::optional<std::wstring> SearchableDirectory(const std::wstring& path);

// The search list of a process without duplicates (first place kept): the
// application directory, then system, Windows and current directory (safe
// mode) or current, system and Windows directory, then the PATH entries the
// sensor reports (the service's own PATH when it reports none).
std::vector<std::wstring> DllSearchDirectories(Kernel::ISensorProcess* sensor, std::uint32_t pid,
                                               const std::wstring& process_image_path,
                                               const std::wstring& current_directory);

// The first later file of the image's name whose content differs: a
// candidate of another size differs without being read; one of the same size
// is compared by SHA-256. Paths are upper case. Any failure: nullopt.
std::optional<std::wstring> FindHijackingPath(Kernel::ISensorProcess* sensor,
                                              ChangedFileProvider& files,
                                              const std::wstring& image_path, std::uint32_t pid,
                                              const std::wstring& process_image_path,
                                              const std::wstring& current_directory,
                                              const std::vector<std::uint8_t>& image_sha256,
                                              std::uint64_t image_size);

}  // namespace VELTA::BL
