#include "platform/module/psapi.h"

#include <algorithm>
#include <filesystem>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"

namespace platform {

std::optional<std::wstring> WindowsPathOfHostFile(const std::filesystem::path& host) {
  if (auto windows = fs::ToWindowsPath(host)) return windows;
  std::error_code ec;
  const auto root = std::filesystem::canonical(HostRoot(), ec);
  if (ec) return std::nullopt;
  const auto rel = host.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return fs::ToWindowsPath(HostRoot() / rel);
}

namespace {

std::wstring NativeForm(const std::wstring& windows) {
  if (windows.size() >= 2 && windows[1] == L':') {
    const std::wstring device = fs::DeviceNameForDrive(windows[0]);
    if (!device.empty()) return device + windows.substr(2);
  } else if (windows.rfind(L"\\\\", 0) == 0) {
    return L"\\Device\\Mup" + windows.substr(1);
  }
  return windows;
}

bool CanQuery(const security::ProcessHandle& process) {
  return (process.access() &
          (security::PROCESS_QUERY_INFORMATION | security::PROCESS_QUERY_LIMITED_INFORMATION)) != 0;
}

}  // namespace

DWORD ProcessImagePath(const security::ProcessHandle& process, DWORD form, std::wstring* path) {
  if (!process) return ERROR_INVALID_HANDLE;
  std::filesystem::path host;
  if (DWORD error = security::GetProcessHostImagePath(process, &host); error != ERROR_SUCCESS)
    return error;
  const auto windows = WindowsPathOfHostFile(host);
  if (!windows) {
    *path = Utf8ToWide(host.string());
  } else {
    *path = form == PROCESS_NAME_NATIVE ? NativeForm(*windows) : *windows;
  }
  return ERROR_SUCCESS;
}

namespace {

// The path of a process opened with a query right, or false with the last error set.
bool QueriedImagePath(const security::ProcessHandle& process, DWORD form, std::wstring* path) {
  if (!CanQuery(process)) {
    SetLastError(process ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return false;
  }
  if (DWORD error = ProcessImagePath(process, form, path); error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace

namespace kernel32 {

BOOL QueryFullProcessImageNameW(const security::ProcessHandle& process, DWORD flags, wchar_t* name,
                                DWORD* size) {
  if (size == nullptr || name == nullptr || (flags & ~PROCESS_NAME_NATIVE) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring path;
  if (!QueriedImagePath(process, flags, &path)) return 0;
  if (*size <= path.size()) {
    *size = static_cast<DWORD>(path.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(path.begin(), path.end(), name);
  name[path.size()] = 0;
  *size = static_cast<DWORD>(path.size());
  return 1;
}

}  // namespace kernel32

namespace psapi {

DWORD GetProcessImageFileNameW(const security::ProcessHandle& process, wchar_t* name, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring path;
  if (!QueriedImagePath(process, PROCESS_NAME_NATIVE, &path)) return 0;
  if (size <= path.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(path.begin(), path.end(), name);
  name[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

DWORD GetModuleFileNameExW(const security::ProcessHandle& process, HMODULE module, wchar_t* name,
                           DWORD size) {
  if (name == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  constexpr DWORD kNeeded = security::PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if ((process.access() & kNeeded) != kNeeded) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::wstring path;
  if (DWORD error = ProcessImagePath(process, PROCESS_NAME_WIN32, &path); error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  const std::size_t copied = std::min<std::size_t>(path.size(), size - 1);
  std::copy_n(path.begin(), copied, name);
  name[copied] = 0;
  if (copied < path.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(copied);
}

}  // namespace psapi

}  // namespace platform
