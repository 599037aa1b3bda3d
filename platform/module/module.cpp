#include "platform/module/module.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/module/kernel32.h"

namespace platform {

struct ModuleHandleTag {
  std::wstring name;
  std::map<std::string, FARPROC> exports;
  int load_count = 1;
};

namespace {

template <class F>
FARPROC Fn(F f) {
  return reinterpret_cast<FARPROC>(f);
}

struct Modules {
  std::mutex mutex;
  std::map<std::wstring, ModuleHandleTag> table;

  Modules() { Reset(); }

  void Reset() {
    table.clear();
    auto& k32 = table[L"KERNEL32.DLL"];
    k32.name = L"kernel32.dll";
    k32.exports = {
        {"IsWow64Process", Fn(&kernel32::IsWow64Process)},
        {"Wow64DisableWow64FsRedirection", Fn(&kernel32::Wow64DisableWow64FsRedirection)},
        {"Wow64RevertWow64FsRedirection", Fn(&kernel32::Wow64RevertWow64FsRedirection)},
        {"Wow64EnableWow64FsRedirection", Fn(&kernel32::Wow64EnableWow64FsRedirection)},
        {"SetFileInformationByHandle", Fn(&kernel32::SetFileInformationByHandle)},
        {"SetThreadDescription", Fn(&kernel32::SetThreadDescription)},
        {"GetThreadDescription", Fn(&kernel32::GetThreadDescription)},
    };
    auto& nt = table[L"NTDLL.DLL"];
    nt.name = L"ntdll.dll";
    nt.exports = {
        {"RtlNtStatusToDosError", Fn(&ntdll::RtlNtStatusToDosError)},
    };
  }
};

Modules& State() {
  static Modules modules;
  return modules;
}

std::wstring Key(std::wstring_view name) {
  std::wstring key = ToUpper(name);
  const auto slash = key.find_last_of(L"\\/");
  if (slash != std::wstring::npos) key.erase(0, slash + 1);
  if (key.find(L'.') == std::wstring::npos) key += L".DLL";
  return key;
}

HMODULE Find(std::wstring_view name) {
  auto& state = State();
  auto it = state.table.find(Key(name));
  if (it == state.table.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &it->second;
}

}  // namespace

HMODULE GetModuleHandle(std::wstring_view name) {
  std::lock_guard lock(State().mutex);
  return Find(name);
}

HMODULE LoadLibrary(std::wstring_view name) {
  std::lock_guard lock(State().mutex);
  HMODULE module = Find(name);
  if (module) ++module->load_count;
  return module;
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard lock(State().mutex);
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // System modules stay loaded for the life of the process.
  if (module->load_count > 1) --module->load_count;
  return 1;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  std::lock_guard lock(State().mutex);
  if (module == nullptr || name == nullptr) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  auto it = module->exports.find(name);
  if (it == module->exports.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

namespace module_testing {

void RemoveExport(std::wstring_view module, const char* name) {
  std::lock_guard lock(State().mutex);
  auto it = State().table.find(Key(module));
  if (it != State().table.end()) it->second.exports.erase(name);
}

void AddExport(std::wstring_view module, const char* name, FARPROC function) {
  std::lock_guard lock(State().mutex);
  auto& entry = State().table[Key(module)];
  if (entry.name.empty()) entry.name = std::wstring(module);
  entry.exports[name] = function;
}

void ResetModules() {
  std::lock_guard lock(State().mutex);
  State().Reset();
}

}  // namespace module_testing

}  // namespace platform
