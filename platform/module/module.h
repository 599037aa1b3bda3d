// Modules and their exports looked up by name, like GetModuleHandle,
// LoadLibrary and GetProcAddress. The host has no Windows system libraries:
// "kernel32.dll" and "ntdll.dll" are always loaded and export the functions this
// layer provides (see kernel32.h); "bcrypt.dll" (bcrypt.h) and the service's
// "crypto_ssl_1_1.dll" (crypto_ssl.h), "wintrust.dll" (platform/crypto/wintrust.h)
// and "wevtapi.dll" (platform/eventlog/eventlog.h), "psapi.dll" (psapi.h),
// "dnsapi.dll" and "iphlpapi.dll" (platform/net/dnsapi.h, iphlpapi.h),
// "fwpuclnt.dll" (platform/wfp/fwpm.h)
// are built in too and found by base name,
// whatever folder the caller names; "advapi32.dll" exports the audit-policy
// calls (platform/security/audit_policy.h) and QueryServiceConfig2W
// (platform::scm::QueryServiceConfig2, platform/scm/service_database.h), "netapi32.dll" the network
// management and domain role calls (platform/security/netapi.h), "wtsapi32.dll" the session
// calls (platform/security/wts.h). Any other name is a module file of
// ours on the host (a shared object named like its Windows module, "x.dll"): a
// path maps through the host root, a bare name is looked for in the running
// program's folder; it is loaded with dlopen, its exports are its dynamic
// symbols (a decorated name "_f@16" is the symbol "_f$16", since ELF names
// cannot carry "@") and the last FreeLibrary unloads it. The module list is
// the process's: a module file is found by GetModuleHandle while it is loaded,
// whichever image of the process loaded it.
//
// Module file names (GetModuleFileName): a built-in module lies in the system
// folder ("%SystemRoot%\system32\kernel32.dll"), except "crypto_ssl_1_1.dll",
// which lies in the running program's folder; a program's message table lies
// in the folder of the image that registered it; a module file has the Windows
// path of its host file through the host root ("C:\Program Files\x\y.dll"),
// or its host path when it lies outside the host root's drives.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform {

struct ModuleHandleTag;
using HMODULE = ModuleHandleTag*;
using FARPROC = void (*)();

// A module already loaded; null and ERROR_MOD_NOT_FOUND (126) when it is not.
// Names compare without regard to case; ".dll" is implied when no extension is given.
// A bare name finds a module file by its base name, a path only the module
// loaded from that file (built-in modules answer to their base name in any folder).
HMODULE GetModuleHandle(std::wstring_view name);
// Loads a module and counts the reference; null and 126 when no file is
// found, 193 (ERROR_BAD_EXE_FORMAT) when the file cannot be loaded.
HMODULE LoadLibrary(std::wstring_view name);
BOOL FreeLibrary(HMODULE module);

inline constexpr DWORD LOAD_LIBRARY_REQUIRE_SIGNED_TARGET = 0x00000080;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;
inline constexpr DWORD kKnownLoadFlags =
    LOAD_LIBRARY_REQUIRE_SIGNED_TARGET | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
