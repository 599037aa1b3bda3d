/*
 * Sorts set-information requests by class before they run and finishes the work after they
 * succeed. The pre-operation side picks no post callback, one that only updates the stream's
 * cached state, or one that also carries a record for an event. That choice travels in the
 * completion context, which is either the marker kPostWithoutRecord or an owned record pointer.
 * The post side works at APC level or below, deferring when called higher, and the path that ends
 * the operation also releases the context.
 */
#include <cstring>

#include "platform/kernel/runtime.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/filter/file_callbacks.h"

// Set-information: renames, deletes by disposition and new creation times
// are reported after they succeed; every handled class empties the stream's
// verdict cache and moves its marks.
namespace tavsen {
namespace k = platform::kernel;

namespace {

// The completion context of a post-operation that needs no record.
constexpr ULONG_PTR kPostWithoutRecord = 1;

ULONG UpdateContextFlags(volatile LONG* word, ULONG set, ULONG clear) {
  return TavsenUpdateFlags32(reinterpret_cast<volatile ULONG*>(word), set, clear);
}

TavsenFileRequestorView RequestorOf(const TavsenOperationRecord* record) {
  return TavsenFileRequestorView{
      static_cast<ULONG>(k::KsimHandleToId(record->requestorId)), record->processUniqueId,
      record->instanceContext ? record->instanceContext->fileSystemType : 0};
}

FLT_POSTOP_CALLBACK_STATUS PostSetInformationSafe(PFLT_CALLBACK_DATA data,
                                                  PCFLT_RELATED_OBJECTS objects, PVOID context,
                                                  FLT_POST_OPERATION_FLAGS flags);

// The marker 1 and null own nothing; any other value is taken as a record and freed. The marker
// has to be tested first, since 1 is no record address.
void ReleaseSetInformationContext(PVOID context) {
  if (reinterpret_cast<ULONG_PTR>(context) != kPostWithoutRecord && context) {
    TavsenReleaseSetInformationRecord(static_cast<TavsenSetInformationRecord*>(context));
  }
}

// Both classes that use this start with a 64-bit size, so the first eight bytes are enough. A
// missing or short buffer yields all ones rather than 0, because the caller takes 0 as a
// truncation: a length of 4 gives ~0 and leaves the truncation marks alone.
ULONG64 NewSizeOf(PFLT_CALLBACK_DATA data) {
  const auto& p = data->Iopb->Parameters.SetFileInformation;
  if (!p.InfoBuffer || p.Length < sizeof(ULONG64)) return ~0ull;
  ULONG64 size = 0;
  std::memcpy(&size, p.InfoBuffer, sizeof size);
  return size;
}

// Looks the contexts up afresh, as no record carries them. A file object without a stream handle
// context has no state to update, so a failed lookup ends the work quietly. Link requests reach
// the default case and only empty the cache.
void PostWithoutRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
  k::PFLT_CONTEXT found = nullptr;
  if (!NT_SUCCESS(k::FltGetStreamHandleContext(objects->Instance, objects->FileObject, &found))) {
    return;
  }
  auto* handle = static_cast<TavsenStreamHandleContext*>(found);
  TavsenStreamContext* stream = handle->stream;
  if (stream) {
    TavsenClearVerdictCache(stream);
    switch (data->Iopb->Parameters.SetFileInformation.FileInformationClass) {
      case k::FileRenameInformation:
        __atomic_exchange_n(&stream->lastReportedProcess, 0ull, __ATOMIC_SEQ_CST);
        break;
      case k::FileDispositionInformation:
        UpdateContextFlags(&stream->flags, 0, kStreamHashValid);
        break;
      case k::FileAllocationInformation:
      case k::FileEndOfFileInformation:
        UpdateContextFlags(&stream->flags, 0, kStreamHashValid);
        // Any size request makes the hash stale, but only a cut to zero also resets the content
        // marks. A new size of 4096 clears kStreamHashValid alone, while 0 also sets
        // kHandleTruncated on this handle and clears the three stream marks.
        if (NewSizeOf(data) == 0) {
          UpdateContextFlags(&handle->flags, kHandleTruncated, 0);
          UpdateContextFlags(&stream->flags, 0,
                             kStreamUnmodified | kStreamWasEmpty | kStreamWritten);
        }
        break;
      default:
        break;
    }
  }
  // The lookup returned a referenced context and stream is reached through it, so the reference is
  // dropped only after the last use of either.
  k::FltReleaseContext(handle);
}

// Only the rename case can fail here, at its two name steps; it then leaves failurePoint for the
// caller's report and sends no rename event. The caller keeps ownership of the record.
NTSTATUS PostWithRecord(PFLT_CALLBACK_DATA data, TavsenSetInformationRecord* record) {
  TavsenOperationRecord& c = record->common;
  TavsenStreamContext* stream = c.streamHandleContext ? c.streamHandleContext->stream : nullptr;
  if (stream) TavsenClearVerdictCache(stream);
  NTSTATUS status = STATUS_SUCCESS;
  switch (record->infoClass) {
    case k::FileBasicInformation:
      TavsenWriteChangeFileCreationTimeEvent(&c.name->Name, record->classValue, RequestorOf(&c),
                                             c.fileFlags);
      break;
    case k::FileRenameInformation: {
      // Set before the name steps so that the reset after the switch happens even when one of them
      // fails.
      c.operationFlags |= kOpRename;
      const bool network = c.instanceContext && (c.instanceContext->flags & kInstanceNetwork);
      // For network instances the pre-operation side has already stored the destination, so this
      // lookup serves the other instances.
      if (!record->destination) {
        // The name after the rename is the file's name now.
        const k::FLT_FILE_NAME_OPTIONS options =
            (network ? k::FLT_FILE_NAME_OPENED : k::FLT_FILE_NAME_NORMALIZED) |
            k::FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP;
        status = k::FltGetFileNameInformation(data, options, &record->destination);
        if (!NT_SUCCESS(status)) {
          c.failurePoint = kFailFileName;
          break;
        }
      }
      // The Stream part used below is filled in only by this parse. A name ending in a.txt:notes
      // has a non-empty Stream and is marked kFileAlternateStream; plain a.txt is marked
      // kFileMainStream.
      status = k::FltParseFileNameInformation(record->destination);
      if (!NT_SUCCESS(status)) {
        c.failurePoint = kFailParseName;
        break;
      }
      ULONG flags = record->destination->Stream.Length ? kFileAlternateStream : kFileMainStream;
      if (network) flags |= kFileNetwork;
      if (c.streamHandleContext) {
        if (c.streamHandleContext->flags & kHandleImpersonatedSystem) {
          flags |= kFileImpersonatedSystem;
        }
        if (c.streamHandleContext->flags & kHandleLoopback) flags |= kFileLoopback;
      }
      record->destinationFileFlags = flags;
      TavsenWriteRenameFileEvent(&c.name->Name, &record->destination->Name, RequestorOf(&c),
                                 c.fileFlags, flags, static_cast<ULONG>(record->classValue));
      break;
    }
    case k::FileDispositionInformation:
      // The stream's cached hash no longer describes a file about to go.
      if (stream) UpdateContextFlags(&stream->flags, 0, kStreamHashValid);
      TavsenWriteDeleteFileEvent(&c.name->Name, RequestorOf(&c), c.fileFlags,
                                 static_cast<ULONG>(record->classValue));
      break;
    default:
      break;
  }
  // A moved file is a new place for the last reporter's change.
  if ((c.operationFlags & kOpRename) && stream) {
    __atomic_exchange_n(&stream->lastReportedProcess, 0ull, __ATOMIC_SEQ_CST);
  }
  return status;
}

FLT_POSTOP_CALLBACK_STATUS PostSetInformationSafe(PFLT_CALLBACK_DATA data,
                                                  PCFLT_RELATED_OBJECTS objects, PVOID context,
                                                  FLT_POST_OPERATION_FLAGS flags) {
  // A failed operation changed nothing, and a draining one is being torn down with its instance,
  // so neither updates marks or sends events; the context still has to be released.
  if ((flags & k::FLTFL_POST_OPERATION_DRAINING) || !NT_SUCCESS(data->IoStatus.Status)) {
    ReleaseSetInformationContext(context);
    return k::FLT_POSTOP_FINISHED_PROCESSING;
  }
  if (reinterpret_cast<ULONG_PTR>(context) == kPostWithoutRecord) {
    PostWithoutRecord(data, objects);
    return k::FLT_POSTOP_FINISHED_PROCESSING;
  }
  auto* record = static_cast<TavsenSetInformationRecord*>(context);
  const NTSTATUS status = PostWithRecord(data, record);
  if (!NT_SUCCESS(status)) TavsenReportOperationFailure(data, &record->common, status);
  TavsenReleaseSetInformationRecord(record);
  return k::FLT_POSTOP_FINISHED_PROCESSING;
}

}  // namespace

