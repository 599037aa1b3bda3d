/*
 * Picks one of three system calls that name a process's image, by Windows version, and hides the
 * choice behind one resolver interface. The constructor loads the library, looks the call up and
 * gives its address to the matching resolver. To resolve an id, the resolver opens the process and
 * makes the call; the two calls that answer with NT device paths then pass their result through
 * DosPath, which tries device_path_to_dos_path first. A resolver holds a bare function pointer
 * into the loaded module, so the module must outlive it.
 */
#include "tool/system/process_image_name.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/system_info.h"
#include "platform/fs/volumes.h"
#include "platform/module/psapi.h"
#include "platform/security/process.h"
#include "tool/system/error.h"
#include "tool/system/system_version.h"
#include "tool/system/wow64.h"

namespace winapi {

namespace {

using platform::security::ProcessHandle;
using ModuleFileNameFn = decltype(&platform::psapi::GetModuleFileNameExW);
using ImageFileNameFn = decltype(&platform::psapi::GetProcessImageFileNameW);
using FullImageNameFn = decltype(&platform::kernel32::QueryFullProcessImageNameW);

constexpr DWORD kInitialCharacters = 260;

// The caller passes its own __LINE__, since one taken here would name this helper. Call it
// straight after the failed call, before another call can replace the thread's last error.
[[noreturn]] void RaiseLastError(int line) {
  error::throw_last_error(platform::GetLastError(), kWinapiSource, line);
}

// The error comes from the returned status, not from GetLastError. The caller gets a handle only
// when the open succeeded.
ProcessHandle Open(DWORD access, DWORD pid) {
  ProcessHandle process;
  const DWORD status = platform::security::OpenProcess(access, pid, &process);
  if (status != ERROR_SUCCESS) error::throw_last_error(status, kWinapiSource, __LINE__);
  return process;
}

// The call with a buffer of 260 characters, doubled while it is too small,
// up to the longest path there is; then that call's error.
template <class Call>
std::wstring GrowingCall(const Call& call) {
  // The sizes tried are 260, 520, 1040 and so on to 16640, then 32767 in place of 33280.
  std::vector<wchar_t> buffer(kInitialCharacters);
  for (;;) {
    DWORD length = 0;
    // `call` returns whether it succeeded and sets length to the characters written without the
    // terminator; only that many are copied.
    if (call(buffer.data(), static_cast<DWORD>(buffer.size()), &length))
      return std::wstring(buffer.data(), length);
    const DWORD status = platform::GetLastError();
    if (status != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= kMaxImagePathCharacters)
      error::throw_last_error(status, kWinapiSource, __LINE__);
    buffer.resize(std::min<std::size_t>(buffer.size() * 2, kMaxImagePathCharacters));
  }
}

// The native path in DOS form, or with the redirector's device name taken out
// (\Device\Mup\server\share\file becomes \\server\share\file).
std::wstring DosPath(const std::wstring& native, const std::wstring& redirector) {
  std::wstring dos;
  // Drive letters are tried first; only a path that no drive's device begins gets the redirector
  // treatment.
  if (device_path_to_dos_path(native.c_str(), native.size(), dos)) return dos;
  std::wstring path = native;
  // The name is passed without its leading backslash. That one stays and joins the one after the
  // name to form the two that start a UNC path. Without a match the native path is returned as it
  // is.
  const std::size_t at = path.find(redirector);
  if (at != std::wstring::npos) path.erase(at, redirector.size());
  return path;
}

}  // namespace

class process_image_name<wchar_t>::nt_name_resolver : public name_resolver {
 public:
  explicit nt_name_resolver(ModuleFileNameFn call) : call_(call) {}
  void resolve(DWORD pid, std::wstring& path) override {
    // GetModuleFileNameExW reads the module list out of the target's memory, so it needs
    // PROCESS_VM_READ besides the query right.
    const ProcessHandle process =
        Open(platform::security::PROCESS_QUERY_INFORMATION | platform::PROCESS_VM_READ, pid);
    wchar_t buffer[kInitialCharacters];
    // A null module asks for the process's own executable. There is one attempt with a fixed
    // buffer here, and the result is already a DOS path, so DosPath is not involved.
    const DWORD length = call_(process, nullptr, buffer, kInitialCharacters);
    if (length == 0) RaiseLastError(__LINE__);
    path.assign(buffer, length);
  }

 private:
  ModuleFileNameFn call_;
};

class process_image_name<wchar_t>::xp_name_resolver : public name_resolver {
 public:
  explicit xp_name_resolver(ImageFileNameFn call) : call_(call) {}
  void resolve(DWORD pid, std::wstring& path) override {
    const ProcessHandle process = Open(platform::security::PROCESS_QUERY_INFORMATION, pid);
    // This call returns the length itself, with 0 for failure, so the lambda adapts it to the
    // success-and-length form GrowingCall expects.
    const std::wstring native = GrowingCall([&](wchar_t* buffer, DWORD size, DWORD* length) {
      *length = call_(process, buffer, size);
      return *length != 0;
    });
    path = DosPath(native, L"Device\\LanmanRedirector");
  }