// LoadLibraryExW: the file handle must be null; unknown flags give
// ERROR_INVALID_PARAMETER. No file is ever read: the built-in module of the
// base name serves (built-in modules are the host's signed system files).
HMODULE LoadLibraryEx(std::wstring_view name, void* file, DWORD flags);
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
// GetModuleHandleExW: the module of `name` as GetModuleHandle finds it (null:
// the running program's), or with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the
// loaded module whose image holds the address `name` stands for (an address
// in the program itself gives the program's module). Counts a reference that
// FreeLibrary gives back, unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
// GET_MODULE_HANDLE_EX_FLAG_PIN keeps the module loaded until the process
// ends, whatever FreeLibrary is called. FALSE with *module null and 126 when
// no module is found; ERROR_INVALID_PARAMETER (87) for a null `module`,
// unknown flags, or PIN together with UNCHANGED_REFCOUNT.
BOOL GetModuleHandleEx(DWORD flags, const wchar_t* name, HMODULE* module);
// GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
// GET_MODULE_HANDLE_EX_FLAG_PIN: keeps the loaded module holding `address`
// in the process until it ends; FALSE when no loaded module holds it.
BOOL PinModuleOf(const void* address);
// GetModuleFileNameW: the module's file (see the file names above; a null
// module is the running program, as platform::GetModuleFileName() gives it).
// Writes the path and its NUL and returns its length; a path that does not
// fit is cut to size - 1 characters and its NUL, returning size with
// ERROR_INSUFFICIENT_BUFFER (122). 0 with ERROR_MOD_NOT_FOUND for a module
// file that is no longer loaded, ERROR_INVALID_PARAMETER for a null buffer.
DWORD GetModuleFileName(HMODULE module, wchar_t* name, DWORD size);
// null and ERROR_PROC_NOT_FOUND (127) for a missing export.
FARPROC GetProcAddress(HMODULE module, const char* name);

// A function the process defines for the modules it loads, as a Windows
// program exports one its libraries find with GetProcAddress on the
// program's module: the first symbol of that name in the process's global
// scope (the program's, then its loaded libraries'); null when there is none.
FARPROC FindProcessSymbol(const char* name);

template <class F>
F GetProcAddressAs(HMODULE module, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(module, name));
}

// Message tables of our own programs, what a Windows module carries as its
// message-table resource: a program registers its table under its module
// name ("velta.exe"), which GetModuleHandle and LoadLibrary then find. Texts
// are stored as the message compiler leaves them (ending with CR LF). The
// module lies in the folder of the image (program or module file) that calls this.
void RegisterMessageTable(std::wstring_view module, std::map<DWORD, std::wstring> messages);

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// FormatMessageW over a module's message table (FORMAT_MESSAGE_FROM_HMODULE) or
// over the system's (FORMAT_MESSAGE_FROM_SYSTEM, the texts of Win32MessageText),
// with FORMAT_MESSAGE_ARGUMENT_ARRAY (the inserts are texts) or
// FORMAT_MESSAGE_IGNORE_INSERTS. %1 to %99 insert (a "!s!" type may follow),
// %n is a line break (CR LF), %0 ends the message without its own line
// break, %%, %. and %! stand for the character. Writes the text and its NUL
// into buffer and returns its length; 0 with the last error 317 for an id
// the table lacks, 122 when the buffer is too small, 87 for other flags or
// inserts without arguments, 6 for a module without a table.
DWORD FormatMessageW(DWORD flags, HMODULE module, DWORD message_id, DWORD language_id,
                     wchar_t* buffer, DWORD size, const wchar_t* const* arguments);
// The same with the number of texts `arguments` holds: a message that names
// an insert past them fails with 87 (ERROR_INVALID_PARAMETER) instead of
// reading beyond the array, as the count-less form must.
DWORD FormatMessageW(DWORD flags, HMODULE module, DWORD message_id, DWORD language_id,
                     wchar_t* buffer, DWORD size, const wchar_t* const* arguments,
                     std::size_t argument_count);

// Test control: make an export appear or disappear, and restore the built-in set.
// Exports that arrived with a later Windows release are missing while the OS
// identity names an older one.
namespace module_testing {
void RemoveExport(std::wstring_view module, const char* name);
// Hides (or shows again) one export whatever the configured release.
void SetExportHidden(std::wstring_view module, const char* name, bool hidden);
void AddExport(std::wstring_view module, const char* name, FARPROC function);
// Loading the module fails with `code` (0: loads again); GetModuleHandle still
// finds it while it is resident.
void SetLoadError(std::wstring_view module, DWORD code);
// A module that is not resident is found only after a successful load.
void SetResident(std::wstring_view module, bool resident);
void ResetModules();
}  // namespace module_testing

}  // namespace platform
