#include "tavsen/filter/cleanup_report.h"

#include <cstring>

#include "platform/kernel/process.h"
#include "platform/kernel/runtime.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/filter/file_callbacks.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/image/pe_image.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/process/process_table.h"

namespace tavsen {
namespace k = platform::kernel;

namespace {

// The marks a clean-up takes from the handle and from the stream. The open's
// own marks (created, superseded, overwritten, truncated) count as changes
// too: a file created and closed unwritten is a new file.
constexpr ULONG kHandleChangeMarks =
    0x30E0 | kHandleCreated | kHandleSuperseded | kHandleOverwritten | kHandleTruncated;
constexpr ULONG kStreamChangeMarks = 0xDC;

constexpr ULONG kFileNamedStreams = 0x40000;  // FILE_NAMED_STREAMS
constexpr ULONG64 kFilterFlagNoDeleteReport = 0x40000000;
constexpr ULONG64 kFilterFlagNoNewFileReport = 0x800000;

struct ModificationBit {
  ULONG bit;
  ULONG handleFlag;
  ULONG streamFlag;  // 0: none
};
constexpr ModificationBit kModificationBits[] = {
    {0x1, kHandleCreated, kStreamUnmodified},
    {0x2, kHandleWasEmpty, kStreamWasEmpty},
    {0x4, kHandleSuperseded, 0},
    {0x8, kHandleOverwritten, 0},
    {0x10, kHandleTruncated, 0},
    {0x20, kHandleWritten, kStreamWritten},
    {0x40, kHandleMappedForWrite, kStreamMappedForWrite},
    {0x100, kHandleZeroData, kStreamZeroData},
    {0x200, kHandleRawEncrypted, kStreamRawEncrypted},
};

ULONG TakeMarks(volatile LONG* word, ULONG marks) {
  return TavsenUpdateFlags32(reinterpret_cast<volatile ULONG*>(word), 0, marks);
}

void Fail(TavsenCleanupRecord* record, ULONG point, NTSTATUS status) {
  record->failurePoint = point;
  TavsenOperationRecord report{};
  report.failurePoint = point;
  report.requestor = record->requestor;
  report.requestorId = record->requestorId;
  report.instanceContext = record->instanceContext;
  report.fileFlags = record->fileFlags;
  // The report borrows the record's entry and name; they go with the record.
  report.processEntry = record->processEntry;
  report.name = record->name;
  TavsenReportOperationFailure(record->data, &report, status);
  if (report.processEntry != record->processEntry) {
    TavsenReleaseProcessEntry(report.processEntry, 1);
  }
  if (report.name != record->name) k::FltReleaseFileNameInformation(report.name);
}

UCHAR* TakePageBuffer() {
  return static_cast<UCHAR*>(TavsenAllocateTagged(kPageBufferSize, k::PagedPool, kTagPageBuffer));
}

ULONG64 UsnOf(const void* usnRecord) {
  const auto* bytes = static_cast<const UCHAR*>(usnRecord);
  USHORT major = 0;
  std::memcpy(&major, bytes + 4, sizeof major);
  // Version 3 records carry 128-bit file references before the USN.
  ULONG64 usn = 0;
  std::memcpy(&usn, bytes + (major >= 3 ? 40 : 24), sizeof usn);
  return usn;
}

bool IsNetwork(const TavsenCleanupRecord* record) {
  return record->instanceContext && (record->instanceContext->flags & kInstanceNetwork);
}

// Steps a-f of a new file; false: no event (a failure was reported or the
// file is empty and empty files are not wanted).
bool CollectNewFileFacts(PCFLT_RELATED_OBJECTS objects, TavsenCleanupRecord* record) {
  const ULONG64 config = record->configFlags;
  const TavsenInstanceContext* instance = record->instanceContext;
  const ULONG attributes = instance ? instance->fileSystemAttributes : 0;
  if (config & kConfigQueryFileInfoOnCleanup) {
    const NTSTATUS status =
        TavsenQueryNetworkOpenInformation(objects->Instance, objects->FileObject, &record->info);
    if (!NT_SUCCESS(status)) {
      Fail(record, kFailFileInformation, status);
      return false;
    }
    if (!(TavsenParameterFlags() & kParameterProcessEmptyFiles) &&
        record->info.EndOfFile.QuadPart == 0) {
      return false;
    }
  }
  if ((config & kConfigQueryFileUsnOnCleanup) && instance &&
      (instance->flags & kInstanceUsnJournal)) {
    void* usnRecord = nullptr;
    const NTSTATUS status = TavsenReadFileUsnRecord(
        objects->Instance, objects->FileObject, record->name->FinalComponent.Length, &usnRecord);
    if (!NT_SUCCESS(status)) {
      Fail(record, kFailUsn, status);
      return false;
    }
    record->usn = UsnOf(usnRecord);
    TavsenFreeTagged(usnRecord, kTagUsnRecord);
  }
  if ((config & kConfigQueryFileSecurityOnCleanup) && (attributes & k::FILE_PERSISTENT_ACLS)) {
    const NTSTATUS status =
        TavsenQueryFileSecurity(objects->Instance, objects->FileObject, 0x7,
                                &record->securityDescriptor, &record->securityDescriptorLength);
    if (!NT_SUCCESS(status)) {
      Fail(record, kFailSecurity, status);
      return false;
    }
    record->fileFlags |= kFileHasSecurity;
  }
  if ((config & kConfigQueryStreamInfoOnCleanup) && (attributes & kFileNamedStreams)) {
    const NTSTATUS status =
        TavsenQueryStreamInformation(objects->Instance, objects->FileObject,
                                     &record->streamInformation, &record->streamInformationLength);
    if (!NT_SUCCESS(status)) {
      Fail(record, kFailStreamInformation, status);
      return false;
    }
    LONGLONG zoneSize = 0;
    if (TavsenFindZoneIdentifierStream(record->streamInformation, record->streamInformationLength,
                                       &zoneSize, &record->numberOfStreams)) {
      record->fileFlags |= kFileHasZoneIdentifier;
    }
  }
  // The header and the zone identifier are extras: their failures change nothing.
  if (config & kConfigCheckFileHeaderOnCleanup) TavsenCheckFileHeader(record->data, record);
  if (config & kConfigCaptureZoneIdentifier) TavsenCaptureZoneIdentifier(record->data, record);
  return true;
}

void WriteNewFileEvent(TavsenCleanupRecord* record) {
  TavsenNewFileView view{};
  view.fileName = &record->name->Name;
  view.securityDescriptor = record->securityDescriptor;
  view.securityDescriptorLength = record->securityDescriptor ? record->securityDescriptorLength : 0;
  if (record->fileFlags & kFileZoneIdentifierCaptured) {
    view.motwStreamData = record->pageBuffer;
    view.motwStreamDataLength = record->zoneIdentifierBytes;
  }
  TavsenCreateNewFilePackedData& p = view.packed;
  p.RequestorProcessId = static_cast<ULONG>(k::KsimHandleToId(record->requestorId));
  p.RequestorProcessUniqueId = record->processUniqueId;
  p.CreationTime = static_cast<ULONG64>(record->info.CreationTime.QuadPart);
  p.LastWriteTime = static_cast<ULONG64>(record->info.LastWriteTime.QuadPart);
  p.ChangeTime = static_cast<ULONG64>(record->info.ChangeTime.QuadPart);
  p.FileAttributes = record->info.FileAttributes;
  p.FileSize = static_cast<ULONG64>(record->info.EndOfFile.QuadPart);
  p.Usn = record->usn;
  p.NumberOfStreams = record->numberOfStreams;
  p.FileFlags = record->fileFlags;
  p.ImageType = record->imageType;
  p.FileModificationFlags = record->fileModificationFlags;
  p.FileSystemType = record->instanceContext ? record->instanceContext->fileSystemType : 0;
  TavsenWriteCreateNewFileEvent(&view);
}

// Steps 10 and 11: who closes the file, and whether its change is news.
// False ends the clean-up (reported or skipped as the step says).
bool IdentifyCloser(TavsenCleanupRecord* record, bool deleteRoad) {
  TavsenStreamHandleContext* handle = record->streamHandleContext;
  auto* entry = static_cast<TavsenProcessEntry*>(
      __atomic_exchange_n(&handle->processEntry, nullptr, __ATOMIC_SEQ_CST));
  if (!entry) {
    NTSTATUS status = TavsenLookupProcessEntry(record->requestor, &entry);
    if (status == STATUS_NOT_FOUND && !(TavsenProcessTableState() & kTableEnumerated)) {
      return false;
    }
    if (status == STATUS_NOT_FOUND && k::PsGetProcessExitProcessCalled(record->requestor)) {
      // A process on its way out is reported without its entry.
      status = TavsenGetProcessUniqueIdNoOpen(record->requestor, &record->processUniqueId);
      if (!NT_SUCCESS(status)) {
        Fail(record, kFailUniqueId, status);
        return false;
      }
      record->requestorId = k::PsGetProcessId(record->requestor);
    } else if (!NT_SUCCESS(status)) {
      Fail(record, kFailProcessLookup, status);
      return false;
    }
  }
  if (entry) {
    record->processEntry = entry;
    record->requestorId = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(entry->ProcessId));
    record->processUniqueId = entry->ProcessUniqueId;
    const ULONG64 filter = deleteRoad ? kFilterFlagNoDeleteReport : kFilterFlagNoNewFileReport;
    if (TavsenIsProcessExcluded(entry, filter)) {
      TavsenCountSkip(kSkipExcludedProcess);
      record->recordFlags |= kCleanupSkip;
      return false;
    }
  }
  if (!deleteRoad && handle->stream) {
    const ULONG64 previous = __atomic_exchange_n(&handle->stream->lastReportedProcess,
                                                 record->processUniqueId, __ATOMIC_SEQ_CST);
    // This process's change of this stream was reported already.
    if (previous == record->processUniqueId && !(record->handleFlags & kHandleImpersonatedSystem)) {
      TavsenCountCleanupAlreadyReported();
      return false;
    }
  }
  return true;
}

}  // namespace

