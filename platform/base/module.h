// Modules and their exports, as far as code resolves Windows functions at run
// time: an export exists when the configured Windows release has it. Callers
// test for it and then call the platform function directly.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

using HMODULE = void*;
using FARPROC = void (*)();

namespace platform {

// A known system module ("kernel32.dll", "kernel32", any case), else null with
// ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandle(std::wstring_view name);
HMODULE LoadLibrary(std::wstring_view name);
// Non-null when the module exports the name on the configured release, else
// null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, std::string_view name);

// Adds an export present from the given Windows version on.
void RegisterExport(std::wstring_view module, std::string_view name, DWORD min_major = 0,
                    DWORD min_minor = 0);
// Test control: hides (or shows again) one export whatever the version.
void SetExportHiddenForTesting(std::wstring_view module, std::string_view name, bool hidden);

}  // namespace platform
