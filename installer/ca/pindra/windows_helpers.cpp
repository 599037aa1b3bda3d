/*
 * Resolves system library functions in three steps: GetSystemFolder picks the folder that matches
 * the process's bitness, LoadSystemLibrary loads a file from it by path, and GetFunction looks up
 * an export in the loaded module. Load and lookup failures become exceptions carrying the Windows
 * error code, so a caller never receives a null handle or pointer.
 */
#include "installer/ca/pindra/windows_helpers.h"

#include <optional>
#include <stdexcept>

#include "installer/ca/common/helpers.h"
#include "platform/base/error.h"
#include "platform/fs/operations.h"
#include "tool/system/codepage.h"
#include "tool/system/winapi.h"
#include "tool/system/wow64.h"

namespace pindra {

std::wstring GetSystemFolder() {
  std::wstring folder = winapi::expand_environment_text(L"%WINDIR%\\System32\\");
  int csidl = platform::fs::CSIDL_SYSTEM;
  if (winapi::is_wow64()) {
    folder = winapi::expand_environment_text(L"%WINDIR%\\SysWOW64\\");
    csidl = platform::fs::CSIDL_SYSTEMX86;
  }
  std::wstring path;
  // The folder built from %WINDIR% stays in use when the shell call fails; the shell's path needs
  // the trailing backslash added.
  if (platform::fs::SHGetFolderPath(csidl, &path) == S_OK) folder = path + L"\\";
  return folder;
}

platform::HMODULE LoadSystemLibrary(const std::wstring& folder, const std::wstring& file) {
  const std::wstring path = winapi::make_path(std::nullopt, folder, file, std::nullopt);
  platform::HMODULE module = platform::LoadLibrary(path);
  if (!module)
    throw std::runtime_error("Could not load the dynamic library '" + conv_to_char(file) +
                             "': error = " + std::to_string(platform::GetLastError()) + ".");
  return module;
}

platform::FARPROC GetFunction(platform::HMODULE module, const char* name) {
  platform::FARPROC function = platform::GetProcAddress(module, name);
  if (!function)
    throw std::runtime_error(std::string("Could not locate the function '") + name +
                             "' (Error = " + std::to_string(platform::GetLastError()) + ").");
  return function;
}

}  // namespace pindra
