// The kernel32 and ntdll functions that product code resolves by name at run
// time. The process is always a 64-bit process on a 64-bit system here, so WOW64
// redirection is a no-op unless a test says otherwise; tests observe the calls.
#pragma once

#include <string>

#include "platform/base/handle.h"  // GetCurrentProcess
#include "platform/base/process_info.h"
#include "platform/base/win_types.h"

namespace platform {

namespace kernel32 {

BOOL IsWow64Process(HANDLE process, BOOL* wow64);
BOOL Wow64DisableWow64FsRedirection(void** old_value);
BOOL Wow64RevertWow64FsRedirection(void* old_value);
BOOLEAN Wow64EnableWow64FsRedirection(BOOLEAN enable);

// FileEndOfFileInfo (6) on a platform::fs::File passed as the handle.
inline constexpr DWORD FileEndOfFileInfo = 6;
struct FILE_END_OF_FILE_INFO {
  LONGLONG EndOfFile;
};
BOOL SetFileInformationByHandle(HANDLE file, DWORD info_class, void* info, DWORD size);

// GlobalMemoryStatusEx: physical memory from /proc/meminfo (available is
// MemAvailable), the commit limit as physical plus swap, the 64-bit user
// address space less this process's virtual size. dwLength must be 64
// (ERROR_INVALID_PARAMETER).
struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// Per-thread descriptions (HRESULT results like the Windows calls).
HRESULT SetThreadDescription(HANDLE thread, const wchar_t* description);
HRESULT GetThreadDescription(HANDLE thread, wchar_t** description);

}  // namespace kernel32

namespace ntdll {
ULONG RtlNtStatusToDosError(NTSTATUS status);

// NtQuerySystemInformation: SystemTimeOfDayInformation (3) and
// SystemCodeIntegrityInformation (103); other classes STATUS_INVALID_INFO_CLASS.
// The time of day: the boot time (/proc/stat btime) and the current time as
// FILETIME values, the local zone's bias in 100 ns units; a buffer of 32 to 48
// bytes is filled as far as it reaches, a smaller one gives
// STATUS_INFO_LENGTH_MISMATCH. Code integrity: {u32 length 8, u32 options};
// the length must be 8 (STATUS_INFO_LENGTH_MISMATCH). The options are 0 (no
// code integrity enforced) unless a test sets them.
inline constexpr ULONG SystemTimeOfDayInformation = 3;
struct SYSTEM_TIMEOFDAY_INFORMATION {
  LONGLONG BootTime;
  LONGLONG CurrentTime;
  LONGLONG TimeZoneBias;
  ULONG TimeZoneId;
  ULONG Reserved;
  ULONGLONG BootTimeBias;
  ULONGLONG SleepTimeBias;
};
static_assert(sizeof(SYSTEM_TIMEOFDAY_INFORMATION) == 48);
inline constexpr ULONG SystemCodeIntegrityInformation = 103;
struct SYSTEM_CODEINTEGRITY_INFORMATION {
  ULONG Length;
  ULONG CodeIntegrityOptions;
};
NTSTATUS NtQuerySystemInformation(ULONG information_class, void* information, ULONG length,
                                  ULONG* return_length);
namespace ntdll_testing {
void SetCodeIntegrityOptions(ULONG options);
}  // namespace ntdll_testing

// Keyed events: a release and a wait with the same key (an even address) meet;
// whichever comes first blocks until the other arrives, so a release is never
// lost. Time-outs are relative (negative 100 ns units) or null for none;
// STATUS_TIMEOUT when nobody came. The handle closes with CloseHandle.
NTSTATUS NtCreateKeyedEvent(HANDLE* handle, ULONG desired_access, void* attributes, ULONG flags);
NTSTATUS NtReleaseKeyedEvent(HANDLE handle, void* key, BOOLEAN alertable, LONGLONG* timeout);
NTSTATUS NtWaitForKeyedEvent(HANDLE handle, void* key, BOOLEAN alertable, LONGLONG* timeout);
// The configured version; the build number carries 0xF0000000 (a free build).
void RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build);
}  // namespace ntdll

// Test control of the WOW64 substitute.
namespace wow64_testing {
struct State {
  bool is_wow64 = false;     // what IsWow64Process reports
  DWORD is_wow64_error = 0;  // non-zero: IsWow64Process fails with it
  DWORD disable_error = 0;   // non-zero: the disable call fails with it
  DWORD revert_error = 0;    // non-zero: the revert call fails with it
  int is_wow64_calls = 0;
  int disable_calls = 0;
  int revert_calls = 0;
};
State& Current();  // the process-wide state
void Reset();
// Whether the calling thread has redirection switched off.
bool RedirectionDisabled();
}  // namespace wow64_testing

}  // namespace platform
