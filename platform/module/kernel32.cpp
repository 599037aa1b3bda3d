#include "platform/module/kernel32.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/base/error.h"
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

NTSTATUS NtQuerySystemInformation(ULONG information_class, void* information, ULONG length,
                                  ULONG* return_length) {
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