ULONG TavsenModificationFlagsFromHandle(ULONG handleFlags) {
  ULONG flags = 0;
  for (const auto& b : kModificationBits) {
    if (handleFlags & b.handleFlag) flags |= b.bit;
  }
  return flags;
}

ULONG TavsenModificationFlagsFromStream(ULONG streamFlags) {
  ULONG flags = 0;
  for (const auto& b : kModificationBits) {
    if (b.streamFlag && (streamFlags & b.streamFlag)) flags |= b.bit;
  }
  return flags;
}

NTSTATUS TavsenCheckFileHeader(PFLT_CALLBACK_DATA data, TavsenCleanupRecord* record) {
  record->imageType = kImageTypeNotRead;
  k::PFILE_OBJECT fileObject = data->Iopb->TargetFileObject;
  if (IsNetwork(record) || (fileObject->Flags & k::FO_NO_INTERMEDIATE_BUFFERING)) {
    return STATUS_NOT_SUPPORTED;
  }
  if (!record->pageBuffer) record->pageBuffer = TakePageBuffer();
  if (!record->pageBuffer) return STATUS_INSUFFICIENT_RESOURCES;
  k::LARGE_INTEGER offset{};
  ULONG read = 0;
  const NTSTATUS status = k::FltReadFile(
      data->Iopb->TargetInstance, fileObject, &offset, kPageBufferSize, record->pageBuffer,
      k::FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET, &read, nullptr, nullptr);
  if (!NT_SUCCESS(status)) return status;
  record->headerBytes = read;
  const uint8_t* ntHeaders = nullptr;
  if (NT_SUCCESS(TavsenLocateNtHeaders(kPeModeFileLayout, record->pageBuffer, read, &ntHeaders))) {
    record->fileFlags |= kFilePeImage;
    record->imageType = TavsenGetImageType(kPeModeFileLayout, record->pageBuffer, read);
  } else {
    record->imageType = kImageNoHeaders;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCaptureZoneIdentifier(PFLT_CALLBACK_DATA data, TavsenCleanupRecord* record) {
  k::PFILE_OBJECT fileObject = data->Iopb->TargetFileObject;
  if (IsNetwork(record)) return STATUS_NOT_SUPPORTED;
  if ((fileObject->Flags & k::FO_NO_INTERMEDIATE_BUFFERING) ||
      !(record->fileFlags & kFileAlternateStream)) {
    return STATUS_NOT_SUPPORTED;
  }
  if ((record->configFlags & kConfigQueryStreamInfoOnCleanup) &&
      !(record->fileFlags & kFileHasZoneIdentifier)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (!record->name || !TavsenIsZoneIdentifierName(&record->name->Stream)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  record->fileFlags |= kFileZoneIdentifierCaptured;
  if (!record->pageBuffer) record->pageBuffer = TakePageBuffer();
  if (!record->pageBuffer) return STATUS_INSUFFICIENT_RESOURCES;
  k::LARGE_INTEGER offset{};
  ULONG read = 0;
  const NTSTATUS status = k::FltReadFile(
      data->Iopb->TargetInstance, fileObject, &offset, kZoneIdentifierCaptureSize,
      record->pageBuffer, k::FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET, &read, nullptr, nullptr);
  record->zoneIdentifierBytes = NT_SUCCESS(status) ? read : 0;
  return status;
}

void TavsenReleaseCleanupRecord(TavsenCleanupRecord* record) {
  if (record->securityDescriptor) {
    TavsenFreeTagged(record->securityDescriptor, kTagFileSecurity);
    record->securityDescriptor = nullptr;
  }
  if (record->streamInformation) {
    TavsenFreeTagged(record->streamInformation, kTagStreamInformation);
    record->streamInformation = nullptr;
  }
  if (record->name) {
    k::FltReleaseFileNameInformation(record->name);
    record->name = nullptr;
  }
  if (record->processEntry) {
    TavsenReleaseProcessEntry(record->processEntry, 1);
    record->processEntry = nullptr;
  }
  if (record->streamHandleContext) {
    k::FltReleaseContext(record->streamHandleContext);
    record->streamHandleContext = nullptr;
  }
  if (record->recordFlags & kCleanupHardErrorsChanged) {
    k::IoSetThreadHardErrorMode(record->previousHardErrorMode);
    record->recordFlags &= ~kCleanupHardErrorsChanged;
  }
  if (record->pageBuffer) {
    TavsenFreeTagged(record->pageBuffer, kTagPageBuffer);
    record->pageBuffer = nullptr;
  }
}

FLT_PREOP_CALLBACK_STATUS TavsenPreCleanup(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                           PVOID*) {
  const bool newFiles = TavsenSensorEventEnabled(kEventCreateNewFile);
  const bool deletes = TavsenSensorEventEnabled(kEventDeleteFile);
  if (!newFiles && !deletes) return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  k::PFILE_OBJECT fileObject = objects->FileObject;
  if (!k::FltSupportsStreamHandleContexts(fileObject)) return k::FLT_PREOP_SUCCESS_NO_CALLBACK;

  TavsenCleanupRecord record{};
  record.data = data;
  record.imageType = kImageTypeNotRead;
  record.configFlags = *TavsenConfigFlags();
  // An open that could neither write nor delete changed nothing.
  if (!fileObject->WriteAccess && !fileObject->DeleteAccess) {
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  auto run = [&]() {
    record.requestor = k::FltGetRequestorProcess(data);
    if (!record.requestor) {
      Fail(&record, kFailNoRequestor, k::STATUS_INVALID_CID);
      return;
    }
    record.requestorId = k::PsGetProcessId(record.requestor);
    const bool system = record.requestor == k::PsInitialSystemProcess;
    if (system && !k::PsIsThreadImpersonating(data->Thread)) return;
    k::PFLT_CONTEXT found = nullptr;
    NTSTATUS status = k::FltGetStreamHandleContext(objects->Instance, fileObject, &found);
    if (status == STATUS_NOT_FOUND) return;
    if (!NT_SUCCESS(status)) {
      Fail(&record, kFailStreamHandleContext, status);
      return;
    }
    auto* handle = static_cast<TavsenStreamHandleContext*>(found);
    record.streamHandleContext = handle;
    if (!(handle->flags & kHandleImpersonatedSystem) && system) return;
    TavsenStreamContext* stream = handle->stream;
    record.instanceContext = stream ? stream->instance : nullptr;

    const bool deleteRoad = (handle->flags & kHandleDeleteOnClose) != 0;
    if (deleteRoad) {
      if (!deletes) return;
      record.handleFlags = static_cast<ULONG>(handle->flags);
    } else {
      if (!newFiles) return;
      // A file about to disappear is not reported as new.
      if (fileObject->DeletePending) return;
      record.handleFlags = TakeMarks(&handle->flags, kHandleChangeMarks);
      record.streamFlags = stream ? TakeMarks(&stream->flags, kStreamChangeMarks) : 0;
      if (!(record.handleFlags & kHandleChangeMarks) &&
          !(record.streamFlags & kStreamChangeMarks)) {
        return;  // nothing was changed through this handle
      }
    }
    if (!IdentifyCloser(&record, deleteRoad)) return;

    record.previousHardErrorMode = k::IoSetThreadHardErrorMode(k::FALSE);
    record.recordFlags |= kCleanupHardErrorsChanged;
    ULONG nameFlags = 0;
    ULONG point = 0;
    status = TavsenQueryOperationName(data, IsNetwork(&record), false, &nameFlags,
                                      &record.fileFlags, &record.name, &point);
    if (!NT_SUCCESS(status)) {
      Fail(&record, point, status);
      return;
    }
    if (IsNetwork(&record)) record.fileFlags |= kFileNetwork;
    if (record.handleFlags & kHandleImpersonatedSystem) record.fileFlags |= kFileImpersonatedSystem;
    if (record.handleFlags & kHandleLoopback) record.fileFlags |= kFileLoopback;
    const TavsenFileRequestorView requestor{
        static_cast<ULONG>(k::KsimHandleToId(record.requestorId)), record.processUniqueId,
        record.instanceContext ? record.instanceContext->fileSystemType : 0};
    if (deleteRoad) {
      TavsenWriteDeleteFileEvent(&record.name->Name, requestor, record.fileFlags,
                                 kDeleteOnCloseDisposition);
      return;
    }
    if (!CollectNewFileFacts(objects, &record)) return;
    record.fileModificationFlags = TavsenModificationFlagsFromHandle(record.handleFlags);
    if (record.fileModificationFlags == 0) {
      record.fileModificationFlags = TavsenModificationFlagsFromStream(record.streamFlags);
    }
    WriteNewFileEvent(&record);
  };
  run();
  TavsenReleaseCleanupRecord(&record);
  return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
}

}  // namespace tavsen
