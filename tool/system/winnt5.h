// Export of a registry key with its values and subkeys to a new file in the
// registry editor's text format, version 5.00 (UTF-16LE with byte-order mark,
// CRLF line ends).
#pragma once

#include <string>

#include "platform/fs/file.h"
#include "platform/registry/registry.h"

namespace winnt5 {

// The writer's error flag values.
inline constexpr int kExportOk = 0;
inline constexpr int kExportWriteFailed = 1;  // write or value read failure
inline constexpr int kExportSubkeyNotOpened = 2;
inline constexpr int kExportEnumerationFailed = 3;

// Both paths are UTF-8. Returns 0 when everything was exported; otherwise the
// first failure met (a later success never hides an earlier failure). Throws
// std::system_error (1010) for an unknown root name and error::win32exception
// when the key cannot be opened or the file cannot be created (an existing
// file is never overwritten).
int export_registry_key(const std::string& file_path, const std::string& key_path, bool wow64_32);

// Root names are the full predefined names, compared with their case.
HKEY parse_registry_root(const std::wstring& root_name);
HKEY open_registry_key(const std::wstring& key_path, bool wow64_32);
platform::fs::File create_file_for_write(const std::wstring& path);
std::size_t write_file(platform::fs::File& file, const void* buffer, std::size_t size);

}  // namespace winnt5