 private:
  ImageFileNameFn call_;
};

class process_image_name<wchar_t>::vista_name_resolver : public name_resolver {
 public:
  explicit vista_name_resolver(FullImageNameFn call) : call_(call) {}
  void resolve(DWORD pid, std::wstring& path) override {
    // The limited right exists from Vista on and is granted for more processes than
    // PROCESS_QUERY_INFORMATION.
    const ProcessHandle process = Open(platform::security::PROCESS_QUERY_LIMITED_INFORMATION, pid);
    // The length goes in as the buffer's capacity and comes back as the characters written, so it
    // must be set again for each attempt.
    const std::wstring native = GrowingCall([&](wchar_t* buffer, DWORD size, DWORD* length) {
      *length = size;
      return call_(process, platform::PROCESS_NAME_NATIVE, buffer, length) != 0;
    });
    path = DosPath(native, L"Device\\Mup");
  }

 private:
  FullImageNameFn call_;
};

process_image_name<wchar_t>::process_image_name() {
  platform::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!platform::GetVersionEx(&version)) RaiseLastError(__LINE__);
  const bool vista = version.dwMajorVersion > 5;
  module_ = platform::LoadLibrary(vista ? L"Kernel32.dll" : L"psapi.dll");
  if (module_ == nullptr) RaiseLastError(__LINE__);
  try {
    if (vista) {
      // get_proc_address raises when the export is absent, so a resolver is never built around a
      // null pointer.
      resolver_ = std::make_unique<vista_name_resolver>(reinterpret_cast<FullImageNameFn>(
          get_proc_address(module_, "QueryFullProcessImageNameW")));
    } else if (version.dwMajorVersion == 5 && version.dwMinorVersion >= 1) {
      resolver_ = std::make_unique<xp_name_resolver>(
          reinterpret_cast<ImageFileNameFn>(get_proc_address(module_, "GetProcessImageFileNameW")));
    } else {
      resolver_ = std::make_unique<nt_name_resolver>(
          reinterpret_cast<ModuleFileNameFn>(get_proc_address(module_, "GetModuleFileNameExW")));
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the module has to be
    // freed here.
    platform::FreeLibrary(module_);
    throw;
  }
}

process_image_name<wchar_t>::~process_image_name() {
  // The resolver goes first because its pointer leads into the module freed next.
  resolver_.reset();
  platform::FreeLibrary(module_);
}

bool device_path_to_dos_path(const wchar_t* path, std::size_t length, std::wstring& dos_path) {
  const DWORD needed = platform::fs::GetLogicalDriveStringsW(0, nullptr);
  if (needed == 0) RaiseLastError(__LINE__);
  std::vector<wchar_t> drives(needed + 1);
  const DWORD stored =
      platform::fs::GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
  // A result as large as the buffer means the drive list outgrew it between the two calls.
  if (stored >= drives.size()) RaiseLastError(__LINE__);
  const std::wstring_view native(path, length);
  // The list is a run of null-terminated roots such as "C:\" closed by an empty string, which ends
  // the loop.
  for (const wchar_t* root = drives.data(); *root != L'\0'; root += std::wcslen(root) + 1) {
    // QueryDosDeviceW takes the drive without its trailing backslash.
    const wchar_t drive[3] = {root[0], L':', L'\0'};
    std::vector<wchar_t> device(kInitialCharacters);
    for (;;) {
      if (platform::fs::QueryDosDeviceW(drive, device.data(), static_cast<DWORD>(device.size())) !=
          0)
        break;
      const DWORD status = platform::GetLastError();
      if (status != ERROR_INSUFFICIENT_BUFFER || device.size() >= kMaxImagePathCharacters)
        error::throw_last_error(status, kWinapiSource, __LINE__);
      device.resize(device.size() * 2);
    }
    // QueryDosDeviceW can return several strings; the view stops at the first null, so only the
    // current mapping is compared.
    const std::wstring_view device_text(device.data());
    if (device_text.size() > native.size()) continue;
    // The device must end where a path component ends: \Device\HarddiskVolume1
    // is no prefix of \Device\HarddiskVolume10\file.
    if (native.substr(0, device_text.size()) == device_text &&
        (native.size() == device_text.size() || native[device_text.size()] == L'\\')) {
      // With \Device\HarddiskVolume2 on C:, the device is 23 characters long, so
      // \Device\HarddiskVolume2\dir\file leaves \dir\file and gives C:\dir\file.
      dos_path = std::wstring(drive) + std::wstring(native.substr(device_text.size()));
      return true;
    }
  }
  return false;
}

}  // namespace winapi
