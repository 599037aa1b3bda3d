// Reads of open files through an OVERLAPPED, the service's own folder and
// environment expansion, as the hashing and image code uses them.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/fs/file_handle.h"

namespace winapi {

using platform::fs::OVERLAPPED;

// ReadFile at the OVERLAPPED's offset. A null out count fails with
// ERROR_INVALID_PARAMETER; end of file is success with 0 bytes; a pending read
// is waited for. After a read that returned bytes the OVERLAPPED's offset moves
// past them. False (with the last error set) on any other failure.
bool read_file_overlapped(HANDLE file, void* buffer, DWORD count, DWORD* read,
                          OVERLAPPED* overlapped);

// The folder of the program's own file, with a trailing backslash.
std::wstring get_module_file_name();

// %VAR% references expanded; unknown variables stay as written; empty in, empty out.
std::wstring expand_environment_text(std::wstring_view text);

}  // namespace winapi
