// Opening files by path without disturbing other openers, stream lists by
// path, data-file records for the driver's commands 35 and 36, and the code
// integrity options.
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/module/kernel32.h"
#include "platform/module/module.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/qvcomm_internal.h"
#include "velta/qvcomm/qvcomm_utils.h"

namespace fs = platform::fs;

namespace {

// The numbered invalid-parameter statuses of the path, the access and the
// case flag (all ERROR_INVALID_PARAMETER once converted).
constexpr NTSTATUS kBadPath = static_cast<NTSTATUS>(0xC00000F0u);
constexpr NTSTATUS kBadAccess = static_cast<NTSTATUS>(0xC00000F0u);
constexpr NTSTATUS kBadCaseFlag = static_cast<NTSTATUS>(0xC00000F3u);
constexpr std::size_t kMaxPath = 0x8000;
constexpr DWORD kStatusFormBuild = 3790;
constexpr DWORD kOplockBuild = 7600;
constexpr DWORD kFinalFailureBuild = 9200;
constexpr ULONG kOpenOptions = fs::FILE_NON_DIRECTORY_FILE | fs::FILE_OPEN_FOR_BACKUP_INTENT;
// Write data, write EA, write attributes, DELETE, WRITE_DAC, WRITE_OWNER,
// SYNCHRONIZE, GENERIC_ALL, GENERIC_WRITE: SYNCHRONIZE would make the handle
// synchronous, which no oplock can be requested on.
constexpr DWORD kOplockRefusedAccess = 0x501C0112;

using DosToNtFn = NTSTATUS (*)(const wchar_t*, fs::UNICODE_STRING*, wchar_t**, void*);
using DosToNtOldFn = BOOLEAN (*)(const wchar_t*, fs::UNICODE_STRING*, wchar_t**, void*);

std::atomic<void*> g_dos_to_nt{nullptr};

// The older routine behind the status form's signature.
NTSTATUS DosToNtWithoutStatus(const wchar_t* dos, fs::UNICODE_STRING* nt, wchar_t** part,
                              void* relative) {
  auto old = platform::GetProcAddressAs<DosToNtOldFn>(platform::GetModuleHandle(L"ntdll.dll"),
                                                      "RtlDosPathNameToNtPathName_U");
  if (old == nullptr) old = &fs::RtlDosPathNameToNtPathName_U;
  return old(dos, nt, part, relative) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool HasPrefixNoCase(const wchar_t* text, std::size_t length, const wchar_t* prefix) {
  const std::size_t n = std::wcslen(prefix);
  if (length < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
  }
  return true;
}

// The NT path with its ownership; frees an allocated one.
struct NtPath {
  fs::UNICODE_STRING string;
  bool allocated = false;
  ~NtPath() {
    if (allocated) fs::RtlFreeUnicodeString(&string);
  }
};

fs::OBJECT_ATTRIBUTES Attributes(const fs::UNICODE_STRING* name, DWORD case_flag) {
  fs::OBJECT_ATTRIBUTES attributes;
  attributes.ObjectName = name;
  attributes.Attributes = (case_flag & 0x1) ? 0 : fs::OBJ_CASE_INSENSITIVE;
  return attributes;
}

}  // namespace

void* QvcommResolveNtdllFunction(std::atomic<void*>* cache, const wchar_t* module,
                                 const char* function, void* fallback, DWORD minimum_build) {
  if (void* cached = cache->load()) return cached;
  void* routine = fallback;
  if (qvcomm::BuildNumber() >= minimum_build) {
    if (platform::HMODULE handle = platform::GetModuleHandle(module)) {
      if (auto exported = platform::GetProcAddress(handle, function))
        routine = reinterpret_cast<void*>(exported);
    }
  }
  void* expected = nullptr;
  // The first thread's answer stays; every caller uses the stored one.
  if (!cache->compare_exchange_strong(expected, routine)) return expected;
  return routine;
}

void qvcomm::ResetResolvedRoutinesForTesting() {
  g_dos_to_nt = nullptr;
}

NTSTATUS QvcommDosPathToNtPath(const wchar_t* path, fs::UNICODE_STRING* nt_path, bool* allocated) {
  if (path == nullptr || nt_path == nullptr || allocated == nullptr)
    return STATUS_INVALID_PARAMETER;
  *allocated = false;
  const std::size_t length = wcsnlen(path, kMaxPath);
  if (length >= kMaxPath) return STATUS_OBJECT_NAME_INVALID;
  if (HasPrefixNoCase(path, length, L"\\??\\") || HasPrefixNoCase(path, length, L"\\Device\\")) {
    nt_path->Buffer = const_cast<wchar_t*>(path);
    nt_path->Length = static_cast<USHORT>(length * 2);
    nt_path->MaximumLength = static_cast<USHORT>(length * 2);
    return STATUS_SUCCESS;
  }
  auto convert = reinterpret_cast<DosToNtFn>(QvcommResolveNtdllFunction(
      &g_dos_to_nt, L"ntdll.dll", "RtlDosPathNameToNtPathName_U_WithStatus",
      reinterpret_cast<void*>(&DosToNtWithoutStatus), kStatusFormBuild));
  const NTSTATUS status = convert(path, nt_path, nullptr, nullptr);
  if (status >= 0) *allocated = true;
  return status;
}

HRESULT QvcommOpenFile(HANDLE* handle, const wchar_t* path, DWORD access, DWORD sharing,
                       DWORD case_flag) {
  if (handle == nullptr) return E_INVALIDARG;
  if (path == nullptr || path[0] == L'\0') return QvcommHresultFromNtStatus(kBadPath);
  if (case_flag >= 4) return QvcommHresultFromNtStatus(kBadCaseFlag);
  NtPath nt;
  NTSTATUS status = QvcommDosPathToNtPath(path, &nt.string, &nt.allocated);
  if (status < 0) return QvcommHresultFromNtStatus(status);
  const fs::OBJECT_ATTRIBUTES attributes = Attributes(&nt.string, case_flag);
  ULONG options = kOpenOptions;
  if (access & fs::SYNCHRONIZE) options |= fs::FILE_SYNCHRONOUS_IO_NONALERT;
  fs::IO_STATUS_BLOCK io;
  HANDLE opened = nullptr;
  status = fs::NtOpenFile(&opened, access, &attributes, &io, sharing, options);
  if (status < 0) return QvcommHresultFromNtStatus(status);
  *handle = opened;
  return QvcommHresultFromNtStatus(status);
}

namespace {

// Written by every oplock request of the process and read by nobody.
fs::IO_STATUS_BLOCK g_oplock_status;
std::uint8_t g_oplock_output[24];

}  // namespace

HRESULT QvcommOpenFileOplocked(HANDLE* handle, const wchar_t* path, DWORD access, DWORD sharing,
                               DWORD case_flag, HANDLE event) {
  if (handle == nullptr) return E_INVALIDARG;
  if (path == nullptr || path[0] == L'\0') return QvcommHresultFromNtStatus(kBadPath);
  if (access & kOplockRefusedAccess) return QvcommHresultFromNtStatus(kBadAccess);
  if (case_flag > 1) return QvcommHresultFromNtStatus(kBadCaseFlag);
  NtPath nt;
  NTSTATUS status = QvcommDosPathToNtPath(path, &nt.string, &nt.allocated);
  if (status < 0) return QvcommHresultFromNtStatus(status);

  const DWORD build = qvcomm::BuildNumber();
  const bool oplocks = build >= kOplockBuild;
  bool request = oplocks;
  ULONG options = kOpenOptions | (oplocks ? fs::FILE_OPEN_REQUIRING_OPLOCK : 0);
  const fs::OBJECT_ATTRIBUTES attributes = Attributes(&nt.string, case_flag);
  HANDLE opened = nullptr;
  for (;;) {
    fs::IO_STATUS_BLOCK io;
    status = fs::NtOpenFile(&opened, access, &attributes, &io, sharing, options);
    if (status >= 0) break;
    if (!oplocks || !(options & fs::FILE_OPEN_REQUIRING_OPLOCK))
      return QvcommHresultFromNtStatus(status);
    if (status == STATUS_INVALID_PARAMETER) {
      // The file system knows no such option: open plainly, ask for nothing.
      options &= ~fs::FILE_OPEN_REQUIRING_OPLOCK;
      request = false;
      continue;
    }
    if (build >= kFinalFailureBuild) return QvcommHresultFromNtStatus(status);
    if (status == fs::STATUS_OPLOCK_NOT_GRANTED || status == fs::STATUS_CANNOT_BREAK_OPLOCK) {
      // Windows 7 answers so where a later request can still succeed.
      options &= ~fs::FILE_OPEN_REQUIRING_OPLOCK;
      continue;
    }
    return QvcommHresultFromNtStatus(status);
  }

  if (request) {
    const fs::REQUEST_OPLOCK_INPUT_BUFFER input{
        1, 12, fs::OPLOCK_LEVEL_CACHE_READ | fs::OPLOCK_LEVEL_CACHE_HANDLE,
        fs::REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
    status = fs::NtFsControlFile(opened, event, nullptr, nullptr, &g_oplock_status,
                                 fs::FSCTL_REQUEST_OPLOCK, &input, sizeof input, g_oplock_output,
                                 sizeof g_oplock_output);
    // Pending is the grant: the break completes the request later.
    if (status != STATUS_PENDING) {
      fs::NtClose(opened);
      return QvcommHresultFromNtStatus(status);
    }
  }
  *handle = opened;
  return S_OK;
}

namespace {

// The open the stream list and data files make: FILE_READ_ATTRIBUTES, no
// sharing; bit 0x2 a plain open, otherwise oplocked.
HRESULT OpenForAttributes(const wchar_t* path, DWORD flags, HANDLE* handle, bool* oplocked) {
  constexpr DWORD kReadAttributes = 0x80;
  *oplocked = !(flags & 0x2);
  if (flags & 0x2) return QvcommOpenFile(handle, path, kReadAttributes, 0, flags);
  return QvcommOpenFileOplocked(handle, path, kReadAttributes, 0, flags & 0x1, nullptr);
}

}  // namespace

HRESULT QvcommQueryFileStreams(const wchar_t* path, DWORD flags, QvcommStreamList** list) {
  if (flags >= 4 || list == nullptr) return E_INVALIDARG;
  HANDLE handle = nullptr;
  bool oplocked = false;
  HRESULT hr = OpenForAttributes(path, flags, &handle, &oplocked);
  if (FAILED(hr)) return hr;
  hr = QvcommQueryFileStreamsOfHandle(handle, list);
  fs::NtClose(handle);
  return hr;
}

HRESULT QvcommValidateDataFile(const QvcommDataFile* file) {
  if (file == nullptr) return E_INVALIDARG;
  if (file->tag != kQvcommDataFileTag || file->file == nullptr) return E_HANDLE;
  return S_OK;
}

HRESULT QvcommOpenDataFile(QvcommDataFile** file, const wchar_t* path, DWORD flags) {
  if (file == nullptr || flags >= 4) return E_INVALIDARG;
  auto* record = new (std::nothrow) QvcommDataFile;
  if (record == nullptr) return QVCOMM_E_OUTOFMEMORY;
  HANDLE handle = nullptr;
  bool oplocked = false;
  const HRESULT hr = OpenForAttributes(path, flags, &handle, &oplocked);
  if (FAILED(hr)) {
    delete record;
    return hr;
  }
  record->tag = kQvcommDataFileTag;
  record->file = handle;
  record->state = oplocked ? kQvcommDataFileOplocked : 0;
  *file = record;
  return S_OK;
}

HRESULT QvcommCloseDataFile(QvcommDataFile* file) {
  if (HRESULT hr = QvcommValidateDataFile(file); FAILED(hr)) return hr;
  if (file->state.fetch_or(kQvcommDataFileClosing) & kQvcommDataFileClosing)
    return QVCOMM_E_DELETING_OBJECT;
  // A failed close leaves nothing to do but go on.
  fs::NtClose(file->file);
  file->state.fetch_or(kQvcommDataFileClosed);
  file->tag = 0;
  delete file;
  return S_OK;
}

HRESULT QvcommQueryDataSectionInformation(QvcommClient* client, QvcommDataFile* file, void* buffer,
                                          DWORD size, DWORD* length) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  if (HRESULT hr = QvcommValidateDataFile(file); FAILED(hr)) return hr;
  constexpr DWORD kReplySize = 48;
  if (buffer == nullptr) return QVCOMM_E_INVALID_USER_BUFFER;
  if (size < kReplySize) return QVCOMM_E_INSUFFICIENT_BUFFER;
  // 8 bytes the driver does not read, then the handle.
  const auto payload = qvcomm::FileCommandPayload(qvcomm::CallerLayout::k64, file->file, nullptr);
  DWORD replied = 0;
  HRESULT hr = qvcomm::SendCommand(client, 36, payload.data(), static_cast<DWORD>(payload.size()),
                                   buffer, size, &replied);
  if (FAILED(hr)) return hr;
  if (replied != kReplySize) return QVCOMM_E_INVALID_DATA;
  file->state.fetch_or(kQvcommDataFileSectionQueried);
  if (length) *length = replied;
  return S_OK;
}

HRESULT QvcommMapDataSection(QvcommClient* client, QvcommDataFile* file, const std::uint64_t* value,
                             DWORD size, void* buffer, DWORD* length) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  if (HRESULT hr = QvcommValidateDataFile(file); FAILED(hr)) return hr;
  if (value == nullptr) return E_INVALIDARG;
  if (buffer == nullptr) return QVCOMM_E_INVALID_USER_BUFFER;
  if (size == 0) {
    if (length) *length = 0;
    return S_OK;
  }
  // 8 bytes the driver does not read, the handle, then the value.
  const auto payload = qvcomm::FileCommandPayload(qvcomm::CallerLayout::k64, file->file, value);
  DWORD replied = 0;
  const HRESULT hr = qvcomm::SendCommand(
      client, 35, payload.data(), static_cast<DWORD>(payload.size()), buffer, size, &replied);
  if (FAILED(hr)) return hr;
  file->state.fetch_or(kQvcommDataFileSectionMapped);
  if (length) *length = replied;
  return S_OK;
}

