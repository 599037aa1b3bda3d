#include "tavsen/ports/file_commands.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/ports/config_commands.h"
#include "tavsen/process/process_commands.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

std::atomic<ULONG> g_dataReads{0};
std::atomic<ULONG> g_dataReadFailures{0};

// Steps common to 35 and 36: the caller's handle to its file on a volume the
// driver serves.
NTSTATUS ResolveServedFile(HANDLE handle, TavsenFileReference* reference) {
  const NTSTATUS status = TavsenResolveFileHandle(handle, reference);
  if (!NT_SUCCESS(status)) return status;
  if (reference->instanceContext->flags & kInstanceNetwork) return STATUS_NOT_SUPPORTED;
  return STATUS_SUCCESS;
}

NTSTATUS EndOfFile(const TavsenFileReference& file, ULONG64* end) {
  k::FILE_STANDARD_INFORMATION standard{};
  const NTSTATUS status = k::FltQueryInformationFile(
      file.instance, file.fileObject, &standard, sizeof standard, k::FileStandardInformation,
      nullptr);
  if (NT_SUCCESS(status)) *end = static_cast<ULONG64>(standard.EndOfFile.QuadPart);
  return status;
}

// Reads min(end - offset, output length) bytes at the offset, below the
// filters and without moving the file position.
NTSTATUS ReadRange(const TavsenFileReference& file, ULONG64 offset, void* output,
                   ULONG outputLength, ULONG* returned) {
  ULONG64 end = 0;
  NTSTATUS status = EndOfFile(file, &end);
  if (!NT_SUCCESS(status)) return status;
  if (end == 0 || offset >= end) return STATUS_END_OF_FILE;
  const auto length = static_cast<ULONG>(std::min<ULONG64>(end - offset, outputLength));
  k::LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  ULONG read = 0;
  status = k::FltReadFile(file.instance, file.fileObject, &at, length, output,
                          k::FLTFL_IO_OPERATION_NON_CACHED |
                              k::FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET,
                          &read, nullptr, nullptr);
  if (NT_SUCCESS(status) && returned) *returned = read;
  return status;
}

}  // namespace

TavsenFileDataReadStatistics TavsenFileDataReadStatisticsRead() {
  return {g_dataReads.load(), g_dataReadFailures.load()};
}

NTSTATUS TavsenCmdReadFileData(const void* payload, ULONG payloadLength, void* output,
                               ULONG outputLength, ULONG* returned) {
  if (!output) return STATUS_INVALID_USER_BUFFER;
  if (outputLength == 0) return STATUS_SUCCESS;
  uint8_t input[24];
  HANDLE handle = nullptr;
  bool is32bit = false;
  NTSTATUS status =
      TavsenCopyHandlePayload(payload, payloadLength, input, 24, 24, 8, 8, &handle, &is32bit);
  if (!NT_SUCCESS(status)) return status;
  ULONG64 offset;
  std::memcpy(&offset, input + 16, 8);
  TavsenFileReference file{};
  status = ResolveServedFile(handle, &file);
  if (NT_SUCCESS(status)) {
    g_dataReads.fetch_add(1);
    status = ReadRange(file, offset, output, outputLength, returned);
    if (!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) g_dataReadFailures.fetch_add(1);
  }
  TavsenReleaseFileReference(&file);
  return status;
}

