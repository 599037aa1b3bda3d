// SECURITY_ATTRIBUTES of CreateFileW and CreateDirectoryW: the self-relative
// security descriptor a new file or folder is made with.
#pragma once

#include "platform/base/win_types.h"

namespace platform::fs {

struct SECURITY_ATTRIBUTES {
  DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
  void* lpSecurityDescriptor = nullptr;
  BOOL bInheritHandle = 0;
};

}  // namespace platform::fs