HRESULT QvcommOpenDataSection(const wchar_t* path, DWORD options, QvcommDataFile** section) {
  return QvcommOpenDataFile(section, path, options);
}

HRESULT QvcommCloseDataSection(QvcommDataFile* section) { return QvcommCloseDataFile(section); }

HRESULT QvcommReadDataSection(QvcommClient* client, QvcommDataFile* section, std::uint64_t offset,
                              void* buffer, DWORD length, DWORD* read) {
  if (read == nullptr) return E_INVALIDARG;
  *read = 0;
  return QvcommMapDataSection(client, section, &offset, length, buffer, read);
}

HRESULT QvcommGetStreamNames(const wchar_t* path, DWORD options, QvcommStreamList** list) {
  return QvcommQueryFileStreams(path, options, list);
}

HRESULT QvcommFreeList(QvcommStreamList* list) { return QvcommFreeFileStreams(list); }

HRESULT QvcommQueryCodeIntegrityOptions(DWORD* options) {
  if (options == nullptr) return E_INVALIDARG;
  platform::ntdll::SYSTEM_CODEINTEGRITY_INFORMATION info{sizeof info, 0};
  const NTSTATUS status = platform::ntdll::NtQuerySystemInformation(
      platform::ntdll::SystemCodeIntegrityInformation, &info, sizeof info, nullptr);
  if (status >= 0) *options = info.CodeIntegrityOptions;
  return QvcommHresultFromNtStatus(status);
}

HRESULT QvcommIsUserModeCodeIntegrityEnabled(bool* enabled) {
  if (enabled == nullptr) return E_INVALIDARG;
  constexpr DWORD kUserModeCodeIntegrity = 0x4;
  DWORD options = 0;
  const HRESULT hr = QvcommQueryCodeIntegrityOptions(&options);
  *enabled = SUCCEEDED(hr) && (options & kUserModeCodeIntegrity) != 0;
  return S_OK;
}
