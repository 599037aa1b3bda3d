// Modules and their exports looked up by name, like GetModuleHandle,
// LoadLibrary and GetProcAddress. The host has no Windows system libraries:
// "kernel32.dll" and "ntdll.dll" are always loaded and export the functions this
// layer provides (see kernel32.h); every other name is not found.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform {

struct ModuleHandleTag;
using HMODULE = ModuleHandleTag*;
using FARPROC = void (*)();

// A module already loaded; null and ERROR_MOD_NOT_FOUND (126) when it is not.
// Names compare without regard to case; ".dll" is implied when no extension is given.
HMODULE GetModuleHandle(std::wstring_view name);
// Loads (here: finds) a module and counts the reference; null and 126 when unknown.
HMODULE LoadLibrary(std::wstring_view name);
BOOL FreeLibrary(HMODULE module);
// null and ERROR_PROC_NOT_FOUND (127) for a missing export.
FARPROC GetProcAddress(HMODULE module, const char* name);

template <class F>
F GetProcAddressAs(HMODULE module, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(module, name));
}

// Test control: make an export appear or disappear, and restore the built-in set.
namespace module_testing {
void RemoveExport(std::wstring_view module, const char* name);
void AddExport(std::wstring_view module, const char* name, FARPROC function);
void ResetModules();
}  // namespace module_testing

}  // namespace platform
