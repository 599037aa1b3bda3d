#include "platform/module/kernel32.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/base/local_time.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"

namespace platform {

namespace {

std::mutex g_wow64_mutex;
wow64_testing::State g_wow64;
thread_local bool t_redirection_disabled = false;
thread_local std::wstring t_thread_description;

// Marks the value a disable call hands back, so a revert can check it.
constexpr std::uintptr_t kRedirectionOn = 0x1;
constexpr std::uintptr_t kRedirectionOff = 0x2;

}  // namespace

namespace kernel32 {

BOOL IsWow64Process(HANDLE /*process*/, BOOL* wow64) {
  std::lock_guard lock(g_wow64_mutex);
  ++g_wow64.is_wow64_calls;
  if (g_wow64.is_wow64_error != 0) {
    SetLastError(g_wow64.is_wow64_error);
    return 0;
  }
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *wow64 = g_wow64.is_wow64 ? 1 : 0;
  return 1;
}

BOOL Wow64DisableWow64FsRedirection(void** old_value) {
  std::lock_guard lock(g_wow64_mutex);
  ++g_wow64.disable_calls;
  if (g_wow64.disable_error != 0) {
    SetLastError(g_wow64.disable_error);
    return 0;
  }
  if (old_value == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *old_value = reinterpret_cast<void*>(t_redirection_disabled ? kRedirectionOff : kRedirectionOn);
  t_redirection_disabled = true;
  return 1;
}

BOOL Wow64RevertWow64FsRedirection(void* old_value) {
  std::lock_guard lock(g_wow64_mutex);
  ++g_wow64.revert_calls;
  if (g_wow64.revert_error != 0) {
    SetLastError(g_wow64.revert_error);
    return 0;
  }
  const auto value = reinterpret_cast<std::uintptr_t>(old_value);
  if (value != kRedirectionOn && value != kRedirectionOff) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  t_redirection_disabled = value == kRedirectionOff;
  return 1;
}

BOOLEAN Wow64EnableWow64FsRedirection(BOOLEAN enable) {
  std::lock_guard lock(g_wow64_mutex);
  t_redirection_disabled = enable == 0;
  return 1;
}

BOOL SetFileInformationByHandle(HANDLE file, DWORD info_class, void* info, DWORD size) {
  auto* f = static_cast<fs::File*>(file);
  if (f == nullptr || !f->valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (info_class != FileEndOfFileInfo || info == nullptr || size < sizeof(FILE_END_OF_FILE_INFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  FILE_END_OF_FILE_INFO eof;
  std::memcpy(&eof, info, sizeof(eof));
  if (eof.EndOfFile < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The file position is left where it was.
  std::uint64_t position = 0;
  DWORD error = f->Seek(0, fs::FILE_CURRENT, &position);
  if (error == ERROR_SUCCESS) error = f->Seek(eof.EndOfFile, fs::FILE_BEGIN);
  if (error == ERROR_SUCCESS) error = f->SetEndOfFile();
  const DWORD restore = f->Seek(static_cast<std::int64_t>(position), fs::FILE_BEGIN);
  if (error == ERROR_SUCCESS) error = restore;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return 1;
}

HRESULT SetThreadDescription(HANDLE /*thread*/, const wchar_t* description) {
  if (description == nullptr) return E_INVALIDARG;
  t_thread_description = description;
  return S_OK;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
    if (key == "SwapTotal:") swap_total = kib * 1024;
    if (key == "SwapFree:") swap_free = kib * 1024;
  }
  std::uint64_t virtual_size = 0;
  std::ifstream self("/proc/self/status");
  while (self >> key) {
    if (key == "VmSize:") {
      self >> kib;
      virtual_size = kib * 1024;
      break;
    }
  }
  // The user address space of a 64-bit process on Windows: 128 TiB less 128 KiB.
  constexpr std::uint64_t kUserSpace = 0x7FFFFFFE0000ull;
  status->ullTotalPhys = total;
  status->ullAvailPhys = std::min(available, total);
  status->dwMemoryLoad =
      total == 0 ? 0 : static_cast<DWORD>((total - status->ullAvailPhys) * 100 / total);
  status->ullTotalPageFile = total + swap_total;
  status->ullAvailPageFile = status->ullAvailPhys + std::min(swap_free, swap_total);
  status->ullTotalVirtual = kUserSpace;
  status->ullAvailVirtual = kUserSpace - std::min(virtual_size, kUserSpace);
  status->ullAvailExtendedVirtual = 0;
  return 1;
}

HRESULT GetThreadDescription(HANDLE /*thread*/, wchar_t** description) {
  if (description == nullptr) return E_INVALIDARG;
  // The caller frees with LocalFree in Windows; here the block is malloc'ed
  // and freed with std::free.
  auto* block =
      static_cast<wchar_t*>(std::malloc((t_thread_description.size() + 1) * sizeof(wchar_t)));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(block, t_thread_description.c_str(), t_thread_description.size() + 1);
  *description = block;
  return S_OK;
}

}  // namespace kernel32

namespace ntdll {

namespace {
std::atomic<ULONG> g_code_integrity_options{0};
}  // namespace

namespace {

// Seconds since 1970 of the host's boot, from /proc/stat; 0 when unknown.
std::uint64_t BootSeconds() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      std::uint64_t seconds = 0;
      in >> seconds;
      return seconds;
    }
  }
  return 0;
}

constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

NTSTATUS QueryTimeOfDay(void* information, ULONG length, ULONG* return_length) {
  constexpr ULONG kSmallest = offsetof(SYSTEM_TIMEOFDAY_INFORMATION, BootTimeBias);
  if (return_length) *return_length = sizeof(SYSTEM_TIMEOFDAY_INFORMATION);
  if (information == nullptr || length < kSmallest) return STATUS_INFO_LENGTH_MISMATCH;
  SYSTEM_TIMEOFDAY_INFORMATION record{};
  record.BootTime = static_cast<LONGLONG>(kUnixEpochFileTime + BootSeconds() * 10000000ull);
  record.CurrentTime = static_cast<LONGLONG>(GetSystemTimeAsFileTime());
  const TimeBuffer now = GetTimeBuffer();
  // Windows' bias is UTC minus local time; the C runtime's zone is minutes west.
  const std::int64_t bias_minutes = now.timezone - (now.dstflag ? 60 : 0);
  record.TimeZoneBias = bias_minutes * 60 * 10000000ll;
  record.TimeZoneId = now.dstflag ? 2 : 1;
  const ULONG copied = std::min<ULONG>(length, sizeof(record));
  std::memcpy(information, &record, copied);
  if (return_length) *return_length = copied;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(ULONG information_class, void* information, ULONG length,
                                  ULONG* return_length) {
  if (information_class == SystemTimeOfDayInformation)
    return QueryTimeOfDay(information, length, return_length);
  if (information_class != SystemCodeIntegrityInformation) return STATUS_INVALID_INFO_CLASS;
  if (return_length) *return_length = sizeof(SYSTEM_CODEINTEGRITY_INFORMATION);
  if (length != sizeof(SYSTEM_CODEINTEGRITY_INFORMATION) || information == nullptr)
    return STATUS_INFO_LENGTH_MISMATCH;
  auto* record = static_cast<SYSTEM_CODEINTEGRITY_INFORMATION*>(information);
  if (record->Length != sizeof(SYSTEM_CODEINTEGRITY_INFORMATION))
    return STATUS_INFO_LENGTH_MISMATCH;
  record->CodeIntegrityOptions = g_code_integrity_options.load();
  return STATUS_SUCCESS;
}

namespace ntdll_testing {
void SetCodeIntegrityOptions(ULONG options) {
  g_code_integrity_options = options;
}
}  // namespace ntdll_testing

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  // The numbered invalid-parameter statuses all mean an invalid parameter.
  if (static_cast<ULONG>(status) >= 0xC00000EFu && static_cast<ULONG>(status) <= 0xC00000FAu)
    return ERROR_INVALID_PARAMETER;
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_NO_SUCH_FILE:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_SHARING_VIOLATION:
      return ERROR_SHARING_VIOLATION;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_BUFFER_OVERFLOW:
      return ERROR_MORE_DATA;
    case static_cast<NTSTATUS>(0x8000000Du):  // STATUS_PARTIAL_COPY
      return 299;                             // ERROR_PARTIAL_COPY

    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_NOT_IMPLEMENTED:
      return ERROR_INVALID_FUNCTION;
    case STATUS_PRIVILEGE_NOT_HELD:
      return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case STATUS_NOT_FOUND:
      return ERROR_NOT_FOUND;
    case STATUS_UNSUCCESSFUL:
      return 31;  // ERROR_GEN_FAILURE
    case STATUS_INFO_LENGTH_MISMATCH:
      return 24;  // ERROR_BAD_LENGTH
    case STATUS_DATA_ERROR:
      return 23;  // ERROR_CRC
    case STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case static_cast<NTSTATUS>(0xC000003Bu):  // STATUS_OBJECT_PATH_SYNTAX_BAD
      return 161;                             // ERROR_BAD_PATHNAME
    case static_cast<NTSTATUS>(0xC00000BAu):  // STATUS_FILE_IS_A_DIRECTORY
      return ERROR_ACCESS_DENIED;
    case static_cast<NTSTATUS>(0xC0000103u):  // STATUS_NOT_A_DIRECTORY
      return 267;                             // ERROR_DIRECTORY
    case static_cast<NTSTATUS>(0xC00000E2u):  // STATUS_OPLOCK_NOT_GRANTED
      return 300;                             // ERROR_OPLOCK_NOT_GRANTED
    case static_cast<NTSTATUS>(0xC0000909u):  // STATUS_CANNOT_BREAK_OPLOCK
      return 802;                             // ERROR_CANNOT_BREAK_OPLOCK
    case static_cast<NTSTATUS>(0xC000026Cu):  // STATUS_DRIVER_UNABLE_TO_LOAD
      return 2001;                            // ERROR_BAD_DRIVER
    // The RPC facility's statuses the sensor driver reports for its endpoints.
    case static_cast<NTSTATUS>(0xC0020009u):  // RPC_NT_NO_ENDPOINT_FOUND
      return 1708;                            // RPC_S_NO_ENDPOINT_FOUND
    case static_cast<NTSTATUS>(0xC0020029u):  // RPC_NT_DUPLICATE_ENDPOINT
      return 1740;                            // RPC_S_DUPLICATE_ENDPOINT
    case static_cast<NTSTATUS>(0xC002004Au):  // RPC_NT_NO_MORE_BINDINGS
      return 1806;                            // RPC_S_NO_MORE_BINDINGS
    default:
      return 317;  // ERROR_MR_MID_NOT_FOUND, as Windows answers for unmapped codes
  }
}

}  // namespace ntdll

namespace wow64_testing {

State& Current() {
  return g_wow64;
}

void Reset() {
  std::lock_guard lock(g_wow64_mutex);
  g_wow64 = State{};
  t_redirection_disabled = false;
}

bool RedirectionDisabled() {
  return t_redirection_disabled;
}

}  // namespace wow64_testing

}  // namespace platform
