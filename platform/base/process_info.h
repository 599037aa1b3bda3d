// Identity of the running process as Windows code asks for it: process and
// thread ids, the executable's path and the time since the process started.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace platform {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// The executable of the current process, like GetModuleFileName(NULL): its
// Windows path when it lies below the host root's drives, else the host path.
std::wstring GetModuleFileName();

// Milliseconds since the process started, like the C runtime's clock() on Windows.
std::uint32_t ProcessClockMs();

// The effective user of the process; 0 is the system account.
std::uint32_t GetCurrentUserId();

}  // namespace platform
