// Windows entry points resolved by name when the process starts. A function the
// system does not export stays null; every caller tests it first.
#pragma once

#include "platform/module/module.h"

namespace VELTA::BL::entry_points {

// An entry point that may be missing.
template <class F>
class Optional {
 public:
  Optional() = default;
  Optional(const wchar_t* module, const char* name) : name_(name) { Resolve(module); }

  explicit operator bool() const { return function_ != nullptr; }
  F get() const { return function_; }
  const char* name() const { return name_; }
  template <class... Args>
  auto operator()(Args&&... args) const {
    return function_(static_cast<Args&&>(args)...);
  }

  // Resolves again (after tests changed the exports). Returns ERROR_SUCCESS, or
  // 126 / 127 for a missing module / export.
  DWORD Resolve(const wchar_t* module);

 private:
  const char* name_ = nullptr;
  F function_ = nullptr;
};

using Generic = void (*)();
using RtlNtStatusToDosErrorFn = ULONG (*)(NTSTATUS);
using GetThreadDescriptionFn = HRESULT (*)(void*, wchar_t**);
using SetThreadDescriptionFn = HRESULT (*)(void*, const wchar_t*);

// From "Ntdll.dll" (driver I/O, address text, status mapping, object queries).
struct NtdllTable {
  Optional<Generic> NtDeviceIoControlFile;
  Optional<Generic> RtlIpv4StringToAddressExW;
  Optional<Generic> RtlIpv6StringToAddressExW;
  Optional<RtlNtStatusToDosErrorFn> RtlNtStatusToDosError;
  Optional<Generic> NtQueryObject;
};

// From "ntdll.dll" (process and thread control).
struct NtdllProcessTable {
  Optional<Generic> NtSuspendProcess;
  Optional<Generic> NtResumeProcess;
  Optional<Generic> NtQueryInformationProcess;
  Optional<Generic> NtSetInformationProcess;
  Optional<Generic> NtQueryInformationThread;
  Optional<Generic> NtSetInformationThread;
  Optional<RtlNtStatusToDosErrorFn> RtlNtStatusToDosError;
};

// From "kernel32.dll".
struct Kernel32Table {
  Optional<GetThreadDescriptionFn> GetThreadDescription;
  Optional<SetThreadDescriptionFn> SetThreadDescription;
  Optional<Generic> InitializeProcThreadAttributeList;
  Optional<Generic> UpdateProcThreadAttribute;
};

// The process-wide tables, filled before the entry point runs. RtlNtStatusToDosError
// is held by two separate tables, as its two groups of callers each keep their own.
const NtdllTable& Ntdll();
const NtdllTable& NtdllStatus();
const NtdllProcessTable& NtdllProcess();
const Kernel32Table& Kernel32();

// Resolves every table again; tests call it after changing the exports.
void ReloadForTesting();

}  // namespace VELTA::BL::entry_points
