/*
 * Computes several digests of one file in a single read pass, and applies that to process images
 * with MD5 and SHA-256. TavsenHashProcessImage picks a usable file object and prepares two
 * contexts, TavsenHashFile finds a filter instance if none was given, and TavsenHashStream reads
 * chunks and feeds the hashes. The contexts carry the state between these steps: where each digest
 * goes and which hash failed. They must be initialized before every pass.
 */
#include "tavsen/hash/file_hash.h"

#include "tavsen/kernel/volume_access.h"

namespace tavsen {

namespace k = platform::kernel;

// The null hash matters: the cleanup in TavsenHashStream destroys every non-null hash, including
// in contexts its setup loop never reached.
void TavsenInitHashContext(TavsenHashContext* context, TavsenAlgorithmRecord* algorithm,
                           uint8_t* output, ULONG capacity) {
  context->algorithm = algorithm;
  context->hash = nullptr;
  context->output = output;
  context->capacity = capacity;
  context->failed = 0;
}

// Setup, reading and finishing each run only while status is still STATUS_SUCCESS, and all paths
// past the count check reach the cleanup at the end. A failed read leaves every `failed` flag at
// its earlier value, which lets a caller tell a read error from a hash error.
NTSTATUS TavsenHashStream(TavsenHashContext* contexts, ULONG count, TavsenFileReader reader,
                          void* source) {
  if (count == 0) return STATUS_INVALID_PARAMETER_2;
  NTSTATUS status = STATUS_SUCCESS;
  uint8_t* buffer = nullptr;
  for (ULONG i = 0; i < count && status == STATUS_SUCCESS; ++i) {
    TavsenHashContext& c = contexts[i];
    if (!c.algorithm || !c.algorithm->handle || !c.output) {
      c.failed = 1;
      status = STATUS_INVALID_PARAMETER_1;
    } else if (c.algorithm->digestLength > c.capacity) {
      c.failed = 1;
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      status = TavsenCreateHash(c.algorithm->handle, &c.hash, nullptr, 0, nullptr, 0, 0);
      if (status != STATUS_SUCCESS) c.failed = 1;
    }
  }
  if (status == STATUS_SUCCESS) {
    buffer =
        static_cast<uint8_t*>(TavsenAllocateTagged(kHashChunkSize, k::PagedPool, kTagHashBuffer));
    if (!buffer) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  bool finish = false;
  for (ULONG64 offset = 0; status == STATUS_SUCCESS && !finish; offset += kHashChunkSize) {
    ULONG read = 0;
    NTSTATUS readStatus = reader(source, offset, buffer, kHashChunkSize, &read);
    // Reached when the size is a multiple of the chunk: 0x20000 bytes give two full reads, then
    // end of file at offset 0x20000. An empty file also stops here and still gets the digests of
    // zero bytes.
    if (readStatus == STATUS_END_OF_FILE) break;
    if (readStatus < 0) {
      status = readStatus;
      break;
    }
    if (read > 0 && count == 2) {
      // MD5 and SHA-256 together take the bytes in one pass.
      const TavsenHashHandle pair[2] = {contexts[0].hash, contexts[1].hash};
      ULONG failed = 0;
      status = TavsenHashDataEach(pair, 2, buffer, read, &failed);
      // TavsenHashDataEach reports an index into `pair`, which has the same order as the contexts.
      if (status != STATUS_SUCCESS) contexts[failed].failed = 1;
    } else if (read > 0) {
      for (ULONG i = 0; i < count; ++i) {
        status = TavsenHashData(contexts[i].hash, buffer, read, 0);
        if (status != STATUS_SUCCESS) {
          contexts[i].failed = 1;
          break;
        }
      }
    }
    // A short read is taken as the last one: 0x18000 bytes end after reads of 0x10000 and 0x8000,
    // with no third call.
    if (read < kHashChunkSize) finish = true;
  }
  if (status == STATUS_SUCCESS) {
    // One failed finish does not stop the others, so the remaining digests are still written; the
    // status returned is that of the last failure.
    for (ULONG i = 0; i < count; ++i) {
      NTSTATUS finished =
          TavsenFinishHash(contexts[i].hash, contexts[i].output, contexts[i].capacity, 0);
      if (finished != STATUS_SUCCESS) {
        contexts[i].failed = 1;
        status = finished;
      }
    }
  }
  TavsenFreeTagged(buffer, kTagHashBuffer);
  for (ULONG i = 0; i < count; ++i) {
    if (contexts[i].hash) {
      TavsenDestroyHash(contexts[i].hash);
      contexts[i].hash = nullptr;
    }
  }
  return status;
}

namespace {

// Carries both Filter Manager objects through the reader's single `source` pointer. It lives on
// the stack of TavsenHashFile, which is enough because the stream keeps no pointer after it
// returns.
struct FilterFileSource {
  k::PFLT_INSTANCE instance;
  k::PFILE_OBJECT file;
};

// Without a completion callback FltReadFile is synchronous, so `bytesRead` and the buffer are
// ready when it returns.
NTSTATUS ReadThroughFilter(void* source, ULONG64 offset, void* buffer, ULONG length,
                           ULONG* bytesRead) {
  auto* s = static_cast<FilterFileSource*>(source);
  k::LARGE_INTEGER at{};
  at.QuadPart = static_cast<int64_t>(offset);
  return k::FltReadFile(s->instance, s->file, &at, length, buffer, 0, bytesRead, nullptr, nullptr);
}

}  // namespace

NTSTATUS TavsenHashFile(TavsenHashContext* contexts, ULONG count, k::PFLT_FILTER filter,
                        k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject) {
  if (count == 0) return STATUS_INVALID_PARAMETER_2;
  k::PFLT_INSTANCE lookedUp = nullptr;
  if (!instance) {
    k::PFLT_VOLUME volume = nullptr;
    NTSTATUS status = k::FltGetVolumeFromFileObject(filter, fileObject, &volume);
    if (!NT_SUCCESS(status)) return status;
    status = k::FltGetInstanceFromVolume(filter, volume, &lookedUp);
    // The volume was needed only to find the instance, so its reference is dropped before the
    // result is checked, on both outcomes.
    k::FltObjectDereference(volume);
    if (!NT_SUCCESS(status)) return status;
    instance = lookedUp;
  }
  FilterFileSource source{instance, fileObject};
  NTSTATUS status = TavsenHashStream(contexts, count, ReadThroughFilter, &source);
  // Only an instance looked up here is released; one passed in stays the caller's.
  if (lookedUp) k::FltObjectDereference(lookedUp);
  return status;
}

namespace {

LONGLONG Ticks() {
  return k::KeQueryPerformanceCounter(nullptr).QuadPart;
}

}  // namespace

NTSTATUS TavsenHashProcessImage(TavsenImageHashRecord* record, k::PFLT_FILTER filter,
                                TavsenAlgorithmRecord* md5, TavsenAlgorithmRecord* sha256) {
  k::PFILE_OBJECT file = record->imageFile;
  k::PFILE_OBJECT reopened = nullptr;
  HANDLE handle = nullptr;
  // On success `file` is switched to the new object, so the next pass reads from it;
  // record->imageFile keeps its old value. The time is added up even when the reopen fails.
  auto reopen = [&]() -> NTSTATUS {
    const LONGLONG started = Ticks();
    NTSTATUS opened =
        TavsenReopenImageFile(filter, record->instance, &record->imageName, &reopened, &handle);
    record->reopenTime += Ticks() - started;
    if (!NT_SUCCESS(opened)) {
      record->failurePoint = kFailurePointImageReopen;
      return opened;
    }
    file = reopened;
    return STATUS_SUCCESS;
  };
  NTSTATUS status = STATUS_SUCCESS;
  if (!file || (file->Flags & k::FO_CLEANUP_COMPLETE)) {
    record->processFlags |= kProcessFlagImageReopened;
    status = reopen();
  }
  if (NT_SUCCESS(status)) {
    const LONGLONG started = Ticks();
    TavsenHashContext contexts[2];
    // Each pass initializes both contexts again, so a retry starts with fresh hashes and cleared
    // failure flags and overwrites the same digest fields.
    auto pass = [&] {
      TavsenInitHashContext(&contexts[0], md5, record->md5, sizeof record->md5);
      TavsenInitHashContext(&contexts[1], sha256, record->sha256, sizeof record->sha256);
      return TavsenHashFile(contexts, 2, filter, record->instance, file);
    };
    status = pass();
    // Testing `reopened` limits the work to one reopen: if the reopened file also reports closed,
    // that status is returned.
    if (status == STATUS_FILE_CLOSED && !reopened) {
      record->processFlags |= kProcessFlagImageReopened | kProcessFlagImageReopenedAfterClose;
      status = reopen();
      if (NT_SUCCESS(status)) status = pass();
    }
    // A reopen made after a closed file falls inside this span and is counted in reopenTime too;
    // the earlier reopen, before `started`, is not.
    record->hashTime = Ticks() - started;
    // A failed reopen has already set its own failure point, and the flags left by the first pass
    // must not replace it.
    if (!NT_SUCCESS(status) && record->failurePoint != kFailurePointImageReopen) {
      record->failurePoint = contexts[0].failed   ? kFailurePointMd5
                             : contexts[1].failed ? kFailurePointSha256
                                                  : kFailurePointImageRead;
    }
  }
  // A reopen yields both a handle and an object reference, and each needs its own release.
  if (reopened) {
    k::FltClose(handle);
    k::ObDereferenceObject(reopened);
  }
  return status;
}

}  // namespace tavsen
