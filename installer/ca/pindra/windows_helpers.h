// Finding and loading system libraries from the process's own system folder.
#pragma once

#include <string>

#include "platform/module/module.h"

namespace pindra {

// The folder this process loads its system libraries from, ending with '\'
// (SysWOW64 for a 32-bit process on 64-bit Windows).
std::wstring GetSystemFolder();
// Loads folder + file; throws std::runtime_error naming the file on failure.
platform::HMODULE LoadSystemLibrary(const std::wstring& folder, const std::wstring& file);
// Throws std::runtime_error naming the function when it is missing.
platform::FARPROC GetFunction(platform::HMODULE module, const char* name);

}  // namespace pindra
