#include "platform/base/module.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"

namespace platform {

namespace {

struct Export {
  DWORD min_major;
  DWORD min_minor;
};

struct Modules {
  std::mutex mutex;
  std::vector<std::wstring> names;  // index + 1 is the module handle
  std::map<std::pair<std::wstring, std::string>, Export> exports;
  std::set<std::pair<std::wstring, std::string>> hidden;
};

std::wstring ModuleKey(std::wstring_view name) {
  std::wstring key = ToLower(name);
  if (key.size() < 4 || key.substr(key.size() - 4) != L".dll") key += L".dll";
  return key;
}

void Add(Modules& m, std::wstring_view module, std::string_view name, DWORD major, DWORD minor) {
  const std::wstring key = ModuleKey(module);
  bool known = false;
  for (const auto& n : m.names) known = known || n == key;
  if (!known) m.names.push_back(key);
  m.exports[{key, std::string(name)}] = Export{major, minor};
}

Modules& GetModules() {
  static Modules* modules = [] {
    auto* m = new Modules();
    Add(*m, L"kernel32", "GetNativeSystemInfo", 5, 1);
    Add(*m, L"kernel32", "IsWow64Process", 5, 1);
    Add(*m, L"kernel32", "Wow64DisableWow64FsRedirection", 5, 2);
    Add(*m, L"kernel32", "Wow64RevertWow64FsRedirection", 5, 2);
    Add(*m, L"kernel32", "Wow64EnableWow64FsRedirection", 5, 2);
    Add(*m, L"kernel32", "DeleteFileTransactedW", 6, 0);
    Add(*m, L"kernel32", "RemoveDirectoryTransactedW", 6, 0);
    Add(*m, L"kernel32", "CreateDirectoryTransactedW", 6, 0);
    Add(*m, L"ktmw32", "CreateTransaction", 6, 0);
    Add(*m, L"ktmw32", "CommitTransaction", 6, 0);
    Add(*m, L"ktmw32", "RollbackTransaction", 6, 0);
    Add(*m, L"ntdll", "NtQuerySystemInformation", 0, 0);
    Add(*m, L"advapi32", "RegDeleteTreeW", 6, 0);
    return m;
  }();
  return *modules;
}

void ResolvedExport() {}

}  // namespace

HMODULE GetModuleHandle(std::wstring_view name) {
  Modules& m = GetModules();
  std::lock_guard lock(m.mutex);
  const std::wstring key = ModuleKey(name);
  for (std::size_t i = 0; i < m.names.size(); ++i) {
    if (m.names[i] == key) return reinterpret_cast<HMODULE>(i + 1);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibrary(std::wstring_view name) {
  return GetModuleHandle(name);
}

FARPROC GetProcAddress(HMODULE module, std::string_view name) {
  const OsIdentity os = GetOsIdentity();
  Modules& m = GetModules();
  std::lock_guard lock(m.mutex);
  const auto index = reinterpret_cast<std::uintptr_t>(module);
  if (index == 0 || index > m.names.size()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::pair<std::wstring, std::string> key{m.names[index - 1], std::string(name)};
  auto it = m.exports.find(key);
  if (it == m.exports.end() || m.hidden.count(key) ||
      std::tie(os.major_version, os.minor_version) <
          std::tie(it->second.min_major, it->second.min_minor)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return &ResolvedExport;
}

void RegisterExport(std::wstring_view module, std::string_view name, DWORD min_major,
                    DWORD min_minor) {
  Modules& m = GetModules();
  std::lock_guard lock(m.mutex);
  Add(m, module, name, min_major, min_minor);
}

void SetExportHiddenForTesting(std::wstring_view module, std::string_view name, bool hidden) {
  Modules& m = GetModules();
  std::lock_guard lock(m.mutex);
  const std::pair<std::wstring, std::string> key{ModuleKey(module), std::string(name)};
  if (hidden) {
    m.hidden.insert(key);
  } else {
    m.hidden.erase(key);
  }
}

}  // namespace platform
