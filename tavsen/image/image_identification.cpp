#include "tavsen/image/image_identification.h"

#include <cstring>

#include "tavsen/filter/file_helpers.h"
#include "tavsen/hash/file_hash.h"
#include "tavsen/kernel/volume_access.h"
#include "tavsen/parameters/parameters.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr ULONG kFileNamedStreams = 0x40000;
constexpr ULONG kParameterWriteUsnCloseBeforeCaching = 0x2;
constexpr ULONG64 kConfigSkipControlledImages = 0x400;
constexpr ULONG kFileControlSkip = 0x1;
// Room for the file name in the USN record read (the record's name follows
// its 60 fixed bytes); only the USN itself is used.
constexpr ULONG kUsnRecordNameRoom = 520;
constexpr size_t kUsnRecordUsnOffset = 24;

NTSTATUS QueryIdentityUsn(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject, ULONG64* usn) {
  void* record = nullptr;
  NTSTATUS status = TavsenReadFileUsnRecord(instance, fileObject, kUsnRecordNameRoom, &record);
  if (status == STATUS_JOURNAL_NOT_ACTIVE) {
    // The volume keeps no journal after all: no USN, as on a volume without support.
    *usn = 0;
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(usn, static_cast<const UCHAR*>(record) + kUsnRecordUsnOffset, sizeof *usn);
  TavsenFreeTagged(record, kTagUsnRecord);
  return STATUS_SUCCESS;
}

// The stream's file id, for a stream context made here.
ULONG64 FileIdOfImage(k::PFLT_INSTANCE instance, k::PFILE_OBJECT fileObject) {
  k::FILE_INTERNAL_INFORMATION internal{};
  ULONG returned = 0;
  if (!NT_SUCCESS(TavsenQueryFileInformationSync(instance, fileObject, &internal, sizeof internal,
                                                 k::FileInternalInformation, &returned))) {
    return 0;
  }
  return static_cast<ULONG64>(internal.IndexNumber.QuadPart);
}

}  // namespace

