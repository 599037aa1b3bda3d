#include "platform/fs/encryption.h"

#include "platform/base/error.h"
#include "platform/fs/file.h"

namespace platform::fs {

DWORD EncryptFile(std::wstring_view windows_path) {
  const DWORD code = PathExists(windows_path) ? ERROR_NOT_SUPPORTED : ERROR_FILE_NOT_FOUND;
  platform::SetLastError(code);
  return code;
}

}  // namespace platform::fs
