// Checks of what an action takes from its CustomActionData or from
// properties before it touches the machine with it: deferred actions run as
// LocalSystem, so a folder, file, key, service name or program named there
// must be one the product may change. A refused input raises InputRefused,
// whose text names the input and why; the action's handler logs it and
// fails with 1603.
#pragma once

#include <string>
#include <vector>

#include "installer/ca/common/registry_location.h"
#include "installer/ca/common/setup.h"

namespace utility {

// setup::Exception 0x8007000D "Refused <what> '<value>': <reason>."
class InputRefused : public setup::Exception {
 public:
  InputRefused(const std::wstring& what, const std::wstring& value, const std::wstring& reason);
};

// Keys are at most this many components deep.
inline constexpr std::size_t kMaxRegistryDepth = 512;

// A local absolute drive path ("C:\..."): no "..", no device, "\\?\" or UNC
// form, no name Windows rejects, no symbolic link, junction or other reparse
// point on any existing component from the drive's first folder on, and not
// a protected folder itself (a drive root, the Windows and system folders,
// Program Files and Common Files, the profiles folder and each profile).
void CheckLocalPath(const std::wstring& path, const std::wstring& what);
// CheckLocalPath, and nothing inside the Windows folder either.
void CheckFolderToRemove(const std::wstring& path, const std::wstring& what);
// One of the product's own services.
void CheckServiceName(const std::wstring& name);
const std::vector<std::wstring>& ProductServiceNames();
// At least two components below one of the four hives (HKCR, HKCU, HKLM,
// HKU), none empty or longer than 255 characters, at most kMaxRegistryDepth
// deep, no control character.
void CheckRegistryPath(const registry_helper::RegistryKeyLocation& location);
// CheckLocalPath, and inside `folder` (the installation folder).
void CheckProgramPath(const std::wstring& program, const std::wstring& folder,
                      const std::wstring& what);
// A plain file-name part (letters, digits, '{', '}', '-', '_', '.'; at most
// 64 characters, not "." or ".."), for texts that become part of a name.
void CheckNamePart(const std::wstring& text, const std::wstring& what);

// The protected folders of CheckLocalPath, upper-cased, without a trailing
// separator.
std::vector<std::wstring> ProtectedFolders();
// Upper-cased, separators as '\', without a trailing separator.
std::wstring ComparablePath(const std::wstring& path);

}  // namespace utility
