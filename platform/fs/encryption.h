// EncryptFileW: the file system's own encryption of one file. This platform's
// file systems offer none, so the call always fails with ERROR_NOT_SUPPORTED
// (also the last error); callers must treat that as "left unencrypted".
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::fs {

// ERROR_SUCCESS or the Win32 code; ERROR_FILE_NOT_FOUND for a missing file.
DWORD EncryptFile(std::wstring_view windows_path);

}  // namespace platform::fs