// Whenever *out is non-null the caller must release it, even after a failure. It is null only when
// the allocation failed, and then failurePoint alone tells the reason. Success with kOpSkip in
// flags means the class values were not read and no post work is wanted.
NTSTATUS TavsenBuildSetInformationRecord(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                         ULONG* flags, ULONG* failurePoint,
                                         TavsenSetInformationRecord** out) {
  *out = nullptr;
  void* block = TavsenAllocateTagged(sizeof(TavsenSetInformationRecord), k::PagedPool,
                                     kTagSetInformationRecord);
  if (!block) {
    *failurePoint = kFailSetInformationRecord;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroing lets the record be released at a later failure, as a null destination is skipped, and
  // leaves classValue at 0 for a rename that does not replace.
  std::memset(block, 0, sizeof(TavsenSetInformationRecord));
  auto* record = static_cast<TavsenSetInformationRecord*>(block);
  *out = record;
  const auto& p = data->Iopb->Parameters.SetFileInformation;
  record->infoClass = p.FileInformationClass;
  TavsenOperationRecord& c = record->common;
  NTSTATUS status = TavsenInitOperationRecord(
      data, objects, &c, kRecordSkipSystem | kRecordSkipKernel | kRecordFromStreamHandle, nullptr);
  *flags = c.operationFlags;
  *failurePoint = c.failurePoint;
  if (!NT_SUCCESS(status) || (c.operationFlags & kOpSkip)) return status;
  switch (record->infoClass) {
    case k::FileBasicInformation:
      record->classValue = static_cast<ULONG64>(
          static_cast<const k::FILE_BASIC_INFORMATION*>(p.InfoBuffer)->CreationTime.QuadPart);
      break;
    case k::FileRenameInformation: {
      const auto* rename = static_cast<const k::FILE_RENAME_INFORMATION*>(p.InfoBuffer);
      if (rename->ReplaceIfExists) record->classValue = 0x1;
      // Network destination names are resolved from the request now, as opened names. For other
      // instances destination stays null, which tells the post side to query the file's new name.
      if (c.instanceContext && (c.instanceContext->flags & kInstanceNetwork)) {
        status = k::FltGetDestinationFileNameInformation(
            objects->Instance, objects->FileObject, rename->RootDirectory, rename->FileName,
            rename->FileNameLength,
            k::FLT_FILE_NAME_OPENED | k::FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP,
            &record->destination);
        if (!NT_SUCCESS(status)) {
          c.failurePoint = kFailDestinationName;
          *failurePoint = c.failurePoint;
          return status;
        }
      }
      break;
    }
    case k::FileDispositionInformation:
      record->classValue = 0x1;
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

// Tolerates a record whose building stopped early. The common part is released before the block
// that contains it is freed.
void TavsenReleaseSetInformationRecord(TavsenSetInformationRecord* record) {
  if (record->destination) {
    k::FltReleaseFileNameInformation(record->destination);
    record->destination = nullptr;
  }
  TavsenReleaseOperationRecord(&record->common);
  TavsenFreeTagged(record, kTagSetInformationRecord);
}

FLT_PREOP_CALLBACK_STATUS TavsenPreSetInformation(PFLT_CALLBACK_DATA data,
                                                  PCFLT_RELATED_OBJECTS objects,
                                                  PVOID* completionContext) {
  const auto& p = data->Iopb->Parameters.SetFileInformation;
  enum { kSkipIt, kWithoutRecord, kWithRecord } decision = kSkipIt;
  switch (p.FileInformationClass) {
    case k::FileBasicInformation: {
      const auto* basic = static_cast<const k::FILE_BASIC_INFORMATION*>(p.InfoBuffer);
      const LONGLONG creation = basic ? basic->CreationTime.QuadPart : 0;
      // A creation time of 0 or -1 asks to leave the field as it is, so there is no new time to
      // report. A null buffer reads as 0 and is skipped the same way.
      if (TavsenSensorEventEnabled(kEventChangeFileCreationTime) && creation != 0 &&
          creation != -1) {
        decision = kWithRecord;
      }
      break;
    }
    case k::FileRenameInformation:
      decision = TavsenSensorEventEnabled(kEventRenameFile) ? kWithRecord : kWithoutRecord;
      break;
    case k::FileLinkInformation:
    case k::FileAllocationInformation:
      decision = kWithoutRecord;
      break;
    case k::FileDispositionInformation: {
      const auto* disposition = static_cast<const k::FILE_DISPOSITION_INFORMATION*>(p.InfoBuffer);
      if (!TavsenSensorEventEnabled(kEventDeleteFile)) {
        decision = kWithoutRecord;
      } else if (disposition && disposition->DeleteFile) {
        decision = kWithRecord;
      }
      break;
    }
    case k::FileEndOfFileInformation:
      // AdvanceOnly moves just the valid data length and leaves the file size as it was, so there
      // is no size change to track.
      decision = p.AdvanceOnly ? kSkipIt : kWithoutRecord;
      break;
    default:
      break;
  }
  if (decision == kSkipIt) return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  if (decision == kWithoutRecord) {
    *completionContext = reinterpret_cast<PVOID>(kPostWithoutRecord);
    return k::FLT_PREOP_SUCCESS_WITH_CALLBACK;
  }
  ULONG flags = 0;
  ULONG failurePoint = 0;
  TavsenSetInformationRecord* record = nullptr;
  const NTSTATUS status =
      TavsenBuildSetInformationRecord(data, objects, &flags, &failurePoint, &record);
  if (!NT_SUCCESS(status)) {
    if (record) {
      TavsenReportOperationFailure(data, &record->common, status);
    } else {
      TavsenOperationRecord bare{};
      bare.failurePoint = failurePoint;
      TavsenReportOperationFailure(data, &bare, status);
      TavsenReleaseOperationRecord(&bare);
    }
  }
  // record is null only when status failed, so the second test never sees a null. A failed build
  // lets the operation go on without a post callback rather than blocking it.
  if (!NT_SUCCESS(status) || (record->common.operationFlags & kOpSkip)) {
    if (record) TavsenReleaseSetInformationRecord(record);
    return k::FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  *completionContext = record;
  return k::FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS TavsenPostSetInformation(PFLT_CALLBACK_DATA data,
                                                    PCFLT_RELATED_OBJECTS objects,
                                                    PVOID completionContext,
                                                    FLT_POST_OPERATION_FLAGS flags) {
  if (k::KeGetCurrentIrql() <= k::APC_LEVEL) {
    return PostSetInformationSafe(data, objects, completionContext, flags);
  }
  // The work needs passive or APC level (names, events, paged pool): it goes
  // where it is safe; when it cannot, the record is dropped, not the system.
  if (flags & k::FLTFL_POST_OPERATION_DRAINING) {
    ReleaseSetInformationContext(completionContext);
    return k::FLT_POSTOP_FINISHED_PROCESSING;
  }
  FLT_POSTOP_CALLBACK_STATUS result = k::FLT_POSTOP_FINISHED_PROCESSING;
  // On true the context belongs to the deferred callback and result says whether completion is
  // still pending, so it must be returned unchanged. On false nothing was scheduled and the
  // context is still owned here.
  if (k::FltDoCompletionProcessingWhenSafe(data, objects, completionContext, flags,
                                           PostSetInformationSafe, &result)) {
    TavsenCountDeferredCompletion();
    return result;
  }
  ReleaseSetInformationContext(completionContext);
  return k::FLT_POSTOP_FINISHED_PROCESSING;
}

}  // namespace tavsen
