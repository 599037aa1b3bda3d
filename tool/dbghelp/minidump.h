// Process dumps on request (the user-mode API monitor asks for them). A dump
// here is the process report of platform/module: threads and memory map, no
// memory contents, so the type flags choose nothing.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace tool::dbghelp {

inline constexpr DWORD kMiniDumpTypeBeforeVista = 0x323;
inline constexpr DWORD kMiniDumpType = 0x1A25;

// Raises error::win32exception: ERROR_INVALID_PARAMETER for a process that is
// gone, as OpenProcess answers, or the error of creating the file.
void write_process_minidump(const std::wstring& file_name, DWORD process_id, DWORD dump_type);

}  // namespace tool::dbghelp
