// Whether a file can be changed only by the running account: what code that
// loads or copies a file it will run checks first.
#pragma once

#include <filesystem>
#include <string>

namespace platform::fs {

// True when the Windows path names a regular file (not a link) owned by the
// running account without group or other write access, in a folder owned by
// that account or root, likewise without group or other write access. On
// false, *why (when given) says which condition failed.
bool IsPrivateFile(const std::wstring& windows_path, std::string* why = nullptr);
// The same for a host file outside the host root's drives (a module beside
// the running program).
bool IsPrivateHostFile(const std::filesystem::path& file, std::string* why = nullptr);

}  // namespace platform::fs
