/*
 * Looks up system functions by module and export name and keeps them in process-wide tables. Each
 * entry resolves itself as it is constructed, so building a table does all its lookups, and a
 * failed one leaves that entry null without stopping the rest. The accessors hand out references
 * to these tables, which a reload overwrites in place.
 */
#include "component/process/entry_points.h"

#include "platform/base/error.h"

namespace VELTA::BL::entry_points {

template <class F>
DWORD Optional<F>::Resolve(const wchar_t* module) {
  // Cleared first, so a failed repeat lookup leaves null and not the function found earlier.
  function_ = nullptr;
  platform::HMODULE handle = platform::GetModuleHandle(module);
  if (handle == nullptr) return platform::GetLastError();
  function_ = platform::GetProcAddressAs<F>(handle, name_);
  return function_ ? ERROR_SUCCESS : platform::GetLastError();
}

// Resolve is defined here and not in the header, so each function type used in a table needs its
// instantiation below; a new type without one fails to link.
template class Optional<Generic>;
template class Optional<RtlNtStatusToDosErrorFn>;
template class Optional<GetThreadDescriptionFn>;
template class Optional<SetThreadDescriptionFn>;

namespace {

NtdllTable MakeNtdll() {
  const wchar_t* m = L"Ntdll.dll";
  // The entries fill the fields by position. Most share the type Generic, so two swapped names
  // would compile and bind the wrong functions.
  return NtdllTable{{m, "NtDeviceIoControlFile"},
                    {m, "RtlIpv4StringToAddressExW"},
                    {m, "RtlIpv6StringToAddressExW"},
                    {m, "RtlNtStatusToDosError"},
                    {m, "NtQueryObject"}};
}

NtdllProcessTable MakeNtdllProcess() {
  const wchar_t* m = L"ntdll.dll";
  return NtdllProcessTable{{m, "NtSuspendProcess"},          {m, "NtResumeProcess"},
                           {m, "NtQueryInformationProcess"}, {m, "NtSetInformationProcess"},
                           {m, "NtQueryInformationThread"},  {m, "NtSetInformationThread"},
                           {m, "RtlNtStatusToDosError"}};
}

Kernel32Table MakeKernel32() {
  const wchar_t* m = L"kernel32.dll";
  return Kernel32Table{{m, "GetThreadDescription"},
                       {m, "SetThreadDescription"},
                       {m, "InitializeProcThreadAttributeList"},
                       {m, "UpdateProcThreadAttribute"}};
}

// Namespace-scope objects: built before main, destroyed after it in reverse order.
NtdllTable g_ntdll = MakeNtdll();
NtdllTable g_ntdll_status = MakeNtdll();
NtdllProcessTable g_ntdll_process = MakeNtdllProcess();
Kernel32Table g_kernel32 = MakeKernel32();

}  // namespace

const NtdllTable& Ntdll() {
  return g_ntdll;
}
const NtdllTable& NtdllStatus() {
  return g_ntdll_status;
}
const NtdllProcessTable& NtdllProcess() {
  return g_ntdll_process;
}
const Kernel32Table& Kernel32() {
  return g_kernel32;
}

// References obtained earlier stay valid and see the new entries. The assignments are not
// synchronized, so no other thread may be using the tables meanwhile.
void ReloadForTesting() {
  g_ntdll = MakeNtdll();
  g_ntdll_status = MakeNtdll();
  g_ntdll_process = MakeNtdllProcess();
  g_kernel32 = MakeKernel32();
}

}  // namespace VELTA::BL::entry_points