NTSTATUS TavsenCmdQueryFileInformation(const void* payload, ULONG payloadLength, void* output,
                                       ULONG outputLength, ULONG* returned) {
  if (!output) return STATUS_INVALID_USER_BUFFER;
  if (outputLength < kFileInformationReplySize) return STATUS_BUFFER_TOO_SMALL;
  uint8_t input[16];
  HANDLE handle = nullptr;
  bool is32bit = false;
  NTSTATUS status =
      TavsenCopyHandlePayload(payload, payloadLength, input, 16, 12, 8, 8, &handle, &is32bit);
  if (!NT_SUCCESS(status)) return status;
  TavsenFileReference file{};
  status = ResolveServedFile(handle, &file);
  k::FILE_BASIC_INFORMATION basic{};
  k::FILE_STANDARD_INFORMATION standard{};
  if (NT_SUCCESS(status)) {
    status = k::FltQueryInformationFile(file.instance, file.fileObject, &basic, sizeof basic,
                                        k::FileBasicInformation, nullptr);
  }
  if (NT_SUCCESS(status)) {
    status = k::FltQueryInformationFile(file.instance, file.fileObject, &standard,
                                        sizeof standard, k::FileStandardInformation, nullptr);
  }
  TavsenReleaseFileReference(&file);
  if (!NT_SUCCESS(status)) return status;
  // End of file, the four times and the attributes; the last 4 bytes are not written.
  auto* out = static_cast<uint8_t*>(output);
  const LONGLONG values[5] = {standard.EndOfFile.QuadPart, basic.CreationTime.QuadPart,
                              basic.LastAccessTime.QuadPart, basic.LastWriteTime.QuadPart,
                              basic.ChangeTime.QuadPart};
  std::memcpy(out, values, sizeof values);
  std::memcpy(out + 40, &basic.FileAttributes, 4);
  if (returned) *returned = kFileInformationReplySize;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenOpenFileForCaller(const TavsenOpenRecord& record, PCUNICODE_STRING name,
                                 HANDLE* handle) {
  *handle = nullptr;
  if (record.openFlags & kOpenFlagsRefused) return STATUS_INVALID_PARAMETER;
  ULONG attributes = 0;
  ULONG options = k::IO_NO_PARAMETER_CHECKING;
  if (!(record.openFlags & kOpenCaseSensitive)) attributes |= k::OBJ_CASE_INSENSITIVE;
  if (record.openFlags & kOpenCheckParameters) options |= k::IO_CHECK_CREATE_PARAMETERS;
  if (record.openFlags & kOpenForceAccessCheck) {
    attributes |= k::OBJ_FORCE_ACCESS_CHECK;
    options |= k::IO_FORCE_ACCESS_CHECK;
  }
  if (record.openFlags & kOpenIgnoreShareAccess) options |= k::IO_IGNORE_SHARE_ACCESS_CHECK;
  k::OBJECT_ATTRIBUTES objectAttributes;
  k::InitializeObjectAttributes(&objectAttributes, const_cast<PUNICODE_STRING>(name), attributes,
                                nullptr, nullptr);
  k::IO_STATUS_BLOCK ioStatus{};
  // Not a kernel handle: it lands in the calling process's table.
  return k::IoCreateFile(handle, record.desiredAccess, &objectAttributes, &ioStatus, nullptr, 0,
                         record.shareAccess, k::FILE_OPEN, record.createOptions, nullptr, 0,
                         k::CreateFileTypeNone, nullptr, options);
}

NTSTATUS TavsenCmdCreateFileForCaller(const void* payload, ULONG payloadLength, void* output,
                                      ULONG outputLength, ULONG* returned) {
  if (!output) return STATUS_INVALID_USER_BUFFER;
  const bool is32bit = k::IoIs32bitProcess(nullptr) != 0;
  const ULONG handleSize = is32bit ? 4 : 8;
  if (outputLength < handleSize) return STATUS_BUFFER_TOO_SMALL;
  // The open record and the first characters of the name.
  uint8_t input[28];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
  if (!NT_SUCCESS(status)) return status;
  TavsenOpenRecord record;
  std::memcpy(&record, input, sizeof record);
  if (payloadLength < sizeof record + ULONG64{record.nameLength}) return STATUS_INVALID_BUFFER_SIZE;
  if (record.nameLength == 0 || record.nameLength > kMaxCallerNameLength ||
      (input[24] == 0 && input[25] == 0)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  auto* buffer = static_cast<char16_t*>(
      TavsenAllocateTagged(record.nameLength, k::PagedPool, kTagCallerFileName));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, static_cast<const uint8_t*>(payload) + sizeof record, record.nameLength);
  UNICODE_STRING name;
  name.Buffer = buffer;
  name.Length = name.MaximumLength = static_cast<USHORT>(record.nameLength);
  HANDLE handle = nullptr;
  status = TavsenOpenFileForCaller(record, &name, &handle);
  if (NT_SUCCESS(status)) {
    const auto value = static_cast<ULONG64>(reinterpret_cast<uintptr_t>(handle));
    std::memcpy(output, &value, handleSize);  // little-endian: the low half for a 32-bit caller
    if (returned) *returned = handleSize;
  }
  TavsenFreeTagged(buffer, kTagCallerFileName);
  return status;
}

}  // namespace tavsen