NTSTATUS TavsenQueryImageFileInformation(k::PFLT_INSTANCE instance,
                                         TavsenInstanceContext* instanceContext,
                                         k::PFILE_OBJECT fileObject, TavsenImageIdentity* image) {
  k::FILE_BASIC_INFORMATION basic{};
  ULONG returned = 0;
  NTSTATUS status = TavsenQueryFileInformationSync(instance, fileObject, &basic, sizeof basic,
                                                   k::FileBasicInformation, &returned);
  if (!NT_SUCCESS(status)) {
    image->failurePoint = kFailurePointBasicInformation;
    return status;
  }
  image->CreationTime = static_cast<ULONG64>(basic.CreationTime.QuadPart);
  image->LastWriteTime = static_cast<ULONG64>(basic.LastWriteTime.QuadPart);
  image->ChangeTime = static_cast<ULONG64>(basic.ChangeTime.QuadPart);
  image->FileAttributes = basic.FileAttributes;
  k::FILE_STANDARD_INFORMATION standard{};
  status = TavsenQueryFileInformationSync(instance, fileObject, &standard, sizeof standard,
                                          k::FileStandardInformation, &returned);
  if (!NT_SUCCESS(status)) {
    image->failurePoint = kFailurePointStandardInformation;
    return status;
  }
  image->FileSize = static_cast<ULONG64>(standard.EndOfFile.QuadPart);
  image->NumberOfLinks = standard.NumberOfLinks;
  image->Usn = 0;
  if (instanceContext &&
      (__atomic_load_n(&instanceContext->flags, __ATOMIC_SEQ_CST) & kInstanceUsnJournal)) {
    status = QueryIdentityUsn(instance, fileObject, &image->Usn);
    if (!NT_SUCCESS(status)) {
      image->failurePoint = kFailurePointUsn;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenReadCachedImageHash(TavsenImageIdentity* image) {
  if (!image->streamContext) {
    k::PFLT_CONTEXT found = nullptr;
    const NTSTATUS status = k::FltGetStreamContext(image->instance, image->fileObject, &found);
    if (status == STATUS_NOT_FOUND || status == STATUS_NOT_SUPPORTED) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    image->streamContext = static_cast<TavsenStreamContext*>(found);
  }
  TavsenStreamContext* stream = image->streamContext;
  k::FltAcquirePushLockShared(&stream->hashLock);
  if (__atomic_load_n(&stream->flags, __ATOMIC_SEQ_CST) & kStreamHashValid) {
    image->cached = stream->hash;
    image->ownership |= kImageCachedHashFound;
  }
  k::FltReleasePushLock(&stream->hashLock);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenStoreCachedImageHash(TavsenImageIdentity* image) {
  NTSTATUS status = STATUS_SUCCESS;
  if ((TavsenParameterFlags() & kParameterWriteUsnCloseBeforeCaching) && image->instanceContext &&
      (__atomic_load_n(&image->instanceContext->flags, __ATOMIC_SEQ_CST) & kInstanceWritable)) {
    LONGLONG usn = 0;
    status = TavsenWriteUsnCloseRecord(image->instance, image->fileObject, &usn);
    if (!NT_SUCCESS(status)) {
      image->failurePoint = kFailurePointUsnCloseRecord;
      image->cacheWriteStatus = status;
      return status;
    }
    image->Usn = static_cast<ULONG64>(usn);
  }
  if (!image->streamContext) {
    bool created = false;
    ULONG failurePoint = 0;
    status = TavsenGetOrCreateStreamContext(image->filter, image->instance, image->fileObject,
                                            image->instanceContext, 0,
                                            FileIdOfImage(image->instance, image->fileObject),
                                            &image->streamContext, &created, &failurePoint);
  }
  if (NT_SUCCESS(status)) {
    TavsenStreamContext* stream = image->streamContext;
    k::FltAcquirePushLockExclusive(&stream->hashLock);
    stream->hash.key = image->Usn;
    std::memcpy(stream->hash.md5, image->md5, sizeof image->md5);
    std::memcpy(stream->hash.sha256, image->sha256, sizeof image->sha256);
    __atomic_or_fetch(&stream->flags, LONG{kStreamHashValid}, __ATOMIC_SEQ_CST);
    k::FltReleasePushLock(&stream->hashLock);
    image->processFlags |= kImageHashStored;
  }
  image->cacheWriteStatus = status;
  return status;
}

NTSTATUS TavsenIdentifyProcessImage(TavsenImageIdentity* image) {
  NTSTATUS status = TavsenGetVolumeInstance(image->filter, image->fileObject, &image->instance);
  if (!NT_SUCCESS(status)) {
    image->instance = nullptr;
    image->failurePoint = kFailurePointInstance;
    return status;
  }
  k::PFLT_CONTEXT context = nullptr;
  status = k::FltGetInstanceContext(image->instance, &context);
  if (!NT_SUCCESS(status)) {
    image->failurePoint = kFailurePointInstanceContext;
    return status;
  }
  image->instanceContext = static_cast<TavsenInstanceContext*>(context);
  status = k::FltGetFileNameInformationUnsafe(
      image->fileObject, image->instance,
      k::FLT_FILE_NAME_NORMALIZED | k::FLT_FILE_NAME_QUERY_DEFAULT, &image->nameInformation);
  if (!NT_SUCCESS(status)) {
    image->nameInformation = nullptr;
    image->failurePoint = kFailurePointFileName;
    return status;
  }
  status = k::FltParseFileNameInformation(image->nameInformation);
  if (!NT_SUCCESS(status)) {
    image->failurePoint = kFailurePointNameParse;
    return status;
  }
  image->processFlags |=
      image->nameInformation->Stream.Length ? kImageNameWithStream : kImageNameWithoutStream;
  image->imageName = image->nameInformation->Name;

  if (k::FltSupportsStreamContexts(image->fileObject)) {
    image->processFlags |= kImageStreamContexts;
    status = TavsenReadCachedImageHash(image);
    image->cacheReadStatus = status;
    if (!NT_SUCCESS(status)) return status;
  }
  // An image load of a file the service marked for skipping (under the
  // current marks) needs nothing more.
  if (image->imageLoad && (*TavsenConfigFlags() & kConfigSkipControlledImages) &&
      (image->fileControlFlags & kFileControlSkip) &&
      image->fileControlRevision == image->currentFileControlRevision) {
    image->ownership |= kImageSkippedByFileControl;
    return STATUS_SUCCESS;
  }

  status = TavsenQueryImageFileInformation(image->instance, image->instanceContext,
                                           image->fileObject, image);
  if (!NT_SUCCESS(status)) return status;

  if (image->instanceContext->fileSystemAttributes & kFileNamedStreams) {
    status = TavsenQueryStreamInformation(image->instance, image->fileObject, &image->streams,
                                          &image->streamsLength);
    if (!NT_SUCCESS(status)) {
      image->streams = nullptr;
      image->failurePoint = kFailurePointStreamInformation;
      return status;
    }
    LONGLONG zoneSize = 0;
    ULONG count = 0;
    if (TavsenFindZoneIdentifierStream(image->streams, image->streamsLength, &zoneSize, &count)) {
      image->processFlags |= kImageZoneIdentifier;
    }
    image->NumberOfStreams = count;
  }

  if (!(image->ownership & kImageCachedHashFound)) {
    image->ownership |= kImageHashNeededUncached;
  } else if (image->cached.key != image->Usn) {
    image->ownership |= kImageHashNeededStale;
  }
  if (!(image->ownership & (kImageHashNeededUncached | kImageHashNeededStale))) {
    std::memcpy(image->md5, image->cached.md5, sizeof image->md5);
    std::memcpy(image->sha256, image->cached.sha256, sizeof image->sha256);
    image->hashesValid = true;
    image->processFlags |= kImageHashFromCache;
    return STATUS_SUCCESS;
  }

  TavsenImageHashRecord hash{};
  hash.instance = image->instance;
  hash.imageFile = image->fileObject;
  hash.imageName = image->imageName;
  status =
      TavsenHashProcessImage(&hash, image->filter, image->md5Algorithm, image->sha256Algorithm);
  image->processFlags |= hash.processFlags;
  image->reopenTime += hash.reopenTime;
  image->hashTime += hash.hashTime;
  if (!NT_SUCCESS(status)) {
    image->failurePoint = hash.failurePoint;
    image->md5Failed = hash.failurePoint == kFailurePointMd5;
    image->sha256Failed = hash.failurePoint == kFailurePointSha256;
    return status;
  }
  std::memcpy(image->md5, hash.md5, sizeof image->md5);
  std::memcpy(image->sha256, hash.sha256, sizeof image->sha256);
  image->hashesValid = true;
  image->processFlags |=
      (image->ownership & kImageHashNeededUncached) ? kImageHashedUncached : kImageHashedStale;
  if (image->processFlags & (kImageStreamContexts | 0x20000)) {
    // A failed cache write leaves the identification intact.
    TavsenStoreCachedImageHash(image);
  }
  return STATUS_SUCCESS;
}

void TavsenReleaseImageIdentity(TavsenImageIdentity* image) {
  if (image->nameInformation) k::FltReleaseFileNameInformation(image->nameInformation);
  image->nameInformation = nullptr;
  image->imageName = {};
  if (image->streamContext) k::FltReleaseContext(image->streamContext);
  image->streamContext = nullptr;
  if (image->instanceContext) k::FltReleaseContext(image->instanceContext);
  image->instanceContext = nullptr;
  if (image->instance) k::FltObjectDereference(image->instance);
  image->instance = nullptr;
  TavsenFreeTagged(image->streams, kTagStreamInformation);
  image->streams = nullptr;
  image->streamsLength = 0;
}

}  // namespace tavsen
